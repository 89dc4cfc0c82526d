#pragma once
// The application menu as a menu bar of a decorated window. The bar lies over the top of the
// window's page and stays hidden until it is asked for: Alt pressed and released alone (or F10)
// opens its first menu, Alt with a menu's mnemonic letter opens that menu; it hides again when
// the menu closes. The page keeps the whole window for its own design, and the window's geometry
// never changes because of the bar.

#include "platform/shell/menu.hpp"

#include <gtk/gtk.h>

#include <set>
#include <string>
#include <vector>

namespace orvia::shell::menu_bar {

// The text with a mnemonic for GTK: the first letter or digit not in `taken` (compared in lower
// case) is marked and added to `taken`; underscores of the text stay literal. Without a free
// letter the text gets no mnemonic.
std::string with_mnemonic(const std::string& text, std::set<gunichar>& taken);

// A bar for these top-level entries. Each clickable item carries its MenuItem as "orvia-item"
// (owned by the bar) and calls `on_activate(item, data)` on "activate". Separators at the edges
// or next to each other, items without a Linux counterpart and empty menus are left out.
GtkWidget* build(const std::vector<MenuItem>& entries, GCallback on_activate, gpointer data);

// Puts `bar` (or nothing) on top of the window's overlay, replacing the bar put there before,
// and installs the keys that reveal it (once per window).
void attach(GtkWidget* window, GtkWidget* overlay, GtkWidget* bar);

}  // namespace orvia::shell::menu_bar
