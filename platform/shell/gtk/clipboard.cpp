/*
 * Reads the clipboard in two asynchronous steps: first the targets its owner offers, then the
 * contents of one file-list target, parsed into local paths. One heap-allocated request carries
 * the caller's callback through both steps, and whichever step ends the chain calls it and frees
 * the request. Failure, an empty selection and a clipboard without files all give an empty list.
 */
#include "platform/shell/gtk/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace orvia::shell::gtk {
namespace {

constexpr const char* URI_LIST = "text/uri-list";
constexpr const char* GNOME_COPIED_FILES = "x-special/gnome-copied-files";
// What one selection may hold before it is not taken for a file list.
constexpr std::size_t MAX_LIST_BYTES = 16 * 1024 * 1024;
constexpr std::size_t MAX_PATHS = 100000;

struct Request {
    Backend::ClipboardFilesDone done;
    FileListForm form = FileListForm::UriList;
};

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
    std::unique_ptr<Request> request(static_cast<Request*>(user_data));
    const gint length = data ? gtk_selection_data_get_length(data) : -1;
    // GTK reports a failed conversion as a negative length, so the sign is checked before the cast
    // to an unsigned size.
    if (length <= 0 || static_cast<std::size_t>(length) > MAX_LIST_BYTES) {
        request->done({});
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    request->done(file_paths_from_list(std::string_view(bytes, static_cast<std::size_t>(length)), request->form));
}

// Only a target the owner offers is asked for: some owners answer any target with their text.
void on_targets(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer user_data) {
    std::unique_ptr<Request> request(static_cast<Request*>(user_data));
    const GdkAtom uri_list = gdk_atom_intern_static_string(URI_LIST);
    const GdkAtom copied_files = gdk_atom_intern_static_string(GNOME_COPIED_FILES);
    bool has_uri_list = false, has_copied_files = false;
    for (gint i = 0; targets && i < count; ++i) {
        has_uri_list = has_uri_list || targets[i] == uri_list;
        has_copied_files = has_copied_files || targets[i] == copied_files;
    }
    if (!has_uri_list && !has_copied_files) {
        request->done({});
        return;
    }
    // The URI list wins when both are offered. The form must be set before release() hands the
    // request to on_contents, which parses by it.
    request->form = has_uri_list ? FileListForm::UriList : FileListForm::GnomeCopiedFiles;
    gtk_clipboard_request_contents(clipboard, has_uri_list ? uri_list : copied_files, on_contents, request.release());
}

}  // namespace

std::vector<std::string> file_paths_from_list(std::string_view text, FileListForm form) {
    std::vector<std::string> paths;
    bool first = true;
    // The limit counts paths kept, not lines read.
    while (!text.empty() && paths.size() < MAX_PATHS) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final newline the rest is the last line; npos + 1 would wrap to 0 and read the
        // same text forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool header = first && form == FileListForm::GnomeCopiedFiles;
        // Even a blank first line uses up the header's place.
        first = false;
        if (header) {
            if (line == "copy" || line == "cut") continue;
            // A list without its header is still read: some file managers leave it out.
        }
        if (line.empty() || line.front() == '#') continue;
        // GLib needs a terminated string, which a view into the list is not.
        const std::string uri(line);
        if (g_ascii_strncasecmp(uri.c_str(), "file:", 5) != 0) continue;
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        if (!path) continue;
        const bool local = !host || host[0] == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
        if (local) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

void request_clipboard_files(Backend::ClipboardFilesDone done) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) {
        done({});
        return;
    }
    gtk_clipboard_request_targets(clipboard, on_targets, new Request{std::move(done)});
}

}  // namespace orvia::shell::gtk
