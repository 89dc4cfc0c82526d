/*
 * Copies the build facts into one record of strings, with the commit cut to its first 12
 * characters.
 */
#include "src/build_values.hpp"

#include "context/build_info.hpp"

namespace orvia_lib {

BuildValues build_values() {
    const auto& info = orvia::context::build_info();
    std::string commit(info.commit);
    if (commit != "unknown") commit = commit.substr(0, 12);
    return {build_timestamp(), commit, std::string(info.branch), info.dirty ? "true" : "false", build_profile()};
}

}  // namespace orvia_lib
