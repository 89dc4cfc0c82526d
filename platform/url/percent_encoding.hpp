#pragma once
// Percent-encoding with the encode sets of the URL Standard. Text is UTF-8, so a code point above
// U+007E is encoded byte by byte. Decoding is platform/text's percent_decode, shared with the rest
// of the program.

#include <string>
#include <string_view>

namespace orvia::url::detail {

enum class EncodeSet {
    c0_control,     // C0 controls and everything above U+007E
    fragment,       // c0_control and space " < > `
    query,          // c0_control and space " # < >
    special_query,  // query and '
    path,           // query and ? ` { }
    userinfo,       // path and / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char byte, EncodeSet set);
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);
void append_percent_encoded(std::string& out, char byte, EncodeSet set);

}  // namespace orvia::url::detail
