// The application core's application menu and tray icons.
#include "platform/shell/core/app_core.hpp"

namespace orvia::shell::detail {

// The observer holds the core weakly, so a menu that keeps it does not keep the core alive. A
// change queues a job, or runs it at once, and the job looks the tray up again by id: a tray
// removed in the meantime is skipped, and one still there is sent with its model as it is then.
std::shared_ptr<std::function<void()>> AppCore::menu_observer(std::optional<std::string> tray_id) {
    std::weak_ptr<AppCore> weak = weak_from_this();
    return std::make_shared<std::function<void()>>([weak, tray_id] {
        auto self = weak.lock();
        if (!self) return;
        (void)self->m_main.run_or_queue([weak, tray_id] {
            auto core = weak.lock();
            if (!core) return;
            if (tray_id) {
                if (auto* tray = core->find_tray(*tray_id)) core->m_backend->update_tray(tray->model);
            } else {
                core->m_backend->set_app_menu(core->m_app_menu);
            }
        });
    });
}

void AppCore::set_app_menu(std::optional<Menu> menu) {
    m_app_menu = std::move(menu);
    // Attached before the menu goes to the backend, so later edits push the whole menu again
    // through the observer. With no menu, the backend still gets the empty value.
    if (m_app_menu) m_app_menu->attach_observer(menu_observer(std::nullopt));
    m_backend->set_app_menu(m_app_menu);
}

Result<TrayIcon> AppCore::add_tray(TrayIconConfig config) {
    if (config.id.empty()) return fail("a tray icon needs an id");
    if (find_tray(config.id)) return fail("a tray icon with the id `" + config.id + "` already exists");
    TrayEntry entry;
    entry.model.id = config.id;
    // An unusable icon is not an error: the tray is added without one.
    if (config.icon && config.icon->usable()) entry.model.icon = std::move(config.icon);
    entry.model.icon_as_template = config.icon_as_template;
    entry.model.tooltip = std::move(config.tooltip);
    entry.model.title = std::move(config.title);
    entry.model.menu = std::move(config.menu);
    entry.model.show_menu_on_left_click = config.show_menu_on_left_click;
    entry.on_menu_event = std::move(config.on_menu_event);
    auto id = config.id;
    m_trays.emplace(id, std::move(entry));
    // Has to follow the emplace, because tray_changed finds the entry by its id.
    tray_changed(id);
    return TrayIcon(shared_from_this(), id);
}

TrayEntry* AppCore::find_tray(std::string_view id) {
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : &it->second;
}

void AppCore::tray_changed(const std::string& id) {
    auto* tray = find_tray(id);
    if (!tray) return;
    // Attached on each call, so a menu put into the model since the last call is observed too.
    if (tray->model.menu) tray->model.menu->attach_observer(menu_observer(id));
    m_backend->update_tray(tray->model);
}

void AppCore::remove_tray(const std::string& id) {
    auto it = m_trays.find(id);
    if (it == m_trays.end()) return;
    m_trays.erase(it);
    m_backend->remove_tray(id);
}

}  // namespace orvia::shell::detail
