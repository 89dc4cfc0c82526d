#include "libs/crypto/passphrase.hpp"

#include "platform/text/percent.hpp"

#include <array>
#include <cstddef>

#ifndef ORVIA_DEFAULT_CRYPTO_PASSPHRASE_HEX
#error "ORVIA_DEFAULT_CRYPTO_PASSPHRASE_HEX must come from the build"
#endif

namespace orvia::crypto::detail {
namespace {

// The build passes the setting in hex, so that any character survives the compiler's command line.
constexpr std::string_view HEX = ORVIA_DEFAULT_CRYPTO_PASSPHRASE_HEX;
static_assert(HEX.size() % 2 == 0 && !HEX.empty());

constexpr int nibble(char c) {
    const int value = text::hex_digit_value(c);
    if (value < 0) throw "not a hex digit";
    return value;
}

constexpr auto decode() {
    std::array<char, HEX.size() / 2> text{};
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(nibble(HEX[2 * i]) * 16 + nibble(HEX[2 * i + 1]));
    return text;
}

constexpr auto PASSPHRASE = decode();

}  // namespace

std::string_view default_passphrase() noexcept { return {PASSPHRASE.data(), PASSPHRASE.size()}; }

}  // namespace orvia::crypto::detail
