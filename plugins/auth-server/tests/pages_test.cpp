// The result pages as the browser shows them: each page is fetched over loopback and its
// inline script is run in Node with a stand-in navigator and document.

#include <stdio.h>

#include <array>
#include <fstream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/auth-server/pages.hpp"
#include "plugins/auth-server/tests/server_fixture.hpp"

namespace orvia::auth_server::testing {
namespace {

using Pages = ServerFixture;

// The fields are all strings and are filled by position in run_page_script, so a change of their
// order would still compile and mix up the values.
struct Shown {
    std::string lang, title, desc, document_title;
};

// One Node run for all languages: what the page shows for each, in order.
std::vector<Shown> run_page_script(const std::filesystem::path& page,
                                   const std::vector<std::optional<std::string>>& languages) {
    // An absent language becomes JSON null and stays distinct from an empty one: {nullopt, "",
    // "ko"} is written as [null,"","ko"].
    nlohmann::json list = nlohmann::json::array();
    for (const auto& language : languages) list.push_back(language ? nlohmann::json(*language) : nullptr);
    const auto list_file = page.string() + ".languages";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell below reads it.
    std::ofstream(list_file) << list.dump();
    // The double quotes around $(cat ...) hand the JSON list to the script as one argument, with
    // its own quotes and spaces intact.
    const std::string command = std::string(ORVIA_NODE) + " " + ORVIA_PAGE_SCRIPT + " " +
                                page.string() + " \"$(cat " + list_file + ")\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    // ASSERT macros return without a value and so cannot be used in a function that returns one;
    // hence EXPECT with an explicit return. The caller's size checks then end the test.
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return {};
    std::string out;
    std::array<char, 4096> buffer;
    // Reads until fread returns 0, so output longer than the 4096-byte buffer arrives whole. This
    // has to finish before pclose, which closes the reading end and could cut the script off in
    // mid-write.
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
    // pclose gives the wait status of the shell, so a script that exits with an error fails here
    // even if it printed something usable.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    // With exceptions switched off, bad output yields a discarded value, which is not an array, so
    // it is reported with its text and an empty list is returned.
    auto json = nlohmann::json::parse(out, nullptr, false);
    EXPECT_TRUE(json.is_array()) << out;
    std::vector<Shown> shown;
    if (!json.is_array()) return shown;
    // Each entry must hold all four keys, since operator[] on a const json does not add a missing
    // one.
    for (const auto& entry : json)
        shown.push_back({entry["lang"], entry["title"], entry["desc"], entry["documentTitle"]});
    return shown;
}

// An absent browser value stands for a navigator that reports no language. The success title is
// compared with both the heading and the document title, while the failure page is held to its
// description.
struct LanguageCase {
    std::optional<std::string> browser;
    std::string chosen;
    std::string success_title;
    std::string failure_desc;
};

// The rows pin down how a language is matched. A full tag wins first ("zh-TW"), then the part
// before the hyphen ("es-419" gives "es"), and anything else gives "en" ("it", empty, absent).
// Case counts: "PT-BR" falls to "en", and "zh-tw" misses the full tag but still matches "zh".
const LanguageCase LANGUAGE_CASES[] = {
    {std::nullopt, "en", "Sign-in Successful",
     "Authentication failed. Please return to the app and try again."},
    {"", "en", "Sign-in Successful", "Authentication failed. Please return to the app and try again."},
    {"en-GB", "en", "Sign-in Successful",
     "Authentication failed. Please return to the app and try again."},
    {"it", "en", "Sign-in Successful", "Authentication failed. Please return to the app and try again."},
    {"PT-BR", "en", "Sign-in Successful",
     "Authentication failed. Please return to the app and try again."},
    {"pt-BR", "pt", "Login bem-sucedido", "A autenticação falhou. Volte ao aplicativo e tente novamente."},
    {"zh", "zh", "登录成功", "认证失败，请返回应用重试。"},
    {"zh-CN", "zh", "登录成功", "认证失败，请返回应用重试。"},
    {"zh-TW", "zh-TW", "登入成功", "認證失敗，請返回應用程式重試。"},
    {"zh-tw", "zh", "登录成功", "认证失败，请返回应用重试。"},
    {"zh-HK", "zh", "登录成功", "认证失败，请返回应用重试。"},
    {"zh-Hant", "zh", "登录成功", "认证失败，请返回应用重试。"},
    {"ja-JP", "ja", "ログイン成功", "認証に失敗しました。アプリに戻って再試行してください。"},
    {"ko", "ko", "로그인 성공", "인증에 실패했습니다. 앱으로 돌아가서 다시 시도하세요."},
    {"fr-CA", "fr", "Connexion réussie",
     "L'authentification a échoué. Veuillez retourner à l'application et réessayer."},
    {"de", "de", "Anmeldung erfolgreich",
     "Authentifizierung fehlgeschlagen. Bitte kehren Sie zur App zurück und versuchen Sie es erneut."},
    {"es-419", "es", "Inicio de sesión exitoso",
     "La autenticación falló. Vuelva a la aplicación e inténtelo de nuevo."},
    {"ru-RU", "ru", "Вход выполнен", "Аутентификация не удалась. Вернитесь в приложение и попробуйте снова."},
};

// The two requests differ in their signature alone, which is what selects the success or the
// failure page. Each page is fetched once and then run for the whole list of languages.
TEST_F(Pages, ShowTheBrowsersLanguage) {
    start_server();
    auto success = get(port, "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200");
    auto failure = get(port, "/auth/callback?token=a&state=b&signature=0");
    ASSERT_TRUE(success && failure);
    const auto success_file = app_dir / "success.html";
    const auto failure_file = app_dir / "failure.html";
    std::ofstream(success_file, std::ios::binary) << success->body;
    std::ofstream(failure_file, std::ios::binary) << failure->body;

    std::vector<std::optional<std::string>> languages;
    for (const auto& c : LANGUAGE_CASES) languages.push_back(c.browser);
    // One more entry after the table, so that good.back() below is the English result. The loop
    // stops at the table's size and does not reach it.
    languages.push_back("en");
    const auto good = run_page_script(success_file, languages);
    const auto bad = run_page_script(failure_file, languages);
    // Guards the indexing and back() below; an empty list from a failed Node run also stops here.
    ASSERT_EQ(good.size(), languages.size());
    ASSERT_EQ(bad.size(), languages.size());
    for (std::size_t i = 0; i < std::size(LANGUAGE_CASES); ++i) {
        const auto& c = LANGUAGE_CASES[i];
        // The placeholder keeps the absent language apart from the empty one in a failure message.
        SCOPED_TRACE(c.browser.value_or("(none)"));
        EXPECT_EQ(good[i].lang, c.chosen);
        EXPECT_EQ(good[i].title, c.success_title);
        EXPECT_EQ(good[i].document_title, c.success_title);
        EXPECT_EQ(bad[i].lang, c.chosen);
        EXPECT_EQ(bad[i].desc, c.failure_desc);
        // The table has no failure titles, so this checks just that heading and document title
        // agree.
        EXPECT_EQ(bad[i].document_title, bad[i].title);
    }
    EXPECT_EQ(good.back().desc, "You may close this page and return to the app.");
}

// Works on the page text itself, with no server and no script run: the title is already in English
// in the markup, while the heading and description are empty until the script fills them.
TEST(PageText, FixedStructureAndAccents) {
    const std::string success(success_page());
    const std::string failure(failure_page());
    EXPECT_NE(success.find("<title>Sign-in Successful</title>"), std::string::npos);
    EXPECT_NE(failure.find("<title>Sign-in Failed</title>"), std::string::npos);
    EXPECT_NE(success.find("class=\"icon success\""), std::string::npos);
    EXPECT_NE(failure.find("class=\"icon error\""), std::string::npos);
    EXPECT_NE(success.find("#28a745"), std::string::npos);
    EXPECT_NE(failure.find("#dc3545"), std::string::npos);
    for (const auto* page : {&success, &failure}) {
        EXPECT_NE(page->find("<meta charset=\"utf-8\">"), std::string::npos);
        EXPECT_NE(page->find("content=\"width=device-width, initial-scale=1\""), std::string::npos);
        EXPECT_NE(page->find("<h1 id=\"title\"></h1>"), std::string::npos);
        EXPECT_NE(page->find("<p id=\"desc\"></p>"), std::string::npos);
        EXPECT_NE(page->find("width=\"64\" height=\"64\" viewBox=\"0 0 24 24\" fill=\"none\""),
                  std::string::npos);
        EXPECT_EQ(page->find("src="), std::string::npos);  // loads nothing else
        EXPECT_EQ(page->find("href="), std::string::npos);
    }
}

}  // namespace
}  // namespace orvia::auth_server::testing
