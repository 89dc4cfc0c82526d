/*
 * Checks the locale conversion on its own, then read_os_facts with a made-up environment and
 * os-release file, so that locale and version do not depend on the host. The arch and the fallback
 * version still come from the real kernel and are compared with a uname call made here.
 */
#include "platform/shell/plugins/os/os_info.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>
#include <map>

#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::os {
namespace {

using stock::testing::spill;
using stock::testing::TempFolder;

TEST(OsInfo, LocaleFromPosixNames) {
    EXPECT_EQ(locale_from_posix("de_AT.UTF-8"), "de-AT");
    EXPECT_EQ(locale_from_posix("sr_RS@latin"), "sr-RS");
    EXPECT_EQ(locale_from_posix("fr"), "fr");
    // The encoding is cut off before the name is compared with "C".
    EXPECT_EQ(locale_from_posix("C.UTF-8"), std::nullopt);
    EXPECT_EQ(locale_from_posix("POSIX"), std::nullopt);
}

TEST(OsInfo, FactsOfThisMachine) {
    TempFolder temp;
    spill(temp / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    // Both variables are set so that the result shows which wins: LC_MESSAGES is asked before
    // LANG, hence pt-BR below.
    std::map<std::string, std::string> env{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "pt_BR.UTF-8"}};
    OsFacts facts = read_os_facts(
        [&](const char* name) -> std::optional<std::string> {
            auto found = env.find(name);
            return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        temp / "os-release");
    utsname names{};
    ::uname(&names);
    EXPECT_EQ(facts.platform, "linux");
    EXPECT_EQ(facts.os_type, "linux");
    EXPECT_EQ(facts.family, "unix");
    EXPECT_EQ(facts.arch, names.machine);
    EXPECT_EQ(facts.exe_extension, "");
    // The file holds the value in quotes; they must be gone here.
    EXPECT_EQ(facts.version, "12");
    EXPECT_EQ(facts.locale, "pt-BR");
    EXPECT_TRUE(facts.hostname.has_value());

    // Without os-release the kernel release stands in for the version.
    EXPECT_EQ(read_os_facts([](const char*) { return std::nullopt; }, temp / "missing").version, names.release);
}

}  // namespace
}  // namespace orvia::shell::os
