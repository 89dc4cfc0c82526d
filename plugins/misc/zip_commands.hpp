#pragma once
// zip_directory, create_recent_files_zip and extract_zip over platform/zip.

#include <cstdint>
#include <string>

#include "platform/shell/command_set.hpp"

namespace orvia::misc {

struct ZipDirectoryArgs {
    std::string source_dir;
    std::string output_zip_path;
};
ORVIA_JSON_RECORD(ZipDirectoryArgs, source_dir, output_zip_path)

struct RecentFilesArgs {
    std::string source_dir;
    std::string output_path;
    std::uint32_t lookback_days = 0;
};
ORVIA_JSON_RECORD(RecentFilesArgs, source_dir, output_path, lookback_days)

struct ExtractArgs {
    std::string zip_path;
    std::string dest_dir;
};
ORVIA_JSON_RECORD(ExtractArgs, zip_path, dest_dir)

// The blocking bodies; errors are the commands' texts.
Result<std::string> zip_directory_sync(const std::string& source, const std::string& output);
Result<std::string> create_recent_files_zip_sync(const std::string& source, const std::string& output,
                                                 std::uint32_t days);
Result<std::string> extract_zip_sync(const std::string& zip_path, const std::string& destination);

// The command bodies (commands.cpp declares them), each a job on the blocking pool.
namespace commands {
Result<std::string> zip_directory(shell::AppHandle&, const ZipDirectoryArgs& args);
Result<std::string> create_recent_files_zip(shell::AppHandle&, const RecentFilesArgs& args);
Result<std::string> extract_zip(shell::AppHandle&, const ExtractArgs& args);
}  // namespace commands

}  // namespace orvia::misc
