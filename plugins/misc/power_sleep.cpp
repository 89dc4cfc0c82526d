#include "plugins/misc/power_sleep.hpp"

#include <unistd.h>

namespace orvia::misc {

SleepBlocker& SleepBlocker::operator=(SleepBlocker&& other) noexcept {
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void SleepBlocker::release() noexcept {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

void release_on_exit(PowerSleepState& state) {
    std::lock_guard lock(state.mutex);
    auto taken = std::exchange(state.blocker, std::nullopt);
    if (taken) taken->release();
}

}  // namespace orvia::misc
