/*
 * Reads text files, answers size and kind queries, lists folders and finds the home folder with
 * blocking POSIX calls, then wraps these steps as commands whose failure messages name the path.
 * The path steps return an IoResult with its errno, which lets file_size and path_kind turn ENOENT
 * into an ordinary answer. The batch read hands one job per path to the blocking pool, collects
 * the texts by index in a shared record and resumes its coroutine once the last job has counted
 * down.
 */
#include "plugins/misc/files.hpp"
#include "platform/fs/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs/user_file.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"

namespace orvia::misc {
namespace {

namespace asio = shell::asio;

// Runs one read per path on the blocking pool, all at once, and resumes when every one is done.
asio::awaitable<std::vector<std::optional<std::string>>> read_all(shell::AppHandle app, std::vector<std::string> paths) {
    // Each job holds this through a shared_ptr, so it lives as long as the slowest one. The mutex
    // guards texts and pending while jobs run; the job that brings pending to zero takes done and
    // calls it.
    struct Gather {
        std::mutex mutex;
        std::vector<std::optional<std::string>> texts;
        std::size_t pending = 0;
        std::function<void()> done;
    };
    auto gather = std::make_shared<Gather>();
    gather->texts.resize(paths.size());
    // The full count is set before the first job is submitted; counting up while submitting could
    // let an early job reach zero with others still to be queued.
    gather->pending = paths.size();
    // Without paths no job would ever count down to zero, and the coroutine would stay suspended
    // for good.
    if (paths.empty()) co_return std::vector<std::optional<std::string>>{};
    auto& runtime = app.runtime();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            // Completion is posted to the handler's own executor, so the coroutine does not
            // continue on a pool thread. The handler can only be moved while std::function needs a
            // copyable callable, hence the shared_ptr around it.
            auto executor = asio::get_associated_executor(handler);
            auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
            gather->done = [executor, shared_handler] { asio::post(executor, std::move(*shared_handler)); };
            // The last job handed over may finish and resume the coroutine on another thread,
            // which frees its frame: from here on only this thread's own copies are touched.
            auto* pool = &runtime;
            auto jobs = std::move(paths);
            auto shared = gather;
            const std::size_t count = jobs.size();
            for (std::size_t i = 0; i < count; ++i) {
                pool->submit_blocking([shared, i, path = std::move(jobs[i])] {
                    std::optional<std::string> text;
                    // An exception must not skip the countdown below, or the awaiting coroutine
                    // would never resume.
                    try {
                        if (auto read = read_text(path)) text = std::move(read).value();
                    } catch (...) {
                        // A job that ended abnormally is left out like a failed read.
                    }
                    std::function<void()> done;
                    {
                        std::lock_guard lock(shared->mutex);
                        shared->texts[i] = std::move(text);
                        // With three paths pending goes 3, 2, 1, 0, and only the job that reaches
                        // 0 gets a callable. It is moved out here and called after the lock is
                        // released.
                        if (--shared->pending == 0) done = std::move(shared->done);
                    }
                    if (done) done();
                });
            }
        },
        asio::use_awaitable);
    // No lock is needed any more: the final countdown came after every job had stored its text.
    co_return std::move(gather->texts);
}

}  // namespace

// Gives the whole content or an error, never a partial text.
IoResult<std::string> read_text(std::string_view path) {
    // A FIFO or device in place of a file must not hold a pool thread forever.
    auto file = ORVIA_TRY(files::open_user_file(path, O_RDONLY));
    const int raw = file.get();
    struct stat info {};
    if (::fstat(raw, &info) != 0) return fail(io_error(errno));
    std::string content;
    // The reported size only saves reallocations. The loop runs until read returns 0, so a file
    // that reports size 0 or grows meanwhile is still read to its end.
    if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    while (true) {
        ssize_t got = ::read(raw, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    // The check waits for the complete content because a multi-byte character may straddle two
    // 65536-byte reads.
    if (!text::is_valid_utf8(content)) return fail(fixed_error(text::INVALID_UTF8_STREAM));
    return content;
}

// A missing path counts as 0 bytes, and so does a dangling link, since status follows links. Other
// failures, such as EACCES, are passed on.
IoResult<std::uint64_t> file_size(std::string_view path) {
    auto info = status(path);
    if (!info) {
        if (info.error().code == ENOENT) return std::uint64_t{0};
        return fail(std::move(info).error());
    }
    return static_cast<std::uint64_t>(info->st_size);
}

// Everything that exists and is not a directory is answered as "file", including FIFOs and
// devices; a dangling link is "missing".
IoResult<std::string> path_kind(std::string_view path) {
    auto info = status(path);
    if (!info) {
        if (info.error().code == ENOENT) return std::string("missing");
        return fail(std::move(info).error());
    }
    return std::string(S_ISDIR(info->st_mode) ? "directory" : "file");
}

IoResult<std::vector<std::string>> list_names(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(std::string(path).c_str()), &::closedir);
    if (!dir) return fail(io_error(errno));
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        // An error part-way ends the listing with what was read.
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A name that is not valid UTF-8 is left out rather than altered. The rest keep the order
        // readdir gives, which is not sorted.
        if (!text::is_valid_utf8(name)) continue;
        names.emplace_back(name);
    }
    return names;
}

// A non-empty HOME wins; otherwise the password entry of the real user id decides.
Result<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return text::to_utf8_lossy(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, and the buffer then starts at 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach 1048576, which
    // is tried once before the loop gives up with found still null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || !*found->pw_dir) return fail("Failed to resolve home directory");
    return text::to_utf8_lossy(found->pw_dir);
}

namespace commands {

Result<std::string> read_text_file(shell::AppHandle&, const PathArgs& args) {
    auto text = read_text(args.path);
    if (!text) return fail(fmt::format("Failed to read file {}: {}", args.path, text.error().text));
    return std::move(text).value();
}

shell::asio::awaitable<Result<PathTexts>> batch_read_text_files(shell::AppHandle app, PathsArgs args) {
    // The paths are copied into the read because the originals serve as keys once the texts are
    // back.
    auto pending = read_all(app, args.paths);
    auto texts = co_await std::move(pending);
    PathTexts result;
    // texts[i] belongs to args.paths[i]. An unreadable path is simply absent from the answer, and
    // the command still succeeds.
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i]) result.set(args.paths[i], std::move(*texts[i]));
    co_return result;
}

Result<std::uint64_t> get_file_size(shell::AppHandle&, const PathArgs& args) {
    auto size = file_size(args.path);
    if (!size) return fail(fmt::format("Failed to get file metadata {}: {}", args.path, size.error().text));
    return *size;
}

// Every stat failure answers false, so a path behind a folder that may not be searched looks the
// same as a missing one.
shell::asio::awaitable<Result<bool>> path_exists(shell::AppHandle, PathArgs args) { co_return status(args.path).ok(); }

Result<std::string> get_path_kind(shell::AppHandle&, const PathArgs& args) {
    auto kind = path_kind(args.path);
    if (!kind) return fail(fmt::format("Failed to stat path {}: {}", args.path, kind.error().text));
    return std::move(kind).value();
}

Result<std::vector<std::string>> list_dir(shell::AppHandle&, const PathArgs& args) {
    auto names = list_names(args.path);
    if (!names) return fail(fmt::format("Failed to read directory {}: {}", args.path, names.error().text));
    return std::move(names).value();
}

shell::asio::awaitable<Result<std::string>> get_home_dir(shell::AppHandle, shell::NoArgs) { co_return home_folder(); }

Result<void> ensure_dir(shell::AppHandle&, const PathArgs& args) {
    if (auto made = files::create_folders(args.path); !made)
        return fail(fmt::format("Failed to create directory {}: {}", args.path, made.error().text));
    return {};
}

}  // namespace commands

}  // namespace orvia::misc
