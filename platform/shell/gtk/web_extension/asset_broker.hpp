#pragma once
// How the media source reaches the web extension in the same web process. The source is a
// GStreamer plugin that the registry loads only when a page first plays an asset: URL (so no web
// process starts GStreamer for nothing); the extension is loaded by WebKit at every start.
// Neither links the other: the extension registers this class, the source finds it by name.

#include <glib-object.h>

#include <cstdint>

namespace orvia::shell::gtk::web_extension {

inline constexpr const char* ASSET_BROKER_TYPE = "OrviaAssetBroker";

// The application's answer: an open regular file (ours to close) and its size, or fd -1 and why.
using BrokerAnswer = void (*)(int fd, std::uint64_t size, const char* refusal, void* data);

struct AssetBrokerClass {
    GObjectClass parent_class;
    // Asks the application to open `url`; main thread only. `answer` runs on the main thread,
    // exactly once, later or at once.
    void (*ask)(const char* url, BrokerAnswer answer, void* data);
};

}  // namespace orvia::shell::gtk::web_extension
