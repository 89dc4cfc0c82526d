#pragma once
// WebDriver automation: a session's new browsing context is the host's automation webview, and
// the end of the session, or its closing of a window, is an exit request.

#include "platform/shell/gtk/gtk_shared.hpp"

namespace orvia::shell::gtk {

class Windows;

class Automation {
public:
    // Listens for sessions on the web context when automation is on; idle otherwise.
    Automation(Shared& shared, const Windows& windows);
    ~Automation();
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;

    // Every view made while automation is on: its closing by the session ends the application.
    void watch(WebKitWebView* view);

private:
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
    static void on_automation_ended(gpointer self, GObject* session);
    static void on_view_close(WebKitWebView* view, gpointer self);
    bool exit_request(const char* why);

    Shared& m_shared;
    const Windows& m_windows;
    WebKitAutomationSession* m_session = nullptr;  // not owned; the context drops it when it ends
};

}  // namespace orvia::shell::gtk
