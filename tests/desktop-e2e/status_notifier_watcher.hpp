#pragma once
// A StatusNotifierWatcher of our own on the session bus (org.kde.StatusNotifierWatcher), as a
// desktop's panel runs it: tray icons register their StatusNotifierItem with it, and the test
// reads the registered item's properties back the way a tray host does.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvia::desktop_test {

struct RegisteredItem {
    std::string bus_name;     // the item's unique bus name
    std::string object_path;  // where its StatusNotifierItem lives
};

class StatusNotifierWatcher {
public:
    StatusNotifierWatcher();  // owns the name on its own thread; throws when it cannot
    ~StatusNotifierWatcher();
    // The first item registered, waiting at most `bound`.
    std::optional<RegisteredItem> wait_for_item(std::chrono::milliseconds bound);
    // The item's org.kde.StatusNotifierItem properties (a{sv}), read by GetAll; null on failure.
    GVariant* item_properties(const RegisteredItem& item, std::string& error);
    // The labels of the item's menu (com.canonical.dbusmenu), mnemonic marks removed, in layout
    // order; none on failure, with the reason in `error`.
    std::optional<std::vector<std::string>> menu_labels(const RegisteredItem& item, std::string& error);
    // Clicks the menu entry labelled `label` as a panel does (dbusmenu's "clicked" event); the
    // reason when that cannot be done.
    std::optional<std::string> click_menu_entry(const RegisteredItem& item, const std::string& label);

private:
    // The item's menu layout, (ia{sv}av); null on failure. Sets `menu` to its object path.
    GVariant* menu_layout(const RegisteredItem& item, std::string& menu, std::string& error);
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer self);

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_owned = false, m_lost = false;
    std::vector<RegisteredItem> m_items;
};

}  // namespace orvia::desktop_test
