#pragma once
// Run events: what the event loop reports about the application's life.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvia::shell {

struct ReadyEvent {};

class ExitRequestedEvent {
public:
    explicit ExitRequestedEvent(std::optional<std::int32_t> exit_code)
        : code(exit_code), m_prevented(std::make_shared<std::atomic<bool>>(false)) {}
    // Absent when the user or the system asks to quit; present when the program exits with a code.
    std::optional<std::int32_t> code;
    // Cancels this exit.
    void prevent_exit() const noexcept { m_prevented->store(true); }
    bool is_prevented() const noexcept { return m_prevented->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_prevented;
};

// The final exit: windows are gone, the process ends after the on-drop steps.
struct ExitEvent {
    std::int32_t code = 0;
};

struct ReopenEvent {
    bool has_visible_windows = false;
};

// URLs handed to the application by the system (deep links).
struct OpenedEvent {
    std::vector<std::string> urls;
};

// The application was launched again while it runs.
struct SecondLaunchEvent {
    std::vector<std::string> args;
    std::string cwd;
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent, ReopenEvent, OpenedEvent,
                              SecondLaunchEvent>;

}  // namespace orvia::shell
