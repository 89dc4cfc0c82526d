// Any file content as "connection.json": parsed or refused, never more.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native-host/runtime_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto descriptor = orvia::native_host::parse_descriptor(text);
    if (!descriptor.ok() && descriptor.error().message.empty()) std::abort();
    return 0;
}
