/*
 * Checks how a machine fingerprint is formed: an identity text is taken from the machine id or,
 * failing that, from the device facts, and its MD5 digest in hex is the fingerprint. Made-up
 * machines supply the sources for the choice of text and for the caching in a cell, while md5sum
 * supplies the expected digests, so the tests need that tool on the path. The last test reads the
 * real machine instead.
 */
#include "libs/utils/fingerprint.hpp"

#include "libs/utils/tests/sources.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace orvia::utils {
namespace {

using testing::FakeMachine;

// md5sum(1) as the independent digest.
std::string md5sum_of(const std::string& text) {
    // mkstemp writes the generated name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/orvia-md5-XXXXXX";
    int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    std::string command = std::string("md5sum ") + pattern;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // md5sum prints 32 hex digits before the file name; the 33rd byte stays zero and ends the
    // string.
    char digest[33] = {};
    EXPECT_EQ(std::fread(digest, 1, 32, pipe), 32u);
    EXPECT_EQ(::pclose(pipe), 0);
    std::filesystem::remove(pattern);
    return digest;
}

TEST(Fingerprint, DigestsTheMachineIdOrTheDeviceText) {
    struct Case {
        const char* what;
        std::optional<std::string> machine_id_file;  // absent: no file
        std::string expected_identity;
    };
    const Case cases[] = {
        {"machine id", "abc\n", "abc"},
        {"machine id with blanks", "  abc \n\n", "abc"},
        {"no machine id: device text, trailing hyphen without a MAC", std::nullopt,
         "x86_64-Linux-h-"},
        // Texts every such machine shares are no identifier.
        {"empty machine id", "", "x86_64-Linux-h-"},
        {"blank machine id", " \n\t\n", "x86_64-Linux-h-"},
        {"machine id not yet set at first boot", "uninitialized\n", "x86_64-Linux-h-"},
        {"an identifier that merely starts like it", "uninitialized0\n", "uninitialized0"},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        // The constructor has already written an id file; without this removal the absent case
        // would read that one.
        std::filesystem::remove(machine.root / "machine-id");
        if (c.machine_id_file) machine.write("machine-id", *c.machine_id_file);
        EXPECT_EQ(fingerprint_identity(machine.sources()), c.expected_identity) << c.what;
        // A cell keeps its first result, so each case needs a new one.
        FingerprintCell cell;
        EXPECT_EQ(cell.get(machine.sources()), md5sum_of(c.expected_identity)) << c.what;
    }
}

TEST(Fingerprint, DeviceTextCarriesTheMac) {
    FakeMachine machine;
    std::filesystem::remove(machine.root / "machine-id");
    machine.links = std::vector<LinkAddress>{{"eth0", {0x3c, 0x22, 0xfb, 0x0a, 0x11, 0x9e}}};
    // With uname failing, x86_64 and Linux in the expected text come from the fallbacks.
    machine.uname.reset();
    EXPECT_EQ(fingerprint_identity(machine.sources()), "x86_64-Linux-h-3C:22:FB:0A:11:9E");
}

TEST(Fingerprint, ConcurrentFirstCallersShareOneComputation) {
    FakeMachine machine;
    std::filesystem::remove(machine.root / "machine-id");
    std::atomic<int> reads{0};
    SystemSources sources = machine.sources();
    sources.uname = [&] {
        ++reads;
        // The pause holds the first computation open so that other threads arrive during it;
        // without it they might come after the value is stored and show nothing about waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::optional<UnameFacts>(UnameFacts{"Linux", "x86_64"});
    };
    FingerprintCell cell;
    // Sized before the threads start, so that each writes its own element and none is moved.
    std::vector<std::string> results(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = cell.get(sources); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(reads.load(), 1);
    for (const auto& result : results) EXPECT_EQ(result, md5sum_of("x86_64-Linux-h-"));
    // Later calls return the stored value even when the machine changes.
    machine.write("machine-id", "changed\n");
    EXPECT_EQ(cell.get(sources), results[0]);
}

TEST(Fingerprint, ThisMachineDigestsEtcMachineId) {
    const std::string& fingerprint = device_fingerprint();
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{32}")));
    // tr drops the file's newline, which md5sum would otherwise digest too.
    FILE* pipe = ::popen("tr -d ' \\n' < /etc/machine-id | md5sum", "r");
    ASSERT_NE(pipe, nullptr);
    char digest[33] = {};
    ASSERT_EQ(std::fread(digest, 1, 32, pipe), 32u);
    ::pclose(pipe);
    EXPECT_EQ(fingerprint, digest);
    // Equal addresses show that both calls return one stored string.
    EXPECT_EQ(&device_fingerprint(), &fingerprint);
}

}  // namespace
}  // namespace orvia::utils
