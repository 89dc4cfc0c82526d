/*
 * Answers the interface's "open" command by checking the address and passing it to an Opener kept
 * as managed state. The setup step must have run before the first call, since the handler fetches
 * that state without a fallback. The other command names are registered too, each with a fixed
 * refusal.
 */
#include "platform/shell/plugins/shell/lib.hpp"

#include <cctype>
#include <fmt/format.h>

#include "platform/shell/app.hpp"
#include "platform/shell/command_args.hpp"
#include "platform/shell/plugins/support/unsupported.hpp"

namespace orvia::shell::shell_commands {
namespace {

struct ShellOpener {
    opener::Opener opener;
};

// An address that can only name a mail, a call or a web page: a scheme the shell accepts
// followed by at least one word character, as the usual default scope of this command.
bool openable(std::string_view address) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        // An address that is just the scheme has no next character to test; skipping it here keeps
        // the index below in range.
        if (address.rfind(prefix, 0) != 0 || address.size() == prefix.size()) continue;
        // isalnum is undefined for negative values, which a plain char can hold for bytes above
        // 0x7f.
        const unsigned char next = static_cast<unsigned char>(address[prefix.size()]);
        return std::isalnum(next) || next == '_';
    }
    return false;
}

}  // namespace

std::unique_ptr<Plugin> init(opener::OpenerSettings settings) {
    CommandTable commands{
        sync_command("open",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         const std::string path = ORVIA_TRY(shell::string_arg(call, "path"));
                         if (ORVIA_TRY(shell::optional_string_arg(call, "with")))
                             return fail("opening with a chosen application is not supported on this platform");
                         if (!openable(path))
                             return fail(fmt::format(
                                 "Not allowed to open {}: only mailto:, tel:, http:// and https:// addresses", path));
                         ORVIA_TRY(app.state<ShellOpener>().opener.open(path));
                         return JsonValue(nullptr);
                     }),
    };
    for (const char* name : {"execute", "kill", "spawn", "stdin_write"})
        commands.push_back(stock::unsupported_command("shell", name));
    return PluginBuilder("shell")
        .setup([settings](AppHandle& app) -> Result<void> {
            // Built during setup because the executor comes from the running app, which init()
            // does not have.
            app.manage(std::make_shared<ShellOpener>(ShellOpener{opener::Opener(app.runtime().executor(), settings)}));
            return {};
        })
        .commands(std::move(commands))
        .build();
}

}  // namespace orvia::shell::shell_commands
