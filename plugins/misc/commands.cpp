/*
 * Registers the plugin's commands with the shell, tying each wire name to an argument record, a
 * documentation text and a body from one of the area headers. Commands declared with blocking_task
 * also carry a function that words the error when their job ends abnormally; three small templates
 * build those functions. build_command_set fills the set, then declared() hands it to
 * shell::declared_once together with a step that registers the watch event on the same set.
 * command_set() and events() return the two halves of that one result, so commands and event keys
 * belong together.
 */
#include "plugins/misc/commands.hpp"

#include "plugins/misc/analytics.hpp"
#include "plugins/misc/clipboard.hpp"
#include "plugins/misc/copy_move.hpp"
#include "plugins/misc/crypto.hpp"
#include "plugins/misc/download.hpp"
#include "plugins/misc/files.hpp"
#include "plugins/misc/info.hpp"
#include "plugins/misc/lib.hpp"
#include "plugins/misc/open_reveal.hpp"
#include "plugins/misc/power_sleep.hpp"
#include "plugins/misc/watcher.hpp"
#include "plugins/misc/writes.hpp"
#include "plugins/misc/zip_commands.hpp"

#include "platform/text/io_error.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>

namespace orvia::misc {

namespace {

using shell::blocking_task;
using shell::inline_command;
using shell::NoArgs;
using shell::task;

// How a blocking job that ended abnormally is answered. Each command keeps its own text.
template <class Args>
using JobFailed = std::function<std::string(const Args&, const std::string&)>;

// "<template with the path>": the path and "background task failed".
template <class Args>
JobFailed<Args> on_path(std::string template_text) {
    // The template needs exactly two placeholders, the path first and the fixed failure text
    // second. fmt::runtime skips the compile-time check, so a template asking for a third value
    // compiles and throws only when a job has already failed. Braces inside the path do no harm,
    // as it is inserted as a value and not parsed. The cause passed as second argument is dropped.
    // Args must have a `path` member, or the instantiation does not compile.
    return [template_text = std::move(template_text)](const Args& args, const std::string&) {
        return fmt::format(fmt::runtime(template_text), args.path, text::BACKGROUND_TASK_FAILED);
    };
}

// "<prefix>: background task failed".
template <class Args>
JobFailed<Args> background(std::string prefix) {
    // Names neither the arguments nor the cause, so it suits records of any shape. The lambda owns
    // the prefix, because it is called long after this function has returned.
    return [prefix = std::move(prefix)](const Args&, const std::string&) {
        return fmt::format("{}: {}", prefix, text::BACKGROUND_TASK_FAILED);
    };
}

// "<prefix>: <what ended the job>".
template <class Args>
JobFailed<Args> with_what(std::string prefix) {
    // The one helper of the three that passes the cause on: with the prefix "Extraction task
    // failed" and the cause "disk full" the caller reads "Extraction task failed: disk full".
    return [prefix = std::move(prefix)](const Args&, const std::string& what) { return fmt::format("{}: {}", prefix, what); };
}

// The order of the add calls is the table order. The record named in angle brackets has to be the
// one the body takes and, for a blocking_task, also the one its failure helper is instantiated
// with.
shell::CommandSet build_command_set() {
    shell::CommandSet set{PLUGIN_NAME};
    set.add(task<NoArgs>("get_app_info", "", commands::get_app_info));
    set.add(task<NoArgs>("get_fingerprint", "", commands::get_fingerprint));
    set.add(task<NoArgs>("get_cpu_arch", "", commands::get_cpu_arch));
    set.add(task<NoArgs>("get_long_os_version", "", commands::get_long_os_version));
    // The layout adds 28 bytes to the text, 12 of nonce and 16 of tag, before Base64: a 5-byte
    // text becomes 33 bytes and so 44 characters.
    set.add(task<EncryptArgs>("encrypt_string",
                              "Encrypts a text with AES-256-GCM and answers the Base64 of nonce[12] + ciphertext + "
                              "authTag[16], the usual AES-256-GCM layout; `plaintext` is the text, `secret` an "
                              "optional key (the built-in one when absent).",
                              commands::encrypt_string));
    // Has to agree with encrypt_string on the layout and on the key. Anything that decodes to
    // fewer than 28 bytes cannot hold a nonce and a tag; exactly 28 bytes stand for an empty text.
    set.add(task<DecryptArgs>("decrypt_string",
                              "The reverse of encrypt_string: `encrypted` is that Base64 layout, `secret` the same "
                              "optional key.",
                              commands::decrypt_string));
    // The digest is 16 bytes, written as two hexadecimal digits each.
    set.add(task<Md5Args>("md5_hash", "The MD5 hash of a text as 32 hexadecimal characters.", commands::md5_hash));
    // The single command in this set declared with inline_command; the rest are task or
    // blocking_task.
    set.add(inline_command<PreventSleepArgs>("set_prevent_system_sleep", "", commands::set_prevent_system_sleep));
    // A plain task, although reading the clipboard can wait up to two seconds: the body is a
    // coroutine that moves the wait to the blocking pool itself. Paths that are equal after the
    // lossy UTF-8 conversion come back once, at the place of the first.
    set.add(task<NoArgs>("read_clipboard_file_paths",
                         "The real file paths a file manager put on the clipboard: regular files of its native file "
                         "list only; plain text, \"file://\" strings and path-like text are never read as files.",
                         commands::read_clipboard_file_paths));

    // If the job for "/tmp/a.txt" ends abnormally, the error reads "Failed to read file
    // /tmp/a.txt: " followed by BACKGROUND_TASK_FAILED.
    set.add(blocking_task<PathArgs>("read_text_file", "Reads a text file; no path restriction.", commands::read_text_file,
                                    on_path<PathArgs>("Failed to read file {}: {}")));
    set.add(task<PathsArgs>("batch_read_text_files",
                            "Reads text files in one call and returns a map from path to content; missing or "
                            "unreadable files are skipped and never fail the whole request.",
                            commands::batch_read_text_files));
    // An empty file also gives 0, so a caller that must tell it from a missing one needs
    // get_path_kind.
    set.add(blocking_task<PathArgs>("get_file_size", "Size in bytes; 0 when the file does not exist.", commands::get_file_size,
                                    on_path<PathArgs>("Failed to get file metadata {}: {}")));
    // "file" does not promise a regular file: a FIFO is answered as "file" here, while the
    // clipboard command leaves it out.
    set.add(blocking_task<PathArgs>("get_path_kind",
                                    "One metadata query: \"missing\", \"file\" or \"directory\" (links are followed); "
                                    "other node kinds count as \"file\"; I/O errors other than not-found fail.",
                                    commands::get_path_kind, on_path<PathArgs>("Failed to stat path {}: {}")));
    set.add(task<PathArgs>("path_exists", "Tells whether a file or folder exists.", commands::path_exists));
    set.add(blocking_task<PathArgs>("list_dir", "Names of a folder's direct children.", commands::list_dir,
                                    on_path<PathArgs>("Failed to read directory {}: {}")));
    set.add(task<NoArgs>("get_home_dir", "The user's home folder.", commands::get_home_dir));
    set.add(blocking_task<PathArgs>("ensure_dir", "Makes sure a folder exists, creating it recursively.", commands::ensure_dir,
                                    on_path<PathArgs>("Failed to create directory {}: {}")));

    // Shares WriteArgs with append_text_file but not the wording: this error gives the cause
    // without the path, the next one the path without the cause.
    set.add(blocking_task<WriteArgs>("write_text_file",
                                     "Writes a text file; no path restriction; parent folders are created.",
                                     commands::write_text_file, with_what<WriteArgs>("Failed to join atomic file writer task")));
    set.add(blocking_task<WriteArgs>("append_text_file",
                                     "Appends text to the end of a file, creating it (and its parent folders) when "
                                     "missing; meant for append-only files such as JSON Lines, so the interface need "
                                     "not read and rewrite the whole file.",
                                     commands::append_text_file, on_path<WriteArgs>("Failed to append to file {}: {}")));
    // on_path reads `path` from the record, so renaming that field in Base64Args breaks this line.
    set.add(blocking_task<Base64Args>(
        "write_base64_file",
        "Writes Base64-encoded binary content to a file (no path restriction, parent folders created); used for "
        "binary exports made by the interface, such as PNG images of rendered diagrams; Base64 passes the command "
        "bridge more reliably than a byte array and matches the browser's canvas and blob exports.",
        commands::write_base64_file, on_path<Base64Args>("Failed to write binary file {}: {}")));

    set.add(blocking_task<CopyArgs>("copy_file",
                                    "Copies a file into a target folder under its own file name and returns the new "
                                    "file's full path; the folder is created when missing; an existing file is "
                                    "overwritten.",
                                    commands::copy_file, background<CopyArgs>("Failed to copy file")));
    set.add(blocking_task<MoveArgs>("move_path",
                                    "Moves a file or folder, removing an existing target first; renames when possible "
                                    "and falls back to copy and remove across file systems.",
                                    commands::move_path, background<MoveArgs>("Failed to copy file")));
    set.add(blocking_task<PathArgs>("remove_path", "Deletes a file or folder.", commands::remove_path,
                                    on_path<PathArgs>("Failed to remove file {}: {}")));
    // `path` may hold a URL, which then appears unchanged in the failure text.
    set.add(blocking_task<OpenArgs>("open_path",
                                    "Opens a file or URL with the system's default program; when `create` is true and "
                                    "the path does not exist, the folder is created first.",
                                    commands::open_path, on_path<OpenArgs>("Failed to open path {}: {}")));
    set.add(blocking_task<PathArgs>("reveal_in_dir", "Shows the file in the system file manager.", commands::reveal_in_dir,
                                    on_path<PathArgs>("Failed to reveal path {}: {}")));

    set.add(blocking_task<ZipDirectoryArgs>("zip_directory",
                                            "Recursively zips a directory tree into one archive; the source must exist "
                                            "and be a directory; the output's parent folders are created.",
                                            commands::zip_directory, with_what<ZipDirectoryArgs>("ZIP directory task failed")));
    set.add(blocking_task<RecentFilesArgs>(
        "create_recent_files_zip",
        "Packs those files of a folder that were modified in the last N days into a ZIP: `source_dir` is scanned at "
        "its first level only, regular files only; `output_path` is the ZIP's full path; `lookback_days` must be "
        "greater than 0; returns the ZIP's path.",
        commands::create_recent_files_zip, with_what<RecentFilesArgs>("ZIP creation task failed")));
    set.add(blocking_task<ExtractArgs>("extract_zip",
                                       "Extracts a ZIP into a folder that is created when missing; returns the "
                                       "folder's path.",
                                       commands::extract_zip, with_what<ExtractArgs>("Extraction task failed")));

    // The gathered changes do not come back as this command's result; they are emitted through the
    // event key that declared() registers below.
    set.add(task<WatchArgs>("watch_path_changes",
                            "Starts watching a path; changes are gathered over a time window here before the "
                            "interface hears of them, so that bulk writes do not flood it with events.",
                            commands::watch_path_changes));
    set.add(task<UnwatchArgs>("unwatch_path_changes",
                              "Stops watching a path; may be called again: no watch is success, an existing one is "
                              "removed and its watcher released.",
                              commands::unwatch_path_changes));
    set.add(task<DownloadArgs>("download_file",
                               "Downloads to a path as a stream, writing while it downloads to keep memory low, into a "
                               "temporary file with the suffix \".temp\" moved onto the target when complete; `url`, "
                               "`file_path` (the full target path), `headers` (optional request headers, such as "
                               "authentication), `on_progress` (the progress channel).",
                               commands::download_file));
    set.add(task<NoArgs>("is_online", "", commands::is_online));
    // TrackArgs has the single field `event`, so the name and the parameters arrive nested inside
    // it. Success does not prove that anything was sent, since an invalid name or a build without
    // the API secret drops the event and still succeeds.
    set.add(task<TrackArgs>("ga_track_event", "", commands::ga_track_event));
    return set;
}

// Both accessors go through here. Calling build_command_set directly would give a set without the
// watch event, because only the lambda adds it.
const shell::DeclaredSet<MiscEvents>& declared() {
    return shell::declared_once<MiscEvents>(build_command_set, [](shell::CommandSet& set) {
        // Registering the event returns the key that watch batches are emitted through. Another
        // event needs its own field in MiscEvents and its own set.event call here, in the order of
        // the fields.
        return MiscEvents{set.event<WatchedPathChanged>(WATCHED_PATH_CHANGED)};
    });
}

}  // namespace

// Both accessors return references into the object declared() refers to, not copies; catalogue()
// in the header reads from this same set.
const shell::CommandSet& command_set() { return declared().set; }
const MiscEvents& events() { return declared().events; }

}  // namespace orvia::misc
