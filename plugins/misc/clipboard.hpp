#pragma once
// read_clipboard_file_paths: the files a file manager put on the clipboard, from its native
// file list only (never from text), kept when they are regular files (links followed), once
// each, in clipboard order.

#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"

#include <string>
#include <vector>

namespace orvia::misc {

// Regular files only (following links; the path kept as given), as lossy UTF-8 text, the
// first of equal texts kept.
std::vector<std::string> filter_regular_files(const std::vector<std::string>& candidates);

// Never fails: no clipboard, no file list or a late answer give none.
std::vector<std::string> read_clipboard_file_paths(const shell::AppHandle& app);

// The command body (commands.cpp declares it).
namespace commands {
shell::asio::awaitable<Result<std::vector<std::string>>> read_clipboard_file_paths(shell::AppHandle app, shell::NoArgs);
}  // namespace commands

}  // namespace orvia::misc
