// The typed catalogue is built from the same declarations as the command table: every command
// of the set, how it runs, and its arguments under their declared names.

#include <gtest/gtest.h>

#include "context/commands.hpp"
#include "plugins/misc/lib.hpp"

namespace orvia::misc {
namespace {

const CommandSignature* find(const std::vector<CommandSignature>& catalogue, std::string_view name) {
    for (const auto& signature : catalogue)
        if (signature.name == name) return &signature;
    return nullptr;
}

TEST(Catalogue, HoldsEveryCommandOnceWithItsArgumentsInDeclarationOrder) {
    const auto catalogue = command_catalogue();
    EXPECT_EQ(catalogue.size(), std::size(context::commands::misc));
    for (auto name : context::commands::misc) EXPECT_NE(find(catalogue, name), nullptr) << name;

    struct Case {
        std::string name;
        std::vector<ArgumentSignature> arguments;
        std::string result;
    };
    const std::vector<Case> cases{
        {"read_text_file", {{"path", "string", false}}, "string"},
        {"batch_read_text_files", {{"paths", "string[]", false}}, "object of string to string"},
        {"get_home_dir", {}, "string"},
        {"write_base64_file", {{"path", "string", false}, {"base64_content", "string", false}}, "null"},
        {"copy_file", {{"src", "string", false}, {"dest_dir", "string", false}}, "string"},
        {"open_path", {{"path", "string", false}, {"create", "bool", true}}, "null"},
        {"create_recent_files_zip",
         {{"source_dir", "string", false}, {"output_path", "string", false}, {"lookback_days", "u32", false}},
         "string"},
        {"extract_zip", {{"zip_path", "string", false}, {"dest_dir", "string", false}}, "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* signature = find(catalogue, c.name);
        ASSERT_NE(signature, nullptr);
        EXPECT_TRUE(signature->asynchronous);
        EXPECT_EQ(signature->arguments, c.arguments);
        EXPECT_EQ(signature->result, c.result);
        EXPECT_FALSE(signature->documentation.empty());
    }
    const auto events = event_catalogue();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wire_name, "plugin:misc:watched-path-changed");
}

}  // namespace
}  // namespace orvia::misc
