/*
 * Serves the interface's bare-name commands and the page-load hook. The command set and the event
 * keys come from one shared declaration, which command_set(), app_events() and the invoke handler
 * all read. Log requests are shortened and cleaned before they become records. Window commands
 * derive a label from the module id and find the window by that label, so no list of open windows
 * is kept here. The page-load hook works the other way, taking the module id out of a webview's
 * label and emitting the loading state.
 */
#include "src/commands.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/json/write.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/text/unicode_space.hpp"
#include "platform/text/utf8.hpp"
#include "plugins/windows/ext.hpp"
#include "src/run_events.hpp"

#include <vector>

#ifndef ORVIA_VIDEO_SITE_DOMAIN
// A build may define another domain beforehand. It must be in lower case, because only the host is
// lowered before the two are compared.
#define ORVIA_VIDEO_SITE_DOMAIN "youtube.com"
#endif

namespace orvia_lib {

ORVIA_JSON_RECORD(FrontendLogRequest, level, target, message, context)
ORVIA_JSON_RECORD(BrowserLoadingChanged, module_id, loading)

namespace {

constexpr std::string_view DESKTOP_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

struct FrontendLogArgs {
    FrontendLogRequest req;
};
ORVIA_JSON_RECORD(FrontendLogArgs, req)

struct LineArgs {
    std::string line;
};
ORVIA_JSON_RECORD(LineArgs, line)

struct LinesArgs {
    std::vector<std::string> lines;
};
ORVIA_JSON_RECORD(LinesArgs, lines)

struct ModuleArgs {
    std::string module_id;
};
ORVIA_JSON_RECORD(ModuleArgs, module_id)

struct UrlArgs {
    std::string url;
};
ORVIA_JSON_RECORD(UrlArgs, url)

// The scalar values of a text (JSON strings arrive as valid UTF-8); each with its bytes.
struct Scalar {
    char32_t value;
    std::string_view bytes;
};
// The bytes are views into the given text, which must outlive the result. An invalid sequence gets
// the value U+FFFD but keeps its original bytes. The loop advances only by the length next_utf8
// reports.
std::vector<Scalar> scalars(std::string_view text) {
    std::vector<Scalar> out;
    for (size_t at = 0; at < text.size();) {
        auto step = text::next_utf8(text, at);
        out.push_back({step.valid ? step.code_point : U'\uFFFD', text.substr(at, step.length)});
        at += step.length;
    }
    return out;
}

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Replaces per scalar value, not per byte: a rejected two-byte "é" becomes one underscore. The
// keep test sees the code point, while the original bytes are what gets copied.
std::string sanitise(std::string_view text, bool (*keep)(char32_t)) {
    std::string out;
    for (const auto& scalar : scalars(text)) {
        if (keep(scalar.value)) out.append(scalar.bytes);
        else out.push_back('_');
    }
    return out;
}

// On the main thread: there the look-up and the creation run in place, one after the other.
Result<void> show_or_build_module_window(const shell::AppHandle& app, const std::string& module_id) {
    const std::string label = commands::tessary_module_window_label(module_id);
    // An open window is only shown and focused; its address and size are left as they are. Showing
    // comes first, so that a hidden window is visible by the time it is asked to take the focus.
    if (auto window = ORVIA_TRY(app.get_window(label))) {
        if (auto shown = window->show(); !shown) return fail(shown.error().message);
        if (auto focused = window->set_focus(); !focused) return fail(focused.error().message);
        return {};
    }
    shell::WindowConfig config;
    config.label = label;
    // The address is the same for every module; the label alone ties the window to its module.
    config.url = "/tessary-module";
    config.title = "Talvoro";
    config.inner_size = {720, 540};
    config.min_inner_size = shell::Size{420, 300};
    config.resizable = true;
    config.decorations = true;
    auto built = app.create_window(std::move(config));
    if (!built) return fail(built.error().message);
    // By now the window exists, so a failure here reports an error but leaves it open. A repeated
    // call then takes the branch above.
    if (auto focused = built->set_focus(); !focused) return fail(focused.error().message);
    return {};
}

// One main-thread job, so that two opens of one module cannot both find it absent.
Result<void> open_module_window(const shell::AppHandle& app, const std::string& module_id) {
    auto answer = app.main_thread().query("open of module window `" + module_id + "`",
                                          [&] { return show_or_build_module_window(app, module_id); });
    // There are two layers of failure: this one means the main-thread job gave no answer, while
    // the value returned below carries the outcome of the open itself.
    if (!answer) return fail(std::move(answer).error());
    return std::move(answer).value();
}

Result<void> close_module_window(const shell::AppHandle& app, const std::string& module_id) {
    auto window = ORVIA_TRY(app.get_window(commands::tessary_module_window_label(module_id)));
    // Closing a module that has no window is a success, so the command can be repeated.
    if (!window) return {};
    if (auto destroyed = window->destroy(); !destroyed) return fail(destroyed.error().message);
    return {};
}

// A malformed address or a scheme other than http and https is an error; an accepted address
// without an override is a success with an empty optional.
Result<std::optional<std::string>> browser_user_agent(const std::string& text) {
    auto url = ORVIA_TRY(commands::tessary_browser_url(text));
    return commands::tessary_browser_user_agent(url);
}

template <class T>
using Reply = shell::asio::awaitable<Result<T>>;

shell::CommandSet build_command_set() {
    using shell::AppHandle;
    using shell::NoArgs;
    // Invoked by their bare names.
    shell::CommandSet set("");
    set.add(shell::inline_command<FrontendLogArgs>(
        "frontend_log", "Writes one interface log line under the target \"frontend\".",
        [](AppHandle&, const FrontendLogArgs& args) -> Result<void> {
            frontend_log(args.req);
            return {};
        }));
    // The raw socket log is not kept here: appends are read and dropped, the file is never there.
    set.add(shell::inline_command<LineArgs>("socket_raw_log_append", "Accepts one raw socket log line.",
                                            [](AppHandle&, const LineArgs&) -> Result<void> { return {}; }));
    set.add(shell::inline_command<LinesArgs>("socket_raw_log_append_batch", "Accepts raw socket log lines.",
                                             [](AppHandle&, const LinesArgs&) -> Result<void> { return {}; }));
    set.add(shell::inline_command<NoArgs>("socket_raw_log_is_enabled", "Whether the raw socket log is kept.",
                                          [](AppHandle&, const NoArgs&) -> Result<bool> { return false; }));
    set.add(shell::inline_command<NoArgs>("socket_raw_log_reveal_current_file",
                                          "Shows the current raw socket log file in the file manager.",
                                          [](AppHandle&, const NoArgs&) -> Result<void> {
                                              return fail("SOCKET_RAW_LOG_DISABLED");
                                          }));
    // The tasks are coroutines and take the handle and arguments by value, so that both live in
    // the coroutine's own frame. References could dangle if the work started after the caller had
    // returned.
    set.add(shell::task<ModuleArgs>("tessary_open_module_window", "Shows a module's window, creating it when needed.",
                                    [](AppHandle app, ModuleArgs args) -> Reply<void> {
                                        co_return open_module_window(app, args.module_id);
                                    }));
    set.add(shell::task<ModuleArgs>("tessary_close_module_window", "Destroys a module's window, if it is open.",
                                    [](AppHandle app, ModuleArgs args) -> Reply<void> {
                                        co_return close_module_window(app, args.module_id);
                                    }));
    set.add(shell::task<UrlArgs>("tessary_browser_get_user_agent",
                                 "The user agent the in-app browser uses for an address; null for the default.",
                                 [](AppHandle, UrlArgs args) -> Reply<std::optional<std::string>> {
                                     co_return browser_user_agent(args.url);
                                 }));
    return set;
}

}  // namespace

// Counts scalar values, so the cut never splits a UTF-8 sequence. The marker comes on top of the
// limit: with a limit of 3, "abcd" gives "abc… [truncated]" and "abc" stays as it is. A limit of 0
// turns non-empty text into the marker alone.
std::string truncate_log_text(std::string_view text, size_t max_chars) {
    size_t at = 0;
    for (size_t count = 0; count < max_chars && at < text.size(); ++count) at += text::next_utf8(text, at).length;
    std::string out(text.substr(0, at));
    if (at < text.size()) out += TRUNCATION_MARKER;
    return out;
}

// Trims Unicode white space at both ends by moving two indexes inwards, then filters what lies
// between them: " ui/chat " gives "frontend::ui_chat".
std::string frontend_target_name(std::string_view target) {
    auto all = scalars(target);
    size_t first = 0, last = all.size();
    while (first < last && text::is_unicode_space(all[first].value)) ++first;
    while (last > first && text::is_unicode_space(all[last - 1].value)) --last;
    // Empty and all-blank targets both end here, so the prefix is never returned with nothing
    // after it.
    if (first == last) return "frontend::unknown";
    std::string out = "frontend::";
    for (size_t i = first; i < last; ++i) {
        char32_t c = all[i].value;
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_') out.append(all[i].bytes);
        else out.push_back('_');
    }
    return out;
}

// The record's own target is fixed; the name sent by the interface is only a field, so it cannot
// decide which log filter applies.
void frontend_log(const FrontendLogRequest& request) {
    const std::string target = frontend_target_name(request.target);
    const std::string message = truncate_log_text(request.message, FRONTEND_MESSAGE_LIMIT);
    std::optional<std::string> context;
    if (request.context) context = truncate_log_text(*request.context, FRONTEND_CONTEXT_LIMIT);

    // Interface text goes in as display fields: bare, with control characters escaped.
    auto write = [&](log::Level level, bool with_context) {
        // No record is built for a level that is switched off, though the texts above have been
        // prepared by then.
        if (!log::detail::enabled(level, "frontend")) return;
        log::detail::Record record(level, "frontend", __FILE__, __LINE__);
        // The message is an argument and not the format string, so braces in interface text stay
        // literal.
        record.message("{}", message);
        record.field("frontend_target", log::display(target));
        if (with_context && context) record.field("context", log::display(*context));
        record.emit();
    };
    // Level names are matched exactly. Anything else, such as "WARN" or "trace", reaches the last
    // branch and is written as info without its context.
    if (request.level == "debug") write(log::Level::debug, true);
    else if (request.level == "info") write(log::Level::info, true);
    else if (request.level == "warn") write(log::Level::warn, true);
    else if (request.level == "error") write(log::Level::error, true);
    else write(log::Level::info, false);
}

namespace commands {

// The part after the prefix holds only ASCII letters, digits, hyphens and underscores: "notes/é 1"
// gives "tessary-module-notes___1". Opening and closing must both go through this function to
// reach the same window.
std::string tessary_module_window_label(std::string_view module_id) {
    return MODULE_WINDOW_PREFIX + sanitise(module_id, [](char32_t c) { return is_ascii_alnum(c) || c == '-'; });
}

Result<url::Url> tessary_browser_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return fail("INVALID_BROWSER_URL: " + parsed.error().message);
    // The text has parsed by this point, so the two error codes separate a malformed address from
    // a well-formed one of another kind, such as ftp.
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return fail("UNSUPPORTED_BROWSER_URL_SCHEME: " + parsed->scheme());
    return std::move(*parsed);
}

std::optional<std::string> tessary_browser_user_agent(const url::Url& url) {
    // Numeric addresses leave here; only domain names can match the site or one of its subdomains.
    if (url.host_type() != url::HostType::domain) return std::nullopt;
    std::string host = url.hostname();
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string_view domain = video_site_domain();
    // The host must be the domain itself or end in a dot and the domain. For "youtube.com" (11
    // characters), "m.youtube.com" has its dot at index 13 - 11 - 1 = 1 and matches, while
    // "notyoutube.com" has "t" at index 2 and does not. The size test comes first, so the
    // subtraction cannot wrap.
    const bool match = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                          host[host.size() - domain.size() - 1] == '.');
    if (!match) return std::nullopt;
    return std::string(DESKTOP_USER_AGENT);
}

std::string_view video_site_domain() { return ORVIA_VIDEO_SITE_DOMAIN; }
std::string_view desktop_user_agent() { return DESKTOP_USER_AGENT; }

}  // namespace commands

namespace {

// The events join the set that already holds the commands, so the keys and the catalogue share one
// source. AppEvents is filled by position: a new event must stand here in the same order as its
// field in the struct.
const shell::DeclaredSet<AppEvents>& declared() {
    return shell::declared_once<AppEvents>(build_command_set, [](shell::CommandSet& set) {
        return AppEvents{
            set.event<BrowserLoadingChanged>(BROWSER_LOADING_CHANGED_EVENT,
                                             "A module's in-app browser started or finished loading a page.", false),
            set.event<std::string>(MODULE_WINDOW_CLOSED_EVENT, "A module's window was destroyed; the module's id.", false),
        };
    });
}

}  // namespace

const shell::CommandSet& command_set() { return declared().set; }
const AppEvents& app_events() { return declared().events; }

shell::InvokeHandler app_invoke_handler() { return shell::make_invoke_handler(command_set().table()); }

void on_tessary_page_load(shell::AppHandle& app, const shell::Webview& webview, const shell::PageLoad& load) {
    const std::string& label = webview.label();
    if (label == INPUT_OVERLAY_LABEL) {
        // Clipping is requested on each load notice for the overlay, started or not. A failure is
        // only logged, and the overlay never produces a loading event.
        if (auto clipped = windows::clip_to_rounded_bounds(app, webview, INPUT_OVERLAY_CORNER_RADIUS); !clipped)
            ORVIA_WARN("orvia_lib", "Failed to clip tessary input overlay to rounded bounds")
                .field("error", log::display(clipped.error().message));
        return;
    }
    std::string module_id;
    // What follows the prefix is the module id: "tessary-browser-content-notes" gives "notes".
    // Neither prefix begins with the other, so the order of the tests does not matter. Webviews
    // with other labels are ignored.
    if (label.starts_with(MAIN_BROWSER_CONTENT_PREFIX))
        module_id = label.substr(std::string_view(MAIN_BROWSER_CONTENT_PREFIX).size());
    else if (label.starts_with(BROWSER_CONTENT_PREFIX))
        module_id = label.substr(std::string_view(BROWSER_CONTENT_PREFIX).size());
    else
        return;
    // Only a Started notice means loading; any other kind reports that loading has ended.
    const BrowserLoadingChanged payload{module_id, load.kind == shell::PageLoad::Kind::Started};
    // The hook returns nothing, so a failed emit is logged and goes no further.
    if (auto emitted = app.emit(app_events().browser_loading_changed, payload); !emitted)
        ORVIA_WARN("orvia_lib", "Failed to emit browser loading state")
            .field("error", log::display(emitted.error().message))
            .field("module_id", log::display(module_id));
}

}  // namespace orvia_lib
