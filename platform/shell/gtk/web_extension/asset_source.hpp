#pragma once
// A GStreamer source for "asset:" URLs inside the web process. It decides nothing: on its first
// read it asks the application (through `AskApplication`, on the process's main thread) to open
// the URL, and reads the descriptor it is given with pread, so a seek costs nothing.

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvia::shell::gtk::web_extension {

// The application's answer: an open regular file and its size, or a refusal (fd -1) and why.
struct OpenAnswer {
    int fd = -1;
    std::uint64_t size = 0;
    std::string refusal;
};
// Runs on the main thread; calls `answer` there, once, later or at once.
using AskApplication = std::function<void(const std::string& url, std::function<void(OpenAnswer)> answer)>;

// Registers the element for the "asset" protocol, above every other handler. The main thread only.
[[nodiscard]] bool register_asset_source(AskApplication ask);

}  // namespace orvia::shell::gtk::web_extension
