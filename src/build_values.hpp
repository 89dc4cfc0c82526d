#pragma once
// The five values of the build that the bootstrap record shows.

#include <string>

namespace orvia_lib {

const char* build_timestamp() noexcept;  // decimal Unix seconds, taken when the code changed
const char* build_profile() noexcept;    // "prod", or "dev" for debug builds

struct BuildValues {
    std::string timestamp;
    std::string git_commit;  // 12 hexadecimal digits, or "unknown"
    std::string git_branch;
    std::string git_dirty;   // "true" / "false"
    std::string profile;
};

BuildValues build_values();

}  // namespace orvia_lib
