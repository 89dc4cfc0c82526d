/*
 * Connects the pages in WebKit views with the application's host. Requests for the registered
 * schemes enter through one callback, which splits them into commands, answered when the host
 * replies, and resource loads, answered at once. In the other direction, events and channel
 * messages are run as scripts in views that show an application page. Each view's asset key links
 * the parts: it is made with the page's bridge script, stored on the view, and looked for in the
 * asset URLs that view asks for.
 */
#include "platform/shell/gtk/bridge.hpp"

#include "platform/base/fatal.hpp"
#include "platform/base/random.hpp"
#include "platform/shell/gtk/file_stream.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/media_open.hpp"
#include "platform/shell/gtk/windows.hpp"
#include "platform/shell/wire_names.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace orvia::shell::gtk {

namespace {

// The view's secret for the asset scheme, given only to the application's own pages.
constexpr const char* ASSET_KEY = "orvia-asset-key";

// 128 random bits as hex: guessing one is out of reach, and it never leaves the view's own pages.
std::string new_asset_key() {
    // 16 bytes become 32 digits, high half first: 0xa7 adds "a7".
    std::uint8_t bytes[16];
    // There is no weaker fallback: a predictable key would prove nothing about who asked.
    if (!random_bytes(bytes)) fatal("no random bytes for the asset key");
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

// Looks at every byte even after a difference, so the time taken does not tell how much of a guess
// was right. Only a wrong length returns early.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// An asset URL is "asset://localhost/<key>/<path>": with the view's key, the URL without it.
std::optional<std::string> strip_asset_key(std::string_view uri, std::string_view key) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || key.empty()) return std::nullopt;
    const auto path = uri.find('/', scheme_end + 3);
    if (path == std::string_view::npos) return std::nullopt;
    const auto end = uri.find('/', path + 1);
    if (end == std::string_view::npos || !same_secret(uri.substr(path + 1, end - path - 1), key)) return std::nullopt;
    return std::string(uri.substr(0, path)) + std::string(uri.substr(end));
}

// Loads of every kind (images, media, scripts) carry the URL, not always an Origin: the view's
// secret in it is what proves one of the view's own pages asked.
void mark_own_asset_request(WebKitWebView* view, SchemeRequest& in) {
    // Without a view or a stored key the comparison gets an empty key and fails, which leaves the
    // URL and own_document as they were.
    const auto* key = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), ASSET_KEY)) : nullptr;
    if (auto stripped = strip_asset_key(in.url, key ? key : "")) {
        in.url = std::move(*stripped);
        in.own_document = true;
    }
}

// The web extension's media source asks for an asset URL on the view of its page. The answer is
// the scheme's own (the same key, scope, refusals and log lines), but as a read-only descriptor
// of the whole file that the player reads itself; a refusal is an answer without parameters.
gboolean on_media_open(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    // FALSE leaves messages of other names to the signal's other handlers.
    if (g_strcmp0(webkit_user_message_get_name(message), MEDIA_OPEN_MESSAGE) != 0) return FALSE;
    // Returns TRUE as well: a refused message has been answered and must not be handled again.
    const auto refuse = [message] {
        webkit_user_message_send_reply(message, webkit_user_message_new(MEDIA_OPEN_MESSAGE, nullptr));
        return TRUE;
    };
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return refuse();
    const char* url = nullptr;
    // "&s" borrows the string from the parameters instead of copying it, so there is nothing to
    // free; in.url below takes its own copy.
    g_variant_get(parameters, "(&s)", &url);
    if (std::strlen(url) > MEDIA_URL_MAX || !is_asset_url(url)) return refuse();

    SchemeRequest in;
    in.url = url;
    in.webview = label_of(view);
    mark_own_asset_request(view, in);
    const SchemeResponse answer = static_cast<Shared*>(data)->host->os_scheme_request(ASSET_SCHEME, in);
    // The reply has room for a descriptor and a length but not for a start, so only a complete
    // answer that begins at offset 0 will do.
    if (answer.status != 200 || !answer.file || answer.file->offset != 0) return refuse();
    struct stat st {};
    const int fd = answer.file->fd.get();
    // The descriptor leaves this process, and its access mode goes with it: one opened for writing
    // would let the receiver change the file. Pipes, devices and directories are refused too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY)
        return refuse();
    GUnixFDList* fds = g_unix_fd_list_new();
    if (g_unix_fd_list_append(fds, fd, nullptr) < 0) {  // a copy, close-on-exec; ours closes with the answer
        g_object_unref(fds);
        return refuse();
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new_with_fd_list(MEDIA_OPEN_MESSAGE,
                                                      g_variant_new("(t)", static_cast<guint64>(answer.file->length)),
                                                      fds));
    // The message holds its own reference to the list, so this drops only ours.
    g_object_unref(fds);
    return TRUE;
}

std::string_view uri_path(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return "";
    auto path = uri.find('/', scheme_end + 3);
    if (path == std::string_view::npos) return "/";
    auto path_view = uri.substr(path);
    return path_view.substr(0, path_view.find_first_of("?#"));
}

// Reads on the calling thread until the stream has no more to give. A null stream, as for a
// request without a body, gives an empty string.
std::string read_stream(GInputStream* stream) {
    std::string body;
    if (!stream) return body;
    char chunk[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
        if (got <= 0) break;
        body.append(chunk, static_cast<size_t>(got));
    }
    return body;
}

// The engine sends a body's pieces to the page's process in order with every other message for
// that page, and answers a question about the page only after the process has taken all before
// it: the cheapest such question tells the stream what has arrived.
Pacer page_pacer(WebKitWebView* view) {
    if (!view) return {};
    // A GWeakRef must stay at one address, while a std::function may be copied, so the copies
    // share one on the heap. Being weak, it does not keep the view alive for the sake of a running
    // stream.
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(weak.get(), view);
    return [weak](std::function<void()> arrived) {
        // The C callbacks below carry a single pointer, so the function moves to the heap. Each of
        // the two paths frees it once.
        auto* done = new std::function<void()>(std::move(arrived));
        // Gives a strong reference or null, so the view cannot go away between the check and the
        // call.
        auto* page = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
        // The idle source calls back from the main loop, so the caller is not re-entered from
        // inside its own call.
        if (!page) {
            // No page to wait for: nothing holds the stream back.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                done, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
            return;
        }
        webkit_web_view_can_execute_editing_command(
            page, WEBKIT_EDITING_COMMAND_COPY, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes the function back first, so it is freed on every way out. Whether copying
                // is possible does not matter; that the answer came does.
                std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(data));
                webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                (*then)();
            },
            done);
        g_object_unref(page);
    };
}

// Builds the WebKit response from either a file or a body in memory. The request must not have
// been finished before, as WebKit takes one answer for each.
void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (answer.file) {
        // Only file bodies are paced by the page; a body in memory is already whole.
        stream = file_body_stream_new(answer.file, page_pacer(webkit_uri_scheme_request_get_web_view(request)));
        length = static_cast<gint64>(answer.file->length);
    } else {
        // Copies the body, since WebKit may read the stream after the answer is gone.
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(answer.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Used when the answer names no type. Content-Type has a setter of its own, so it is taken out
    // of the list, in any letter case, and not appended with the rest.
    std::string content_type = "application/octet-stream";
    for (const auto& [name, value] : answer.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            content_type = value;
        else
            soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds the stream and the request holds the response, so both local references
    // can go.
    g_object_unref(response);
    g_object_unref(stream);
}

// Text without a colon comes back whole, as find then gives npos.
std::string scheme_of(std::string_view url) { return std::string(url.substr(0, url.find(':'))); }

// The engine's display isolation keeps other origins from framing, opening or navigating to the
// application's scheme, but not from stepping back into it through the view's history. Only the
// application's own pages (and the application, whose loads show their URL at once) lead a view
// there, so the bridge reaches no page that a remote page chose to show.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // FALSE leaves the decision to WebKit's default; new windows and responses are not judged
    // here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    const BackendHost& host = *static_cast<const Shared*>(data)->host;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Navigation to any other scheme is not this guard's concern.
    if (!target || scheme_of(target) != scheme_of(host.context().app_url)) return FALSE;
    const char* current = webkit_web_view_get_uri(view);
    // Say a view shows a remote page and its history steps back to an application page: the target
    // has the application's scheme, but the current URL is not the application's, so the step is
    // dropped. A view with no current URL is treated the same way.
    if (current && host.is_app_url(current)) return FALSE;
    // Both lines are needed: ignore settles the decision, and TRUE keeps the default handler from
    // making another.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

// The handler keeps a plain pointer to `shared`, which must outlive the view's signals.
void answer_media_opens(WebKitWebView* view, Shared& shared) {
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_media_open), &shared);
}

void guard_app_navigation(WebKitWebView* view, Shared& shared) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shared);
}

// Makes the content manager whose script tells a page its labels and asset key. The key is also
// returned, because the view must be given the same one through give_asset_key; otherwise none of
// the page's asset requests would count as its own.
BridgePage bridge_page(const std::string& app_url, const std::string& label, const std::string& window_label) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string asset_key = new_asset_key();
    // Built as JSON, so a quote or backslash in a label is escaped and cannot end the script's
    // literal early.
    nlohmann::json meta = {{"ipcOrigin", std::string(IPC_SCHEME) + "://localhost"},
                           {"windowLabel", window_label},
                           {"webviewLabel", label},
                           {"assetKey", asset_key}};
    // The frozen value and the fixed property keep later scripts in the page from changing or
    // replacing what the bridge told it.
    std::string source = "Object.defineProperty(globalThis, '__ORVIA_BRIDGE__', {value: Object.freeze(" +
                         meta.dump() + "), enumerable: false, configurable: false, writable: false});";
    // The pattern and the top-frame setting below decide who learns the key: only top-level
    // documents under the application's URL, not frames or remote pages.
    std::string pattern = app_url + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    // Injection at document start defines the object before the page's own scripts look for it.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    return BridgePage{content, asset_key};
}

// The view owns this copy and frees it when the key is replaced or the view is destroyed.
void give_asset_key(WebKitWebView* view, const std::string& key) {
    g_object_set_data_full(G_OBJECT(view), ASSET_KEY, g_strdup(key.c_str()), g_free);
}

Bridge::Bridge(Shared& shared, const Windows& windows) : m_shared(shared), m_windows(windows) {}

void Bridge::register_schemes() {
    BackendHost& host = *m_shared.host;
    WebKitWebContext* web = m_shared.web.object;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // The command scheme goes in first and is skipped in the loop, so a host list that also names
    // it does not register it twice.
    std::vector<std::string> schemes{IPC_SCHEME};
    for (const auto& [scheme, handler] : host.context().schemes)
        if (scheme != IPC_SCHEME) schemes.push_back(scheme);
    for (const auto& scheme : schemes) {
        // WebKit keeps a plain pointer to this Bridge, which must live as long as requests can
        // arrive.
        webkit_web_context_register_uri_scheme(web, scheme.c_str(), scheme_callback, this, nullptr);
        // Secure schemes are not blocked as mixed content, and CORS lets a page of one scheme
        // fetch from another, as the interface does when it calls the command bridge.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    // Display-isolated: only pages of the scheme itself may frame, open or navigate to it.
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme_of(host.context().app_url).c_str());
}

void Bridge::scheme_callback(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    if (std::string_view(webkit_uri_scheme_request_get_scheme(request)) == IPC_SCHEME)
        self->on_ipc(request);
    else
        self->on_scheme(request);
}

// Copies the request into plain fields for the host and finishes it before returning, unlike
// on_ipc, which waits for a reply.
void Bridge::on_scheme(WebKitURISchemeRequest* request) {
    const std::string_view scheme = webkit_uri_scheme_request_get_scheme(request);
    SchemeRequest in;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    in.method = method ? method : "GET";
    in.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&iter, &name, &value)) in.headers.emplace_back(name, value);
        // Only the engine's Origin: a Referer can be left out, and a view's top page says nothing
        // about which of its frames asked.
        if (const char* origin = soup_message_headers_get_one(headers, "Origin")) in.origin = origin;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view) in.webview = label_of(view);
    // Comes before the host is asked, so that the host gets the URL without the key, and
    // own_document with it.
    if (scheme == ASSET_SCHEME) mark_own_asset_request(view, in);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    in.body = read_stream(body);
    // The body stream is handed over with a reference of its own, which must be dropped here.
    if (body) g_object_unref(body);
    auto answer = m_shared.host->os_scheme_request(scheme, in);
    finish_request(request, answer);
}

// Takes a command as a POST with its name in the path and its arguments in the body. Checks run
// from the cheapest on, and each refusal finishes the request itself.
void Bridge::on_ipc(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string verb = method ? method : "GET";
    std::string origin;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(headers, "Origin")) origin = value;
    std::vector<std::pair<std::string, std::string>> cors;
    // Refusals carry this header too; without it the engine would hide the error text from the
    // page, whose origin differs from the bridge's.
    if (!origin.empty()) cors.emplace_back("Access-Control-Allow-Origin", origin);
    auto refuse = [&](int status, const std::string& text) {
        // The text goes out as a JSON string, the same form a failed command has below, so the
        // interface reads one kind of error.
        SchemeResponse answer{status, cors, nlohmann::json(text).dump()};
        answer.headers.emplace_back("Content-Type", "application/json");
        finish_request(request, answer);
    };
    // The engine's preflight for a cross-origin POST with a JSON content type. It has to be
    // answered before the POST check, which would refuse it and so block the real call.
    if (verb == "OPTIONS") {
        SchemeResponse answer{204, cors, ""};
        answer.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        answer.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        finish_request(request, answer);
        return;
    }
    if (verb != "POST") return refuse(405, "the command bridge takes POST requests only");

    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Points into `uri`, which therefore has to stay a named variable until the name is decoded.
    auto path = uri_path(uri);
    // The path "/" holds no name, and a malformed escape decodes to null; both end in the refusal
    // below. Decoding follows the cut at "?" and "#", so an escaped one stays in the name:
    // "/a%3Fb" gives "a?b".
    char* decoded = path.size() > 1 ? g_uri_unescape_string(std::string(path.substr(1)).c_str(), nullptr) : nullptr;
    if (!decoded) return refuse(400, "the command bridge needs a command name");
    std::string command = decoded;
    g_free(decoded);

    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    std::string body = read_stream(stream);
    if (stream) g_object_unref(stream);
    // A command without arguments may send no body; it is then read as an empty object.
    if (body.empty()) body = "{}";

    Caller caller;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // Without a view the caller's webview stays empty, which the event plugin's listen refuses.
    if (view) {
        caller.webview = label_of(view);
        if (const auto* found = m_windows.find_view(caller.webview)) caller.window = found->window;
        const char* page = webkit_web_view_get_uri(view);
        caller.url = page ? page : "";
    }
    // The engine sets Origin; a page cannot. It alone decides whether the caller is local.
    caller.local = !origin.empty() && m_shared.host->is_app_url(origin);

    // The reply may come after this function has returned, so the callback shares ownership of the
    // request through `held` and has its own copy of the CORS headers.
    g_object_ref(request);
    auto held = std::make_shared<GObjectRef<WebKitURISchemeRequest>>(request);
    m_shared.host->os_command_text(command, body, std::move(caller), [held, cors](CommandReply reply) {
        SchemeResponse answer;
        answer.headers = cors;
        answer.headers.emplace_back("Content-Type", "application/json");
        if (reply) {
            answer.status = 200;
            answer.body = reply.value().dump();
        } else {
            // A failed command is 400 with its message as the body; the status is how the page
            // tells it from a result.
            answer.status = 400;
            answer.body = nlohmann::json(reply.error().message).dump();
        }
        finish_request(held->object, answer);
    });
}

// Sends each target webview one script that calls all its handlers, in the order the target lists
// them.
void Bridge::deliver_event(const Event& event, const std::vector<EventTarget>& targets) {
    for (const auto& target : targets) {
        const auto* entry = m_windows.find_view(target.webview);
        // The view may have closed since the targets were gathered.
        if (!entry) continue;
        const char* page = webkit_web_view_get_uri(entry->view);
        // Handlers can still be registered while the view shows a remote page, which must not see
        // the payload.
        if (!page || !m_shared.host->is_app_url(page)) continue;
        std::string script;
        for (const auto id : target.handlers) {
            nlohmann::ordered_json record;
            record["event"] = event.name;
            record["id"] = id;
            record["payload"] = event.payload;
            // The test before the call makes it a no-op in a page that has not defined the
            // receiver. Handlers 3 and 5 give two such statements, each with its own id and the
            // same payload; the dumped JSON serves as a JavaScript literal.
            script += "globalThis.__ORVIA_EVENT__ && globalThis.__ORVIA_EVENT__(" + std::to_string(id) + ", " +
                      record.dump() + ");";
        }
        if (!script.empty())
            webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

// Keeps the same rules as deliver_event: a closed view or one showing a page outside the
// application gets nothing, and the message is dropped, not stored for later.
void Bridge::deliver_channel_message(const ChannelMessage& message) {
    const auto* entry = m_windows.find_view(message.webview);
    if (!entry) return;
    const char* page = webkit_web_view_get_uri(entry->view);
    if (!page || !m_shared.host->is_app_url(page)) return;
    const std::string script = channel_script(message);
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace orvia::shell::gtk
