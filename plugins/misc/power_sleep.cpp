/*
 * Prevents idle sleep by holding a logind inhibitor descriptor and ends the prevention by closing
 * it. The command passes its flag to set_prevent_system_sleep_locked, which empties the slot under
 * the state's mutex and, when enabling, asks the state's inhibitor function for a new blocker. By
 * default that function uses LogindBus, which keeps its bus connection between calls. The
 * descriptor then travels by move into the slot, so it has one owner at a time.
 */
#include "plugins/misc/power_sleep.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/shell/app.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace orvia::misc {

namespace {

constexpr const char* LOG_TARGET = "misc::power_sleep";

struct MessageDeleter {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};

// Prefers the D-Bus error's name and message when one is set. Otherwise it uses the return code,
// which sd-bus gives as a negated errno, so the sign is flipped for strerror.
std::string describe(int negative_errno, const sd_bus_error& error) {
    if (sd_bus_error_is_set(&error)) return std::string(error.name) + ": " + (error.message ? error.message : "");
    return std::strerror(-negative_errno);
}

}  // namespace

SleepBlocker& SleepBlocker::operator=(SleepBlocker&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void SleepBlocker::release() noexcept {
    // The field becomes -1 along with the close, so a later release or the destructor cannot close
    // a reused descriptor number.
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

LogindBus::~LogindBus() { close(); }

void LogindBus::close() noexcept {
    // The null left in m_bus makes the next call_inhibit open a new connection.
    if (m_bus) sd_bus_flush_close_unref(std::exchange(m_bus, nullptr));
}

Result<SleepBlocker> LogindBus::inhibit_idle() {
    const bool kept = m_bus != nullptr;
    auto blocker = call_inhibit();
    // The call is repeated only if it failed on a connection that existed before and that
    // call_inhibit has since closed. A refusal leaves m_bus set, and a failed first connection has
    // kept false; both return at once.
    if (blocker || !kept || m_bus) return blocker;
    ORVIA_DEBUG(LOG_TARGET, "the system bus connection was dropped ({}); opening a new one", blocker.error().message);
    return call_inhibit();
}

Result<SleepBlocker> LogindBus::call_inhibit() {
    if (!m_bus) {
        sd_bus* raw_bus = nullptr;
        if (int r = sd_bus_open_system(&raw_bus); r < 0) return fail(std::string("system bus: ") + std::strerror(-r));
        m_bus = raw_bus;
        // sd-bus counts this time-out in microseconds: the default 2000 ms becomes 2000000.
        sd_bus_set_method_call_timeout(m_bus, static_cast<std::uint64_t>(m_timeout.count()) * 1000);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw_reply = nullptr;
    const int r = sd_bus_call_method(m_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit", &error, &raw_reply, "ssss",
                                     "idle", "Talvoro", "Power Save Blocker", "block");
    std::unique_ptr<sd_bus_message, MessageDeleter> reply(raw_reply);
    // Whatever else came in meanwhile (the bus's own signals, a reply that came too late) is
    // dropped, so nothing piles up on a connection no event loop reads.
    while (sd_bus_is_open(m_bus) > 0 && sd_bus_process(m_bus, nullptr) > 0) {
    }
    // This comes before the error return because inhibit_idle reads a null m_bus as a lost
    // connection.
    if (sd_bus_is_open(m_bus) <= 0) close();
    if (r < 0) {
        std::string text = describe(r, error);
        sd_bus_error_free(&error);
        return fail("Inhibit: " + text);
    }
    int fd = -1;
    if (int read = sd_bus_message_read(reply.get(), "h", &fd); read < 0)
        return fail(std::string("Inhibit reply: ") + std::strerror(-read));
    // The reply owns its descriptor; ours outlives it, and holds the inhibitor alone.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return fail(std::string("Inhibit descriptor: ") + std::strerror(errno));
    // From here the blocker alone owns the duplicate. Its close-on-exec flag keeps programs
    // started later from inheriting it and holding the inhibitor past our close.
    return SleepBlocker(own);
}

Result<void> set_prevent_system_sleep_locked(PowerSleepState& state, bool enabled) {
    PoisonGuard guard(state.mutex);
    if (guard.poisoned()) return fail(POWER_SLEEP_LOCK_POISONED);
    // The old blocker goes before a new one is requested, so after a failed request nothing is
    // held. Enabling twice replaces the blocker instead of stacking a second.
    if (auto taken = std::exchange(state.blocker, std::nullopt)) taken->release();
    if (!enabled) return {};
    // An exception leaving this call would poison the mutex through the guard, and later calls
    // would answer POWER_SLEEP_LOCK_POISONED.
    auto blocker = state.inhibitor();
    if (!blocker) {
        // The command's answer is a fixed text; the log is where the user learns the real cause.
        ORVIA_WARN(LOG_TARGET, "could not take logind's idle inhibitor: {}", blocker.error().message);
        ORVIA_ERROR(LOG_TARGET, "nosleep_start_prevent_user_idle_system_sleep_failed").field("error", PREVENT_SLEEP_FAILED);
        return fail(PREVENT_SLEEP_FAILED);
    }
    state.blocker.emplace(std::move(blocker).value());
    return {};
}

void release_on_exit(PowerSleepState& state) {
    PoisonGuard guard(state.mutex);
    if (guard.poisoned()) return;
    if (auto taken = std::exchange(state.blocker, std::nullopt)) taken->release();
}

namespace commands {

Result<void> set_prevent_system_sleep(shell::AppHandle& app, const PreventSleepArgs& args) {
    return set_prevent_system_sleep_locked(app.state<PowerSleepState>(), args.enabled);
}

}  // namespace commands

}  // namespace orvia::misc
