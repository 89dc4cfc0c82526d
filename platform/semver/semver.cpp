/*
 * Parses strict semantic versions, writes them back as text and orders them by precedence. parse
 * cuts the text into core, pre-release and build parts, then hands these to helpers that check
 * them and build error messages quoting the whole input. Comparison relies on what parsing has
 * enforced: numeric pre-release identifiers without leading zeros, which lets numbers of any
 * length be compared as strings. A Version filled in by hand has to keep the same rule.
 */
#include "platform/semver/semver.hpp"

#include <algorithm>

namespace orvia::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty string is excluded explicitly, since all_of is true for an empty range.
bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

Unexpected<Error> invalid(std::string_view text, std::string reason) {
    return fail("invalid semantic version \"" + std::string(text) + "\": " + std::move(reason));
}

// Returns at least one part and keeps empty ones: "" gives one empty part and "a." gives "a" and
// "". The callers depend on this to notice missing numbers and identifiers. The parts are views
// into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// text is the whole input and serves only the messages; part is what gets parsed.
Result<std::uint64_t> parse_core_number(std::string_view text, std::string_view part,
                                        const char* name) {
    if (part.empty()) return invalid(text, std::string(name) + " version is empty");
    if (!is_numeric(part))
        return invalid(text, std::string(name) + " version \"" + std::string(part) + "\" is not a number");
    if (part.size() > 1 && part[0] == '0')
        return invalid(text, std::string(name) + " version \"" + std::string(part) + "\" has a leading zero");
    std::uint64_t value = 0;
    for (char c : part) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161, a digit 5 still
        // fits and gives UINT64_MAX, while for a digit 6 the limit falls to 1844674407370955160
        // and the number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return invalid(text, std::string(name) + " version \"" + std::string(part) + "\" is too large");
        value = value * 10 + digit;
    }
    return value;
}

// The flag is true for pre-release identifiers and false for build metadata, so "01" is refused
// after "-" but accepted after "+".
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view part,
                                                   const char* name, bool numeric_without_leading_zero) {
    std::vector<std::string> identifiers;
    for (std::string_view identifier : split(part, '.')) {
        if (identifier.empty()) return invalid(text, std::string("empty ") + name + " identifier");
        for (char c : identifier) {
            if (!is_identifier_character(c))
                return invalid(text, std::string("invalid character '") + c + "' in " + name +
                                         " identifier \"" + std::string(identifier) + "\"");
        }
        // Only identifiers made entirely of digits are affected: "0" and "01a" pass, "01" does
        // not.
        if (numeric_without_leading_zero && is_numeric(identifier) && identifier.size() > 1 &&
            identifier[0] == '0') {
            return invalid(text, std::string("numeric ") + name + " identifier \"" +
                                     std::string(identifier) + "\" has a leading zero");
        }
        identifiers.emplace_back(identifier);
    }
    return identifiers;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
std::weak_ordering compare_identifiers(const std::string& a, const std::string& b) {
    bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // "2" against "10" is decided by length alone, 1 against 2. Nothing is converted to an
        // integer, so identifiers beyond 64 bits cannot overflow.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // At equal length, character order is numeric order. Comparing the int result with 0 turns
        // it into an ordering.
        return a.compare(b) <=> 0;
    }
    // A number ranks below an identifier with letters or hyphens, so "1" comes before "beta".
    if (a_numeric != b_numeric) return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> parse(std::string_view text) {
    if (text.empty()) return fail("invalid semantic version \"\": the text is empty");
    std::string_view rest = text;
    std::string_view build_part, pre_release_part;
    // The flags tell "1.2.3-" from "1.2.3": both leave the pre-release part empty, but only the
    // first is an error.
    bool has_build = false, has_pre_release = false;

    // Build metadata is cut off first because it may contain "-", as in "1.0.0+a-b", which would
    // otherwise be taken for a pre-release. A second "+" stays in the build part and is refused
    // there as an invalid character.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        has_build = true;
        build_part = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }
    // Only the first "-" separates, so "1.2.3-rc-1" keeps "rc-1" as a single identifier.
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        has_pre_release = true;
        pre_release_part = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }

    auto core = split(rest, '.');
    if (core.size() != 3)
        return invalid(text, "expected major.minor.patch, found " + std::to_string(core.size()) +
                                 (core.size() == 1 ? " part" : " parts"));
    Version version;
    version.major = ORVIA_TRY(parse_core_number(text, core[0], "major"));
    version.minor = ORVIA_TRY(parse_core_number(text, core[1], "minor"));
    version.patch = ORVIA_TRY(parse_core_number(text, core[2], "patch"));
    if (has_pre_release)
        version.pre_release = ORVIA_TRY(parse_identifiers(text, pre_release_part, "pre-release", true));
    if (has_build)
        version.build = ORVIA_TRY(parse_identifiers(text, build_part, "build metadata", false));
    return version;
}

// For a parsed version this gives back the exact input, since numbers have no leading zeros and
// identifiers are kept as written.
std::string to_string(const Version& version) {
    std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.patch);
    // The separator goes before the first identifier and dots before the others; an empty list
    // writes nothing at all.
    auto append = [&out](char separator, const std::vector<std::string>& identifiers) {
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            out.push_back(i == 0 ? separator : '.');
            out += identifiers[i];
        }
    };
    append('-', version.pre_release);
    append('+', version.build);
    return out;
}

std::weak_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    // A release has higher precedence than any of its pre-releases.
    if (a.pre_release.empty() && b.pre_release.empty()) return std::weak_ordering::equivalent;
    // Needed before the size comparison at the end, which would rank the empty list lowest and so
    // put 1.0.0 before 1.0.0-alpha.
    if (a.pre_release.empty()) return std::weak_ordering::greater;
    if (b.pre_release.empty()) return std::weak_ordering::less;
    // The first differing identifier decides. If the shared ones are equal, the longer list wins,
    // so "alpha" comes before "alpha.1".
    std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    }
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace orvia::semver
