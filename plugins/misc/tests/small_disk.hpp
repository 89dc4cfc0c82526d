#pragma once
// A tmpfs of its own mounted for one test (the tests run as root): a full disk when small, a
// second file system (where rename gives EXDEV) when not. Unmounted when dropped.

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace orvia::misc::testing {

class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& where, std::string options) : m_where(where) {
        std::filesystem::create_directory(where);
        m_mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!m_mounted) m_error = errno;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_where.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }
    int error() const { return m_error; }

private:
    std::filesystem::path m_where;
    bool m_mounted = false;
    int m_error = 0;
};

}  // namespace orvia::misc::testing
