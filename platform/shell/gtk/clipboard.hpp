#pragma once
// The clipboard's file list for the GTK backend: the "text/uri-list" target, else the file
// managers' "x-special/gnome-copied-files". Text targets are never read, so copied text is
// never taken for files. No toolkit type in this header.

#include "platform/shell/backend.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvia::shell::gtk {

enum class FileListForm {
    UriList,           // RFC 2483: CRLF lines, "#" comments
    GnomeCopiedFiles,  // "copy" or "cut", then one URI a line
};

// The local file paths the list names: file: URIs with no host or "localhost", decoded
// (percent escapes undone); other URIs and malformed lines are skipped.
std::vector<std::string> file_paths_from_list(std::string_view text, FileListForm form);

// Asks the clipboard for its file list (main thread); `done` runs once, when the owner answered.
void request_clipboard_files(Backend::ClipboardFilesDone done);

}  // namespace orvia::shell::gtk
