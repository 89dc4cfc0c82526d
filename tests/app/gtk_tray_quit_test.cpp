// The tray's Quit, chosen as a desktop's panel chooses it (the tray menu's dbusmenu "clicked"
// event over the session bus), with the stand-in agent running: the gateway stops the agent, the
// application exits with 0, in the exit order, and no agent process is left.

#include "tests/app/process.hpp"
#include "tests/desktop-e2e/status_notifier_watcher.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;
constexpr int DBUS_TIMEOUT_MS = 20000;

// The id of the menu entry labelled `label` (mnemonic marks ignored) in a dbusmenu layout node.
std::optional<gint32> find_entry(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    std::optional<gint32> found;
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) {
        std::string shown = text;
        std::erase(shown, '_');
        if (shown == label) found = id;
    }
    for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = find_entry(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
}

// Clicks the entry of the item's tray menu; the error text when that cannot be done.
std::optional<std::string> click_tray_entry(desktop_test::StatusNotifierWatcher& watcher,
                                            const desktop_test::RegisteredItem& item, const std::string& label) {
    std::string error;
    GVariant* properties = watcher.item_properties(item, error);
    if (!properties) return error;
    const gchar* menu_path = nullptr;
    std::string menu;
    if (g_variant_lookup(properties, "Menu", "&o", &menu_path)) menu = menu_path;
    g_variant_unref(properties);
    if (menu.empty()) return std::string("the item has no Menu");

    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus) return std::string(failure ? failure->message : "no session bus");
    auto call = [&](const char* method, GVariant* arguments, const GVariantType* reply_type) {
        return g_dbus_connection_call_sync(bus, item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", method,
                                           arguments, reply_type, G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr,
                                           &failure);
    };
    std::optional<std::string> outcome;
    GVariant* layout = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                            G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!layout) {
        outcome = std::string("GetLayout: ") + (failure ? failure->message : "no answer");
    } else {
        GVariant* root = g_variant_get_child_value(layout, 1);
        const auto id = find_entry(root, label);
        g_variant_unref(root);
        g_variant_unref(layout);
        if (!id) {
            outcome = "no entry labelled " + label;
        } else if (GVariant* done = call("Event",
                                         g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr)) {
            g_variant_unref(done);
        } else {
            outcome = std::string("Event: ") + (failure ? failure->message : "no answer");
        }
    }
    if (failure) g_error_free(failure);
    g_object_unref(bus);
    return outcome;
}

TEST(AppGtkTrayQuit, StopsTheAgentInTheExitOrder) {
    desktop_test::StatusNotifierWatcher watcher;
    Home home;
    home.install_agent(STAND_IN_AGENT);
    Child app(home, {ORVIA_PROGRAM}, "gtk");
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Agent started successfully") != std::string::npos; }, 30s))
        << home.log_text() << app.output();
    ASSERT_EQ(home.agent_processes().size(), 1u);
    auto item = watcher.wait_for_item(30s);
    ASSERT_TRUE(item) << "no tray item registered\n" << app.output();

    const auto clicked = click_tray_entry(watcher, *item, "Quit");
    ASSERT_EQ(clicked, std::nullopt);
    ASSERT_EQ(app.wait(15s), 0) << home.log_text();
    EXPECT_TRUE(wait_until([&] { return home.agent_processes().empty(); }, 3s))
        << "agent processes left: " << home.agent_processes().size();

    const std::string text = home.log_text();
    auto order = orderly_exit_lines(home.agent_port());
    order.insert(order.begin(), {"[Tray] Quit was requested from the tray; emitting app-request-exit",
                                 "[Gateway] Received the app-request-exit event from the tray"});
    EXPECT_EQ(out_of_order(text, order), std::nullopt) << text;
    EXPECT_EQ(text.find("Exit requested code=None"), std::string::npos) << "the tray's Quit carries no exit request";
}

}  // namespace
}  // namespace orvia::app_test
