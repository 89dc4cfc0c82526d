#include "platform/shell/gtk/automation.hpp"

#include "platform/shell/gtk/windows.hpp"

#include <cstdio>

namespace orvia::shell::gtk {

namespace {

// How long a close answer may wait for the exit: longer than the 5 seconds the application gives
// its agent to stop before it forces the end.
constexpr gint64 AUTOMATION_EXIT_WAIT_SECONDS = 10;

}  // namespace

Automation::Automation(Shared& shared, const Windows& windows) : m_shared(shared), m_windows(windows) {
    if (!m_shared.automation) return;
    webkit_web_context_set_automation_allowed(m_shared.web.object, TRUE);
    g_signal_connect(m_shared.web.object, "automation-started", G_CALLBACK(on_automation_started), this);
}

Automation::~Automation() {
    if (m_session) g_object_weak_unref(G_OBJECT(m_session), on_automation_ended, this);
}

void Automation::watch(WebKitWebView* view) {
    if (m_shared.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
}

void Automation::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    const auto& context = self->m_shared.host->context();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(context.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
        webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                            static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
    if (self->m_session) g_object_weak_unref(G_OBJECT(self->m_session), on_automation_ended, self);
    self->m_session = session;
    // The context drops the session when the WebDriver client deletes it or goes away.
    g_object_weak_ref(G_OBJECT(session), on_automation_ended, self);
}

WebKitWebView* Automation::on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    auto label = self->m_shared.host->os_automation_webview();
    if (!label) {
        g_warning("automation: no webview for the session: %s", label.error().message.c_str());
        return nullptr;
    }
    const auto* entry = self->m_windows.find_view(label.value());
    if (!entry) {
        g_warning("automation: webview `%s` does not exist", label.value().c_str());
        return nullptr;
    }
    return entry->view;  // owned by its window, as the signal expects
}

void Automation::on_automation_ended(gpointer data, GObject* session) {
    auto* self = static_cast<Automation*>(data);
    if (self->m_session == reinterpret_cast<WebKitAutomationSession*>(session)) self->m_session = nullptr;
    self->exit_request("the automation session ended");
}

// A session closes its windows when it is deleted. The application's windows only hide when
// closed, so in automation mode a close is the application's orderly exit, which ends every
// window at once. WebKitWebDriver kills the process the moment the session is gone, and the
// session waits for the answer to this close first: the answer is held back (the loop runs on
// inside the signal) until the exit has reached the end of the loop, so the exit steps finish
// before the driver goes on. A bound keeps a stuck exit from holding the driver for ever.
void Automation::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    if (!self->exit_request("the automation session closed a window")) return;
    guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const gint64 deadline = g_get_monotonic_time() + AUTOMATION_EXIT_WAIT_SECONDS * G_USEC_PER_SEC;
    while (!self->m_shared.quit_code && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

bool Automation::exit_request(const char* why) {
    if (!m_shared.looping || m_shared.quit_code) return false;
    g_message("automation: %s; exiting", why);
    m_shared.host->os_exit_request();
    return true;
}

}  // namespace orvia::shell::gtk
