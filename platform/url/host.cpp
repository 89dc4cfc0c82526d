/*
 * Turns the host part of a URL into a Host with a type, a normalised text and, for addresses, the
 * numeric value. parse_host picks the route: brackets lead to parse_ipv6, opaque hosts are checked
 * and percent-encoded, and the rest goes through parse_domain, which decodes, lowercases and
 * checks the name before deciding whether it is an IPv4 address. Address text is written from the
 * parsed value, so different spellings of one address end up equal. The functions share no state,
 * and errors travel back through Result.
 */
#include "platform/url/host.hpp"

#include "platform/text/percent.hpp"
#include "platform/url/percent_encoding.hpp"

#include <cstdio>
#include <vector>

namespace orvia::url::detail {
namespace {

constexpr const char* INVALID_IPV4 = "invalid IPv4 address";
constexpr const char* INVALID_IPV6 = "invalid IPv6 address";
constexpr const char* INVALID_DOMAIN_CHARACTER = "invalid domain character";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return text::hex_digit_value(c) >= 0; }

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Runs on decoded text, so a '%' here is one that survived decoding: "a%2541" becomes "a%41" and
// is refused instead of being decoded twice.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The result has at least one part, so back() is valid on it: "" gives one empty part, and "a."
// gives "a" and "". The parts are views into text.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 part: decimal, octal with a leading "0", or hexadecimal with "0x". Values are capped
// well above 2^32 so that overflow cannot wrap into a valid address.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // "0x7f" gives 127 and "010" gives 8, while "09" fails as octal. A lone "0" is too short for a
    // prefix and stays decimal, and "0x" with no digits counts as 0.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_hex_digit(c)) digit = text::hex_digit_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * radix + digit;
        // With value at most 2^40, the next step stays below 2^45, so the 64-bit product cannot
        // wrap however long the input is.
        if (value > cap) value = cap;
    }
    return value;
}

// Decides whether parse_domain must treat the name as IPv4. The answer is binding: "example.09"
// ends in digits, so it goes to parse_ipv4 and fails there rather than passing as a domain.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Punycode (RFC 3492) decoding of an "xn--" label, with the checks on the decoded code points
// that can be made without the Unicode tables.
bool is_valid_punycode_label(std::string_view label) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    constexpr std::uint32_t max_value = 0x7FFFFFFF;
    std::vector<std::uint32_t> output;
    // Characters before the last hyphen are literal and the rest encodes insertions. Without a
    // hyphen the whole label is insertions.
    std::size_t delimiter = label.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (std::size_t i = 0; i < delimiter; ++i) output.push_back(static_cast<unsigned char>(label[i]));
        in = delimiter + 1;
    }
    // Derives the bias for the next number from the size of this one. The first delta is divided
    // by 700 instead of 2, because it includes the jump from 128 to the script's own range.
    auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::uint32_t n = 128, i = 0, bias = 72;
    while (in < label.size()) {
        std::uint32_t old_i = i, w = 1;
        // Reads one variable-length number, least significant digit first; a digit below the
        // threshold t ends it. A label that runs out before such a digit is malformed.
        for (std::uint32_t k = base;; k += base) {
            if (in >= label.size()) return false;
            char c = label[in++];
            std::uint32_t digit;
            if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0' + 26);
            else return false;
            // Tested by division before the multiplication, so i stays within max_value.
            if (digit > (max_value - i) / w) return false;
            i += digit * w;
            std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
            if (digit < t) break;
            if (w > max_value / (base - t)) return false;
            w *= base - t;
        }
        auto points = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        // i holds two values at once: its quotient by points raises n and its remainder is the
        // position. For "mnchen-3ya", i is 869 and points is 7, so n becomes 128 + 124 = 252 (ü),
        // inserted at index 1.
        if (i / points > max_value - n) return false;
        n += i / points;
        i %= points;
        output.insert(output.begin() + i, n);
        ++i;
    }
    if (output.empty()) return false;
    for (std::uint32_t cp : output) {
        bool control = cp < 0xA0 && cp >= 0x7F;
        bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        bool noncharacter = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
        if (control || surrogate || noncharacter || cp > 0x10FFFF) return false;
    }
    return true;
}

// Opaque hosts are neither decoded nor lowercased, and an empty one is accepted as
// HostType::empty.
Result<Host> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return fail(INVALID_DOMAIN_CHARACTER);
    }
    Host host;
    append_percent_encoded(host.text, input, EncodeSet::c0_control);
    host.type = host.text.empty() ? HostType::empty : HostType::opaque;
    return host;
}

Result<Host> parse_domain(std::string_view input) {
    // Decoding comes first so that the checks see the real bytes: "a%2Fb" turns into "a/b" and is
    // refused.
    std::string domain = text::percent_decode(input);
    for (char& c : domain) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) return fail("non-ASCII domain names are not supported");
        if (b >= 'A' && b <= 'Z') c = static_cast<char>(b | 0x20);
    }
    if (domain.empty()) return fail("empty host");
    for (char c : domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return fail(INVALID_DOMAIN_CHARACTER);
    }
    // Lowercasing has already happened, which both the "xn--" comparison and the digit ranges in
    // the label check depend on.
    for (std::string_view label : split_on_dots(domain)) {
        if (label.substr(0, 4) == "xn--" && !is_valid_punycode_label(label.substr(4)))
            return fail("invalid international domain name");
    }
    Host host;
    if (ends_in_a_number(domain)) {
        host.ipv4 = ORVIA_TRY(parse_ipv4(domain));
        host.type = HostType::ipv4;
        host.text = serialize_ipv4(host.ipv4);
        return host;
    }
    host.type = HostType::domain;
    host.text = std::move(domain);
    return host;
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool is_opaque) {
    // Tested before is_opaque, so a bracketed address is parsed as IPv6 for special and
    // non-special URLs alike.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return fail(INVALID_IPV6);
        Host host;
        host.ipv6 = ORVIA_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        host.type = HostType::ipv6;
        host.text = "[" + serialize_ipv6(host.ipv6) + "]";
        return host;
    }
    if (is_opaque) return parse_opaque_host(input);
    return parse_domain(input);
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(INVALID_IPV4);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return fail(INVALID_IPV4);
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(INVALID_IPV4);
    }
    std::uint64_t last = numbers.back();
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(INVALID_IPV4);
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Fills the pieces from left to right, noting in compress where "::" stood, and at the end moves
// the pieces after it to the right-hand side. Pieces not reached stay zero, which is what "::"
// stands for.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    auto at_end = [&] { return p >= input.size(); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(INVALID_IPV6);
        p += 2;
        // Counting the gap as a piece makes "::" stand for at least one zero.
        compress = ++piece_index;
    }
    while (!at_end()) {
        if (piece_index == 8) return fail(INVALID_IPV6);
        // A colon here is the second of a pair, since the separator after a piece is consumed
        // below. A second "::" would be ambiguous.
        if (at(p) == ':') {
            if (compress != -1) return fail(INVALID_IPV6);
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end() && is_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(text::hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.' && !at_end()) {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return fail(INVALID_IPV6);
            // These digits were read as hexadecimal, so go back and read them again as decimal.
            p -= length;
            if (piece_index > 6) return fail(INVALID_IPV6);
            int numbers_seen = 0;
            while (!at_end()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return fail(INVALID_IPV6);
                }
                if (at_end() || !is_digit(at(p))) return fail(INVALID_IPV6);
                while (!at_end() && is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return fail(INVALID_IPV6);
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return fail(INVALID_IPV6);
                    ++p;
                }
                // Two numbers share one piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return fail(INVALID_IPV6);
            break;
        }
        if (!at_end() && at(p) == ':') {
            ++p;
            // A single trailing colon is an error, while in "1::" the loop goes on to meet the
            // second colon.
            if (at_end()) return fail(INVALID_IPV6);
        } else if (!at_end()) {
            return fail(INVALID_IPV6);
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // swaps is the number of pieces after the gap. "1::2:3" has them at 2 and 3 with compress
        // 2; they trade places with the zeros at 6 and 7, last one first.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return fail(INVALID_IPV6);
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    // The first longest run of two or more zero pieces becomes "::".
    int compress = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && pieces[i] == 0) ++i;
        if (i - start > best_length) {
            best_length = i - start;
            compress = start;
        }
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // The piece before has already written its colon, so one more completes "::"; at index
            // 0 there is no piece before.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        char piece[5];
        std::snprintf(piece, sizeof piece, "%x", pieces[i]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

}  // namespace orvia::url::detail
