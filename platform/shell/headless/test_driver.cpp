/*
 * Drives an application on the headless backend from the test's own thread, which must be the main
 * thread because it runs the queue in place of a loop. Most simulated events enter through the
 * core's os_ functions and are followed by pump(), so the jobs they queue get a run before the
 * call returns. Commands can finish later, so their replies land in a shared PendingReply that the
 * invoke calls wait for. The query methods read copies from the core's models or the backend's
 * records and do not pump.
 */
#include "platform/shell/headless/test_driver.hpp"

#include "platform/base/fatal.hpp"
#include "platform/shell/core/app_core.hpp"
#include "platform/shell/core/core_of.hpp"

#include <algorithm>
#include <set>

namespace orvia::shell {

CapabilityCheck allow_local_commands(std::vector<std::string> keys) {
    // Copies of the returned check share this one constant set, so copying the check does not copy
    // the keys.
    auto granted = std::make_shared<const std::set<std::string, std::less<>>>(keys.begin(), keys.end());
    return [granted](const CapabilityQuery& query) -> Result<void> {
        std::string key = command_key(query.plugin, query.command);
        // A caller that is not local is refused even for a granted key, and gets the same text as
        // for a missing grant.
        if (!query.local || !granted->contains(key)) return fail(not_allowed_text(key));
        return {};
    };
}

bool PendingReply::ready() const {
    // The reply may be set on another thread than the one waiting, so each access locks.
    std::lock_guard lock(m_mutex);
    return m_reply.has_value();
}
std::optional<CommandReply> PendingReply::get() const {
    std::lock_guard lock(m_mutex);
    return m_reply;
}
void PendingReply::set(CommandReply reply) {
    std::lock_guard lock(m_mutex);
    m_reply = std::move(reply);
}

TestDriver::TestDriver(App& app)
    : m_app(app), m_backend(dynamic_cast<HeadlessBackend*>(&detail::core_of(app)->backend())) {
    // The cast gives null for any other kind of backend, and the methods below use m_backend
    // unchecked.
    if (!m_backend) fatal("TestDriver needs an application built on the headless backend");
    if (!detail::core_of(app)->main_thread().is_main_thread()) fatal("TestDriver must run on the main thread");
}

void TestDriver::start(RunEventHandler handler) {
    auto core = detail::core_of(m_app);
    // Set before loop_ready() is queued, so the handler is in place for whatever that job reports.
    core->set_run_handler(std::move(handler));
    (void)core->main_thread().post([core] { core->loop_ready(); });
    pump();
}

size_t TestDriver::pump() {
    InsideRuntimeScope inside;
    return detail::core_of(m_app)->main_thread().run_pending();
}

// Pumps and tests the condition before looking at the clock, so even a zero time-out gets one full
// try, and a condition met in the last pass counts as success.
bool TestDriver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& main = detail::core_of(m_app)->main_thread();
    for (;;) {
        pump();
        if (done()) return true;
        auto now = std::chrono::steady_clock::now();
        // Past this point deadline - now is positive. With 5 ms left the wait below is 2 ms; with
        // 1 ms left it is 1 ms, so waiting does not run past the deadline.
        if (now >= deadline) return false;
        // The condition may come true on another thread without a job for us: look again soon.
        main.wait_for_jobs(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                        std::chrono::milliseconds(2)));
    }
}

// An unknown webview still yields a caller, with its label filled in and the other fields at their
// defaults, so a test can invoke as a view that does not exist.
Caller TestDriver::caller_of(std::string_view webview) const {
    auto core = detail::core_of(m_app);
    Caller caller;
    if (auto* model = core->find_webview(webview)) {
        caller.window = model->window;
        caller.webview = model->label;
        caller.url = model->url;
        // Worked out from the model's URL at the time of the call, so build the caller after any
        // navigation the test depends on.
        caller.local = core->is_app_url(model->url);
    } else {
        caller.webview = std::string(webview);
    }
    return caller;
}

// Returns without pumping, so the reply may not be ready yet; the test has to pump until it is.
std::shared_ptr<PendingReply> TestDriver::start_invoke(Caller caller, std::string_view command,
                                                       nlohmann::json args) {
    auto pending = std::make_shared<PendingReply>();
    InsideRuntimeScope inside;
    // The callback holds its own reference to the reply, so one that arrives after invoke_as() has
    // timed out still writes to a live object.
    detail::core_of(m_app)->os_command(command, std::move(args), std::move(caller),
                             [pending](CommandReply reply) { pending->set(std::move(reply)); });
    return pending;
}

CommandReply TestDriver::invoke_as(Caller caller, std::string_view command, nlohmann::json args) {
    auto pending = start_invoke(std::move(caller), command, std::move(args));
    if (!pump_until([&] { return pending->ready(); }))
        return fail("test driver: no reply to " + std::string(command) + " within the time-out");
    // Safe to dereference: ready() was true, and set() can replace a reply but not clear it.
    return *pending->get();
}

CommandReply TestDriver::invoke(std::string_view webview, std::string_view command, nlohmann::json args) {
    return invoke_as(caller_of(webview), command, std::move(args));
}

CommandReply TestDriver::invoke_text(std::string_view webview, std::string_view command,
                                     std::string_view args_text) {
    auto pending = std::make_shared<PendingReply>();
    {
        // The scope closes before pump_until(), whose pump() opens its own on each pass.
        InsideRuntimeScope inside;
        detail::core_of(m_app)->os_command_text(command, args_text, caller_of(webview),
                                      [pending](CommandReply reply) { pending->set(std::move(reply)); });
    }
    if (!pump_until([&] { return pending->ready(); }))
        return fail("test driver: no reply to " + std::string(command) + " within the time-out");
    return *pending->get();
}

// Searches the application menu first, then the trays in id order, and clicks the first match. An
// id present in both therefore counts as an application menu click, with no tray id. Returns false
// without pumping if nothing matches.
bool TestDriver::click_menu(std::string_view id) {
    if (auto menu = app_menu())
        if (auto item = menu->find(id)) {
            click_item(*item);
            return true;
        }
    // The loop walks a copy of the trays, so a handler that updates or removes a tray during the
    // click does not invalidate the item.
    for (auto& [tray_id, tray] : m_backend->trays())
        if (tray.menu)
            if (auto item = tray.menu->find(id)) {
                click_item(*item, tray_id);
                return true;
            }
    return false;
}

void TestDriver::click_item(const MenuItem& item, std::optional<std::string> tray_id) {
    InsideRuntimeScope inside;
    detail::core_of(m_app)->os_menu_click(item, std::move(tray_id));
    pump();
}

void TestDriver::window_event(std::string_view label, WindowEvent event) {
    InsideRuntimeScope inside;
    detail::core_of(m_app)->os_window_event(label, std::move(event));
    pump();
}

void TestDriver::close_button(std::string_view label) {
    WindowEvent event;
    // Sends the request alone; whether the window then closes is up to the core and the program's
    // handlers.
    event.kind = WindowEvent::Kind::CloseRequested;
    window_event(label, event);
}

void TestDriver::window_manager_sets(std::string_view label, WindowStates states) {
    InsideRuntimeScope inside;
    // Goes through the backend rather than straight to the core, so window_manager_states() agrees
    // with what was reported. A label the backend does not hold has no effect.
    m_backend->window_manager_sets(std::string(label), states);
    pump();
}

void TestDriver::frame_size(std::string_view label, Size frame) {
    InsideRuntimeScope inside;
    detail::core_of(m_app)->os_frame_size(label, frame);
    pump();
}

void TestDriver::page_load(std::string_view webview, std::string url, PageLoad::Kind kind) {
    InsideRuntimeScope inside;
    detail::core_of(m_app)->os_page_load(webview, PageLoad{kind, std::move(url)});
    pump();
}

void TestDriver::deep_link(std::vector<std::string> urls) {
    handle().notify_opened_urls(std::move(urls));
    pump();
}

void TestDriver::second_launch(std::vector<std::string> args, std::string cwd) {
    handle().notify_second_launch(std::move(args), std::move(cwd));
    pump();
}

void TestDriver::request_exit() {
    detail::core_of(m_app)->os_exit_request();
    pump();
}

void TestDriver::reopen() {
    InsideRuntimeScope inside;
    detail::core_of(m_app)->os_reopen();
    pump();
}

SchemeResponse TestDriver::scheme_request(std::string_view scheme, SchemeRequest request) {
    // The response comes straight back from the call, so nothing is pumped here.
    return detail::core_of(m_app)->os_scheme_request(scheme, request);
}

std::vector<WindowModel> TestDriver::windows() const {
    std::vector<WindowModel> out;
    auto core = detail::core_of(m_app);
    for (auto& label : core->window_labels())
        if (auto* model = core->find_window(label)) out.push_back(*model);
    return out;
}

std::optional<WindowModel> TestDriver::window(std::string_view label) const {
    if (auto* model = detail::core_of(m_app)->find_window(label)) return *model;
    return std::nullopt;
}

std::vector<WebviewModel> TestDriver::webviews() const {
    std::vector<WebviewModel> out;
    auto core = detail::core_of(m_app);
    for (auto& webview : core->all_webviews())
        if (auto* model = core->find_webview(webview.label())) out.push_back(*model);
    return out;
}

std::optional<TrayModel> TestDriver::tray(std::string_view id) const {
    // trays() returns a copy, so it is kept in a local for the iterator to stay valid.
    auto trays = m_backend->trays();
    auto it = trays.find(std::string(id));
    if (it == trays.end()) return std::nullopt;
    return it->second;
}

std::vector<DeliveredEvent> TestDriver::emitted(std::string_view name) const {
    std::vector<DeliveredEvent> out;
    // Sees the backend's retained deliveries, oldest first; in a run past RECORD_LIMIT the
    // earliest are gone.
    for (auto& delivered : m_backend->delivered())
        if (delivered.event.name == name) out.push_back(delivered);
    return out;
}

// This is the core's own exit code, not the one the backend stored in quit().
std::optional<int> TestDriver::exit_code() const { return detail::core_of(m_app)->exit_code(); }

}  // namespace orvia::shell
