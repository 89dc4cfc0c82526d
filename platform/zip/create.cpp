/*
 * Walks a folder into a list of files with their archive names and identities, then packs such a
 * list into a new archive. In write_archive the CompressPipeline supplies each entry's compressed
 * bytes and the Writer puts them into the output, strictly in list order: wait for the open, start
 * the entry, pass on pieces, finish it with checksum and size. The first error ends either
 * function, with a text that says which step failed. The pipeline is declared after the writer, so
 * its threads are joined before the writer goes away.
 */
#include "platform/zip/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/dir_listing.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"
#include "platform/zip/compress_pipeline.hpp"
#include "platform/zip/extract.hpp"
#include "platform/zip/fd.hpp"
#include "platform/zip/writer.hpp"

namespace orvia::zip {
namespace {

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Lexical parent: "" for a bare name, "/" for a top-level absolute name.
std::string parent_of(const std::string& path) {
    // Trailing slashes go first, so that "a/b/" gives "a" and not "a/b"; the size test keeps "/"
    // itself whole.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

// Extraction accepts "a/../b" as "b", so a packed name holding ".." anywhere could land on
// another entry's file; none is ever written.
bool climbs(const std::string& name) {
    if (!resolve_entry_name(name).safe) return true;
    // Compares whole components, so "a..b" passes while "sub/../x" is caught at its second one,
    // from offset 4. A last component ends at the name's size, which puts `at` one past it and
    // ends the loop.
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        if (name.compare(at, slash - at, "..") == 0) return true;
        at = slash + 1;
    }
    return false;
}

}  // namespace


Result<void> collect_tree(const std::string& root, const std::string& folder,
                          std::vector<SourceFile>& files) {
    auto listing = files::DirListing::open(folder);
    if (!listing) return fail(fmt::format("read_dir {}: {}", text::quote_path(folder), listing.error().text));
    while (true) {
        auto item = listing->next();
        if (!item)
            return fail(fmt::format("read_dir entry {}: {}", text::quote_path(folder), item.error().text));
        if (!*item) return {};
        std::string path = join(folder, std::string((*item)->name));
        struct stat st {};
        // lstat describes a link itself, so a link to a folder is neither entered nor packed, and
        // a link back up the tree cannot make the walk endless.
        if (::lstat(path.c_str(), &st) != 0)
            return fail(fmt::format("metadata {}: {}", text::quote_path(path), text::io_error_text(errno)));
        if (S_ISDIR(st.st_mode)) {
            ORVIA_TRY(collect_tree(root, path, files));
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // A comparison of text, not of resolved paths: `folder` has to begin with `root` exactly
        // as written. With root "src", "src/a/b.txt" leaves "/a/b.txt" and then "a/b.txt"; a root
        // of "src/" gives the same name.
        if (path.compare(0, root.size(), root) != 0)
            return fail(fmt::format("path not under root: {} root {}", text::quote_path(path),
                                    text::quote_path(root)));
        std::string relative = path.substr(root.size());
        relative.erase(0, relative.find_first_not_of('/'));
        std::string name = text::to_utf8_lossy(relative);
        std::replace(name.begin(), name.end(), '\\', '/');
        if (climbs(name)) return fail(fmt::format("unsafe ZIP entry name: {}", name));
        // The path keeps the bytes needed to open the file, since the name may have lost some in
        // the conversion. The identity is what compress_one later compares with the opened file.
        files.push_back({std::move(path), std::move(name), FileIdentity{st.st_dev, st.st_ino}});
    }
}

Result<std::size_t> write_archive(const std::string& output, const std::vector<SourceFile>& files,
                                  const CreateOptions& options) {
    if (output.find('\0') != std::string::npos)
        return fail(fmt::format("Failed to create ZIP file {}: {}", output, text::NUL_IN_FILE_NAME));
    if (std::string parent = parent_of(output); !parent.empty()) {
        if (auto made = files::create_folders(parent); !made)
            return fail(fmt::format("Failed to create output directory {}: {}",
                                    text::quote_path(parent), made.error().text));
    }
    // A FIFO or a device at the output is refused at once, and only a regular file is truncated.
    auto created = files::open_user_file(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!created) return fail(fmt::format("Failed to create ZIP file {}: {}", output, created.error().text));
    UniqueFd out = std::move(created).value();
    struct stat self {};
    // Has to happen before `out` is moved into the writer. The pipeline needs this identity to
    // recognise the output among its sources.
    if (::fstat(out.get(), &self) != 0)
        return fail(fmt::format("Failed to create ZIP file {}: {}", output, text::io_error_text(errno)));

    Writer writer(std::move(out),
                  EntryOptions::at(options.time.value_or(std::chrono::system_clock::now())));
    CompressPipeline pipeline(files, {self.st_dev, self.st_ino},
                              {.threads = options.threads, .max_waiting = options.max_waiting});
    // With no worker, no job would ever leave its waiting stage and wait_opened would block for
    // good.
    if (!files.empty() && pipeline.threads() == 0)
        return fail(fmt::format("Failed to create ZIP file {}: no compressing thread could be started", output));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        if (options.on_progress) options.on_progress({i, files.size(), &file});
        auto opened = ORVIA_TRY(pipeline.wait_opened(i));
        // No piece or end ever comes for a skipped file, so next_piece must not be reached.
        // Progress still counts it, as its index is the position in the list.
        if (opened.skip) continue;
        if (auto started = writer.start_entry(file.name, opened.size_hint); !started)
            return fail(fmt::format("Failed to add ZIP entry {}: {}", file.name, started.error().message));
        while (true) {
            auto piece = pipeline.next_piece(i);
            Result<void> written;
            // Errors of next_piece lack the entry's name, so they join the writer's errors in
            // `written` and get it from the shared message below. That return also ensures that
            // `piece` holds a value when its end is tested.
            if (!piece)
                written = fail(piece.error());
            else if (piece->end)
                written = writer.finish_compressed_entry(piece->crc, piece->size);
            else
                written = writer.write_compressed(piece->data.data(), piece->data.size());
            if (!written)
                return fail(fmt::format("Failed to write ZIP entry {}: {}", file.name, written.error().message));
            if (piece->end) break;
        }
    }
    if (auto finished = writer.finish(); !finished)
        return fail(fmt::format("Failed to finalize ZIP file {}: {}", output, finished.error().message));
    if (options.on_progress) options.on_progress({files.size(), files.size(), nullptr});
    return writer.entry_count();
}

}  // namespace orvia::zip
