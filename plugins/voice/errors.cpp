/*
 * Builds the text of a RecordingError: its kind picks a template from a fixed table, and the
 * detail it carries fills the placeholder. The table is indexed by the kind's numeric value, so
 * its entries must keep the order of the Kind enum.
 */
#include "plugins/voice/errors.hpp"

#include <array>
#include <string_view>

namespace orvia::voice {

namespace {

// "{}" marks where the carried text goes.
constexpr std::array<std::string_view, 20> TEXTS{
    "A recording is already in progress",
    "No recording is currently in progress",
    "No microphone was found",
    "Failed to read the default microphone configuration: {}",
    "Failed to create the recording output folder: {}",
    "Failed to create the recording file: {}",
    "Failed to create the audio input stream: {}",
    "Failed to start the audio input stream: {}",
    "Failed to write the recording file: {}",
    "Failed to read the recording file metadata: {}",
    "Failed to start the recording worker: {}",
    "Timed out while starting the recording worker after {} ms",
    "Recording startup was cancelled",
    "A speech transcription session is already in progress",
    "No speech transcription session is currently in progress",
    "A speech transcription API URL is required before starting speech input",
    "The speech transcription API URL is invalid: {}",
    "The selected speech language is not supported: {}",
    "The speech transcription sample rate is not supported: {}",
    "Failed to transcribe audio with the remote speech API: {}",
};

}  // namespace

std::string RecordingError::display() const {
    // StartupTimeout has the value 11 and so picks the twelfth text.
    std::string text(TEXTS[static_cast<size_t>(m_kind)]);
    // A detail of "5000" gives "after 5000 ms"; a template without a placeholder leaves the detail
    // out.
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, m_detail);
    return text;
}

}  // namespace orvia::voice
