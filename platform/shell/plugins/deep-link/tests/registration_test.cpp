#include "platform/shell/plugins/deep-link/registration.hpp"

#include <gtest/gtest.h>

#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::deep_link {
namespace {

using stock::testing::slurp;
using stock::testing::TempFolder;

// xdg-mime works on the files of a private home: nothing of the real desktop is touched.
class PrivateDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", temp.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (temp / "system").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (temp / "system-config").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("DESKTOP_SESSION");
        ::unsetenv("KDE_FULL_SESSION");
        handler = {temp / "data" / "applications", "app.orvia-url-handler.desktop", "Talvoro", "/opt/orvia/orvia",
                   {"orvia"}};
    }
    TempFolder temp;
    SchemeHandler handler;
};

TEST_F(PrivateDesktop, RegistersTheSchemeWithTheDesktop) {
    EXPECT_FALSE(is_registered(handler, "orvia").value());
    auto registered = register_schemes(handler);
    ASSERT_TRUE(registered.ok()) << registered.error().message;
    EXPECT_TRUE(is_registered(handler, "orvia").value());
    EXPECT_FALSE(is_registered(handler, "other").value());

    const auto entry = handler.applications_folder / handler.desktop_id;
    EXPECT_NE(slurp(entry).find("Exec=/opt/orvia/orvia %u\n"), std::string::npos);
    EXPECT_NE(slurp(entry).find("MimeType=x-scheme-handler/orvia;\n"), std::string::npos);
    auto validated = stock::run_program({"desktop-file-validate", entry.string()});
    ASSERT_TRUE(validated.ok());
    EXPECT_EQ(validated->exit_code, 0) << validated->out;
    EXPECT_NE(slurp(temp / "config" / "mimeapps.list").find("x-scheme-handler/orvia=app.orvia-url-handler.desktop"),
              std::string::npos);

    ASSERT_TRUE(unregister_schemes(handler).ok());
    EXPECT_FALSE(is_registered(handler, "orvia").value());
    EXPECT_TRUE(unregister_schemes(handler).ok());
}

TEST_F(PrivateDesktop, RefusesWhatIsNotAScheme) {
    handler.schemes = {"orvia", "bad scheme;"};
    auto registered = register_schemes(handler);
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().message, "not a URL scheme: bad scheme;");
    EXPECT_FALSE(std::filesystem::exists(handler.applications_folder / handler.desktop_id));
}

TEST(DeepLinkUrls, PicksTheArgumentsOfOurSchemesInOrder) {
    const std::vector<std::string> args{"/usr/bin/orvia", "orvia://open/a", "--flag", "https://x.test/",
                                        "ORVIA:second", "orvia:", "orviax://no", "relative/path"};
    EXPECT_EQ(deep_link_urls(args, {"orvia"}), (std::vector<std::string>{"orvia://open/a", "ORVIA:second"}));
    EXPECT_TRUE(deep_link_urls(args, {}).empty());
}

}  // namespace
}  // namespace orvia::shell::deep_link
