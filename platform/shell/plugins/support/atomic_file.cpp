#include "platform/shell/plugins/support/atomic_file.hpp"

#include "platform/text/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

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

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

Result<void> sync_folder(const fs::path& folder) {
    FdGuard dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0)
        return fail(fmt::format("Failed to flush folder {}: {}", folder.string(), errno_text(errno)));
    return {};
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

Result<void> write_file_atomically(const fs::path& path, std::string_view content, FileModes modes) {
    ORVIA_TRY(check_path_text(path.native()));
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    ORVIA_TRY(ensure_folder(folder, modes.private_folder));

    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    FdGuard file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0)
        return fail(fmt::format("Failed to create a temporary file beside {}: {}", path.string(),
                                errno_text(errno)));
    auto abandon = [&](std::string what) -> Result<void> {
        int error = errno;
        file.reset();
        ::unlink(temp.c_str());
        return fail(fmt::format("Failed to {} {}: {}", what, path.string(), errno_text(error)));
    };
    if (::fchmod(file.get(), modes.file) != 0) return abandon("set the mode of");
    if (!write_all(file.get(), content)) return abandon("write");
    if (::fsync(file.get()) != 0) return abandon("flush");
    if (file.release_close() != 0) return abandon("close");
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("replace");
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
