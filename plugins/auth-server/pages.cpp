/*
 * Builds the two result pages by joining constant pieces: one shared style and script, plus an
 * icon, a title and a table of translations for each page. build_page puts the table into the page
 * ahead of the script, which picks a language and fills in the empty heading and paragraph. Each
 * page is assembled on first use and kept, so callers receive a view of the same string every
 * time.
 */
#include "plugins/auth-server/pages.hpp"

#include <string>

namespace orvia::auth_server {
namespace {

// What differs between the two pages. The views point at string literals, and build_page inserts
// them without escaping, so only constant text that is already valid HTML or JavaScript belongs
// here.
struct PageTexts {
    // Shown in the browser tab until the script replaces it, and for good where scripts are turned
    // off.
    std::string_view static_title;
    // Completes the class list "icon ..." and so must be "success" or "error", the two names STYLE
    // gives a colour.
    std::string_view accent_class;
    std::string_view icon;
    std::string_view texts;  // the script's table: language -> {title, desc}
};

// Lucide "circle-check-big" and "shield-alert" (ISC licence), stroked, no fill.
constexpr std::string_view SUCCESS_ICON =
    R"(<path d="M21.801 10A10 10 0 1 1 17 3.335"/><path d="m9 11 3 3L22 4"/>)";
constexpr std::string_view FAILURE_ICON =
    R"(<path d="M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z"/><path d="M12 8v4"/><path d="M12 16h.01"/>)";

// Pasted into the page as a JavaScript object literal. The "en" entry must exist, as SCRIPT falls
// back to it. For example "zh-TW" finds its own entry, "zh-HK" uses "zh", and "it-IT" ends at
// "en". The text must not contain a closing script tag, which would end the script early, nor a
// parenthesis followed directly by a double quote, which ends the C++ raw string.
constexpr std::string_view SUCCESS_TEXTS = R"({
  "en": { "title": "Sign-in Successful", "desc": "You may close this page and return to the app." },
  "zh": { "title": "登录成功", "desc": "请关闭此页面并返回应用。" },
  "zh-TW": { "title": "登入成功", "desc": "請關閉此頁面並返回應用程式。" },
  "ja": { "title": "ログイン成功", "desc": "このページを閉じてアプリに戻ってください。" },
  "ko": { "title": "로그인 성공", "desc": "이 페이지를 닫고 앱으로 돌아가세요." },
  "fr": { "title": "Connexion réussie", "desc": "Vous pouvez fermer cette page et retourner à l'application." },
  "de": { "title": "Anmeldung erfolgreich", "desc": "Sie können diese Seite schließen und zur App zurückkehren." },
  "es": { "title": "Inicio de sesión exitoso", "desc": "Puede cerrar esta página y volver a la aplicación." },
  "pt": { "title": "Login bem-sucedido", "desc": "Você pode fechar esta página e voltar ao aplicativo." },
  "ru": { "title": "Вход выполнен", "desc": "Можете закрыть эту страницу и вернуться в приложение." }
})";

// Has the same language keys as SUCCESS_TEXTS, so a browser gets the same language on both pages;
// add a new language to both tables.
constexpr std::string_view FAILURE_TEXTS = R"({
  "en": { "title": "Sign-in Failed", "desc": "Authentication failed. Please return to the app and try again." },
  "zh": { "title": "登录失败", "desc": "认证失败，请返回应用重试。" },
  "zh-TW": { "title": "登入失敗", "desc": "認證失敗，請返回應用程式重試。" },
  "ja": { "title": "ログイン失敗", "desc": "認証に失敗しました。アプリに戻って再試行してください。" },
  "ko": { "title": "로그인 실패", "desc": "인증에 실패했습니다. 앱으로 돌아가서 다시 시도하세요." },
  "fr": { "title": "Échec de la connexion", "desc": "L'authentification a échoué. Veuillez retourner à l'application et réessayer." },
  "de": { "title": "Anmeldung fehlgeschlagen", "desc": "Authentifizierung fehlgeschlagen. Bitte kehren Sie zur App zurück und versuchen Sie es erneut." },
  "es": { "title": "Inicio de sesión fallido", "desc": "La autenticación falló. Vuelva a la aplicación e inténtelo de nuevo." },
  "pt": { "title": "Falha no login", "desc": "A autenticação falhou. Volte ao aplicativo e tente novamente." },
  "ru": { "title": "Ошибка входа", "desc": "Аутентификация не удалась. Вернитесь в приложение и попробуйте снова." }
})";

// The .icon colours reach the drawing through stroke="currentColor" in the svg element, so
// "success" draws the icon in #28a745 and "error" in #dc3545.
constexpr std::string_view STYLE = R"(
    * { margin: 0; padding: 0; box-sizing: border-box; }
    body {
      display: flex;
      align-items: center;
      justify-content: center;
      min-height: 100vh;
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
      background: #f8f9fa;
      color: #333;
    }
    .container { text-align: center; padding: 2rem; }
    .icon { font-size: 3rem; margin-bottom: 1rem; }
    .icon.success { color: #28a745; }
    .icon.error { color: #dc3545; }
    h1 { font-size: 1.5rem; font-weight: 600; margin-bottom: 0.5rem; }
    p { color: #666; font-size: 0.95rem; }
)";

// Exact key, then the part before the first "-", then "en"; keys are case-sensitive.
constexpr std::string_view SCRIPT = R"(
      var lang = navigator.language || "en";
      var base = lang.split("-")[0];
      var has = function (key) { return Object.prototype.hasOwnProperty.call(texts, key); };
      var chosen = has(lang) ? lang : has(base) ? base : "en";
      document.documentElement.lang = chosen;
      document.getElementById("title").textContent = texts[chosen].title;
      document.getElementById("desc").textContent = texts[chosen].desc;
      document.title = texts[chosen].title;
)";

// Plain concatenation in document order. The style, the icon and the script are all inline, so the
// browser needs no second request, which the route table would answer with 404.
std::string build_page(const PageTexts& page) {
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n";
    html += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "  <title>";
    html += page.static_title;
    html += "</title>\n  <style>";
    html += STYLE;
    html += "  </style>\n</head>\n<body>\n  <div class=\"container\">\n";
    html += "    <div class=\"icon ";
    html += page.accent_class;
    html += "\">\n      <svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" "
            "viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
            "stroke-linecap=\"round\" stroke-linejoin=\"round\">";
    html += page.icon;
    // SCRIPT finds these two elements by id. They stand before the script element, so they already
    // exist when it runs, and they stay empty if it does not.
    html += "</svg>\n    </div>\n    <h1 id=\"title\"></h1>\n    <p id=\"desc\"></p>\n  </div>\n";
    // The wrapping function keeps texts, lang and the other variables out of the global scope. The
    // table has to come first because SCRIPT reads texts.
    html += "  <script>\n    (function () {\n      var texts = ";
    html += page.texts;
    html += ";";
    html += SCRIPT;
    html += "    })();\n  </script>\n</body>\n</html>\n";
    return html;
}

}  // namespace

std::string_view success_page() {
    // Initialised once, on the first call, even when several threads arrive together. The static
    // string outlives the call, which is what lets the function return a view; the route handler
    // copies it into its response.
    static const std::string page =
        build_page({"Sign-in Successful", "success", SUCCESS_ICON, SUCCESS_TEXTS});
    return page;
}

std::string_view failure_page() {
    // Kept the same way as the success page, in a string of its own.
    static const std::string page =
        build_page({"Sign-in Failed", "error", FAILURE_ICON, FAILURE_TEXTS});
    return page;
}

}  // namespace orvia::auth_server
