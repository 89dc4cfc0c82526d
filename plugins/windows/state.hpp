#pragma once
// The plugin's record of each catalogue window: whether the user asked it to float, and for the
// main window whether it counts as shown, with an identifier of the current showing.

#include "plugins/windows/catalogue.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvia::windows {

// A version-4 UUID from the kernel's random generator, in the
// hyphenated lower-case form; none when the random source fails.
std::optional<std::string> new_uuid_v4();

struct WindowState {
    std::string session_id;
    bool floating = false;
    bool visible = false;  // kept for the main window only

    // A new session identifier, not floating, not visible.
    static WindowState make_default();
};

// The registry, one record per window, behind one lock. It is held for the look-up and update
// of one record (and the visibility log line), never across a request to the shell.
class State {
public:
    // Records the main window as shown or hidden; a hidden-to-shown change makes a new session
    // identifier. Logs "Updated the main window visibility state: ..." on every change.
    void handle_main_window_visibility(bool visible);

    // The remembered floating flag; false without a record. Never creates one.
    bool floating(OrviaWindow window) const;
    void set_floating(OrviaWindow window, bool floating);

    // Drops the window's record, if any.
    void remove(OrviaWindow window);

    std::optional<WindowState> record(OrviaWindow window) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<OrviaWindow, WindowState> m_records;
};

}  // namespace orvia::windows
