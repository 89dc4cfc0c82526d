// Our WAV writer, read back by sox.

#include "platform/audio/tests/pulse_server.hpp"
#include "plugins/misc/tests/small_disk.hpp"
#include "plugins/voice/wav_writer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>

namespace orvia::voice {
namespace {

using audio::testing::run_program;

struct TempFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("orvia-wav-" + std::to_string(::getpid()));
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

TEST(WavWriter, SoxReadsWhatWeWrite) {
    TempFolder folder;
    struct Case {
        std::uint32_t rate;
        std::vector<std::int16_t> samples;
        const char* max_amplitude;  // as `sox -n stat` prints it
    };
    const Case cases[] = {
        {16000, {}, nullptr},
        {44100, {0, 16384, -16384, 32767, -32768}, "0.999969"},  // 32767/32768
        {48000, std::vector<std::int16_t>(48000, 8192), "0.250000"},  // more than one buffer's worth
    };
    for (const auto& c : cases) {
        const std::string path = (folder.path / ("case-" + std::to_string(c.rate) + ".wav")).string();
        auto writer = WavWriter::create(path, c.rate);
        ASSERT_TRUE(writer) << writer.error().message;
        for (auto s : c.samples) ASSERT_TRUE(writer->append(s));
        ASSERT_TRUE(writer->finalize());
        EXPECT_EQ(std::filesystem::file_size(path), 44 + 2 * c.samples.size());
        EXPECT_EQ(trimmed(run_program({"soxi", "-r", path}).output), std::to_string(c.rate));
        EXPECT_EQ(trimmed(run_program({"soxi", "-c", path}).output), "1");
        EXPECT_EQ(trimmed(run_program({"soxi", "-b", path}).output), "16");
        EXPECT_EQ(trimmed(run_program({"soxi", "-e", path}).output), "Signed Integer PCM");
        EXPECT_EQ(trimmed(run_program({"soxi", "-s", path}).output), std::to_string(c.samples.size()));
        if (c.max_amplitude) {
            // sox writes its statistics to standard error.
            auto stat = run_program({"sh", "-c", "sox \"$0\" -n stat 2>&1", path});
            EXPECT_NE(stat.output.find(std::string("Maximum amplitude:     ") + c.max_amplitude), std::string::npos)
                << stat.output;
        }
    }
}

// A write that fails (here the file-size limit, as a full disk would) leaves a file whose
// header describes the samples that reached it, whether it failed in a flush while recording
// or in the last flush of finalize().
TEST(WavWriter, AFailedWriteLeavesAHeaderThatDescribesTheFile) {
    TempFolder folder;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct Case {
        const char* name;
        std::size_t samples;  // appended before finalize(); 32768 fill the writer's buffer once
        bool append_fails;    // the buffer's flush fails while appending
    };
    const Case cases[] = {{"last flush", 3000, false}, {"while recording", 40000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder.path / (std::string(c.name) + ".wav")).string();
        auto writer = WavWriter::create(path, 8000);
        ASSERT_TRUE(writer) << writer.error().message;
        // Room for the header and 1001 bytes: 500 whole samples and half of one.
        rlimit limit{44 + 1001, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        for (std::size_t i = 0; i < c.samples; ++i) failed |= !writer->append(static_cast<std::int16_t>(i));
        auto finalized = writer->finalize();
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(failed, c.append_fails);
        ASSERT_FALSE(finalized);
        EXPECT_EQ(finalized.error().message, "File too large (os error 27)");
        EXPECT_EQ(std::filesystem::file_size(path), 44u + 1000u);
        EXPECT_EQ(trimmed(run_program({"soxi", "-s", path}).output), "500");
    }
}

// At the size limit (the format's 4 GiB, a small one injected here) an append is refused, not
// written as a failure: the file holds every sample before it and finalises whole.
TEST(WavWriter, TheSizeLimitStopsTheFileWithoutAFailedWrite) {
    TempFolder folder;
    static_assert(WavWriter::MAX_DATA_BYTES == 0xFFFFFFFFull - 36);
    const std::string path = (folder.path / "limit.wav").string();
    auto writer = WavWriter::create(path, 8000, 1, 40000);  // more than the 64 KiB buffer holds, less than two
    ASSERT_TRUE(writer) << writer.error().message;
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(writer->append(static_cast<std::int16_t>(i))) << i;
    EXPECT_FALSE(writer->full());
    auto refused = writer->append(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, WavWriter::LIMIT_REACHED);
    EXPECT_TRUE(writer->full());
    EXPECT_FALSE(writer->failure());
    ASSERT_TRUE(writer->finalize());
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 40000u);
    EXPECT_EQ(trimmed(run_program({"soxi", "-s", path}).output), "20000");
}

std::uint32_t u32_at(const std::string& path, std::streamoff offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    unsigned char bytes[4] = {};
    in.read(reinterpret_cast<char*>(bytes), 4);
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// A full disk (a small tmpfs) stops the file like the size limit, not as a failed write: the
// file keeps every whole sample that reached it, with a header that says so, and finalises.
TEST(WavWriter, AFullDiskStopsTheFileWithWhatReachedIt) {
    TempFolder folder;
    misc::testing::SmallDisk disk(folder.path / "disk", "size=16k");
    ASSERT_TRUE(disk.mounted()) << std::strerror(disk.error());
    const std::string path = (folder.path / "disk" / "full.wav").string();
    auto writer = WavWriter::create(path, 8000);
    ASSERT_TRUE(writer) << writer.error().message;
    std::size_t appended = 0;
    Result<void> refused;
    while (appended < 100000 && (refused = writer->append(static_cast<std::int16_t>(appended)))) ++appended;
    ASSERT_FALSE(refused) << "the disk never filled";
    EXPECT_EQ(refused.error().message, "No space left on device (os error 28)");
    EXPECT_TRUE(writer->disk_full());
    EXPECT_TRUE(writer->full());
    EXPECT_FALSE(writer->failure());
    auto again = writer->append(1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, refused.error().message);
    ASSERT_TRUE(writer->finalize());
    const auto size = std::filesystem::file_size(path);
    EXPECT_GT(size, 44u);
    EXPECT_EQ(size % 2, 0u);
    EXPECT_EQ(u32_at(path, 4), size - 8);
    EXPECT_EQ(u32_at(path, 40), size - 44);
    EXPECT_EQ(trimmed(run_program({"soxi", "-s", path}).output), std::to_string((size - 44) / 2));
    // The samples are the first ones appended, in order.
    std::ifstream in(path, std::ios::binary);
    in.seekg(44);
    std::vector<std::int16_t> samples((size - 44) / 2);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], static_cast<std::int16_t>(i)) << i;
}

TEST(WavWriter, CreationFailsWithTheSystemText) {
    TempFolder folder;
    auto missing = WavWriter::create((folder.path / "no" / "such.wav").string(), 16000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // A FIFO or a device at the name is refused at once: opening a FIFO for writing would wait
    // for a reader that never comes.
    const std::string fifo = (folder.path / "recording.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        auto refused = WavWriter::create_new(path, 16000);
        ASSERT_FALSE(refused);
        auto truncating = WavWriter::create(path, 16000);
        ASSERT_FALSE(truncating);
        EXPECT_EQ(truncating.error().message, "\"" + path + "\" is not a regular file");
    }
}

}  // namespace
}  // namespace orvia::voice
