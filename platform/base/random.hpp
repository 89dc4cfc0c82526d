#pragma once
// Random bytes from the kernel's generator (getrandom), for identifiers and keys. No library to
// initialise: a caller on the start path costs one system call.

#include <cstdint>
#include <span>

namespace orvia {

// Fills `out` completely; false when the kernel gives no random bytes.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace orvia
