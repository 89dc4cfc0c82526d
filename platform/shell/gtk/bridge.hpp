#pragma once
// The custom schemes and the command bridge: every scheme of the ShellContext and "ipc" answer
// through the host, a page's command is a POST to "ipc://localhost/<command>", and events reach
// a page as a call of its `__ORVIA_EVENT__`.

#include "platform/shell/gtk/gtk_shared.hpp"

#include <string>
#include <vector>

namespace orvia::shell::gtk {

class Windows;

// What a new view needs from the bridge before its first page: a content manager holding the
// bridge's metadata script (owned by the caller) and the view's secret for the asset scheme.
struct BridgePage {
    WebKitUserContentManager* content = nullptr;
    std::string asset_key;
};
BridgePage bridge_page(const std::string& app_url, const std::string& label, const std::string& window_label);
// Gives the view its asset key once it is made.
void give_asset_key(WebKitWebView* view, const std::string& key);
// Refuses the view's navigations into the application's scheme unless one of the application's
// own pages (or the application) starts them.
void guard_app_navigation(WebKitWebView* view, Shared& shared);
// Answers the view's media source (web_extension/) with the files the asset scheme would serve.
void answer_media_opens(WebKitWebView* view, Shared& shared);

class Bridge {
public:
    Bridge(Shared& shared, const Windows& windows);

    // Registers the schemes with the web context: once, before any page loads.
    void register_schemes();
    void deliver_event(const Event& event, const std::vector<EventTarget>& targets);
    void deliver_channel_message(const ChannelMessage& message);

private:
    static void scheme_callback(WebKitURISchemeRequest* request, gpointer self);
    void on_ipc(WebKitURISchemeRequest* request);
    void on_scheme(WebKitURISchemeRequest* request);

    Shared& m_shared;
    const Windows& m_windows;
};

}  // namespace orvia::shell::gtk
