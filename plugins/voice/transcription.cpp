#include "plugins/voice/transcription.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/json/args.hpp"
#include "platform/text/http_status.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/unicode_space.hpp"
#include "platform/fs/read_user_file.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>

namespace orvia::voice {

namespace {

constexpr const char* TARGET = "voice::commands";

using text::trim_unicode;

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += text::next_utf8(text, at).length;
    return count;
}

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
    std::optional<std::string> message;
};
ORVIA_JSON_RECORD(ApiErrorPayload, message)

struct AudioTranscriptionResponseData {
    std::optional<std::string> content;
};
ORVIA_JSON_RECORD(AudioTranscriptionResponseData, content)

struct ApiResponsePayload {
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

struct Exchange {
    long status = 0;
    bool status_seen = false;     // the final answer's status line and headers have arrived
    std::string content_type;
    std::string body;
    bool too_large = false;  // the body passed MAX_RESPONSE_BYTES; reading stopped there
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* exchange_pointer) {
    auto& exchange = *static_cast<Exchange*>(exchange_pointer);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        auto space = line.find(' ');
        exchange.status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
        exchange.content_type.clear();
    } else if (line == "\r\n" || line == "\n") {
        // Interim answers (100 Continue) and redirects are followed by the real one.
        if (exchange.status >= 200) exchange.status_seen = true;
    } else if (line.size() > 13 && equals_ignoring_case(line.substr(0, 13), "content-type:")) {
        exchange.content_type = std::string(trim_unicode(line.substr(13)));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* exchange_pointer) {
    auto& exchange = *static_cast<Exchange*>(exchange_pointer);
    const std::size_t length = size * count;
    if (exchange.body.size() + length > MAX_RESPONSE_BYTES) {
        exchange.too_large = true;
        return 0;  // the library ends the transfer
    }
    exchange.body.append(data, length);
    return length;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A dictation is 32 KB a second; far past any real one, and a bound for a file swapped under us.
constexpr std::size_t MAX_DICTATION_BYTES = std::size_t(512) << 20;

// The form and the request; the failure texts of the steps that build and send it.
Result<Exchange> post_form(const SpeechTranscriptionStartConfig& config, const std::string& url,
                           const CapturedDictation& dictation, const UploadOptions& options) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("Failed to build the HTTP client: the HTTP library could not start");

    auto read = files::read_user_file(dictation.path, MAX_DICTATION_BYTES);
    if (!read) return fail(fmt::format("Failed to read the recorded audio file: {}", read.error().message));
    const std::string bytes = std::move(read.value());

    std::unique_ptr<curl_mime, CurlDeleter> form(curl_mime_init(curl.get()));
    curl_mimepart* file = form ? curl_mime_addpart(form.get()) : nullptr;
    if (!file || curl_mime_name(file, "file") != CURLE_OK ||
        curl_mime_data(file, bytes.data(), bytes.size()) != CURLE_OK ||
        curl_mime_filename(file, dictation.file_name.c_str()) != CURLE_OK ||
        curl_mime_type(file, "audio/wav") != CURLE_OK) {
        return fail("Failed to build the multipart audio part: out of memory");
    }
    auto add_text = [&](const char* name, const std::string& value) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        return part && curl_mime_name(part, name) == CURLE_OK &&
               curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
    };
    // The configured value as it stands ("8000" too): a peer may rely on what was announced.
    if (!add_text("sample_rate", config.sample_rate) || (config.language && !add_text("language", *config.language))) {
        return fail("Failed to call the speech transcription API: out of memory");
    }

    // The caller's headers are checked here: the HTTP library would send a line break in a
    // value as it stands (a second, injected header), and its own form headers would be
    // replaced, breaking the form.
    std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));
    for (const auto& [name, value] : config.request_headers) {
        if (!text::is_header_name(name)) return fail("Failed to call the speech transcription API: invalid HTTP header name");
        if (!text::is_header_value(value)) {
            return fail(fmt::format("Failed to call the speech transcription API: invalid HTTP header value for `{}`",
                                    name));
        }
        if (equals_ignoring_case(name, "Content-Type") || equals_ignoring_case(name, "Content-Length") ||
            equals_ignoring_case(name, "Transfer-Encoding")) {
            ORVIA_WARN(TARGET, "[voice_cmd] Ignoring the request header {}: the upload sets it itself", name);
            continue;
        }
        // An empty value is written "Name;", else the library would drop the header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (!appended) return fail("Failed to call the speech transcription API: out of memory");
        headers.release();
        headers.reset(appended);
    }

    Exchange exchange;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    CURLcode code = curl_easy_perform(c);
    if (exchange.too_large) {
        return fail(fmt::format("Failed to read the speech transcription response: the answer is larger than {} MiB",
                                MAX_RESPONSE_BYTES >> 20));
    }
    if (code != CURLE_OK) {
        std::string detail = error_text[0] ? std::string(error_text.data()) : std::string(curl_easy_strerror(code));
        if (exchange.status_seen) return fail(fmt::format("Failed to read the speech transcription response: {}", detail));
        return fail(fmt::format("Failed to call the speech transcription API: {}", detail));
    }
    return exchange;
}

bool file_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string_view reason_phrase(long status) { return text::reason_phrase(status); }

std::string quoted_part(std::string_view text) {
    if (text.size() <= MAX_QUOTED_BYTES) return std::string(text);
    std::size_t cut = MAX_QUOTED_BYTES;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}... (cut: {} bytes in all)", text.substr(0, cut), text.size());
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text || trim_unicode(*text).empty()) return std::nullopt;
    return text;
}

std::optional<std::string> validate_transcription_config(const SpeechTranscriptionStartConfig& config) {
    using Kind = RecordingError::Kind;
    std::string_view url = trim_unicode(config.api_url);
    if (url.empty()) return RecordingError(Kind::MissingApiUrl).display();
    if (auto parsed = url::parse(url); !parsed) return RecordingError(Kind::InvalidApiUrl, parsed.error().message).display();
    if (config.language) {
        static constexpr std::array<std::string_view, 9> LANGUAGES{"zh", "tw", "en", "ja", "fr",
                                                                     "de", "it", "es", "pt"};
        if (std::find(LANGUAGES.begin(), LANGUAGES.end(), *config.language) == LANGUAGES.end()) {
            return RecordingError(Kind::UnsupportedLanguage, *config.language).display();
        }
    }
    if (config.sample_rate != "16000" && config.sample_rate != "8000") {
        return RecordingError(Kind::UnsupportedSampleRate, config.sample_rate).display();
    }
    return std::nullopt;
}

namespace {

Result<SpeechTranscriptionResult> transcribe(const SpeechTranscriptionStartConfig& config,
                                             const CapturedDictation& dictation, const EventSink& events,
                                             const UploadOptions& options) {
    if (auto invalid = validate_transcription_config(config)) return fail(*invalid);
    // The URL as the parser serialises it is what goes out, so the library reads it the same way.
    auto url = url::parse(trim_unicode(config.api_url));
    if (!url) return fail(RecordingError(RecordingError::Kind::InvalidApiUrl, url.error().message).display());
    Exchange exchange = ORVIA_TRY(post_form(config, url->href(), dictation, options));
    const std::string body = text::to_utf8_lossy(exchange.body);
    auto payload = json::parse_value<ApiResponsePayload>(body);
    if (!payload) return fail(map_response_parse_error(payload.error(), body));

    if (exchange.status < 200 || exchange.status > 299 || !payload->success) {
        std::optional<std::string> message;
        if (payload->error) message = non_blank(payload->error->message);
        if (message) return fail(quoted_part(*message));
        std::string_view phrase = reason_phrase(exchange.status);
        return fail(fmt::format("The speech transcription API returned HTTP {} {}", exchange.status,
                                phrase.empty() ? std::string_view("<unknown status code>") : phrase));
    }

    SpeechTranscriptionResult result;
    result.text = payload->data && payload->data->content ? *payload->data->content : std::string();
    result.duration_ms = dictation.duration_ms;
    if (events) events(SPEECH_STATE_CHANGED, state_changed_payload(RecordingStatus::Idle, dictation.duration_ms));
    const bool exists = file_exists(dictation.path);
    const std::size_t text_len = count_characters(result.text);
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
        std::filesystem::remove(dictation.path, ignored);
    }
    return result;
}

}  // namespace

Result<SpeechTranscriptionResult> upload_dictation(const SpeechTranscriptionStartConfig& config,
                                                   const CapturedDictation& dictation, const EventSink& events,
                                                   const UploadOptions& options) {
    ORVIA_INFO(TARGET,
               "[voice_cmd] Speech capture is ready for remote transcription: file_name={}, path={}, duration_ms={}, file_size={}",
               dictation.file_name, dictation.path, dictation.duration_ms, dictation.file_size);
    auto result = transcribe(config, dictation, events, options);
    if (result) return result;
    std::string text = RecordingError(RecordingError::Kind::TranscriptionFailed, result.error().message).display();
    emit_error_event(events, SPEECH_ERROR, text);
    return fail(std::move(text));
}

}  // namespace orvia::voice
