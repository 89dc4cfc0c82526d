/*
 * Builds a hidden GTK menu bar from menu entries and lets key events of its window open it.
 * Building ties copies of the clickable items to the bar's lifetime; attaching puts the bar in the
 * overlay and connects handlers that find the current bar through data stored on the window. A
 * request to open shows the bar and activates an item at once, or leaves the item pending until
 * the bar has been allocated. Closing the menu hides the bar again.
 */
#include "platform/shell/gtk/menu_bar.hpp"

#include "platform/shell/gtk/gtk_keys.hpp"

#include <memory>

namespace orvia::shell::menu_bar {

namespace {

constexpr const char* BAR_KEY = "orvia-menu-bar";
constexpr const char* ARMED_KEY = "orvia-menu-bar-armed";
constexpr const char* KEYS_KEY = "orvia-menu-bar-keys";
constexpr const char* PENDING_KEY = "orvia-menu-bar-pending";  // the top-level item to open

using OwnedItems = std::vector<std::unique_ptr<MenuItem>>;

bool left_out(const MenuItem& item) {
    auto kind = item.predefined_kind();
    return kind == PredefinedKind::Services || kind == PredefinedKind::HideOthers || kind == PredefinedKind::ShowAll;
}

bool is_separator(const MenuItem& item) { return item.predefined_kind() == PredefinedKind::Separator; }

// What is shown of a menu: no left-out items, no separator at an edge or after another.
std::vector<MenuItem> shown_entries(const std::vector<MenuItem>& items) {
    std::vector<MenuItem> out;
    for (const auto& item : items) {
        // Dropped before the separator test, so that the separators around a left-out item meet:
        // A, separator, Services, separator, B becomes A, separator, B.
        if (left_out(item)) continue;
        if (is_separator(item) && (out.empty() || is_separator(out.back()))) continue;
        out.push_back(item);
    }
    while (!out.empty() && is_separator(out.back())) out.pop_back();
    return out;
}

// Makes the widgets of one bar. The two methods call each other for nested submenus, and the item
// copies of every level go to the one owned list.
struct Builder {
    OwnedItems* owned;
    GCallback on_activate;
    gpointer data;

    GtkWidget* menu(const std::vector<MenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        // Mnemonics need to differ only within one menu, so each menu starts a new set.
        std::set<gunichar> taken;
        for (const auto& item : shown_entries(items)) {
            GtkWidget* widget = entry(item, taken);
            if (widget) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        return menu;
    }

    GtkWidget* entry(const MenuItem& item, std::set<gunichar>& taken) {
        if (is_separator(item)) return gtk_separator_menu_item_new();
        std::string text = with_mnemonic(item.text(), taken);
        if (item.kind() == MenuItemKind::Submenu) {
            auto children = shown_entries(item.items());
            // A submenu with nothing to show gets no widget, and callers skip the null.
            if (children.empty()) return nullptr;
            GtkWidget* widget = gtk_menu_item_new_with_mnemonic(text.c_str());
            gtk_widget_set_sensitive(widget, item.is_enabled());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu(children));
            return widget;
        }
        GtkWidget* widget = nullptr;
        if (item.kind() == MenuItemKind::Check) {
            widget = gtk_check_menu_item_new_with_mnemonic(text.c_str());
            // Setting the state emits activate when it changes, so this comes before the handler
            // is connected; otherwise building a checked item would count as a click.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.is_checked());
        } else {
            widget = gtk_menu_item_new_with_mnemonic(text.c_str());
        }
        gtk_widget_set_sensitive(widget, item.is_enabled());
        // Shown only: the window's accelerator group presses it, so a key press clicks once.
        if (auto accelerator = item.accelerator())
            if (auto chord = gtk_keys::keyval_of(*accelerator))
                if (auto* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), chord->keyval,
                                              static_cast<GdkModifierType>(chord->modifiers));
        // Each copy is allocated on its own, so the bare pointer on the widget stays valid when
        // the list grows.
        owned->push_back(std::make_unique<MenuItem>(item));
        g_object_set_data(G_OBJECT(widget), "orvia-item", owned->back().get());
        g_signal_connect(widget, "activate", on_activate, data);
        return widget;
    }
};

GtkWidget* bar_of(GtkWidget* window) { return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), BAR_KEY)); }

void set_armed(GtkWidget* window, bool armed) {
    g_object_set_data(G_OBJECT(window), ARMED_KEY, GINT_TO_POINTER(armed ? 1 : 0));
}

// The bar's menus are opened only once it has its place on the screen, or they pop up at the
// window's corner.
void reveal(GtkWidget* window, GtkWidget* bar, GtkWidget* item) {
    gtk_widget_show(bar);
    // Laid out now, the menu opens inside the key event that asked for it, as a menu should.
    gtk_container_check_resize(GTK_CONTAINER(window));
    GtkAllocation at;
    gtk_widget_get_allocation(bar, &at);
    // A widget not yet laid out has a 1 by 1 allocation, which does not count as a place on the
    // screen.
    if (gtk_widget_get_mapped(bar) && at.width > 1 && at.height > 1) {
        gtk_widget_mnemonic_activate(item, FALSE);
        return;
    }
    // The resize brings a size-allocate signal, whose handler finds this item and queues the
    // opening.
    g_object_set_data(G_OBJECT(bar), PENDING_KEY, item);
    gtk_widget_queue_resize(bar);
}

gboolean open_pending(gpointer data) {
    auto* bar = GTK_WIDGET(data);
    auto* item = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(bar), PENDING_KEY));
    // Cleared first, so one request opens the menu at most once even when several allocations each
    // queued this callback.
    g_object_set_data(G_OBJECT(bar), PENDING_KEY, nullptr);
    // A later callback finds no item; the selected item of a menu already open then keeps the bar
    // from being hidden. A bar destroyed meanwhile is no longer mapped, so its old item is not
    // touched.
    if (item && gtk_widget_get_mapped(bar)) gtk_widget_mnemonic_activate(item, FALSE);
    else if (!gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bar))) gtk_widget_hide(bar);
    g_object_unref(bar);
    return G_SOURCE_REMOVE;
}

void on_bar_allocated(GtkWidget* bar, GdkRectangle*, gpointer) {
    if (!g_object_get_data(G_OBJECT(bar), PENDING_KEY)) return;
    // Not inside the layout pass: opening a menu grabs the pointer and keyboard.
    g_idle_add(open_pending, g_object_ref(bar));
}

void on_bar_deactivated(GtkMenuShell* bar, gpointer) { gtk_widget_hide(GTK_WIDGET(bar)); }

GtkWidget* first_item(GtkWidget* bar) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
    GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    return first;
}

GtkWidget* item_with_mnemonic(GtkWidget* bar, guint keyval) {
    const guint wanted = gdk_keyval_to_lower(keyval);
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* at = children; at && !found; at = at->next) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(at->data));
        // Both sides are in lower case, so Alt+F matches with Caps Lock on.
        if (GTK_IS_LABEL(label) && gdk_keyval_to_lower(gtk_label_get_mnemonic_keyval(GTK_LABEL(label))) == wanted)
            found = GTK_WIDGET(at->data);
    }
    g_list_free(children);
    return found;
}

bool is_alt(guint keyval) { return keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R; }

gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer) {
    GtkWidget* bar = bar_of(window);
    if (!bar || !gtk_window_get_decorated(GTK_WINDOW(window))) return FALSE;
    // The mask drops lock states such as Caps Lock and Num Lock, which would otherwise defeat the
    // exact comparisons below.
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (is_alt(event->keyval)) {
        // The state is the one before this press, so a lone Alt shows no modifiers here, while Alt
        // after a held Ctrl shows Ctrl and does not arm.
        set_armed(window, modifiers == 0);
        return FALSE;
    }
    // Another key means that Alt is part of a combination, so its release must not open the bar.
    set_armed(window, false);
    if (gtk_widget_get_visible(bar)) return FALSE;
    // Alt has to be the sole modifier for a mnemonic: Alt+F can open a menu, Alt+Shift+F is left
    // to the page.
    GtkWidget* item = nullptr;
    if (event->keyval == GDK_KEY_F10 && modifiers == 0) item = first_item(bar);
    else if (modifiers == GDK_MOD1_MASK) item = item_with_mnemonic(bar, event->keyval);
    if (!item) return FALSE;  // the page has the key
    reveal(window, bar, item);
    return TRUE;
}

gboolean on_key_release(GtkWidget* window, GdkEventKey* event, gpointer) {
    GtkWidget* bar = bar_of(window);
    // Read before the reset below, which ends the Alt press whatever key was released.
    const bool armed = g_object_get_data(G_OBJECT(window), ARMED_KEY) != nullptr;
    set_armed(window, false);
    if (!bar || !armed || !is_alt(event->keyval) || gtk_widget_get_visible(bar)) return FALSE;
    GtkWidget* first = first_item(bar);
    if (!first) return FALSE;
    reveal(window, bar, first);
    return TRUE;  // the release opened the menu: it is not the page's
}

// A click outside the bar also ends an Alt press: Alt held for a window-manager drag is no reveal.
gboolean on_button(GtkWidget* window, GdkEventButton*, gpointer) {
    set_armed(window, false);
    return FALSE;
}

}  // namespace

// Walks the text one UTF-8 character at a time and doubles underscores, since GTK reads a single
// one as the mark. With s already taken, "Save_As" becomes "S_ave__As" and a joins the set.
std::string with_mnemonic(const std::string& text, std::set<gunichar>& taken) {
    std::string out;
    bool marked = false;
    const char* end = text.data() + text.size();
    for (const char* at = text.data(); at < end;) {
        const char* next = g_utf8_find_next_char(at, end);
        if (!next) next = end;
        if (*at == '_') {
            out += "__";
        } else {
            gunichar c = g_utf8_get_char_validated(at, next - at);
            // The insertion comes last in the condition, so a character enters the set only when
            // it is marked; bytes that are not valid UTF-8 are copied unmarked.
            if (!marked && c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isalnum(c) &&
                taken.insert(g_unichar_tolower(c)).second) {
                out += '_';
                marked = true;
            }
            out.append(at, next);
        }
        at = next;
    }
    return out;
}

GtkWidget* build(const std::vector<MenuItem>& entries, GCallback on_activate, gpointer data) {
    auto* owned = new OwnedItems;
    Builder builder{owned, on_activate, data};
    GtkWidget* bar = gtk_menu_bar_new();
    // The bar frees the item copies when it is finalised, so the pointers on its widgets do not
    // depend on the caller's entries.
    g_object_set_data_full(G_OBJECT(bar), "orvia-items", owned, [](gpointer p) { delete static_cast<OwnedItems*>(p); });
    std::set<gunichar> taken;
    for (const auto& entry : entries) {
        if (entry.kind() != MenuItemKind::Submenu) continue;  // a bar holds menus
        if (GtkWidget* widget = builder.entry(entry, taken)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), widget);
    }
    // Themes leave a bar's background to the window beneath; over a page it needs its own.
    static GtkCssProvider* opaque = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "menubar { background-color: @theme_bg_color; }", -1, nullptr);
        return css;
    }();
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(opaque),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(bar, TRUE);  // the window's show_all leaves it hidden
    g_signal_connect(bar, "size-allocate", G_CALLBACK(on_bar_allocated), nullptr);
    g_signal_connect(bar, "deactivate", G_CALLBACK(on_bar_deactivated), nullptr);
    return bar;
}

void attach(GtkWidget* window, GtkWidget* overlay, GtkWidget* bar) {
    if (GtkWidget* old = bar_of(window)) gtk_widget_destroy(old);
    g_object_set_data(G_OBJECT(window), BAR_KEY, nullptr);
    if (!bar) return;
    // Inside the children so that it shows its items; over the page, above child webviews.
    gtk_widget_set_no_show_all(bar, FALSE);
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* at = items; at; at = at->next) gtk_widget_show_all(GTK_WIDGET(at->data));
    g_list_free(items);
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    g_object_set_data(G_OBJECT(window), BAR_KEY, bar);
    // The comparison leaves the window's pointer alone when it already names another bar.
    g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer owner) {
                         if (bar_of(GTK_WIDGET(owner)) == gone) g_object_set_data(G_OBJECT(owner), BAR_KEY, nullptr);
                     }), window);
    // The handlers are connected once and look up the bar at each event, so a replaced bar needs
    // no new connection.
    if (!g_object_get_data(G_OBJECT(window), KEYS_KEY)) {
        g_object_set_data(G_OBJECT(window), KEYS_KEY, GINT_TO_POINTER(1));
        gtk_widget_add_events(window, GDK_KEY_RELEASE_MASK | GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
        g_signal_connect(window, "key-release-event", G_CALLBACK(on_key_release), nullptr);
        g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
    }
}

}  // namespace orvia::shell::menu_bar
