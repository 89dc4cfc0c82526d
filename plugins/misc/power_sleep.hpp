#pragma once
// Idle-sleep prevention. A held prevention is a logind "idle" inhibitor: the descriptor that
// org.freedesktop.login1.Manager.Inhibit returned, released by closing it. The slot holds at
// most one; the core empties it at the final exit (release_on_exit).

#include "platform/base/result.hpp"
#include "platform/shell/command_set.hpp"
#include "plugins/misc/poisonable_mutex.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

struct sd_bus;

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

// logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), through one connection opened at
// the first call and kept, so that a call costs one round trip instead of a connect, an
// authentication and a Hello. A kept connection found dropped (the bus restarted) is opened
// anew once and the call repeated; a refusal or a time-out is not repeated. Not thread-safe:
// its owner serialises the calls (PowerSleepState's mutex).
class LogindBus {
public:
    // Calls run on the caller's thread (the GTK main thread for the command), so each waits at
    // most `timeout`, not D-Bus's default 25 s.
    explicit LogindBus(std::chrono::milliseconds timeout = std::chrono::seconds(2)) noexcept : m_timeout(timeout) {}
    ~LogindBus();
    LogindBus(const LogindBus&) = delete;
    LogindBus& operator=(const LogindBus&) = delete;

    // Inhibit("idle", "Talvoro", "Power Save Blocker", "block").
    Result<SleepBlocker> inhibit_idle();

private:
    Result<SleepBlocker> call_inhibit();
    void close() noexcept;

    sd_bus* m_bus = nullptr;
    std::chrono::milliseconds m_timeout;
};

struct PowerSleepState {
    PoisonableMutex mutex;
    std::optional<SleepBlocker> blocker;  // filled only while the inhibitor is held
    LogindBus logind;                     // used only under the mutex
    SleepInhibitor inhibitor = [this] { return logind.inhibit_idle(); };
};

// The command's body: releases what is held first, then, when enabled, takes a new inhibitor.
Result<void> set_prevent_system_sleep_locked(PowerSleepState& state, bool enabled);

// At the final exit: takes the blocker out under the lock and releases it there; does nothing
// when the lock is poisoned.
void release_on_exit(PowerSleepState& state);

struct PreventSleepArgs {
    bool enabled = false;
};
ORVIA_JSON_RECORD(PreventSleepArgs, enabled)

// The command body (commands.cpp declares it): inline, on the thread that delivered the call.
namespace commands {
Result<void> set_prevent_system_sleep(shell::AppHandle& app, const PreventSleepArgs& args);
}  // namespace commands

}  // namespace orvia::misc
