#pragma once
// chattr +i on a folder for a test: an immutable folder takes no new file and no rename,
// whoever asks (root too), which is what a save meets on a folder that is briefly unusable.
// Needs a file system with the flag (ext4 and the like) and CAP_LINUX_IMMUTABLE.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace orvia::shell::store::testing {

// The error text, empty on success.
inline std::string set_immutable(const std::filesystem::path& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    int flags = 0;
    std::string error;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            error = std::string("FS_IOC_SETFLAGS (needs ext4 or the like, and CAP_LINUX_IMMUTABLE): ") +
                    std::strerror(errno);
    }
    ::close(fd);
    return error;
}

// The flag is lifted again whatever the test does, so the temporary folder can be removed.
class ImmutableFolder {
public:
    explicit ImmutableFolder(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    ~ImmutableFolder() { lift(); }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

    std::string set() {
        std::string error = set_immutable(m_folder, true);
        m_on = error.empty();
        return error;
    }
    void lift() {
        if (m_on) {
            EXPECT_EQ(set_immutable(m_folder, false), "");
        }
        m_on = false;
    }

private:
    std::filesystem::path m_folder;
    bool m_on = false;
};

}  // namespace orvia::shell::store::testing
