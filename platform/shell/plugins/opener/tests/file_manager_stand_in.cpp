// Owns org.freedesktop.FileManager1 on the session bus and appends each ShowItems call to the
// file given as first argument, one line: the URIs separated by spaces, "|", the startup id.
// With "--stall" it never answers in time. Prints "ready" once the name is owned.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* g_record = nullptr;
bool g_stall = false;

int show_items(sd_bus_message* call, void*, sd_bus_error*) {
    if (g_stall) ::sleep(30);
    std::string line;
    if (sd_bus_message_enter_container(call, 'a', "s") < 0) return -EINVAL;
    const char* uri = nullptr;
    while (sd_bus_message_read(call, "s", &uri) > 0) line += std::string(line.empty() ? "" : " ") + uri;
    sd_bus_message_exit_container(call);
    const char* startup = nullptr;
    if (sd_bus_message_read(call, "s", &startup) < 0) return -EINVAL;
    std::ofstream(g_record, std::ios::app) << line << "|" << startup << "\n";
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems", "as" "s", "", show_items, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    g_record = argv[1];
    g_stall = argc > 2 && std::strcmp(argv[2], "--stall") == 0;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 2;
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                 VTABLE, nullptr) < 0)
        return 3;
    if (sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0) < 0) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 5;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 6;
    }
}
