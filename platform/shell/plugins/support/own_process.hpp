#pragma once
// Facts of this process that the launch-related plugins hand on.

#include <string>
#include <vector>

namespace orvia::shell::stock {

std::vector<std::string> own_arguments();  // argv, from /proc/self/cmdline
std::string own_executable();              // the resolved program path, from /proc/self/exe
std::string current_folder();              // "" when it cannot be read

// The program this process was started from: own_executable() as the first call found it. An
// update swaps the program's folder while it runs, after which /proc/self/exe names the old,
// deleted file and this path names the new program. The process plugin asks for it at setup.
const std::string& launched_executable();

}  // namespace orvia::shell::stock
