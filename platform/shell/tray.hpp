#pragma once
// Tray icons, found again by their id. A TrayIcon is a handle; requests follow the main-thread rule.

#include "platform/base/result.hpp"
#include "platform/shell/menu.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvia::shell {

class AppHandle;

namespace detail {
class AppCore;
}

struct TrayIconConfig {
    std::string id;
    std::optional<Image> icon;  // an unusable image gives an icon without image, not an error
    bool icon_as_template = false;
    std::string tooltip;
    std::optional<std::string> title;
    std::optional<Menu> menu;
    bool show_menu_on_left_click = true;
    // Clicks on items of this icon's menu, after the application's menu-event listeners.
    std::function<void(AppHandle&, const MenuEvent&)> on_menu_event;
};

// What the backend shows (and what the test driver reads back).
struct TrayModel {
    std::string id;
    std::optional<Image> icon;
    bool icon_as_template = false;
    std::string tooltip;
    std::optional<std::string> title;
    std::optional<Menu> menu;
    bool show_menu_on_left_click = true;
    bool visible = true;
};

class TrayIcon {
public:
    TrayIcon(std::shared_ptr<detail::AppCore> core, std::string id);
    const std::string& id() const noexcept { return m_id; }

    [[nodiscard]] Result<void> set_menu(std::optional<Menu> menu) const;
    [[nodiscard]] Result<void> set_tooltip(std::string tooltip) const;
    [[nodiscard]] Result<void> set_title(std::optional<std::string> title) const;
    [[nodiscard]] Result<void> set_icon(std::optional<Image> icon) const;
    [[nodiscard]] Result<void> set_icon_as_template(bool on) const;
    [[nodiscard]] Result<void> set_visible(bool visible) const;
    [[nodiscard]] Result<void> set_show_menu_on_left_click(bool on) const;
    [[nodiscard]] Result<TrayModel> model() const;

private:
    std::shared_ptr<detail::AppCore> m_core;
    std::string m_id;
};

}  // namespace orvia::shell
