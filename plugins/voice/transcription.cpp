/*
 * Turns a finished dictation file into text through a remote HTTP service. An upload runs in one
 * line: the configuration is checked, the WAV bytes are read and posted as a multipart form, and
 * the JSON answer is parsed and judged by its HTTP status and its own success flag. Each step
 * hands back an error text instead of throwing, and the outermost function wraps whichever text
 * arrives and emits it as the error event. The audio file is touched last, after a successful
 * answer, so a failed upload leaves it on disk.
 */
#include "plugins/voice/transcription.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/curl/client.hpp"
#include "platform/curl/http_status.hpp"
#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/unicode_space.hpp"
#include "platform/fs/read_user_file.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>

namespace orvia::voice {

namespace {

constexpr const char* TARGET = "voice::commands";

using text::trim_unicode;

// Counts decoded UTF-8 characters, not bytes: "né" is 3 bytes and counts as 2. Empty text gives 0.
// The result is used for the log line, which reports the length of a transcription and not its
// words.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += text::next_utf8(text, at).length;
    return count;
}

// ASCII header names differ only in case, so lengths are compared first, which also keeps b[i] in
// range. The casts matter: std::tolower is undefined for a negative char, which a byte above 127
// can be.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// ---- the answer ----

struct ApiErrorPayload {
    // Absent or blank, this makes the caller fall back to a text built from the HTTP status.
    std::optional<std::string> message;
};
ORVIA_JSON_RECORD(ApiErrorPayload, message)

struct AudioTranscriptionResponseData {
    std::optional<std::string> content;
};
ORVIA_JSON_RECORD(AudioTranscriptionResponseData, content)

struct ApiResponsePayload {
    // Starts as false, so a transcription is accepted only when the answer itself says true.
    bool success = false;
    std::optional<ApiErrorPayload> error;
    std::optional<AudioTranscriptionResponseData> data;
};
ORVIA_JSON_RECORD(ApiResponsePayload, success, error, data)

std::string map_response_parse_error(const Error& error, std::string_view body) {
    return fmt::format("Failed to parse the speech transcription response: {}. Raw response: {}", error.message,
                       quoted_part(body));
}

// ---- the request ----

// A dictation is 32 KB a second; far past any real one, and a bound for a file swapped under us.
constexpr std::size_t MAX_DICTATION_BYTES = std::size_t(512) << 20;

// The failure texts of the steps that build and send the form.
std::string call_failure(std::string_view why) { return fmt::format("Failed to call the speech transcription API: {}", why); }

// The form and the request; the answer's status and body.
Result<curl::Response> post_form(const SpeechTranscriptionStartConfig& config, const std::string& url,
                                 const CapturedDictation& dictation, const UploadOptions& options) {
    curl::Client client;
    if (!client) return fail("Failed to build the HTTP client: the HTTP library could not start");

    // The whole file is held in memory for the form. The bound of 512 MiB is over four and a half
    // hours at 32 KB a second.
    auto read = files::read_user_file(dictation.path, MAX_DICTATION_BYTES);
    if (!read) return fail(fmt::format("Failed to read the recorded audio file: {}", read.error().message));

    curl::Request request;
    request.method = "POST";
    request.url = url;
    // The audio has to stay the first part: the Form failure below tells it from the text fields
    // by form_part being 0.
    request.form.push_back({"file", std::move(read.value()), dictation.file_name, "audio/wav"});
    // The configured value as it stands ("8000" too): a peer may rely on what was announced.
    request.form.push_back({"sample_rate", config.sample_rate, std::nullopt, std::nullopt});
    // Without a configured language the field is left out altogether, not sent empty.
    if (config.language) request.form.push_back({"language", *config.language, std::nullopt, std::nullopt});
    // libcurl may announce a large POST with "Expect: 100-continue" and hold the body back while
    // it waits for the go-ahead; leaving the header out avoids that pause.
    request.without_headers = {"Expect"};

    // Each configured header is checked by the client's rules as the loop reaches it (a line
    // break in a value would be a second, injected header), so the first refusal and the
    // warnings before it follow the configured order. The form's own headers are left out:
    // replacing them would break the form.
    for (const auto& [name, value] : config.request_headers) {
        // The check comes before the skip below, so a Content-Type with a malformed value still
        // fails the upload. The error text names the header but does not repeat its value.
        if (auto fault = curl::check_header(name, value)) {
            if (fault->kind == curl::HeaderFault::Kind::InvalidName) return fail(call_failure("invalid HTTP header name"));
            return fail(call_failure(fmt::format("invalid HTTP header value for `{}`", name)));
        }
        // The map's keys are case-sensitive, so "Content-Type" and "content-type" can both be
        // configured; comparing without case catches either.
        if (equals_ignoring_case(name, "Content-Type") || equals_ignoring_case(name, "Content-Length") ||
            equals_ignoring_case(name, "Transfer-Encoding")) {
            ORVIA_WARN(TARGET, "[voice_cmd] Ignoring the request header {}: the upload sets it itself", name);
            continue;
        }
        request.headers.emplace_back(name, value);
    }

    curl::Options settings;
    settings.timeouts.total = options.timeout;
    settings.max_body_bytes = MAX_RESPONSE_BYTES;
    curl::Response response = client.perform(request, settings);
    // The failure kind picks the wording, which tells apart a client that could not start, a
    // request that could not be built or sent, and an answer that could not be read.
    switch (response.failure) {
        case curl::Failure::None: return response;
        case curl::Failure::Setup: return fail("Failed to build the HTTP client: the HTTP library could not start");
        case curl::Failure::Form:
            if (response.form_part == 0) return fail("Failed to build the multipart audio part: out of memory");
            return fail(call_failure("out of memory"));
        case curl::Failure::OutOfMemory: return fail(call_failure("out of memory"));
        case curl::Failure::BodyTooLarge:
            return fail(fmt::format("Failed to read the speech transcription response: the answer is larger than {} MiB",
                                    MAX_RESPONSE_BYTES >> 20));
        default:
            // A server that answered (even with a redirect) leaves an unreadable response.
            if (response.answered)
                return fail(fmt::format("Failed to read the speech transcription response: {}", response.error_text()));
            return fail(call_failure(response.error_text()));
    }
}

// Any failure of stat counts as absent, a folder that cannot be searched included. Links are
// followed, so a dangling one is absent too.
bool file_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string_view reason_phrase(long status) { return curl::reason_phrase(status); }

std::string quoted_part(std::string_view text) {
    if (text.size() <= MAX_QUOTED_BYTES) return std::string(text);
    // The text is longer than the limit here, so text[cut], the first byte left out, exists. With
    // a two-byte character at offsets 4095 and 4096, text[4096] is a continuation byte, cut steps
    // back to 4095 and the whole character is dropped. The marker comes on top of the limit.
    std::size_t cut = MAX_QUOTED_BYTES;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}... (cut: {} bytes in all)", text.substr(0, cut), text.size());
}

// Trimming only decides; the text is returned with its surrounding white space intact.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text || trim_unicode(*text).empty()) return std::nullopt;
    return text;
}

// Stops at the first failing check, in the order URL, language, sample rate. An empty optional
// means the configuration is valid.
std::optional<std::string> validate_transcription_config(const SpeechTranscriptionStartConfig& config) {
    using Kind = RecordingError::Kind;
    std::string_view url = trim_unicode(config.api_url);
    if (url.empty()) return RecordingError(Kind::MissingApiUrl).display();
    if (auto parsed = url::parse(url); !parsed) return RecordingError(Kind::InvalidApiUrl, parsed.error().message).display();
    if (config.language) {
        static constexpr std::array<std::string_view, 9> LANGUAGES{"zh", "tw", "en", "ja", "fr",
                                                                     "de", "it", "es", "pt"};
        // The match is exact, so "EN" or an empty string is refused, while no language at all is
        // accepted.
        if (std::find(LANGUAGES.begin(), LANGUAGES.end(), *config.language) == LANGUAGES.end()) {
            return RecordingError(Kind::UnsupportedLanguage, *config.language).display();
        }
    }
    // Compared as text because the string itself goes into the form: "16000 " with a trailing
    // space is refused.
    if (config.sample_rate != "16000" && config.sample_rate != "8000") {
        return RecordingError(Kind::UnsupportedSampleRate, config.sample_rate).display();
    }
    return std::nullopt;
}

namespace {

Result<SpeechTranscriptionResult> transcribe(const SpeechTranscriptionStartConfig& config,
                                             const CapturedDictation& dictation, const EventSink& events,
                                             const UploadOptions& options) {
    // Runs before any file or network work, so a bad configuration costs neither.
    if (auto invalid = validate_transcription_config(config)) return fail(*invalid);
    // The URL as the parser serialises it is what goes out, so the library reads it the same way.
    auto url = url::parse(trim_unicode(config.api_url));
    if (!url) return fail(RecordingError(RecordingError::Kind::InvalidApiUrl, url.error().message).display());
    const curl::Response exchange = ORVIA_TRY(post_form(config, url->href(), dictation, options));
    const long status = exchange.head.code();
    // Bytes that are not UTF-8 are replaced first, as the body goes to the JSON parser and may be
    // quoted in an error text.
    const std::string body = text::to_utf8_lossy(exchange.body);
    // Parsing comes before the status is looked at: a 502 with an HTML page ends as a parse error
    // quoting that page, not as "HTTP 502".
    auto payload = json::parse_value<ApiResponsePayload>(body);
    if (!payload) return fail(map_response_parse_error(payload.error(), body));

    // Both the status and the flag must agree. A 200 with success false and the message "quota"
    // fails with "quota"; a 404 whose message is blank fails with "The speech transcription API
    // returned HTTP 404 Not Found".
    if (status < 200 || status > 299 || !payload->success) {
        std::optional<std::string> message;
        if (payload->error) message = non_blank(payload->error->message);
        if (message) return fail(quoted_part(*message));
        std::string_view phrase = reason_phrase(status);
        return fail(fmt::format("The speech transcription API returned HTTP {} {}", status,
                                phrase.empty() ? std::string_view("<unknown status code>") : phrase));
    }

    SpeechTranscriptionResult result;
    // A successful answer without content is an empty transcription, not an error.
    result.text = payload->data && payload->data->content ? *payload->data->content : std::string();
    result.duration_ms = dictation.duration_ms;
    // Emitted on the success path alone, before the file is kept or removed; a failure is
    // announced by upload_dictation instead.
    events.emit(voice::events().speech_state_changed,
                SpeechTranscriptionStateChanged{SpeechTranscriptionStatus::Idle, dictation.duration_ms});
    const bool exists = file_exists(dictation.path);
    const std::size_t text_len = count_characters(result.text);
    // file_path is set only for a file that is kept and still there. If it has vanished meanwhile,
    // neither branch runs and the text is returned without a path.
    if (config.keep_audio_file && exists) {
        ORVIA_INFO(TARGET,
                   "[voice_cmd] Remote transcription completed and kept the audio file: file_name={}, path={}, duration_ms={}, "
                   "file_size={}, text_len={}",
                   dictation.file_name, dictation.path, dictation.duration_ms, dictation.file_size, text_len);
        result.file_path = dictation.path;
    } else if (exists) {
        ORVIA_INFO(TARGET,
                   "[voice_cmd] Remote transcription completed and removed the audio file per configuration: file_name={}, "
                   "path={}, duration_ms={}, file_size={}, text_len={}",
                   dictation.file_name, dictation.path, dictation.duration_ms, dictation.file_size, text_len);
        std::error_code ignored;
        // The error_code overload does not throw for a file system error, so a failed deletion
        // cannot cost the caller the text.
        std::filesystem::remove(dictation.path, ignored);
    }
    return result;
}

}  // namespace

// The single place where a failure is wrapped and announced, so the steps below it only return
// their texts and the event is emitted once. The event and the returned error carry the same
// string.
Result<SpeechTranscriptionResult> upload_dictation(const SpeechTranscriptionStartConfig& config,
                                                   const CapturedDictation& dictation, const EventSink& events,
                                                   const UploadOptions& options) {
    ORVIA_INFO(TARGET,
               "[voice_cmd] Speech capture is ready for remote transcription: file_name={}, path={}, duration_ms={}, file_size={}",
               dictation.file_name, dictation.path, dictation.duration_ms, dictation.file_size);
    auto result = transcribe(config, dictation, events, options);
    if (result) return result;
    std::string text = RecordingError(RecordingError::Kind::TranscriptionFailed, result.error().message).display();
    emit_error_event(events, voice::events().speech_error, text);
    return fail(std::move(text));
}

}  // namespace orvia::voice
