#pragma once
// Real file systems for one test (the tests run as root): an exFAT image on a loop device
// mounted through exfat-fuse (case-insensitive, and FUSE gives each spelling of a name an inode
// number of its own), and a bind mount (one folder at two paths). Each is taken down when
// dropped, whatever the test did; a missing tool is a failure of the fixture, never a skip.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace orvia::misc::testing {

// Runs a program to its end; its standard output is the result, with the exit status.
struct Ran {
    int status = -1;
    std::string out;
};
inline Ran run_program(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& arg : argv) command += "'" + arg + "' ";
    command += "2>&1";
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return ran;
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) ran.out.append(buffer, got);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

class ExfatDisk {
public:
    // The image lies in `scratch`, the file system is mounted at `where` (with exfat-fuse's
    // `options`, such as "uid=65534,dmask=0466", when given).
    ExfatDisk(const std::filesystem::path& scratch, const std::filesystem::path& where, const std::string& options = {})
        : m_where(where) {
        const auto image = scratch / "exfat.img";
        std::filesystem::create_directories(scratch);
        std::filesystem::create_directories(where);
        if (auto made = run_program({"truncate", "-s", "64M", image.string()}); made.status != 0) {
            m_error = "truncate: " + made.out;
            return;
        }
        if (auto made = run_program({"mkfs.exfat", image.string()}); made.status != 0) {
            m_error = "mkfs.exfat (exfatprogs): " + made.out;
            return;
        }
        auto attached = run_program({"losetup", "--find", "--show", image.string()});
        while (!attached.out.empty() && attached.out.back() == '\n') attached.out.pop_back();
        if (attached.status != 0 || attached.out.empty()) {
            m_error = "losetup: " + attached.out;
            return;
        }
        m_device = attached.out;
        std::vector<std::string> mount{"mount.exfat-fuse"};
        if (!options.empty()) mount.insert(mount.end(), {"-o", options});
        mount.insert(mount.end(), {m_device, where.string()});
        if (auto mounted = run_program(mount); mounted.status != 0) {
            m_error = "mount.exfat-fuse (exfat-fuse): " + mounted.out;
            return;
        }
        m_mounted = true;
    }
    ~ExfatDisk() {
        if (m_mounted && ::umount2(m_where.c_str(), 0) != 0) ::umount2(m_where.c_str(), MNT_DETACH);
        if (!m_device.empty()) run_program({"losetup", "--detach", m_device});
    }
    ExfatDisk(const ExfatDisk&) = delete;
    ExfatDisk& operator=(const ExfatDisk&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

private:
    std::filesystem::path m_where;
    std::string m_device;
    std::string m_error;
    bool m_mounted = false;
};

class BindMount {
public:
    BindMount(const std::filesystem::path& original, const std::filesystem::path& view) : m_view(view) {
        std::filesystem::create_directories(original);
        std::filesystem::create_directories(view);
        m_mounted = ::mount(original.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!m_mounted) m_error = errno;
    }
    ~BindMount() {
        if (m_mounted) ::umount2(m_view.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return m_mounted; }
    int error() const { return m_error; }

private:
    std::filesystem::path m_view;
    bool m_mounted = false;
    int m_error = 0;
};

}  // namespace orvia::misc::testing
