/*
 * Reads one property of the tray watcher with a synchronous D-Bus call, and wraps that call in a
 * pool task that can only log.
 */
#include "platform/shell/gtk/tray_host.hpp"

#include "platform/shell/runtime.hpp"

#include <gio/gio.h>

namespace orvia::shell::gtk {

bool tray_host_present(std::chrono::milliseconds bound) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The flag keeps the question from starting a watcher; a reply not of type (v) becomes an
    // error, so the unpacking below can rely on its shape.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(bound.count()), nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The variant may hold another type, which g_variant_get_boolean does not accept: that counts
    // as no host.
    const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return present;
}

void note_when_no_tray_host() {
    // Without a runtime nothing is asked or logged.
    if (!has_async_runtime()) return;
    async_runtime().submit_blocking([] {
        if (!tray_host_present(std::chrono::seconds(5))) g_warning("%s", NO_TRAY_HOST_NOTE);
    });
}

}  // namespace orvia::shell::gtk
