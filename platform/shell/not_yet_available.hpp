#pragma once
// Command tables of plugins whose command bodies have not landed yet: every name of the table
// is handled (so the shell does not answer "not found") and fails with a text that names it.

#include "platform/base/result.hpp"
#include "platform/shell/commands.hpp"

#include <span>
#include <string>
#include <string_view>

namespace orvia::shell {

inline std::string not_yet_available_text(std::string_view command) {
    return "Command " + std::string(command) + " is not yet available";
}

inline CommandTable not_yet_available_table(std::span<const std::string_view> names) {
    CommandTable table;
    for (auto name : names) {
        std::string text = not_yet_available_text(name);
        table.push_back(sync_command(
            std::string(name), [text](AppHandle&, const CommandCall&) -> Result<JsonValue> {
                return fail(text);
            }));
    }
    return table;
}

}  // namespace orvia::shell
