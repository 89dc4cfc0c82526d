// Desktop-services file commands through the real bridge: the page's own client sends the
// arguments as the interface does, so a read, a write and a refused path prove the typed
// arguments end to end (camelCase keys, strings with any bytes, the exact error text).

#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orvia::webdriver {
namespace {

using app_test::Home;

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MiscFiles, ReadWriteAndRefusalThroughTheBridge) {
    Home home;
    const auto folder = home.path() / "files";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "note.txt", std::ios::binary) << "caf\xC3\xA9\n";

    auto driver = Driver::start({.env = home.environment("gtk")});
    ASSERT_TRUE(driver) << driver.error().message;
    auto created = Session::create(**driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << (*driver)->log();
    auto& session = **created;
    auto main = switch_to_page(session, "/main");
    ASSERT_TRUE(main) << main.error().message;

    auto read = invoke(session, "plugin:misc|read_text_file", {{"path", (folder / "note.txt").string()}});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, Json("caf\xC3\xA9\n"));

    const auto written = folder / "sub" / "out.txt";
    auto write = invoke(session, "plugin:misc|write_text_file", {{"path", written.string()}, {"content", "line 1\nline 2"}});
    ASSERT_TRUE(write) << write.error().message;
    EXPECT_EQ(*write, Json(nullptr));
    EXPECT_EQ(slurp(written), "line 1\nline 2");

    // A NUL inside the path crosses the bridge intact and is refused before any system call.
    const std::string with_nul = (folder / "note.txt").string() + std::string("\0.bak", 5);
    auto refused = invoke(session, "plugin:misc|read_text_file", {{"path", with_nul}});
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().message,
              "Failed to read file " + with_nul + ": file name contained an unexpected NUL byte");
    auto wrong_key = invoke(session, "plugin:misc|write_base64_file", {{"path", written.string()}, {"base64_content", "aGk="}});
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().message,
              "invalid args `base64Content` for command `write_base64_file`: command write_base64_file missing required "
              "key base64Content");
    EXPECT_EQ(slurp(written), "line 1\nline 2");

    auto removed = session.remove();
    EXPECT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(session.wait_for_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace orvia::webdriver
