/*
 * Turns filter text into directives and lets the most specific match decide whether a record or
 * span gets through. Filter::parse cuts the text with split_directives, then parse_directive
 * separates level, span condition and target, handing the bracketed part to parse_span, which
 * reuses split_directives for the fields. enabled and span_enabled rank directives in the same
 * way, but enabled tests span conditions along the enclosing scope and span_enabled tests them
 * against the span itself. Queries read m_directives without a lock, so add must not run at the
 * same time as one.
 */
#include "libs/log-setup/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/text/trim.hpp"

namespace orvia::log {
namespace {

bool is_target_char(char c) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.' || c == '/';
}

bool is_valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_target_char);
}

// Splits at commas outside brackets and braces; fails on unbalanced nesting.
Result<std::vector<std::string_view>> split_directives(std::string_view text) {
    // The parts are views into text, so text must outlive them. In "a=info,b[x{f=1,g=2}]=warn" the
    // second comma sits at depth 2, which leaves two parts.
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            if (--depth < 0) return fail(fmt::format("unbalanced '{}' at offset {}", c, i));
        }
        if (c == ',' && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (depth != 0) return fail("unclosed '[' or '{'");
    // The rest is pushed even when empty, so empty text gives one empty part; callers trim and
    // skip blank parts.
    parts.push_back(text.substr(start));
    return parts;
}

Result<SpanCondition> parse_span(std::string_view inside) {
    SpanCondition span;
    std::size_t brace = inside.find('{');
    // Without a brace the count is npos and the whole text becomes the name. An empty name is
    // accepted and stands for any span.
    span.name = std::string(text::trim_ascii(inside.substr(0, brace)));
    if (!span.name.empty() && !is_valid_name(span.name))
        return fail(fmt::format("invalid span name \"{}\"", span.name));
    if (brace == std::string_view::npos) return span;
    if (inside.back() != '}') return fail("text after a span's fields");
    // For "conn{id=7}" the brace is at 4 and the size is 10, so 10 - 4 - 2 = 4 characters are
    // taken from offset 5: "id=7".
    std::string_view fields = inside.substr(brace + 1, inside.size() - brace - 2);
    for (std::string_view part : ORVIA_TRY(split_directives(fields))) {
        part = text::trim_ascii(part);
        if (part.empty()) continue;
        SpanCondition::FieldCondition field;
        // The first "=" divides name from value, so "a=b=c" asks for field a with the value "b=c".
        std::size_t eq = part.find('=');
        field.name = std::string(text::trim_ascii(part.substr(0, eq)));
        if (!is_valid_name(field.name))
            return fail(fmt::format("invalid field name \"{}\"", field.name));
        // "id" leaves the value absent and accepts any value, whereas "id=" stores an empty string
        // that has to match.
        if (eq != std::string_view::npos) field.value = std::string(text::trim_ascii(part.substr(eq + 1)));
        span.fields.push_back(std::move(field));
    }
    return span;
}

Result<Directive> parse_directive(std::string_view text) {
    Directive directive;
    directive.level = Level::trace;

    // A bare level applies to every target.
    if (auto level = parse_level(text)) {
        // The inner optional is copied as it is, so "off" replaces the trace default with an
        // absent level.
        directive.level = *level;
        return directive;
    }

    std::string_view selector = text;
    // The level follows the last "=" outside the span's brackets.
    std::size_t close = text.rfind(']');
    // Starting at the last "]" skips the "=" signs of span fields: in "net[conn{id=7}]=debug" the
    // bracket is at 14 and the sign found is at 15, not the one at 11.
    std::size_t eq = text.find('=', close == std::string_view::npos ? 0 : close);
    if (eq != std::string_view::npos) {
        std::string_view level_text = text::trim_ascii(text.substr(eq + 1));
        auto level = parse_level(level_text);
        if (!level) return fail(fmt::format("invalid level \"{}\"", level_text));
        directive.level = *level;
        selector = text::trim_ascii(text.substr(0, eq));
    }

    std::size_t open = selector.find('[');
    if (open != std::string_view::npos) {
        if (selector.back() != ']') return fail("text after a span condition");
        directive.span =
            ORVIA_TRY(parse_span(selector.substr(open + 1, selector.size() - open - 2)));
        selector = text::trim_ascii(selector.substr(0, open));
    }
    if (!selector.empty() && !is_valid_name(selector))
        return fail(fmt::format("invalid target \"{}\"", selector));
    // "=info" ends here, while "[]=info" passes because its span condition exists, even though it
    // names nothing.
    if (selector.empty() && !directive.span) return fail("a directive without target or level");
    directive.target = std::string(selector);
    return directive;
}

bool target_matches(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    std::string_view rest = target.substr(directive_target.size());
    // What follows the prefix must be empty or start a child, so "gateway" does not match
    // "gateways".
    return rest.empty() || rest.starts_with("::");
}

std::string_view unquoted(std::string_view rendered) {
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (rendered.size() >= 2 && rendered.front() == '"' && rendered.back() == '"')
        return rendered.substr(1, rendered.size() - 2);
    return rendered;
}

// Each wanted field needs some field of the span that fits, so a condition without fields is met
// by the name alone. If a span carries a name twice, either value may satisfy it. Values are
// compared as rendered and also without their quotes, so user=bob fits a rendered "bob".
bool names_span(const SpanCondition& condition, const Span& span) {
    if (!condition.name.empty() && span.name() != condition.name) return false;
    return std::all_of(condition.fields.begin(), condition.fields.end(), [&](const auto& want) {
        return std::any_of(span.fields().begin(), span.fields().end(), [&](const Field& have) {
            return have.name() == want.name &&
                   (!want.value || have.value() == *want.value ||
                    unquoted(have.value()) == *want.value);
        });
    });
}

// The defaulted comparison goes through the members in declaration order, so reordering them
// changes which directive wins. {1, 0, 0} beats {0, 0, 40}: a span condition outweighs a target of
// any length.
struct Specificity {
    int has_span;
    std::size_t span_fields;
    std::size_t target_length;
    auto operator<=>(const Specificity&) const = default;
};

Specificity specificity_of(const Directive& directive) {
    return {directive.span ? 1 : 0, directive.span ? directive.span->fields.size() : 0,
            directive.target.size()};
}

}  // namespace

std::optional<std::optional<Level>> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The inner optional is spelled out because a bare nullopt would empty the outer one and make
    // "off" look like an unknown word.
    if (lower == "off" || lower == "0") return std::optional<Level>{};
    if (lower == "error" || lower == "1") return Level::error;
    if (lower == "warn" || lower == "2") return Level::warn;
    if (lower == "info" || lower == "3") return Level::info;
    if (lower == "debug" || lower == "4") return Level::debug;
    if (lower == "trace" || lower == "5") return Level::trace;
    return std::nullopt;
}

Result<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    for (std::string_view part : ORVIA_TRY(split_directives(text))) {
        part = text::trim_ascii(part);
        if (part.empty()) continue;
        auto directive = parse_directive(part);
        if (!directive)
            return fail(fmt::format("directive \"{}\": {}", part, directive.error().message));
        filter.add(std::move(directive).value());
    }
    // Text made only of blanks and commas gets this far without an error and is refused here.
    if (filter.m_directives.empty()) return fail("no directives");
    return filter;
}

void Filter::add(Directive directive) { m_directives.push_back(std::move(directive)); }

// The caps are appended, and equal ranks go to the later directive, so a cap overrides an earlier
// plain directive for the same target. Add them after the directives they should override.
void Filter::add_error_caps() {
    for (std::string_view target : DEFAULT_CAPPED_TARGETS)
        add(Directive{std::string(target), std::nullopt, Level::error});
}

bool Filter::span_condition_met(const SpanCondition& condition, const Span* scope) const noexcept {
    // One enclosing span must both fit the condition and be enabled itself; a null scope meets no
    // condition.
    for (const Span* span = scope; span; span = span->parent())
        if (names_span(condition, *span) && span_enabled(*span)) return true;
    return false;
}

bool Filter::span_enabled(const Span& span) const noexcept {
    // Not recursive: a span's own enabling looks at no enclosing span.
    const Directive* best = nullptr;
    Specificity best_rank{};
    for (const Directive& directive : m_directives) {
        if (!target_matches(directive.target, span.target())) continue;
        if (directive.span && !names_span(*directive.span, span)) continue;
        Specificity rank = specificity_of(directive);
        // The >= lets a later directive replace an equally specific earlier one; a plain > would
        // reverse that rule.
        if (!best || rank >= best_rank) {
            best = &directive;
            best_rank = rank;
        }
    }
    // Levels grow with severity, so a threshold of info admits warn. No match and a winning "off"
    // both give false.
    return best && best->level && span.level() >= *best->level;
}

bool Filter::enabled(Level level, std::string_view target, const Span* scope) const noexcept {
    const Directive* best = nullptr;
    Specificity best_rank{};
    for (const Directive& directive : m_directives) {
        if (!target_matches(directive.target, target)) continue;
        // The condition is tested before ranking, so a span directive that does not apply cannot
        // displace a plain one.
        if (directive.span && !span_condition_met(*directive.span, scope)) continue;
        Specificity rank = specificity_of(directive);
        if (!best || rank >= best_rank) {
            best = &directive;
            best_rank = rank;
        }
    }
    return best && best->level && level >= *best->level;
}

std::optional<Level> Filter::max_level() const noexcept {
    std::optional<Level> most;
    for (const Directive& directive : m_directives) {
        // The lowest level is the most verbose one, and "off" is passed over:
        // "info,net=debug,db=off" gives debug.
        if (directive.level && (!most || *directive.level < *most)) most = directive.level;
    }
    return most;
}

}  // namespace orvia::log
