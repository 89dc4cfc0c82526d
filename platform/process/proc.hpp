#pragma once
// What /proc tells about another process, for deciding whether a process found on a port may
// be treated as one of ours. Every answer is read afresh; a process that is gone gives none.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::process {

// The owner of /proc/<pid> (the process's effective user).
std::optional<uid_t> process_uid(pid_t pid);
// The parent PID from /proc/<pid>/stat.
std::optional<pid_t> parent_pid(pid_t pid);
// The executable's path (/proc/<pid>/exe); " (deleted)" when it was replaced on disk.
std::optional<std::filesystem::path> process_executable(pid_t pid);
// The listeners below are those a connection to 127.0.0.1:port reaches: on 127.0.0.1 or every
// IPv4 address, or on the IPv6 any address (dual-stack) or ::ffff:127.0.0.1, at that port.
// Whether the process holds a descriptor of such a listening TCP socket.
bool owns_loopback_listener(pid_t pid, std::uint16_t port);
// Whether any such socket listens.
bool has_loopback_listener(std::uint16_t port);
// The processes holding such a listening socket (those whose descriptors can be read).
std::vector<pid_t> loopback_listener_pids(std::uint16_t port);
// The value of `name` in the environment the process was started with (/proc/<pid>/environ);
// none when it has no such variable or the file cannot be read.
// The most of a process's environment that is read. Another program decides its own environment's
// size; one larger than this (far beyond what exec allows by default) is taken as not naming `name`.
inline constexpr std::size_t ENVIRON_BOUND = 8u << 20;
std::optional<std::string> environment_value(pid_t pid, std::string_view name, std::size_t bound = ENVIRON_BOUND);

}  // namespace orvia::process
