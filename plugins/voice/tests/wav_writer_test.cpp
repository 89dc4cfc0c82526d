// Our WAV writer, read back by sox.

#include "platform/audio/tests/pulse_server.hpp"
#include "plugins/voice/wav_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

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

TEST(WavWriter, CreationFailsWithTheSystemText) {
    TempFolder folder;
    auto missing = WavWriter::create((folder.path / "no" / "such.wav").string(), 16000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto full = WavWriter::create("/dev/full", 16000);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "No space left on device (os error 28)");
}

}  // namespace
}  // namespace orvia::voice
