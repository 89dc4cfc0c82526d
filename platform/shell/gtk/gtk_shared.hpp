#pragma once
// What the parts of the GTK backend (windows, bridge, automation, menus, trays) share: the host,
// the web context, the loop's state and the engine switches. Private to the backend library.

#include "platform/shell/backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvia::shell::gtk {

// The engine behaviours of Backend::set_blocked_behaviours this backend acts on.
inline constexpr std::uint32_t BLOCK_DEVELOPER_TOOLS = 4;
inline constexpr std::uint32_t BLOCK_DOWNLOADS = 8;
inline constexpr std::uint32_t BLOCK_PRINT = 256;
inline constexpr std::uint32_t BLOCK_CONTEXT_MENU = 512;

template <class T>
struct GObjectRef {
    T* object = nullptr;
    explicit GObjectRef(T* adopted) : object(adopted) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object) g_object_unref(object);
    }
};

struct Shared {
    BackendHost* host = nullptr;  // set by bind(), before any window exists
    // Declared first among the backend's members, so it is dropped after every part using it.
    GObjectRef<WebKitWebContext> web{nullptr};
    std::uint32_t blocked = 0;
    bool automation = false;
    std::optional<int> quit_code;
    bool looping = false;
    // Called once, when the first page of any view has finished loading.
    std::function<void()> first_page_loaded;
};

inline constexpr const char* LABEL_KEY = "orvia-label";

// The label a window or view carries, as the core knows it.
inline std::string label_of(gpointer object) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(object), LABEL_KEY));
    return label ? label : "";
}

inline void set_label(gpointer object, const std::string& label) {
    g_object_set_data_full(G_OBJECT(object), LABEL_KEY, g_strdup(label.c_str()), g_free);
}

inline GdkRGBA transparent_rgba() { return GdkRGBA{0, 0, 0, 0}; }

}  // namespace orvia::shell::gtk
