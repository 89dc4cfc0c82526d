/*
 * Implements the tray icon handle, which holds the shared core and an id and looks the icon up
 * again for each request. Setters hand an edit of the model to edit_tray, which runs it on the
 * main thread; model() asks the main thread for a copy.
 */
#include "platform/shell/tray.hpp"

#include "platform/shell/core/app_core.hpp"

namespace orvia::shell {

namespace {

// On the main thread the caller learns of a missing icon. From elsewhere success means that the
// job was queued, and what it returns later is dropped.
Result<void> edit_tray(const std::shared_ptr<detail::AppCore>& core, const std::string& id,
                       std::function<void(TrayModel&)> edit) {
    auto job = [core, id, edit = std::move(edit)]() -> Result<void> {
        // Looked up when the job runs, since the icon may have gone while it was queued.
        auto* entry = core->find_tray(id);
        if (!entry) return fail("tray icon `" + id + "` not found");
        // Edited before tray_changed, so that whoever acts on the change finds the new values.
        edit(entry->model);
        core->tray_changed(id);
        return {};
    };
    if (core->main_thread().is_main_thread()) return job();
    return core->main_thread().post([job = std::move(job)]() mutable { (void)job(); });
}

}  // namespace

TrayIcon::TrayIcon(std::shared_ptr<detail::AppCore> core, std::string id)
    : m_core(std::move(core)), m_id(std::move(id)) {}

Result<void> TrayIcon::set_menu(std::optional<Menu> menu) const {
    return edit_tray(m_core, m_id, [menu = std::move(menu)](TrayModel& t) { t.menu = menu; });
}
Result<void> TrayIcon::set_tooltip(std::string tooltip) const {
    return edit_tray(m_core, m_id, [tooltip = std::move(tooltip)](TrayModel& t) { t.tooltip = tooltip; });
}
Result<void> TrayIcon::set_title(std::optional<std::string> title) const {
    return edit_tray(m_core, m_id, [title = std::move(title)](TrayModel& t) { t.title = title; });
}
Result<void> TrayIcon::set_icon(std::optional<Image> icon) const {
    // An unusable image counts as none and clears the icon.
    if (icon && !icon->usable()) icon.reset();
    return edit_tray(m_core, m_id, [icon = std::move(icon)](TrayModel& t) { t.icon = icon; });
}
Result<void> TrayIcon::set_icon_as_template(bool on) const {
    return edit_tray(m_core, m_id, [on](TrayModel& t) { t.icon_as_template = on; });
}
Result<void> TrayIcon::set_visible(bool visible) const {
    return edit_tray(m_core, m_id, [visible](TrayModel& t) { t.visible = visible; });
}
Result<void> TrayIcon::set_show_menu_on_left_click(bool on) const {
    return edit_tray(m_core, m_id, [on](TrayModel& t) { t.show_menu_on_left_click = on; });
}
Result<TrayModel> TrayIcon::model() const {
    auto core = m_core;
    auto id = m_id;
    auto answer = core->main_thread().query("model of tray icon `" + id + "`", [&]() -> Result<TrayModel> {
        auto* entry = core->find_tray(id);
        if (!entry) return fail("tray icon `" + id + "` not found");
        return entry->model;
    });
    // An error here may mean a failed query or an unknown id.
    if (!answer) return fail(std::move(answer).error());
    return std::move(answer).value();
}

}  // namespace orvia::shell
