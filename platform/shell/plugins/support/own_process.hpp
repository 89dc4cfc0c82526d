#pragma once
// Facts of this process that the launch-related plugins hand on.

#include <string>
#include <vector>

namespace orvia::shell::stock {

std::vector<std::string> own_arguments();  // argv, from /proc/self/cmdline
std::string own_executable();              // the resolved program path, from /proc/self/exe
std::string current_folder();              // "" when it cannot be read

}  // namespace orvia::shell::stock
