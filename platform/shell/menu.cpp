/*
 * Builds and edits menu trees and parses the accelerators shown in them. Each MenuItem or Menu
 * call works on a MenuNode, whose own mutex guards the parts that change. A change is made under
 * that mutex, which is released before the node's observer is called, so the observer can read the
 * menu again. attach_observer() spreads one observer over the tree, and items inserted later take
 * over their parent's. Tree walks copy a node's child list first, so they hold one node's lock at
 * a time.
 */
#include "platform/shell/menu.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace orvia::shell {

namespace detail {

// State behind a menu item. It holds a mutex and so cannot be copied: copies of a MenuItem have to
// reach the same node for edits made through one to show in the others, which the tree walks here
// rely on.
struct MenuNode {
    MenuItemKind kind = MenuItemKind::Normal;
    std::optional<PredefinedKind> predefined;
    std::string id;

    // Guards the members below it. Those above are set while the item is being built and then only
    // read, so their getters take no lock.
    mutable std::mutex mutex;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    std::optional<Image> image;
    std::vector<MenuItem> children;
    // Shared by the nodes of an attached tree; null while the item belongs to no observed menu.
    std::shared_ptr<std::function<void()>> observer;
};

}  // namespace detail

namespace {

using detail::MenuNode;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The item factories return a plain MenuItem and cannot report an error, so text that does not
// parse leaves the item without an accelerator. set_accelerator() reports the error instead.
std::optional<Accelerator> parse_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = parse_accelerator(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

// Call it with the node's mutex released. The mutex is not recursive, so an observer that reads
// text() or items() of this node would otherwise deadlock. The copied pointer keeps the function
// alive during the call even if another thread attaches a different observer.
void notify(const MenuNode& node) {
    std::shared_ptr<std::function<void()>> observer;
    {
        std::lock_guard lock(node.mutex);
        observer = node.observer;
    }
    if (observer && *observer) (*observer)();
}

// Replaces the observer of the node and everything below it. The children are copied out so that
// the recursion runs without this node's lock.
void set_observer(MenuNode& node, const std::shared_ptr<std::function<void()>>& observer) {
    std::vector<MenuItem> children;
    {
        std::lock_guard lock(node.mutex);
        node.observer = observer;
        children = node.children;
    }
    for (auto& child : children) set_observer(*child.node(), observer);
}

// Shared by append, prepend and insert of both MenuItem and Menu. The checks come before any
// change, so a refused item leaves the parent as it was and the observer is not called.
Result<void> insert_child(MenuNode& parent, MenuItem item, size_t position) {
    if (!item.node()) return fail("menu item is empty");
    if (item.node().get() == &parent) return fail("a submenu cannot contain itself");
    std::shared_ptr<std::function<void()>> observer;
    {
        std::lock_guard lock(parent.mutex);
        if (parent.kind != MenuItemKind::Submenu) return fail("menu item is not a submenu");
        // Clamping makes SIZE_MAX mean "at the end": with three children it becomes 3. It also
        // keeps the iterator below within the list.
        position = std::min(position, parent.children.size());
        parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(position), item);
        observer = parent.observer;
    }
    // The new item may bring a whole subtree, so the observer is spread through it before the
    // change is announced. A parent without an observer leaves the item's own in place.
    if (observer) set_observer(*item.node(), observer);
    notify(parent);
    return {};
}

Result<void> remove_child(MenuNode& parent, const MenuItem& item) {
    {
        std::lock_guard lock(parent.mutex);
        // Takes out the first equal entry; an item inserted twice stays in the menu once.
        auto it = std::find(parent.children.begin(), parent.children.end(), item);
        if (it == parent.children.end()) return fail("menu item not found in this menu");
        parent.children.erase(it);
    }
    notify(parent);
    return {};
}

std::optional<MenuItem> remove_child_at(MenuNode& parent, size_t position) {
    std::optional<MenuItem> removed;
    {
        std::lock_guard lock(parent.mutex);
        // Positions run from 0 to size - 1, unlike insertion, which clamps. Out of range nothing
        // changes and nobody is notified.
        if (position >= parent.children.size()) return std::nullopt;
        removed = parent.children[position];
        parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(position));
    }
    notify(parent);
    return removed;
}

std::vector<MenuItem> children_of(const MenuNode& node) {
    std::lock_guard lock(node.mutex);
    return node.children;
}

// Searches depth first in menu order: an item is tested before its own children, and a submenu is
// searched to its end before the next sibling. With duplicate ids the first one met is returned.
std::optional<MenuItem> find_in(const MenuNode& node, std::string_view id) {
    for (auto& child : children_of(node)) {
        // Predefined items and submenus are created with an empty id, so an empty search must
        // match nothing rather than the first of them.
        if (!id.empty() && child.id() == id) return child;
        if (child.kind() == MenuItemKind::Submenu)
            if (auto found = find_in(*child.node(), id)) return found;
    }
    return std::nullopt;
}

std::shared_ptr<MenuNode> make_node(MenuItemKind kind, std::string id, std::string text, bool enabled) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->id = std::move(id);
    node->text = std::move(text);
    node->enabled = enabled;
    return node;
}

// The label used when the caller gives none. There is no default case in the switch; the final
// return covers a value outside the enumeration.
std::string default_text(PredefinedKind kind) {
    switch (kind) {
        case PredefinedKind::Separator: return "";
        case PredefinedKind::About: return "About";
        case PredefinedKind::Services: return "Services";
        case PredefinedKind::Hide: return "Hide";
        case PredefinedKind::HideOthers: return "Hide Others";
        case PredefinedKind::ShowAll: return "Show All";
        case PredefinedKind::Quit: return "Quit";
        case PredefinedKind::CloseWindow: return "Close Window";
        case PredefinedKind::Undo: return "Undo";
        case PredefinedKind::Redo: return "Redo";
        case PredefinedKind::Cut: return "Cut";
        case PredefinedKind::Copy: return "Copy";
        case PredefinedKind::Paste: return "Paste";
        case PredefinedKind::SelectAll: return "Select All";
        case PredefinedKind::Minimize: return "Minimize";
        case PredefinedKind::Maximize: return "Zoom";
        case PredefinedKind::Fullscreen: return "Toggle Full Screen";
    }
    return "";
}

// Maps a lower-case key name to the one spelling stored in an accelerator, so "esc" and "escape"
// compare equal afterwards. "minus" gives "-", the same as the typed character.
std::optional<std::string> named_key(const std::string& key) {
    static const std::pair<const char*, const char*> names[] = {
        {"enter", "Enter"}, {"return", "Enter"}, {"esc", "Escape"}, {"escape", "Escape"},
        {"space", "Space"}, {"tab", "Tab"}, {"backspace", "Backspace"}, {"delete", "Delete"},
        {"insert", "Insert"}, {"home", "Home"}, {"end", "End"}, {"pageup", "PageUp"},
        {"pagedown", "PageDown"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"},
        {"right", "Right"}, {"arrowup", "Up"}, {"arrowdown", "Down"}, {"arrowleft", "Left"},
        {"arrowright", "Right"}, {"plus", "Plus"}, {"minus", "-"}, {"comma", ","},
        {"period", "."},
    };
    for (auto& [name, canonical] : names)
        if (key == name) return canonical;
    // Accepts one or two digits after the f, which keeps std::stoi within range. "f12" gives 12
    // and "F12", "f05" gives "F5", while "f0" and "f25" are refused.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
        std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        int n = std::stoi(key.substr(1));
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
    return std::nullopt;
}

}  // namespace

// Writes the modifiers in a fixed order, whatever order they were parsed in: "shift+ctrl+z" comes
// back as "Ctrl+Shift+Z". For a parsed accelerator the result can be parsed again, since the plus
// key is stored as "Plus".
std::string Accelerator::text() const {
    std::string out;
    if (control) out += "Ctrl+";
    if (alt) out += "Alt+";
    if (shift) out += "Shift+";
    if (super) out += "Super+";
    return out + key;
}

// Splits the text at "+", then reads every part but the last as a modifier and the last as the
// key. Success therefore means that the key is set. "CmdOrCtrl+Shift+z" gives control, shift and
// "Z".
Result<Accelerator> parse_accelerator(std::string_view text) {
    auto bad = [&](std::string why) {
        return fail("invalid accelerator `" + std::string(text) + "`: " + why);
    };
    if (text.empty()) return bad("empty");
    std::vector<std::string> tokens;
    size_t start = 0;
    // "+" alone (or as the last token after a "+") is the plus key.
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        // For "Ctrl++" the first pass takes "Ctrl" and sets start to 5; the next "+" is at 5 and
        // ends the text, so it is the key and not a separator.
        if (plus == start && plus + 1 == text.size()) {
            tokens.emplace_back("+");
            break;
        }
        // For "Ctrl+" start equals the length, so this adds an empty part, which is refused below.
        if (plus == std::string_view::npos) {
            tokens.emplace_back(text.substr(start));
            break;
        }
        tokens.emplace_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    Accelerator accelerator;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Matching ignores case and surrounding spaces, but error messages quote the part as it
        // was written. A lone space is trimmed away too, so that key has to be spelled "space".
        std::string token = lower(tokens[i]);
        while (!token.empty() && token.front() == ' ') token.erase(token.begin());
        while (!token.empty() && token.back() == ' ') token.pop_back();
        if (token.empty()) return bad("empty part");
        bool last = i + 1 == tokens.size();
        if (token == "cmdorctrl" || token == "commandorcontrol" || token == "ctrl" ||
            token == "control") {
            // "Ctrl" or "Ctrl+Shift" alone names no key and is refused. A repeated modifier just
            // sets its flag again.
            if (last) return bad("no key after the modifiers");
            accelerator.control = true;
        } else if (token == "cmd" || token == "command" || token == "super" || token == "meta") {
            if (last) return bad("no key after the modifiers");
            accelerator.super = true;
        } else if (token == "alt" || token == "option") {
            if (last) return bad("no key after the modifiers");
            accelerator.alt = true;
        } else if (token == "shift") {
            if (last) return bad("no key after the modifiers");
            accelerator.shift = true;
        } else {
            // Refuses "A+B", where a key stands in a modifier's place.
            if (!last) return bad("`" + tokens[i] + "` is not a modifier");
            if (token.size() == 1 && std::isprint(static_cast<unsigned char>(token[0]))) {
                accelerator.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(token[0]))));
                // Stored by name so that text() does not end in "++".
                if (accelerator.key == "+") accelerator.key = "Plus";
            } else if (auto name = named_key(token)) {
                accelerator.key = *name;
            } else {
                return bad("unknown key `" + tokens[i] + "`");
            }
        }
    }
    return accelerator;
}

// Identifiers, separate from the labels of default_text(): Maximize is "maximize" here and "Zoom"
// there.
std::string_view to_string(PredefinedKind kind) noexcept {
    switch (kind) {
        case PredefinedKind::Separator: return "separator";
        case PredefinedKind::About: return "about";
        case PredefinedKind::Services: return "services";
        case PredefinedKind::Hide: return "hide";
        case PredefinedKind::HideOthers: return "hide_others";
        case PredefinedKind::ShowAll: return "show_all";
        case PredefinedKind::Quit: return "quit";
        case PredefinedKind::CloseWindow: return "close_window";
        case PredefinedKind::Undo: return "undo";
        case PredefinedKind::Redo: return "redo";
        case PredefinedKind::Cut: return "cut";
        case PredefinedKind::Copy: return "copy";
        case PredefinedKind::Paste: return "paste";
        case PredefinedKind::SelectAll: return "select_all";
        case PredefinedKind::Minimize: return "minimize";
        case PredefinedKind::Maximize: return "maximize";
        case PredefinedKind::Fullscreen: return "fullscreen";
    }
    return "unknown";
}

// The node is filled in before any handle to it exists, so the factories need neither its lock nor
// a notification.
MenuItem MenuItem::normal(std::string id, std::string text, bool enabled,
                          std::optional<std::string> accelerator) {
    auto node = make_node(MenuItemKind::Normal, std::move(id), std::move(text), enabled);
    node->accelerator = parse_or_none(accelerator);
    return MenuItem(std::move(node));
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled,
                         std::optional<std::string> accelerator) {
    auto node = make_node(MenuItemKind::Check, std::move(id), std::move(text), enabled);
    node->checked = checked;
    node->accelerator = parse_or_none(accelerator);
    return MenuItem(std::move(node));
}

MenuItem MenuItem::icon(std::string id, std::string text, std::optional<Image> image, bool enabled,
                        std::optional<std::string> accelerator) {
    auto node = make_node(MenuItemKind::Icon, std::move(id), std::move(text), enabled);
    node->image = std::move(image);
    node->accelerator = parse_or_none(accelerator);
    return MenuItem(std::move(node));
}

// An explicit text replaces the default label even when it is empty. The id stays empty, so find()
// does not return these items.
MenuItem MenuItem::predefined(PredefinedKind kind, std::optional<std::string> text) {
    auto node = make_node(MenuItemKind::Predefined, "", text ? *text : default_text(kind), true);
    node->predefined = kind;
    static const std::pair<PredefinedKind, const char*> accelerators[] = {
        {PredefinedKind::Quit, "CmdOrCtrl+Q"},  {PredefinedKind::CloseWindow, "CmdOrCtrl+W"},
        {PredefinedKind::Undo, "CmdOrCtrl+Z"},  {PredefinedKind::Redo, "CmdOrCtrl+Shift+Z"},
        {PredefinedKind::Cut, "CmdOrCtrl+X"},   {PredefinedKind::Copy, "CmdOrCtrl+C"},
        {PredefinedKind::Paste, "CmdOrCtrl+V"}, {PredefinedKind::SelectAll, "CmdOrCtrl+A"},
        {PredefinedKind::Hide, "CmdOrCtrl+H"},  {PredefinedKind::Minimize, "CmdOrCtrl+M"},
    };
    // Kinds missing from the table, such as About or Fullscreen, match nothing here and keep no
    // accelerator.
    for (auto& [k, accel] : accelerators)
        if (k == kind) node->accelerator = parse_or_none(std::string(accel));
    return MenuItem(std::move(node));
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items, bool enabled) {
    auto node = make_node(MenuItemKind::Submenu, "", std::move(text), enabled);
    node->children = std::move(items);
    return MenuItem(std::move(node));
}

MenuItemKind MenuItem::kind() const { return m_node->kind; }
std::optional<PredefinedKind> MenuItem::predefined_kind() const { return m_node->predefined; }
const std::string& MenuItem::id() const { return m_node->id; }

// Returned by value, because a reference could be read while another thread runs set_text().
std::string MenuItem::text() const {
    std::lock_guard lock(m_node->mutex);
    return m_node->text;
}
// Like the other setters, stores under the lock and notifies after the inner block has released
// it. The observer runs even when the new value equals the old one.
void MenuItem::set_text(std::string text) {
    {
        std::lock_guard lock(m_node->mutex);
        m_node->text = std::move(text);
    }
    notify(*m_node);
}
bool MenuItem::is_enabled() const {
    std::lock_guard lock(m_node->mutex);
    return m_node->enabled;
}
void MenuItem::set_enabled(bool enabled) {
    {
        std::lock_guard lock(m_node->mutex);
        m_node->enabled = enabled;
    }
    notify(*m_node);
}
std::optional<Accelerator> MenuItem::accelerator() const {
    std::lock_guard lock(m_node->mutex);
    return m_node->accelerator;
}
Result<void> MenuItem::set_accelerator(std::optional<std::string> text) {
    std::optional<Accelerator> parsed;
    // Parsed before the lock is taken: on an error the old accelerator stays and no observer runs.
    // Passing no text clears it.
    if (text) parsed = ORVIA_TRY(parse_accelerator(*text));
    {
        std::lock_guard lock(m_node->mutex);
        m_node->accelerator = std::move(parsed);
    }
    notify(*m_node);
    return {};
}
bool MenuItem::is_checked() const {
    std::lock_guard lock(m_node->mutex);
    return m_node->checked;
}
void MenuItem::set_checked(bool checked) {
    {
        std::lock_guard lock(m_node->mutex);
        m_node->checked = checked;
    }
    notify(*m_node);
}
std::optional<Image> MenuItem::image() const {
    std::lock_guard lock(m_node->mutex);
    return m_node->image;
}
void MenuItem::set_image(std::optional<Image> image) {
    {
        std::lock_guard lock(m_node->mutex);
        m_node->image = std::move(image);
    }
    notify(*m_node);
}

// A snapshot of the list: adding to or erasing from the returned vector does not change the menu.
std::vector<MenuItem> MenuItem::items() const { return children_of(*m_node); }
// Fails on an item that is not a submenu, which insert_child() checks.
Result<void> MenuItem::append(MenuItem item) { return insert_child(*m_node, std::move(item), SIZE_MAX); }
Result<void> MenuItem::prepend(MenuItem item) { return insert_child(*m_node, std::move(item), 0); }
Result<void> MenuItem::insert(MenuItem item, size_t position) {
    return insert_child(*m_node, std::move(item), position);
}
Result<void> MenuItem::remove(const MenuItem& item) { return remove_child(*m_node, item); }
std::optional<MenuItem> MenuItem::remove_at(size_t position) { return remove_child_at(*m_node, position); }
std::optional<MenuItem> MenuItem::find(std::string_view id) const { return find_in(*m_node, id); }

// The root is an ordinary submenu node, so that a Menu passes the kind check of insert_child() and
// shares the helpers with MenuItem. It is not part of items() or find(), which start at its
// children.
Menu::Menu() : m_root(make_node(MenuItemKind::Submenu, "", "", true)) {}
Menu::Menu(std::vector<MenuItem> items) : Menu() { m_root->children = std::move(items); }

// For the product name "Notes" the first submenu is titled "Notes" and holds "About Notes", "Hide
// Notes" and "Quit Notes"; the other entries keep their default labels. Close Window appears under
// both File and Window as two separate items, so changing one leaves the other alone.
Menu Menu::default_app_menu(std::string_view product_name) {
    std::string product(product_name);
    using P = PredefinedKind;
    auto item = [](P kind, std::optional<std::string> text = std::nullopt) {
        return MenuItem::predefined(kind, std::move(text));
    };
    return Menu({
        MenuItem::submenu(product, {item(P::About, "About " + product), item(P::Separator),
                                    item(P::Services), item(P::Separator),
                                    item(P::Hide, "Hide " + product), item(P::HideOthers),
                                    item(P::ShowAll), item(P::Separator),
                                    item(P::Quit, "Quit " + product)}),
        MenuItem::submenu("File", {item(P::CloseWindow)}),
        MenuItem::submenu("Edit", {item(P::Undo), item(P::Redo), item(P::Separator), item(P::Cut),
                                   item(P::Copy), item(P::Paste), item(P::SelectAll)}),
        MenuItem::submenu("View", {item(P::Fullscreen)}),
        MenuItem::submenu("Window", {item(P::Minimize), item(P::Maximize), item(P::Separator),
                                     item(P::CloseWindow)}),
        MenuItem::submenu("Help"),
    });
}

std::vector<MenuItem> Menu::items() const { return children_of(*m_root); }
Result<void> Menu::append(MenuItem item) { return insert_child(*m_root, std::move(item), SIZE_MAX); }
Result<void> Menu::prepend(MenuItem item) { return insert_child(*m_root, std::move(item), 0); }
Result<void> Menu::insert(MenuItem item, size_t position) {
    return insert_child(*m_root, std::move(item), position);
}
Result<void> Menu::remove(const MenuItem& item) { return remove_child(*m_root, item); }
std::optional<MenuItem> Menu::remove_at(size_t position) { return remove_child_at(*m_root, position); }
std::optional<MenuItem> Menu::find(std::string_view id) const { return find_in(*m_root, id); }

// Covers the items in the tree at this moment; insert_child() hands the observer to later ones.
// Attaching another replaces the first, and a null pointer stops the notifications.
void Menu::attach_observer(std::shared_ptr<std::function<void()>> observer) const {
    set_observer(*m_root, observer);
}

}  // namespace orvia::shell
