// The web-process extension: loaded by WebKit into every web process of the application's
// context, it answers the media source for "asset:" URLs (asset_source.cpp, a GStreamer plugin)
// by asking the application, which opens the file, over WebKit's user-message channel.
//
// A GStreamer element cannot tell which page plays it (the engine names no page to its
// pipeline), so the question goes to the view of the process's only page; a process that holds
// several pages gets a refusal rather than a guess.

#include "platform/shell/gtk/media_open.hpp"
#include "platform/shell/gtk/web_extension/asset_broker.hpp"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvia::shell::gtk::web_extension {

namespace {

// The process's pages, main thread only.
std::vector<WebKitWebPage*>& pages() {
    static std::vector<WebKitWebPage*> live;
    return live;
}

void forget_page(gpointer, GObject* gone) {
    auto& live = pages();
    live.erase(std::remove(live.begin(), live.end(), reinterpret_cast<WebKitWebPage*>(gone)), live.end());
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    pages().push_back(page);
    g_object_weak_ref(G_OBJECT(page), forget_page, nullptr);
}

struct OpenAnswer {
    int fd = -1;
    std::uint64_t size = 0;
    std::string refusal;
};
using Answer = std::function<void(OpenAnswer)>;

OpenAnswer read_answer(WebKitUserMessage* reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(t)")) || !fds ||
        g_unix_fd_list_get_length(fds) != 1)
        return {-1, 0, "the application refused the URL"};
    guint64 size = 0;
    g_variant_get(parameters, "(t)", &size);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a copy of our own, close-on-exec
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return {-1, 0, "the application's answer is not a regular file"};
    }
    return {fd, size, ""};
}

void ask(const std::string& url, Answer answer) {
    const auto& live = pages();
    if (url.size() > MEDIA_URL_MAX) {
        answer({-1, 0, "the URL is too long"});
        return;
    }
    if (live.size() != 1) {
        answer({-1, 0, live.empty() ? "no page to ask for" : "more than one page in this process"});
        return;
    }
    WebKitUserMessage* message = webkit_user_message_new(MEDIA_OPEN_MESSAGE, g_variant_new("(s)", url.c_str()));
    webkit_web_page_send_message_to_view(
        live.front(), message, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Answer> done(static_cast<Answer*>(data));
            GError* error = nullptr;
            WebKitUserMessage* reply =
                webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
            if (!reply) {
                (*done)({-1, 0, error ? error->message : "no answer"});
                g_clear_error(&error);
                return;
            }
            (*done)(read_answer(reply));
            g_object_unref(reply);
        },
        new Answer(std::move(answer)));
}

void broker_ask(const char* url, BrokerAnswer answer, void* data) {
    ask(url, [answer, data](OpenAnswer got) { answer(got.fd, got.size, got.refusal.c_str(), data); });
}

void broker_class_init(gpointer klass, gpointer) { static_cast<AssetBrokerClass*>(klass)->ask = broker_ask; }

}  // namespace

}  // namespace orvia::shell::gtk::web_extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    namespace ext = orvia::shell::gtk::web_extension;
    g_signal_connect(extension, "page-created", G_CALLBACK(ext::on_page_created), nullptr);
    g_type_register_static_simple(G_TYPE_OBJECT, ext::ASSET_BROKER_TYPE, sizeof(ext::AssetBrokerClass),
                                  ext::broker_class_init, sizeof(GObject), nullptr, GTypeFlags(0));
}
