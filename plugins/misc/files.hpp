#pragma once
// File reads and queries: read_text_file, batch_read_text_files, get_file_size, path_exists,
// get_path_kind, list_dir, get_home_dir, ensure_dir. Paths are used exactly as sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/misc/command_set.hpp"
#include "plugins/misc/file_system.hpp"

namespace orvia::misc {

Commands files_commands();

// The blocking steps, for the commands and their tests.
IoResult<std::string> read_text(std::string_view path);
IoResult<std::uint64_t> file_size(std::string_view path);
IoResult<std::string> path_kind(std::string_view path);
IoResult<std::vector<std::string>> list_names(std::string_view path);
Result<std::string> home_folder();

}  // namespace orvia::misc
