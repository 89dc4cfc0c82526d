#pragma once
// The level filter: comma-separated directives, the most specific matching one deciding.
//
//   directive := level | target | target=level | [span]=level | target[span{field=value}]=level
//
// A target matches itself and its "::" children ("gateway" matches "gateway::manager"). A bare
// target enables every level; "off" disables. Specificity: a span condition beats none, then
// more span fields, then a longer target; between equals the later directive wins. A record no
// directive matches is not written.
//
// A span takes part in a span directive (and is shown in a layer's lines) when the filter
// enables its own level and target, judged by the directives without a span condition and those
// whose condition names the span itself.

#include "libs/log-setup/log.hpp"
#include "platform/base/result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::log {

// The six module targets of libraries we do not link, capped at error whatever the filter says.
inline constexpr std::array<std::string_view, 6> DEFAULT_CAPPED_TARGETS = {
    "audio_decode::core", "audio_decode::mp3",    "audio_decode::wav",
    "audio_decode::pcm",  "onnx_runtime_binding", "onnx_runtime_binding::logging",
};

struct SpanCondition {
    std::string name;  // empty: any span
    struct FieldCondition {
        std::string name;
        std::optional<std::string> value;  // absent: the span only needs to carry the field
    };
    std::vector<FieldCondition> fields;
};

struct Directive {
    std::string target;  // empty: every target
    std::optional<SpanCondition> span;
    std::optional<Level> level;  // absent: off
};

class Filter {
public:
    // Fails with a description of the first directive that does not parse.
    static Result<Filter> parse(std::string_view text);

    void add(Directive directive);
    void add_error_caps();

    bool enabled(Level level, std::string_view target, const Span* scope) const noexcept;
    bool span_enabled(const Span& span) const noexcept;

    // The most verbose level any directive could enable, or nothing when all are off.
    std::optional<Level> max_level() const noexcept;

    const std::vector<Directive>& directives() const noexcept { return m_directives; }

private:
    bool span_condition_met(const SpanCondition& condition, const Span* scope) const noexcept;

    std::vector<Directive> m_directives;
};

// Parses a level name ("trace".."error", "off", any case) or digit ("0" off .. "5" trace).
// The outer optional is empty when the text is no level; the inner one is empty for "off".
std::optional<std::optional<Level>> parse_level(std::string_view text);

}  // namespace orvia::log
