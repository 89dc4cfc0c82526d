#include "platform/text/io_error.hpp"

#include <locale.h>
#include <string.h>

#include <fmt/format.h>

namespace orvia::text {

namespace {

// Plain strerror would follow setlocale(LC_ALL, "") once the GUI toolkit has called it, and
// it is not thread-safe; strerror_l with a C locale object is both fixed and safe.
locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string io_error_text(int errnum) {
    const locale_t locale = c_locale();
    const char* message = locale ? strerror_l(errnum, locale) : nullptr;
    return fmt::format("{} (os error {})", message ? message : "Unknown error", errnum);
}

}  // namespace orvia::text
