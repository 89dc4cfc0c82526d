/*
 * Checks the facts reported about a machine, first on the real one and then on made-up ones. The
 * table tests give each row a fresh machine, change its sources, and compare what SystemInfo or
 * DeviceInfo makes of them. Together the rows fix the fallback values and the order in which
 * competing sources are asked, so a change to either shows up as a failing row named in the
 * message.
 */
#include "libs/utils/system_info.hpp"

#include "libs/utils/tests/sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

namespace orvia::utils {
namespace {

using testing::FakeMachine;

// Runs on the real sources, so it passes only on an x86_64 Debian system; the other tests here do
// not depend on the host in this way.
TEST(SystemInfoOfThisMachine, ReportsLinuxFacts) {
    SystemInfo info = SystemInfo::current();
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(info.os_type, "Linux");
    EXPECT_EQ(info.cpu_arch, "x86_64");
    EXPECT_EQ(info.target_arch, "x64");
    EXPECT_THAT(info.long_os_version, ::testing::StartsWith("Debian GNU/Linux"));
    EXPECT_FALSE(info.host_name.empty());
    EXPECT_FALSE(info.os_locale.empty());
    EXPECT_FALSE(info.os_timezone.empty());

    DeviceInfo device = DeviceInfo::current();
    EXPECT_EQ(device.os_type, "Linux");
    EXPECT_EQ(device.host_name, info.host_name);
    // Accepts a plain number such as 12 as well as a dotted one such as 1.2.
    EXPECT_TRUE(std::regex_match(device.os_version, std::regex(R"(\d+(\.\d+)*)")))
        << device.os_version;
    // The empty alternative covers a machine without a usable link-layer address, for instance one
    // with just a loopback interface.
    EXPECT_TRUE(
        std::regex_match(device.mac_address, std::regex(R"(^$|^([0-9A-F]{2}:){5}[0-9A-F]{2}$)")))
        << device.mac_address;
}

TEST(SystemInfoFallbacks, EachUnreadableValueTakesItsFallback) {
    struct Case {
        const char* what;
        // Applied to a machine on which everything is readable, so a row describes just its own
        // disturbance.
        std::function<void(FakeMachine&)> change;
        SystemInfo expected_system;
        std::string expected_os_version;
    };
    // What the untouched machine yields. The locale and the time zone are already fallbacks here,
    // because it has no environment variables, no timezone file and no localtime link.
    const SystemInfo normal{"Linux", "h",   "x86_64", "Debian GNU/Linux 12 (bookworm)",
                            "en-US", "UTC", "x64",    "linux"};
    // Copies the normal result and edits the copy. Since whole structs are compared later, a row
    // also proves that the fields it does not edit keep their normal values.
    auto with = [&](std::function<void(SystemInfo&)> edit) {
        SystemInfo info = normal;
        edit(info);
        return info;
    };
    const Case cases[] = {
        {"all readable", [](FakeMachine&) {}, normal, "12"},
        {"uname fails", [](FakeMachine& m) { m.uname.reset(); },
         with([](SystemInfo& i) { i.os_type = "Linux"; }), "12"},
        {"uname empty",
         [](FakeMachine& m) {
             // Empty names count like a failed call: the results are again Linux and x86_64.
             m.uname = UnameFacts{"", ""};
         },
         with([](SystemInfo& i) { i.os_type = "Linux"; }), "12"},
        {"uname not UTF-8",
         [](FakeMachine& m) {
             // The byte 0xff cannot occur in UTF-8. The two fields fall back differently: the
             // system name becomes Unknown, while the processor name returns to x86_64.
             m.uname = UnameFacts{"Lin\xffux", "x\xff"};
         },
         with([](SystemInfo& i) { i.os_type = "Unknown"; }), "12"},
        {"uname of an arm machine",
         [](FakeMachine& m) {
             // target_arch stays x64 in the expected result, so it does not follow the machine
             // name that uname reports.
             m.uname = UnameFacts{"Linux", "aarch64"};
         },
         with([](SystemInfo& i) { i.cpu_arch = "aarch64"; }), "12"},
        {"host name fails", [](FakeMachine& m) { m.host_name.reset(); },
         with([](SystemInfo& i) { i.host_name = "Unknown"; }), "12"},
        {"no os-release", [](FakeMachine& m) { std::filesystem::remove(m.root / "os-release"); },
         with([](SystemInfo& i) { i.long_os_version = "Unknown"; }), "Unknown"},
        {"os-release unreadable (a folder)",
         [](FakeMachine& m) {
             // A folder under the file's name exists but gives no text. The second path does not
             // exist either, so both the name and the version end as Unknown.
             std::filesystem::remove(m.root / "os-release");
             std::filesystem::create_directory(m.root / "os-release");
         },
         with([](SystemInfo& i) { i.long_os_version = "Unknown"; }), "Unknown"},
        {"empty names",
         [](FakeMachine& m) { m.write("os-release", "PRETTY_NAME=\"\"\nNAME=\nVERSION_ID=12\n"); },
         with([](SystemInfo& i) { i.long_os_version = "Unknown"; }), "12"},
        {"names not UTF-8",
         [](FakeMachine& m) { m.write("os-release", "PRETTY_NAME=\"Deb\xff\"\nNAME=\"Deb\xfe\"\n"); },
         with([](SystemInfo& i) { i.long_os_version = "Unknown"; }), "Unknown"},
        {"os-release with the name only",
         [](FakeMachine& m) { m.write("os-release", "NAME=Debian\n"); },
         with([](SystemInfo& i) { i.long_os_version = "Debian"; }), "Unknown"},
        {"os-release without any name",
         [](FakeMachine& m) { m.write("os-release", "ID=debian\n"); },
         with([](SystemInfo& i) { i.long_os_version = "Unknown"; }), "Unknown"},
        {"second os-release file",
         [](FakeMachine& m) {
             std::filesystem::remove(m.root / "os-release");
             // Covers a comment line, single quotes and a value without quotes, all in the file
             // that is used once the first one is gone.
             m.write("usr-lib-os-release",
                     "# vendor copy\nPRETTY_NAME='Fedora Linux 40'\nVERSION_ID=40\n");
         },
         with([](SystemInfo& i) { i.long_os_version = "Fedora Linux 40"; }), "40"},
        {"escaped quotes",
         [](FakeMachine& m) {
             // After the C++ escapes the file holds A \"B\" \\C between its outer quotes; removing
             // the file's own escapes leaves A "B" \C.
             m.write("os-release", "PRETTY_NAME=\"A \\\"B\\\" \\\\C\"\nVERSION_ID=\"1.2\"\n");
         },
         with([](SystemInfo& i) { i.long_os_version = "A \"B\" \\C"; }), "1.2"},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        c.change(machine);
        EXPECT_EQ(SystemInfo::current(machine.sources()), c.expected_system) << c.what;
        // DeviceInfo is built from the same machine and must agree with SystemInfo on the shared
        // facts; its version is the bare VERSION_ID, not the long name.
        DeviceInfo device = DeviceInfo::current(machine.sources());
        EXPECT_EQ(device.os_version, c.expected_os_version) << c.what;
        EXPECT_EQ(device.os_type, c.expected_system.os_type) << c.what;
        EXPECT_EQ(device.host_name, c.expected_system.host_name) << c.what;
        EXPECT_EQ(device.cpu_arch, c.expected_system.cpu_arch) << c.what;
    }
}

TEST(SystemInfoLocale, FirstPreferredLanguageAsATag) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* expected;
    };
    // LC_ALL, LC_MESSAGES and LANGUAGE each win over LANG, and the first entry of a LANGUAGE list
    // counts. The encoding and the modifier are cut off, so zh_CN.UTF-8 gives zh-CN and
    // sr_RS@latin gives sr-RS. A winning POSIX gives en-US at once, without trying LANG next; an
    // empty or malformed value gives en-US too.
    const Case cases[] = {
        {{}, "en-US"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR"}}, "fr-FR"},
        {{{"LANG", "de_DE"}, {"LC_MESSAGES", "ja_JP.eucJP"}}, "ja-JP"},
        {{{"LANG", "de_DE"}, {"LANGUAGE", "pt_BR:pt:en"}}, "pt-BR"},
        {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
        {{{"LANG", "C.UTF-8"}}, "en-US"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en-US"},
        {{{"LANG", ""}}, "en-US"},
        {{{"LANG", "de DE"}}, "en-US"},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        machine.env = c.env;
        // The label is the value of the first variable in key order; an empty map has no first
        // entry to read, hence the separate text.
        EXPECT_EQ(SystemInfo::current(machine.sources()).os_locale, c.expected)
            << (c.env.empty() ? "(none)" : c.env.begin()->second);
    }
}

TEST(SystemInfoTimeZone, FromTzThenTheZoneFileThenTheLocaltimeLink) {
    struct Case {
        // Optional, because a variable that is set but empty is a case of its own: it must let the
        // later sources decide.
        std::optional<std::string> tz;
        std::optional<std::string> timezone_file;
        std::optional<std::string> localtime_target;
        const char* expected;
    };
    // TZ wins over the zone file, and that file over the link. A leading colon and the path up to
    // zoneinfo/ are dropped, so /usr/share/zoneinfo/Asia/Tokyo gives Asia/Tokyo. A file holding
    // just a newline is passed over, and a link that leads outside zoneinfo gives UTC.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "UTC"},
        {"Europe/Berlin", "Etc/UTC\n", std::nullopt, "Europe/Berlin"},
        {":America/New_York", std::nullopt, std::nullopt, "America/New_York"},
        {"/usr/share/zoneinfo/Asia/Tokyo", std::nullopt, std::nullopt, "Asia/Tokyo"},
        {std::nullopt, "Etc/UTC\n", "/usr/share/zoneinfo/Asia/Tokyo", "Etc/UTC"},
        {std::nullopt, "\n", "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
        {"", std::nullopt, "../usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
        {std::nullopt, std::nullopt, "/somewhere/else", "UTC"},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        if (c.tz) machine.env["TZ"] = *c.tz;
        if (c.timezone_file) machine.write("timezone", *c.timezone_file);
        // The target need not exist, as with the relative path seen from the temporary folder; the
        // zone name has to come from the link's text.
        if (c.localtime_target)
            std::filesystem::create_symlink(*c.localtime_target, machine.root / "localtime");
        EXPECT_EQ(SystemInfo::current(machine.sources()).os_timezone, c.expected) << c.expected;
    }
}

TEST(MacAddress, FirstNonZeroLinkAddressInUpperCaseHex) {
    using Links = std::optional<std::vector<LinkAddress>>;
    struct Case {
        Links links;
        const char* expected;
    };
    // Order decides, not plausibility: 00:00:00:00:00:01 comes first and has one non-zero byte, so
    // it beats eth0. Addresses of zero or three bytes are skipped. An eight-byte address is judged
    // and printed by its first six, so trailing 9, 9 do not rescue one that starts with six zeros.
    const Case cases[] = {
        {std::nullopt, ""},
        {std::vector<LinkAddress>{}, ""},
        {std::vector<LinkAddress>{{"lo", {0, 0, 0, 0, 0, 0}}}, ""},
        {std::vector<LinkAddress>{{"lo", {0, 0, 0, 0, 0, 0}},
                                  {"eth0", {0x3c, 0x22, 0xfb, 0x0a, 0x11, 0x9e}}},
         "3C:22:FB:0A:11:9E"},
        {std::vector<LinkAddress>{{"wlan0", {0, 0, 0, 0, 0, 1}},
                                  {"eth0", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}},
         "00:00:00:00:00:01"},
        {std::vector<LinkAddress>{
             {"tun0", {}}, {"short", {1, 2, 3}}, {"ib0", {0, 0, 0, 0, 0, 0, 9, 9}}},
         ""},
        {std::vector<LinkAddress>{{"ib0", {0xfe, 0x80, 0, 0, 0, 0, 1, 2}}}, "FE:80:00:00:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mac_address_from(c.links), c.expected) << c.expected;
        FakeMachine machine;
        machine.links = c.links;
        // The same list must give the same text when it arrives through the sources.
        EXPECT_EQ(DeviceInfo::current(machine.sources()).mac_address, c.expected);
    }
}

}  // namespace
}  // namespace orvia::utils
