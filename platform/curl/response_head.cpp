#include "platform/curl/response_head.hpp"

#include "platform/curl/http_status.hpp"

namespace orvia::curl {

namespace {

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "HTTP/1.1", "HTTP/1.0", "HTTP/2", "HTTP/3": one digit, optionally a dot and one more.
bool is_version(std::string_view version) {
    if (!version.starts_with("HTTP/")) return false;
    const std::string_view number = version.substr(5);
    if (number.size() == 1) return is_digit(number[0]);
    return number.size() == 3 && is_digit(number[0]) && number[1] == '.' && is_digit(number[2]);
}

}  // namespace

std::optional<StatusLine> parse_status_line(std::string_view line) {
    line = without_line_end(line);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !is_version(line.substr(0, space))) return std::nullopt;
    std::size_t at = space;
    while (at < line.size() && line[at] == ' ') ++at;  // libcurl allows more than one
    if (line.size() < at + 3 || !is_digit(line[at]) || !is_digit(line[at + 1]) || !is_digit(line[at + 2]))
        return std::nullopt;
    if (line[at] == '0') return std::nullopt;  // below 100
    if (line.size() > at + 3 && is_digit(line[at + 3])) return std::nullopt;  // four digits
    StatusLine status;
    status.version = std::string(line.substr(0, space));
    status.code = (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
    if (line.size() > at + 3 && line[at + 3] == ' ') status.reason = std::string(line.substr(at + 4));
    return status;
}

std::optional<std::string_view> Head::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (same_letters(key, name)) return value;
    return std::nullopt;
}

std::optional<std::string_view> Head::last_field(std::string_view name) const {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (same_letters(it->first, name)) return it->second;
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_field_line(std::string_view line) {
    line = without_line_end(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon))) return std::nullopt;
    return std::pair{std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))};
}

HeadReader::Step HeadReader::read(std::string_view line) {
    line = without_line_end(line);
    if (line.starts_with("HTTP/")) {
        m_head = Head{};
        m_head.status = parse_status_line(line).value_or(StatusLine{});
        return Step::Status;
    }
    // A line after a complete head begins the next one (which then has no status line).
    if (m_head.complete) m_head = Head{};
    if (line.empty()) {
        m_head.complete = true;
        return Step::End;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        if (m_head.fields.empty()) return Step::Ignored;
        const std::string_view more = trimmed(line);
        if (!more.empty()) {
            std::string& value = m_head.fields.back().second;
            if (!value.empty()) value += ' ';
            value += more;
        }
        return Step::Field;
    }
    auto field = parse_field_line(line);
    if (!field) return Step::Ignored;
    m_head.fields.push_back(std::move(*field));
    return Step::Field;
}

Head read_response_head(std::string_view text) {
    HeadReader reader;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(at, next - at);
        at = next;
        if (reader.read(line) == HeadReader::Step::End && !reader.head().interim()) return reader.take();
    }
    if (reader.head().complete) return Head{};  // only interim heads: the final one never came
    return reader.take();
}

}  // namespace orvia::curl
