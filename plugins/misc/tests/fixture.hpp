#pragma once
// The "misc" plugin on the headless shell, with the opener plugin beside it (its program a
// stand-in that records what it was asked to open), called as the application's own page; and
// a working folder of real files for each test.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "context/commands.hpp"
#include "platform/shell/plugins/opener/lib.hpp"
#include "platform/shell/plugins/tests/harness.hpp"
#include "plugins/misc/lib.hpp"

namespace orvia::misc::testing {

using shell::stock::testing::mode_of;
using shell::stock::testing::slurp;
using shell::stock::testing::spill;
using shell::stock::testing::TempFolder;
namespace fs = std::filesystem;

inline mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class MiscTest : public shell::stock::testing::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        const std::string record = (home / "opened").string();
        spill(home / "fake-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + ".$$\nmv " + record + ".$$ " + record + "\n");
        fs::permissions(home / "fake-open", fs::perms::owner_all);
        shell::opener::Options opener_options;
        opener_options.settings.program = opener_program.empty() ? (home / "fake-open").string() : opener_program;
        opener_options.settings.reveal_timeout = std::chrono::seconds(2);
        shell::Builder builder;
        builder.plugin(misc::init());
        builder.plugin(shell::opener::init(opener_options));
        std::vector<std::string> granted;
        for (auto name : context::commands::misc) granted.push_back("plugin:misc|" + std::string(name));
        build(std::move(builder), granted);
    }

    shell::CommandReply misc(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        return call("plugin:misc|" + std::string(command), std::move(args));
    }
    // The error text of a call that must fail.
    std::string error_of(std::string_view command, nlohmann::json args) {
        auto reply = misc(command, std::move(args));
        if (reply) {
            ADD_FAILURE() << command << " succeeded with " << reply->dump();
            return {};
        }
        return reply.error().message;
    }
    std::string at(const std::string& name) const { return (work / name).string(); }

    std::string opener_program;  // set before SetUp to replace the stand-in
    TempFolder work;
};

// Names in `folder`, for checking that nothing was left behind.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace orvia::misc::testing
