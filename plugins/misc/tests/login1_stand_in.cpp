// Owns org.freedesktop.login1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS) and answers
// Manager.Inhibit as logind does: with a pipe's write end, whose read end it keeps and watches.
// Prints to standard output, one line each:
//   "ready"                                       once the name is owned
//   "inhibit <n> <what>|<who>|<why>|<mode> from <sender>"   for each call it answers
//   "refused <n> <what>|<who>|<why>|<mode> from <sender>"   for each call it refuses
// (<sender> is the caller's unique bus name: one per connection.)
//   "released <n>"                                when every copy of inhibitor n was closed
// While the file named by the first argument exists, Inhibit fails with AccessDenied; while the
// one named by the second exists, it answers nothing for 30 s.

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* g_refuse_flag = nullptr;
const char* g_stall_flag = nullptr;
int g_count = 0;
struct Held {
    int number;
    int read_end;
};
std::vector<Held> g_held;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Reports and forgets every inhibitor whose last copy is closed (EOF or hang-up on its pipe).
void reap_released() {
    std::vector<pollfd> fds;
    for (const auto& held : g_held) fds.push_back({held.read_end, POLLIN, 0});
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (std::size_t i = fds.size(); i-- > 0;) {
        if (!fds[i].revents) continue;
        say("released " + std::to_string(g_held[i].number));
        ::close(g_held[i].read_end);
        g_held.erase(g_held.begin() + static_cast<long>(i));
    }
}

int inhibit(sd_bus_message* call, void*, sd_bus_error* error) {
    reap_released();  // a release that came before this call is told before it
    if (::access(g_stall_flag, F_OK) == 0) ::sleep(30);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode); r < 0) return r;
    const int number = ++g_count;
    const char* sender = sd_bus_message_get_sender(call);
    const std::string args = std::string(what) + "|" + who + "|" + why + "|" + mode + " from " + (sender ? sender : "?");
    if (::access(g_refuse_flag, F_OK) == 0) {
        say("refused " + std::to_string(number) + " " + args);
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    const int r = sd_bus_reply_method_return(call, "h", fds[1]);  // the reply carries a copy
    ::close(fds[1]);
    if (r < 0) {
        ::close(fds[0]);
        return r;
    }
    g_held.push_back({number, fds[0]});
    say("inhibit " + std::to_string(number) + " " + args);
    return 1;
}

const sd_bus_vtable VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    g_refuse_flag = argv[1];
    g_stall_flag = argv[2];
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return 2;
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", VTABLE,
                                 nullptr) < 0)
        return 3;
    if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) return 4;
    say("ready");
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) return 5;
        // The bus, and every held inhibitor's read end: EOF there is the release.
        std::vector<pollfd> fds{{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
        for (const auto& held : g_held) fds.push_back({held.read_end, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 6;
        reap_released();
    }
}
