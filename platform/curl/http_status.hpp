#pragma once
// Small facts of HTTP the client and its callers share: status codes as people read them
// ("404 Not Found"), and which header names and values may be sent as they are.

#include <string>
#include <string_view>

namespace orvia::curl {

// The standard reason phrase ("Not Found" for 404); empty for a code without one.
std::string_view reason_phrase(long status);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

// A header name: an RFC 9110 token (letters, digits and !#$%&'*+-.^_`|~), not empty.
bool is_header_name(std::string_view name) noexcept;
// A header value that cannot end its line early or smuggle another header: no control
// character except the tab (so no CR, LF or NUL).
bool is_header_value(std::string_view value) noexcept;

}  // namespace orvia::curl
