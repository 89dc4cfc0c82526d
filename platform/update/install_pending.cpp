// Stands in for install.cpp in a tree without it: every install is refused.
#include "platform/update/install.hpp"

namespace orvia::update {

Result<void> install_package(const std::filesystem::path&, const std::filesystem::path&) {
    return fail("installing updates is not built into this program");
}

Result<std::filesystem::path> prefix_of_program(const std::filesystem::path&) {
    return fail("installing updates is not built into this program");
}

Result<std::filesystem::path> running_prefix() { return fail("installing updates is not built into this program"); }

}  // namespace orvia::update
