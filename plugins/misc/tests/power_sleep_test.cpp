// Idle-sleep prevention against a private system bus with a stand-in logind: the stand-in sees
// each Inhibit call and, through its end of the inhibitor's pipe, the moment it is released.

#include "plugins/misc/power_sleep.hpp"
#include "plugins/misc/tests/child_process.hpp"
#include "plugins/misc/tests/plugin_fixture.hpp"

#include "platform/shell/plugins/support/tests/temp_folder.hpp"
#include "plugins/windows/tests/log_capture.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <stdexcept>

namespace orvia::misc::testing {
namespace {

using shell::stock::testing::spill;
using shell::stock::testing::TempFolder;
using namespace std::chrono_literals;

// The arguments of logind's Inhibit in call order, joined by "|": what, who, why and mode. The
// second matches the product_name that MiscPlugin::SetUp puts in the context, so changing one
// means changing the other.
const char* const INHIBIT_ARGS = "idle|Talvoro|Power Save Blocker|block";

class SleepPrevention : public MiscPlugin {
protected:
    void SetUp() override {
        spill(temp / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:dir=" + temp.path().string() + "</listen>"
              "<auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
        // The bus comes before the app, so the address is already in the environment when the
        // plugin first looks for a bus.
        start_bus();
        MiscPlugin::SetUp();
    }
    void TearDown() override {
        MiscPlugin::TearDown();
        login1.reset();
        bus.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // A private system bus (a new address each time) with the stand-in logind on it.
    void start_bus() {
        // Nothing to drop on the first start, but ADroppedConnectionIsOpenedAgainOnce calls this
        // again in mid-test to replace both processes.
        login1.reset();
        bus.reset();
        // With --nofork the daemon stays the child we started, so resetting bus ends it.
        // --print-address=1 writes the address to standard output, where next_line picks it up.
        bus.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                                             "--config-file=" + (temp / "bus.conf").string()});
        auto address = bus->next_line();
        ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start (package dbus-daemon)";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);
        login1.emplace(std::vector<std::string>{LOGIN1_STAND_IN, refuse_flag.string(), stall_flag.string()});
        ASSERT_EQ(login1->next_line(), "ready");
    }

    // The stand-in's next line without the caller's bus name, which goes to `sender`.
    std::optional<std::string> next(std::string* sender = nullptr) {
        // For example "released 1 from :1.4" becomes "released 1" and puts ":1.4" in sender; 6 is
        // the length of " from ". A line without that suffix comes back unchanged and leaves
        // sender alone, and no line at all comes back as nullopt.
        auto line = login1->next_line();
        if (!line) return line;
        if (const auto from = line->rfind(" from "); from != std::string::npos) {
            if (sender) *sender = line->substr(from + 6);
            line->erase(from);
        }
        return line;
    }

    shell::CommandReply prevent(bool enabled) { return call("set_prevent_system_sleep", {{"enabled", enabled}}); }
    PowerSleepState& state() { return handle().state<PowerSleepState>(); }

    // Declared before the flag paths because their initialisers use it, and before the children so
    // that it outlives them.
    TempFolder temp;
    std::filesystem::path refuse_flag = temp / "refuse";
    std::filesystem::path stall_flag = temp / "stall";
    std::optional<ChildProcess> bus;
    std::optional<ChildProcess> login1;
};

TEST_F(SleepPrevention, EnablingTwiceReleasesTheFirstInhibitorBeforeTakingTheSecond) {
    ASSERT_TRUE(prevent(true)) << "first";
    EXPECT_EQ(next(), std::string("inhibit 1 ") + INHIBIT_ARGS);
    EXPECT_TRUE(login1->stays_quiet(200ms)) << "the inhibitor is held while on";
    ASSERT_TRUE(prevent(true)) << "second";
    // The order of these two lines is the point: the old inhibitor is let go before the new one is
    // asked for, so two are never held at once.
    EXPECT_EQ(next(), "released 1");
    EXPECT_EQ(next(), std::string("inhibit 2 ") + INHIBIT_ARGS);
    EXPECT_TRUE(login1->stays_quiet(200ms)) << "exactly one is held";
    EXPECT_TRUE(state().blocker && state().blocker->holds());

    ASSERT_TRUE(prevent(false));
    EXPECT_EQ(next(), "released 2");
    EXPECT_FALSE(state().blocker);
    ASSERT_TRUE(prevent(false)) << "off while off";
    // Called by hand as the application's exit would call it; with an empty slot it must send
    // nothing.
    release_on_exit(state());
    EXPECT_TRUE(login1->stays_quiet(200ms)) << "nothing left to release at exit";
}

TEST_F(SleepPrevention, TheFinalExitReleasesWhatIsHeld) {
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(), std::string("inhibit 1 ") + INHIBIT_ARGS);
    release_on_exit(state());
    EXPECT_EQ(next(), "released 1");
    release_on_exit(state());
    EXPECT_TRUE(login1->stays_quiet(200ms));
}

TEST_F(SleepPrevention, ARefusalReleasesTheOldInhibitorAndLeavesNoneWithTheErrorLogged) {
    windows::testing::LogCapture log;
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(), std::string("inhibit 1 ") + INHIBIT_ARGS);
    // The flag works by existing; its content is empty. It is set after the first inhibitor was
    // granted, so there is an old one to lose.
    spill(refuse_flag, "");
    auto refused = prevent(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not prevent power save mode for option PreventUserIdleSystemSleep");
    // The release comes before the refused request, so a refusal ends with sleep prevention off,
    // not with the earlier inhibitor still in place.
    EXPECT_EQ(next(), "released 1");
    EXPECT_EQ(next(), std::string("refused 2 ") + INHIBIT_ARGS);
    EXPECT_FALSE(state().blocker);
    EXPECT_THAT(log.lines("misc::power_sleep"),
                ::testing::Contains(::testing::HasSubstr(
                    "nosleep_start_prevent_user_idle_system_sleep_failed error=\"Could not prevent power save mode "
                    "for option PreventUserIdleSystemSleep\"")));
}

TEST_F(SleepPrevention, WithoutASystemBusTheCallFailsAtOnceAndWarnsWithTheCause) {
    windows::testing::LogCapture log;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    // The app was built while the address was good, so this also shows that the bus is first
    // contacted by the command, not at start-up.
    auto refused = prevent(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, PREVENT_SLEEP_FAILED);
    // Under the command's own time-out of about 2 s, so a failure that merely waited for it would
    // not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(state().blocker);
    EXPECT_THAT(log.lines("misc::power_sleep"),
                ::testing::Contains(::testing::AllOf(
                    ::testing::StartsWith("WARN"),
                    ::testing::HasSubstr("misc::power_sleep: could not take logind's idle inhibitor: "))));
}

TEST_F(SleepPrevention, AStalledLogindIsGivenUpAfterTheShortTimeOut) {
    spill(stall_flag, "");
    auto started = std::chrono::steady_clock::now();
    // Asks the bus class directly with a short bound, to show that the bound is honoured; the gap
    // between 300 ms and 1500 ms is slack for a busy machine.
    EXPECT_FALSE(LogindBus(300ms).inhibit_idle());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    started = std::chrono::steady_clock::now();
    auto refused = prevent(true);  // the command's own bound: about 2 s, not D-Bus's 25 s
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, PREVENT_SLEEP_FAILED);
    // Well above the expected 2 s and well below D-Bus's 25 s, so it tells the two apart without
    // being tight.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

TEST_F(SleepPrevention, APoisonedLockRefusesAndTheExitLeavesTheSlotAlone) {
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(), std::string("inhibit 1 ") + INHIBIT_ARGS);
    // A holder that failed while holding the lock.
    state().inhibitor = []() -> Result<SleepBlocker> { throw std::runtime_error("fault while holding"); };
    // Called directly, not as a command, so that the exception reaches the test. The old inhibitor
    // is dropped before the throwing function runs, hence "released 1", and unwinding through the
    // held lock marks the mutex poisoned.
    EXPECT_THROW(static_cast<void>(set_prevent_system_sleep_locked(state(), true)), std::runtime_error);
    EXPECT_EQ(next(), "released 1");
    EXPECT_TRUE(state().mutex.poisoned());

    // Even switching off is refused now, because the lock is needed for either direction.
    auto refused = prevent(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "power_sleep_lock_poisoned");
    // A duplicate of standard input is a real open descriptor, so holds() is true without asking
    // the bus for anything.
    state().blocker.emplace(::dup(0));  // something held: the exit must not touch it now
    release_on_exit(state());
    EXPECT_TRUE(state().blocker && state().blocker->holds());
}

TEST_F(SleepPrevention, OneBusConnectionServesEveryCallRefusalsIncluded) {
    // One slot for each Inhibit call, the refused one included. D-Bus gives every connection its
    // own unique name, so equal senders mean one connection.
    std::vector<std::string> senders(4);
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(&senders[0]), std::string("inhibit 1 ") + INHIBIT_ARGS);
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(), "released 1");
    EXPECT_EQ(next(&senders[1]), std::string("inhibit 2 ") + INHIBIT_ARGS);
    spill(refuse_flag, "");
    ASSERT_FALSE(prevent(true));
    EXPECT_EQ(next(), "released 2");
    EXPECT_EQ(next(&senders[2]), std::string("refused 3 ") + INHIBIT_ARGS);
    std::filesystem::remove(refuse_flag);
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(&senders[3]), std::string("inhibit 4 ") + INHIBIT_ARGS);
    // Without this, four empty names would also count as equal in the check below.
    EXPECT_FALSE(senders[0].empty());
    EXPECT_THAT(senders, ::testing::Each(senders[0])) << "one connection for the plugin's life";
}

TEST_F(SleepPrevention, ADroppedConnectionIsOpenedAgainOnce) {
    std::string before, after, kept;
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(&before), std::string("inhibit 1 ") + INHIBIT_ARGS);
    ASSERT_TRUE(prevent(false));
    EXPECT_EQ(next(), "released 1");
    start_bus();  // the old bus is gone, and the connection to it with it
    ASSERT_TRUE(prevent(true)) << "the call is repeated on a new connection";
    EXPECT_EQ(next(&after), std::string("inhibit 1 ") + INHIBIT_ARGS);
    EXPECT_TRUE(login1->stays_quiet(100ms)) << "one call reached the new bus";
    ASSERT_TRUE(prevent(true));
    EXPECT_EQ(next(), "released 1");
    EXPECT_EQ(next(&kept), std::string("inhibit 2 ") + INHIBIT_ARGS);
    // The same sender on the second call shows that the replacement connection was stored, not
    // opened for one call and dropped.
    EXPECT_EQ(kept, after) << "the new connection is kept in turn";

    bus.reset();  // and with no bus at all the call fails, once reopened
    login1.reset();
    EXPECT_EQ(prevent(true).error().message, PREVENT_SLEEP_FAILED);
}

TEST_F(SleepPrevention, TheArgumentIsRequired) {
    auto refused = call("set_prevent_system_sleep");
    ASSERT_FALSE(refused);
    // rfind with position 0 looks only at the start, so this is a prefix test; the parser's own
    // wording after the colon is left open.
    EXPECT_EQ(refused.error().message.rfind("invalid args `enabled` for command `set_prevent_system_sleep`: ", 0), 0u);
    EXPECT_TRUE(login1->stays_quiet(100ms));
}

}  // namespace
}  // namespace orvia::misc::testing
