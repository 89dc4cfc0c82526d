#pragma once
// What the web process's media source and the application say to each other: the source asks
// for an asset URL, the application answers with a read-only descriptor and its size, or with no
// parameters at all for a refusal. Shared by the web-process extension and the backend.

#include <cstddef>

namespace orvia::shell::gtk {

// The user message's name, request and answer alike. Request: "(s)" the URL. Answer: "(t)" the
// size with one descriptor, or no parameters.
inline constexpr const char* MEDIA_OPEN_MESSAGE = "orvia-media-open";
// Longer URLs are refused on both sides.
inline constexpr std::size_t MEDIA_URL_MAX = 8192;
// Below the application's library folder (<prefix>/lib/orvia): the extension WebKit loads, and
// the media source GStreamer finds through GST_PLUGIN_PATH.
inline constexpr const char* WEB_EXTENSIONS_FOLDER = "web-extensions";
inline constexpr const char* WEB_EXTENSION_FILE = "liborvia-web-extension.so";
inline constexpr const char* GSTREAMER_PLUGINS_FOLDER = "gstreamer-1.0";

}  // namespace orvia::shell::gtk
