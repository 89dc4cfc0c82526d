#pragma once
// The host parser of the URL Standard: domains (ASCII only), IPv4 in all its number forms,
// IPv6 and the opaque hosts of non-special URLs.

#include "platform/base/result.hpp"
#include "platform/url/url.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvia::url::detail {

struct Host {
    HostType type = HostType::none;
    std::string text;  // serialised form
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
};

// `is_opaque` is true for the host of a non-special URL.
Result<Host> parse_host(std::string_view input, bool is_opaque);

Result<std::uint32_t> parse_ipv4(std::string_view input);
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace orvia::url::detail
