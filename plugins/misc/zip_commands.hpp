#pragma once
// zip_directory, create_recent_files_zip and extract_zip over platform/zip.

#include <cstdint>
#include <string>

#include "plugins/misc/command_set.hpp"

namespace orvia::misc {

Commands zip_commands();

// The blocking bodies; errors are the commands' texts.
Result<std::string> zip_directory_sync(const std::string& source, const std::string& output);
Result<std::string> create_recent_files_zip_sync(const std::string& source, const std::string& output,
                                                 std::uint32_t days);
Result<std::string> extract_zip_sync(const std::string& zip_path, const std::string& destination);

}  // namespace orvia::misc
