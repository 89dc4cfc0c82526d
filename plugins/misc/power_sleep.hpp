#pragma once
// Idle-sleep prevention. A held prevention is a logind "idle" inhibitor: the descriptor that
// org.freedesktop.login1.Manager.Inhibit returned, released by closing it. The slot holds at
// most one; the core empties it at the final exit (release_on_exit).

#include "platform/base/result.hpp"
#include "platform/shell/commands.hpp"
#include "plugins/misc/poisonable_mutex.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace orvia::misc {

inline constexpr const char* POWER_SLEEP_LOCK_POISONED = "power_sleep_lock_poisoned";
inline constexpr const char* PREVENT_SLEEP_FAILED =
    "Could not prevent power save mode for option PreventUserIdleSystemSleep";

// Owns one inhibitor descriptor; releasing (or dropping) closes it once.
class SleepBlocker {
public:
    explicit SleepBlocker(int inhibitor_fd) noexcept : m_fd(inhibitor_fd) {}
    SleepBlocker(SleepBlocker&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    SleepBlocker& operator=(SleepBlocker&& other) noexcept;
    SleepBlocker(const SleepBlocker&) = delete;
    SleepBlocker& operator=(const SleepBlocker&) = delete;
    ~SleepBlocker() { release(); }

    void release() noexcept;
    bool holds() const noexcept { return m_fd >= 0; }

private:
    int m_fd;
};

// Takes an inhibitor from the system: its descriptor, or why not.
using SleepInhibitor = std::function<Result<SleepBlocker>()>;

// logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set): Inhibit("idle", "Talvoro",
// "Power Save Blocker", "block"). The call runs on the caller's thread (the GTK main thread for
// the command), so it waits at most `timeout`, not D-Bus's default 25 s.
Result<SleepBlocker> logind_idle_inhibitor(std::chrono::milliseconds timeout = std::chrono::seconds(2));

struct PowerSleepState {
    PoisonableMutex mutex;
    std::optional<SleepBlocker> blocker;  // filled only while the inhibitor is held
    SleepInhibitor inhibitor = [] { return logind_idle_inhibitor(); };
};

// The command's body: releases what is held first, then, when enabled, takes a new inhibitor.
Result<void> set_prevent_system_sleep_locked(PowerSleepState& state, bool enabled);

// At the final exit: takes the blocker out under the lock and releases it there; does nothing
// when the lock is poisoned.
void release_on_exit(PowerSleepState& state);

shell::CommandTable power_sleep_commands();

}  // namespace orvia::misc
