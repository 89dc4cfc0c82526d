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

}  // namespace orvia::url::detail
