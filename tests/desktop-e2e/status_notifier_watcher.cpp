/*
 * Plays the panel's side of the tray protocol on the session bus, so that a test can inspect an
 * application's icon and drive its menu. A thread with its own main context owns the watcher name
 * and answers D-Bus calls, adding each registered item to m_items. The test's thread waits on
 * m_changed for an item, then queries that item with blocking calls over the same connection.
 * m_mutex guards the items and the two name flags, which both threads touch.
 */
#include "tests/desktop-e2e/status_notifier_watcher.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace orvia::desktop_test {

namespace {

constexpr int DBUS_TIMEOUT_MS = 20000;

// Visits every entry of a dbusmenu layout node, (ia{sv}av), depth first; the label has its
// mnemonic marks removed. Stops when `visit` answers true.
bool each_entry(GVariant* node, const std::function<bool(gint32, const std::string&)>& visit) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    bool done = false;
    const gchar* text = nullptr;
    // The text is borrowed from `properties`, so it is copied before the release below. An entry
    // without a label is not visited, but its children still are. `_Help` reaches `visit` as
    // `Help`.
    if (g_variant_lookup(properties, "label", "&s", &text)) {
        std::string shown = text;
        std::erase(shown, '_');
        done = visit(id, shown);
    }
    // Each child is a variant wrapped around the node, so it is unwrapped in two steps and both
    // values are released. `done` ends the loop rather than returning, so the releases run on
    // every path.
    for (gsize i = 0; !done && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        done = each_entry(child, visit);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return done;
}

// Copies the message before freeing the error that holds it, and leaves `failure` null. With no
// error set, `GetLayout` gives `GetLayout: no answer`.
std::string taken_message(GError*& failure, const char* what) {
    std::string text = std::string(what) + ": " + (failure ? failure->message : "no answer");
    g_clear_error(&failure);
    return text;
}

// GDBus checks incoming calls against this description, so its names must match those compared in
// on_method and on_property.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher() {
    GError* error = nullptr;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_bus) {
        std::string message = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        throw std::runtime_error("status notifier watcher: " + message);
    }
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = std::thread([this] {
        // GDBus delivers calls and name callbacks to the context that is the thread's default at
        // registration, so the push must come first; otherwise they would go to a context this
        // loop does not run.
        g_main_context_push_thread_default(m_context);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
        static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // appear finds the object in place.
        guint object = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                         this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        guint name = g_bus_own_name_on_connection(
            m_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<StatusNotifierWatcher*>(data);
                std::lock_guard lock(self->m_mutex);
                self->m_owned = true;
                self->m_changed.notify_all();
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                // With no flags set, a name that another process already holds leads here, and the
                // constructor gives up at once instead of waiting out its 20 seconds.
                auto* self = static_cast<StatusNotifierWatcher*>(data);
                std::lock_guard lock(self->m_mutex);
                self->m_lost = true;
                self->m_changed.notify_all();
            },
            this, nullptr);
        g_main_loop_run(m_loop);
        g_bus_unown_name(name);
        g_dbus_connection_unregister_object(m_bus, object);
        g_main_context_pop_thread_default(m_context);
    });
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so an earlier callback is not missed. m_lost is
    // tested again because the wait also succeeds when the name was refused.
    if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_owned || m_lost; }) || m_lost) {
        // Released before the join, since a callback on the thread may need the mutex to finish.
        lock.unlock();
        g_main_loop_quit(m_loop);
        m_thread.join();
        throw std::runtime_error("status notifier watcher: cannot own org.kde.StatusNotifierWatcher");
    }
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    // The quit runs on the loop's own thread, which holds the context. The join must precede the
    // releases below, because the thread uses the context and the connection until it ends.
    g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, m_loop);
    if (m_thread.joinable()) m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
    g_object_unref(m_bus);
}

void StatusNotifierWatcher::on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                      gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // Items name either their bus name or their object path on the caller's connection.
        RegisteredItem item{sender, "/StatusNotifierItem"};
        // From sender `:1.7`, the argument `/tray/1` gives bus name `:1.7` and path `/tray/1`; the
        // argument `:1.9` gives bus name `:1.9` and the default path.
        if (service[0] == '/') item.object_path = service;
        else item.bus_name = service;
        // The signal's text is built before the item is moved into the list, which empties its
        // strings of any reliable value.
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (item.bus_name + item.object_path).c_str()), nullptr);
        std::lock_guard lock(self->m_mutex);
        self->m_items.push_back(std::move(item));
        self->m_changed.notify_all();
    }
    // RegisterStatusNotifierHost comes straight here and changes no state. Null stands for an
    // empty reply, without which the caller would wait until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems is left, as GDBus refuses properties the XML does not
    // list. Entries have the same joined form as the signal, such as `:1.7/tray/1`.
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->m_mutex);
    for (const auto& item : self->m_items) g_variant_builder_add(&names, "s", (item.bus_name + item.object_path).c_str());
    return g_variant_builder_end(&names);
}

std::optional<RegisteredItem> StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    // An item registered before the call satisfies the wait at once. It is copied out and stays in
    // the list, so a second call gives the same one.
    if (!m_changed.wait_for(lock, bound, [&] { return !m_items.empty(); })) return std::nullopt;
    return m_items.front();
}

// Blocks the calling thread while the loop's thread goes on answering, so the application can
// still reach the watcher before it replies. The caller must unref the result.
GVariant* StatusNotifierWatcher::item_properties(const RegisteredItem& item, std::string& error) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, item.bus_name.c_str(), item.object_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 20000,
        nullptr, &failure);
    if (!reply) {
        error = failure ? failure->message : "no answer";
        if (failure) g_error_free(failure);
        return nullptr;
    }
    GVariant* properties = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return properties;
}

// `menu` must come in empty, because a missing Menu property is recognised by it still being empty
// after the lookup. The caller must unref the returned root.
GVariant* StatusNotifierWatcher::menu_layout(const RegisteredItem& item, std::string& menu, std::string& error) {
    GVariant* properties = item_properties(item, error);
    if (!properties) return nullptr;
    const gchar* menu_path = nullptr;
    if (g_variant_lookup(properties, "Menu", "&o", &menu_path)) menu = menu_path;
    g_variant_unref(properties);
    if (menu.empty()) {
        error = "the item has no Menu";
        return nullptr;
    }
    GError* failure = nullptr;
    // Parent 0 is the root, depth -1 asks for all levels and the empty name list for all
    // properties, so one call brings the whole tree. The reply is a revision number, then the root
    // node, hence child 1 below.
    GVariant* layout = g_dbus_connection_call_sync(
        m_bus, item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr, &failure);
    if (!layout) {
        error = taken_message(failure, "GetLayout");
        return nullptr;
    }
    GVariant* root = g_variant_get_child_value(layout, 1);
    g_variant_unref(layout);
    return root;
}

std::optional<std::vector<std::string>> StatusNotifierWatcher::menu_labels(const RegisteredItem& item,
                                                                          std::string& error) {
    std::string menu;
    GVariant* root = menu_layout(item, menu, error);
    if (!root) return std::nullopt;
    std::vector<std::string> labels;
    // Answering false keeps the walk going through the whole tree, so a submenu's labels follow
    // their parent's.
    each_entry(root, [&](gint32, const std::string& label) {
        if (!label.empty()) labels.push_back(label);
        return false;
    });
    g_variant_unref(root);
    return labels;
}

// Fetches the layout anew to turn the label into the id the application currently uses. The match
// is exact once mnemonic marks are gone: pass `Quit`, not `_Quit`. Among equal labels the first in
// depth-first order is clicked.
std::optional<std::string> StatusNotifierWatcher::click_menu_entry(const RegisteredItem& item,
                                                                    const std::string& label) {
    std::string menu, error;
    GVariant* root = menu_layout(item, menu, error);
    if (!root) return error;
    std::optional<gint32> id;
    each_entry(root, [&](gint32 entry, const std::string& shown) {
        if (shown == label) id = entry;
        return id.has_value();
    });
    g_variant_unref(root);
    if (!id) return "no entry labelled " + label;
    GError* failure = nullptr;
    // No reply type is demanded. Even an empty reply is a non-null value, so null means failure
    // and anything else has to be released.
    GVariant* done = g_dbus_connection_call_sync(
        m_bus, item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        DBUS_TIMEOUT_MS, nullptr, &failure);
    if (!done) return taken_message(failure, "Event");
    g_variant_unref(done);
    return std::nullopt;
}

}  // namespace orvia::desktop_test
