/*
 * Answers questions about processes by reading /proc. Plain facts come from one file or link in
 * the process's folder. Socket ownership takes two steps: the inode numbers of the listening
 * sockets on a port are collected from the kernel's TCP tables, then compared with the socket
 * links among a process's descriptors. Nothing is cached, and what cannot be read counts as no
 * match or an empty answer, since a process may end at any moment.
 */
#include "platform/process/proc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace orvia::process {

namespace fs = std::filesystem;

std::optional<uid_t> process_uid(pid_t pid) {
    struct stat status {};
    const std::string path = "/proc/" + std::to_string(pid);
    if (pid <= 0 || ::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_uid;
}

std::optional<pid_t> parent_pid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses; the last ")" ends it.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a) b) S 7 ..." the text left is " S 7 ...", which gives state S and parent 7.
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return static_cast<pid_t>(parent);
}

std::optional<fs::path> process_executable(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    return exe;
}

namespace {

// Addresses are compared as the table's own text, so `wanted` must use its exact spelling. The two
// queue sizes are joined by a colon into one word, as are the timer's two values, which makes the
// inode the tenth word.
void add_listening_inodes(const char* table_path, const std::set<std::string>& wanted, std::set<std::string>& inodes) {
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != "0A") continue;  // LISTEN
        if (wanted.count(local)) inodes.insert(inode);
    }
}

// Inodes of the listening sockets that a connection to 127.0.0.1:port can reach: 127.0.0.1 and
// 0.0.0.0, and an IPv6 socket on ::ffff:127.0.0.1 or on :: (a dual-stack listener, the default of
// many servers, appears only in the IPv6 table). The kernel prints each 32-bit word in host order.
std::set<std::string> listening_inodes(std::uint16_t port) {
    char text[64];
    std::set<std::string> v4, v6;
    std::snprintf(text, sizeof text, "0100007F:%04X", port);
    v4.insert(text);
    std::snprintf(text, sizeof text, "00000000:%04X", port);
    v4.insert(text);
    std::snprintf(text, sizeof text, "0000000000000000FFFF00000100007F:%04X", port);
    v6.insert(text);
    std::snprintf(text, sizeof text, "00000000000000000000000000000000:%04X", port);
    v6.insert(text);
    std::set<std::string> inodes;
    add_listening_inodes("/proc/net/tcp", v4, inodes);
    add_listening_inodes("/proc/net/tcp6", v6, inodes);
    return inodes;
}

}  // namespace

namespace {

bool holds_socket(pid_t pid, const std::set<std::string>& inodes) {
    std::error_code error;
    for (fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entries != end;
         entries.increment(error)) {
        // Kept apart from `error`, so one descriptor closed during the scan is skipped and does
        // not end the loop.
        std::error_code link_error;
        const std::string target = fs::read_symlink(entries->path(), link_error).string();
        if (link_error || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        // "socket:[12345]" has 14 characters; dropping the 8 in front and the closing bracket
        // leaves 14 - 9 = 5, "12345".
        if (inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

}  // namespace

bool owns_loopback_listener(pid_t pid, std::uint16_t port) {
    if (pid <= 0) return false;
    const auto inodes = listening_inodes(port);
    return !inodes.empty() && holds_socket(pid, inodes);
}

bool has_loopback_listener(std::uint16_t port) { return !listening_inodes(port).empty(); }

std::vector<pid_t> loopback_listener_pids(std::uint16_t port) {
    std::vector<pid_t> holders;
    const auto inodes = listening_inodes(port);
    // Without a listener there is nothing to match, which saves walking the descriptors of all
    // processes.
    if (inodes.empty()) return holders;
    std::error_code error;
    for (fs::directory_iterator entries("/proc", error), end; !error && entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // /proc also holds entries such as "self" and "net"; a name made only of digits is a
        // process.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (holds_socket(pid, inodes)) holders.push_back(pid);
    }
    return holders;
}

std::optional<std::string> environment_value(pid_t pid, std::string_view name, std::size_t bound) {
    if (pid <= 0 || name.empty()) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!file) return std::nullopt;
    // One byte more than the bound is requested: if that byte arrives too, the file is larger than
    // allowed and no part of it is used.
    std::string text(bound + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (static_cast<std::size_t>(file.gcount()) > bound) return std::nullopt;
    text.resize(static_cast<std::size_t>(file.gcount()));
    // NUL-separated "NAME=value" entries; the first of a name is the one getenv would give.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view entry(text.data() + start, end - start);
        // The size test comes first so that entry[name.size()] exists. Asking for "ORVIA_HOM" does
        // not match "ORVIA_HOME=x", because the character after the name is "E", not "=".
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace orvia::process
