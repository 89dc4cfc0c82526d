#include "platform/url/percent_encoding.hpp"

namespace orvia::url::detail {
namespace {

bool in_set_c0(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_set_fragment(unsigned char b) {
    return in_set_c0(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_set_query(unsigned char b) {
    return in_set_c0(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_set_path(unsigned char b) {
    return in_set_query(b) || b == '?' || b == '`' || b == '{' || b == '}';
}
bool in_set_userinfo(unsigned char b) {
    return in_set_path(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           (b >= '[' && b <= '^') || b == '|';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    switch (set) {
    case EncodeSet::c0_control: return in_set_c0(byte);
    case EncodeSet::fragment: return in_set_fragment(byte);
    case EncodeSet::query: return in_set_query(byte);
    case EncodeSet::special_query: return in_set_query(byte) || byte == '\'';
    case EncodeSet::path: return in_set_path(byte);
    case EncodeSet::userinfo: return in_set_userinfo(byte);
    }
    return true;
}

void append_percent_encoded(std::string& out, char byte, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto b = static_cast<unsigned char>(byte);
    if (!in_encode_set(b, set)) {
        out.push_back(byte);
        return;
    }
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text) append_percent_encoded(out, c, set);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace orvia::url::detail
