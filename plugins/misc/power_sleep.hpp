#pragma once
// Idle-sleep prevention state. A held prevention is a logind "idle" inhibitor: the descriptor
// that Inhibit returned, released by closing it. The slot holds at most one.

#include <mutex>
#include <optional>
#include <utility>

namespace orvia::misc {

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

struct PowerSleepState {
    std::mutex mutex;
    std::optional<SleepBlocker> blocker;  // filled only while the inhibitor is held
};

// At the final exit: takes the blocker out under the lock and releases it there.
void release_on_exit(PowerSleepState& state);

}  // namespace orvia::misc
