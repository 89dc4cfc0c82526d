#pragma once
// Small text helpers the host needs for what it reads from the browser, the runtime and the
// environment: UTF-8 checks, lossy conversion, and control-character escaping for log lines.

#include <string>
#include <string_view>

namespace orvia::native_host {

bool is_valid_utf8(std::string_view bytes);

// Each byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// C0 controls and DEL as \n, \r, \t or \xNN; every other character is kept as it is, so an
// ordinary line is unchanged and a message cannot forge a line of its own.
std::string escape_control_chars(std::string_view text);

// "{strerror} (os error {N})", the house form of an I/O error text.
std::string os_error_text(int error_number);

}  // namespace orvia::native_host
