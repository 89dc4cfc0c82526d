/*
 * Offers the machine's facts to the interface, one command per fact. fact() pairs a command name
 * with a small function that picks a field, and init() gathers the pairs into the plugin's table.
 * No facts are kept between calls.
 */
#include "platform/shell/plugins/os/lib.hpp"

#include "platform/shell/app.hpp"
#include "platform/shell/plugins/os/os_info.hpp"

namespace orvia::shell::os {
namespace {

template <class F>
CommandEntry fact(std::string name, F pick) {
    // Facts are read when the command runs, not at registration, so a changed host name shows in
    // the next answer.
    return sync_command(std::move(name), [pick](AppHandle&, const CommandCall&) -> Result<JsonValue> {
        return JsonValue(pick(read_os_facts()));
    });
}

// An absent text becomes JSON null, which the interface can tell from an empty text.
JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

}  // namespace

std::unique_ptr<Plugin> init() {
    CommandTable commands{
        fact("arch", [](const OsFacts& facts) { return facts.arch; }),
        fact("exe_extension", [](const OsFacts& facts) { return facts.exe_extension; }),
        fact("family", [](const OsFacts& facts) { return facts.family; }),
        fact("hostname", [](const OsFacts& facts) { return optional_text(facts.hostname); }),
        fact("locale", [](const OsFacts& facts) { return optional_text(facts.locale); }),
        fact("os_type", [](const OsFacts& facts) { return facts.os_type; }),
        fact("platform", [](const OsFacts& facts) { return facts.platform; }),
        fact("version", [](const OsFacts& facts) { return facts.version; }),
    };
    return PluginBuilder("os").commands(std::move(commands)).build();
}

}  // namespace orvia::shell::os
