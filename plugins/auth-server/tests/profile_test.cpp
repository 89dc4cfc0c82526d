// "/auth/profile" over real loopback HTTP, against a real "auth.json" in a temporary folder.

#include <fstream>
#include <iterator>
#include <optional>

#include <sys/stat.h>

#include <functional>

#include "plugins/auth-server/tests/server_fixture.hpp"

namespace orvia::auth_server::testing {
namespace {

using Profile = ServerFixture;

// An absent store and an empty string are different cases: the first leaves no file and is quiet,
// the second writes a file of zero bytes and warns.
struct ProfileCase {
    const char* what;
    std::optional<std::string> store;  // absent: no file
    int status;
    std::string body;
    bool warns;
};

// A store counts as signed in when its token is a non-empty string and the profile key exists,
// even with the value null. A missing file or an object that falls short gets 401 quietly; a file
// that is not a JSON object also warns. The 200 body is compact, with sorted keys and nothing but
// profile and token: name before id in the file comes back as id before name.
const ProfileCase PROFILE_CASES[] = {
    {"no file", std::nullopt, 401, "null", false},
    {"empty object", "{}", 401, "null", false},
    {"signed in", "{\n  \"profile\": {\n    \"name\": \"Ana\",\n    \"id\": 7\n  },\n  \"token\": \"t\"\n}",
     200, R"({"profile":{"id":7,"name":"Ana"},"token":"t"})", false},
    {"profile null still counts", R"({"token": "t", "profile": null})", 200,
     R"({"profile":null,"token":"t"})", false},
    {"token without profile", R"({"token": "t"})", 401, "null", false},
    {"empty token", R"({"token": "", "profile": {}})", 401, "null", false},
    {"numeric token", R"({"token": 5, "profile": {}})", 401, "null", false},
    {"null token", R"({"token": null, "profile": {}})", 401, "null", false},
    {"other keys are passed over", R"({"token": "t", "profile": [1], "other": true})", 200,
     R"({"profile":[1],"token":"t"})", false},
    {"damaged file", R"({"token": "t", "profile": )", 401, "null", true},
    {"not an object", R"(["token", "t"])", 401, "null", true},
    {"empty file", "", 401, "null", true},
};

// One server runs through all rows, so the changing answers also show that the store is read again
// for each request.
TEST_F(Profile, StoreTableOverLoopback) {
    start_server();
    int warnings = 0;
    for (const auto& c : PROFILE_CASES) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's file, so that a row without a store really has none; removing
        // a missing file is not an error.
        std::filesystem::remove(store_file);
        if (c.store) write_store(*c.store);
        auto response = get(port, "/auth/profile");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("content-type"), "application/json");
        EXPECT_EQ(response->body, c.body);
        // The log keeps growing across rows, so a row's own warnings are the difference from the
        // last total: "damaged file" moves it from 0 to 1, "not an object" from 1 to 2. The count
        // is taken without waiting, so a warning has to be logged before its answer is sent.
        int now = 0;
        for (const auto& line : logs())
            if (line.level == LogLevel::warning) ++now;
        EXPECT_EQ(now - warnings, c.warns ? 1 : 0);
        warnings = now;
    }
}

// Takes two ways to fail, a store that cannot be read and one that cannot be parsed, and expects
// the same prefix with a different reason.
TEST_F(Profile, UnreadableStoreWarnsWithItsReason) {
    start_server();
    std::filesystem::create_directory(store_file);  // a folder where the file should be
    auto response = get(port, "/auth/profile");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, "null");
    // The folder has to go first, because write_store cannot open a directory as a file.
    std::filesystem::remove(store_file);
    write_store("{oops");
    ASSERT_TRUE(get(port, "/auth/profile"));
    std::vector<std::string> warnings;
    for (const auto& line : logs())
        if (line.level == LogLevel::warning) warnings.push_back(line.text);
    ASSERT_EQ(warnings.size(), 2u);
    // The store's own error text, as the store plugin reports it to the interface.
    const std::string prefix = "[AuthServer] Failed to open the auth store: Failed to load store " +
                               store_file.string() + ": ";
    // 21 is EISDIR on Linux; the text is compared in full, number included.
    EXPECT_EQ(warnings[0], prefix + "Failed to read " + store_file.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(warnings[1], prefix + "the file is not valid JSON");
}

// Something other than the store in its place gets the signed-out answer at once, not a
// worker blocked on a FIFO or reading a device without end.
TEST_F(Profile, StoreThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
    start_server();
    // make puts the unsuitable store in place once the path is clear, and reason is the end of the
    // warning it should cause.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    // Shared by the FIFO and the link to a device: a symlink is judged by what it points to.
    const std::string not_regular = "the source path is neither a regular file nor a symlink to a regular file";
    // The last row is 16777216 spaces plus 27 bytes of JSON around them, just over the limit. It
    // is not valid JSON either, so the expected reason also shows that the size is checked before
    // parsing.
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(store_file.c_str(), 0600), 0); }, not_regular},
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", store_file); }, not_regular},
        {"over 16 MiB", [&] { write_store("{\"token\": \"t\", \"profile\": " + std::string(16 << 20, ' ') + "}"); },
         "the file is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a symlink itself and leaves its target alone.
        std::filesystem::remove(store_file);
        c.make();
        auto response = get(port, "/auth/profile");
        ASSERT_TRUE(response) << "no answer";
        EXPECT_EQ(response->status, 401);
        EXPECT_EQ(response->body, "null");
        // The warning must be the newest log line by the time the answer arrives.
        EXPECT_EQ(logs().back().text, "[AuthServer] Failed to open the auth store: Failed to load store " +
                                          store_file.string() + ": Failed to read " + store_file.string() +
                                          ": " + c.reason);
    }
}

// Uses a signed-in store, so the request takes the full path to a profile answer, and then
// compares the file byte for byte.
TEST_F(Profile, StoreIsReadNeverWritten) {
    start_server();
    const std::string content = "{\n  \"profile\": null,\n  \"token\": \"t\"\n}";
    write_store(content);
    ASSERT_TRUE(get(port, "/auth/profile"));
    std::ifstream in(store_file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, content);
}

}  // namespace
}  // namespace orvia::auth_server::testing
