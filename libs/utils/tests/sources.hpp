/*
 * Builds a readable default machine from files and fields, and hands out sources that look at it.
 * A test edits the fields or files and passes the result of sources() to the code it tests; edits
 * made after that call are seen too, because the callbacks read the fields when they run.
 */
#pragma once
// Sources of a made-up machine in a temporary folder; each test changes what it looks at.

#include "libs/utils/system_info.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace orvia::utils::testing {

// The callbacks hold a pointer to this object, so it must outlive the sources it gives and must
// not move.
class FakeMachine {
public:
    FakeMachine() {
        char pattern[] = "/tmp/orvia-utils-test-XXXXXX";
        root = mkdtemp(pattern);
        write("os-release",
              "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
              "(bookworm)\"\n");
        write("machine-id", "0123456789abcdef0123456789abcdef\n");
    }
    // remove_all deletes a symbolic link itself, so the target of a localtime link stays.
    ~FakeMachine() { std::filesystem::remove_all(root); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(root / name, std::ios::binary) << text;
    }

    SystemSources sources() const {
        SystemSources s;
        s.uname = [this] { return uname; };
        s.host_name = [this] { return host_name; };
        s.link_addresses = [this] { return links; };
        s.environment = [this](const char* name) -> std::optional<std::string> {
            auto found = env.find(name);
            // A variable set to the empty text is found and returned as such, unlike an unset one.
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        s.os_release_files = {root / "os-release", root / "usr-lib-os-release"};
        s.machine_id_file = root / "machine-id";
        s.timezone_file = root / "timezone";
        s.localtime_link = root / "localtime";
        return s;
    }

    std::filesystem::path root;
    std::optional<UnameFacts> uname = UnameFacts{"Linux", "x86_64"};
    std::optional<std::string> host_name = std::string("h");
    std::optional<std::vector<LinkAddress>> links = std::vector<LinkAddress>{};
    std::map<std::string, std::string> env;
};

}  // namespace orvia::utils::testing
