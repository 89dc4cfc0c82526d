#pragma once
// RecordingError: every failure of a recording or a dictation, with the text the interface gets.

#include <cstdint>
#include <string>

namespace orvia::voice {

class RecordingError {
public:
    enum class Kind : std::uint8_t {
        AlreadyRecording, NotRecording, NoMicrophone, InputConfig, CreateOutputDir, CreateFile,
        BuildInputStream, PlayInputStream, WriteFile, ReadMetadata, SpawnWorker, StartupTimeout,
        StartupCancelled, TranscriptionInProgress, NoTranscription, MissingApiUrl, InvalidApiUrl,
        UnsupportedLanguage, UnsupportedSampleRate, TranscriptionFailed,
    };

    explicit RecordingError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}
    static RecordingError startup_timeout(std::uint64_t milliseconds) {
        return RecordingError(Kind::StartupTimeout, std::to_string(milliseconds));
    }

    Kind kind() const noexcept { return m_kind; }
    std::string display() const;

private:
    Kind m_kind;
    std::string m_detail;  // the text (or milliseconds) of the variants that carry one
};

}  // namespace orvia::voice
