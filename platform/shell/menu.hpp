#pragma once
// Menu models: a Menu holds entries; an entry is a MenuItem handle. Copies of a handle are the
// same item, so an item keeps its identity when its text changes (a locale switch finds it
// again by its id and relabels it in place). Safe from any thread; a change to a menu that is
// the application menu or a tray menu is passed on to the backend on the main thread.

#include "platform/base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::shell {

// "CmdOrCtrl+Shift+K": modifiers joined by "+", then one key, case-insensitive. On Linux
// CmdOrCtrl is Control and Cmd/Command/Super/Meta is the Super key.
struct Accelerator {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string key;  // canonical: "K", "7", ",", "F5", "Enter", "Space", "Up", ...
    std::string text() const;  // canonical form, e.g. "Ctrl+Shift+K"
    bool operator==(const Accelerator&) const = default;
};
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

enum class MenuItemKind { Normal, Check, Icon, Predefined, Submenu };

enum class PredefinedKind {
    Separator, About, Services, Hide, HideOthers, ShowAll, Quit, CloseWindow,
    Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, Fullscreen,
};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
    bool usable() const noexcept {
        return width > 0 && height > 0 &&
               rgba.size() == static_cast<size_t>(width) * height * 4;
    }
    bool operator==(const Image&) const = default;
};

namespace detail {
struct MenuNode;
}

class MenuItem {
public:
    // An accelerator text that does not parse leaves the item without one (no error).
    static MenuItem normal(std::string id, std::string text, bool enabled = true,
                           std::optional<std::string> accelerator = std::nullopt);
    static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true,
                          std::optional<std::string> accelerator = std::nullopt);
    static MenuItem icon(std::string id, std::string text, std::optional<Image> image,
                         bool enabled = true, std::optional<std::string> accelerator = std::nullopt);
    // Without a text the shell's default text for the kind (About and Hide and Quit name the product).
    static MenuItem predefined(PredefinedKind kind, std::optional<std::string> text = std::nullopt);
    static MenuItem separator() { return predefined(PredefinedKind::Separator); }
    static MenuItem submenu(std::string text, std::vector<MenuItem> items = {}, bool enabled = true);

    MenuItemKind kind() const;
    std::optional<PredefinedKind> predefined_kind() const;
    const std::string& id() const;  // empty for predefined items and submenus without one
    std::string text() const;
    void set_text(std::string text);
    bool is_enabled() const;
    void set_enabled(bool enabled);
    std::optional<Accelerator> accelerator() const;
    [[nodiscard]] Result<void> set_accelerator(std::optional<std::string> text);
    bool is_checked() const;  // check items
    void set_checked(bool checked);
    std::optional<Image> image() const;  // icon items
    void set_image(std::optional<Image> image);

    // Submenus: the same operations as Menu.
    std::vector<MenuItem> items() const;
    [[nodiscard]] Result<void> append(MenuItem item);
    [[nodiscard]] Result<void> prepend(MenuItem item);
    [[nodiscard]] Result<void> insert(MenuItem item, size_t position);
    [[nodiscard]] Result<void> remove(const MenuItem& item);
    std::optional<MenuItem> remove_at(size_t position);  // none when out of range

    // Finds an item with this id here or below (depth first).
    std::optional<MenuItem> find(std::string_view id) const;

    bool operator==(const MenuItem& other) const noexcept { return m_node == other.m_node; }
    explicit MenuItem(std::shared_ptr<detail::MenuNode> node) : m_node(std::move(node)) {}
    const std::shared_ptr<detail::MenuNode>& node() const noexcept { return m_node; }

private:
    std::shared_ptr<detail::MenuNode> m_node;
};

class Menu {
public:
    Menu();
    explicit Menu(std::vector<MenuItem> items);
    // The shell's default application menu for a product name: the application submenu
    // (About, Services, Hide <product>, Hide Others, Show All, Quit <product>), File, Edit,
    // View, Window and Help.
    static Menu default_app_menu(std::string_view product_name);

    std::vector<MenuItem> items() const;
    [[nodiscard]] Result<void> append(MenuItem item);
    [[nodiscard]] Result<void> prepend(MenuItem item);
    [[nodiscard]] Result<void> insert(MenuItem item, size_t position);
    [[nodiscard]] Result<void> remove(const MenuItem& item);
    std::optional<MenuItem> remove_at(size_t position);
    std::optional<MenuItem> find(std::string_view id) const;

    bool operator==(const Menu& other) const noexcept { return m_root == other.m_root; }
    const std::shared_ptr<detail::MenuNode>& node() const noexcept { return m_root; }
    // The shell uses this to hear about changes (the backend re-renders).
    void attach_observer(std::shared_ptr<std::function<void()>> observer) const;

private:
    std::shared_ptr<detail::MenuNode> m_root;
};

struct MenuEvent {
    std::string id;
};

std::string_view to_string(PredefinedKind kind) noexcept;

}  // namespace orvia::shell
