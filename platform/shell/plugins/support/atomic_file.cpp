#include "platform/shell/plugins/support/atomic_file.hpp"

#include "platform/text/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "platform/shell/plugins/support/path_parts.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::stock {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return text::io_error_text(error); }

class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() { reset(); }
    int get() const { return m_fd; }
    int release_close() {
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Writes in calls of at most INT_MAX bytes; a call that takes nothing ends the writing.
Result<void> write_all(int fd, std::string_view bytes) {
    constexpr std::size_t MAX_CALL = 2147483647;
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), MAX_CALL));
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (written == 0) return fail(std::string(text::WRITE_ZERO));
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

int fsync_retrying(int fd) {
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

Result<void> sync_folder(const std::string& folder) {
    FdGuard dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync_retrying(dir.get()) != 0) return fail(errno_text(errno));
    return {};
}

std::uint64_t nanoseconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

Result<void> check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
    return {};
}

Result<void> ensure_folder(const fs::path& folder, std::optional<mode_t> mode) {
    std::error_code error;
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        fs::create_directories(folder.parent_path(), error);
        if (error)
            return fail(fmt::format("Failed to create folder {}: {}", folder.parent_path().string(),
                                    error.message()));
    }
    if (::mkdir(folder.c_str(), mode.value_or(0777)) != 0 && errno != EEXIST)
        return fail(fmt::format("Failed to create folder {}: {}", folder.string(), errno_text(errno)));
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return fail(fmt::format("Failed to read folder {}: {}", folder.string(), errno_text(errno)));
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("Not a folder: {}", folder.string()));
    // mkdir applies the umask; a private folder must end up exactly at its mode.
    if (mode && (info.st_mode & 07777) != *mode && ::chmod(folder.c_str(), *mode) != 0)
        return fail(fmt::format("Failed to set the mode of {}: {}", folder.string(), errno_text(errno)));
    return {};
}

Result<void> create_folders(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail(std::string(text::NUL_IN_FILE_NAME));
    const std::string whole(path);
    std::size_t at = 0;
    while (at <= whole.size()) {
        std::size_t slash = whole.find('/', at);
        if (slash == std::string::npos) slash = whole.size();
        const std::string prefix = whole.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0) {
            const int error = errno;
            if (error != EEXIST) return fail(errno_text(error));
            // Something that is not a folder at the end; in the middle the next mkdir says ENOTDIR.
            struct stat info {};
            if (slash == whole.size() && (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
                return fail(errno_text(EEXIST));
        }
        at = slash + 1;
    }
    return {};
}

std::string atomic_temp_path(std::string_view path) {
    const auto name = path_file_name(path);
    const std::string temp_name =
        fmt::format(".{}.{}.{}.tmp", name.value_or("temp"), ::getpid(), nanoseconds_now());
    if (!name) return path_join(path, temp_name);
    return path_join(path_parent(path).value_or(""), temp_name);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view content, FileModes modes) {
    ORVIA_TRY(check_path_text(path.native()));
    const std::string folder = path_parent(path.native()).value_or("");
    if (modes.private_folder) {
        ORVIA_TRY(ensure_folder(folder.empty() ? fs::path(".") : fs::path(folder), modes.private_folder));
    } else {
        ORVIA_TRY(create_folders(folder));
    }

    const std::string temp = atomic_temp_path(path.native());
    FdGuard file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modes.file.value_or(0666)));
    if (file.get() < 0) return fail(errno_text(errno));
    auto abandon = [&](Error error) -> Result<void> {
        file.reset();
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };
    if (modes.file && ::fchmod(file.get(), *modes.file) != 0) return abandon(Error(errno_text(errno)));
    if (auto written = write_all(file.get(), content); !written) return abandon(written.error());
    if (fsync_retrying(file.get()) != 0) return abandon(Error(errno_text(errno)));
    if (file.release_close() != 0) return abandon(Error(errno_text(errno)));
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(Error(errno_text(errno)));
    return sync_folder(folder);
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
    ORVIA_TRY(check_path_text(path.native()));
    auto content = text::read_user_file(path, MAX_CONFIG_FILE_BYTES);
    if (content) return std::optional<std::string>(std::move(*content));
    if (content.error().errnum == ENOENT) return std::optional<std::string>{};
    return fail(fmt::format("Failed to read {}: {}", path.string(), content.error().message));
}

}  // namespace orvia::shell::stock
