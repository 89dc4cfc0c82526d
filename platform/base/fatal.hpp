#pragma once
// The fatal path: a broken expectation or a failed essential start-up step. The message goes
// to standard error and the process aborts at once: nothing is unwound, no hook runs.

#include <string_view>

namespace orvia {

[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace orvia
