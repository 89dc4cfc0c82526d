// The asset protocol on a real file system: a temporary home with XDG folders, real files and
// symbolic links, the scope as the context configures it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "context/app_context.hpp"
#include "context/asset_protocol.hpp"
#include "context/tests/testing.hpp"

namespace orvia::context {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// What a response's open file holds in its range.
std::string body_of(const AssetResponse& r) {
    // A refusal carries no file, so it reads as an empty body.
    if (!r.file) return "";
    std::string out(r.length, '\0');
    // pread takes the range's offset and leaves the descriptor's own position alone, so a body can
    // be read more than once. A short read shortens the text and an error empties it, so either
    // one fails a comparison with the expected body.
    const ssize_t got = ::pread(r.file.get(), out.data(), out.size(), static_cast<off_t>(r.offset));
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
}

// Each test gets its own tree: a home folder, with files beside it that the scope must not reach.
// Folder variables are looked up in the env map instead of the process's environment, so a test
// can change one without touching the others.
class AssetProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        // A home whose own name holds glob characters: they must match only literally.
        home = dir.path() / "ho[m]e*";
        fs::create_directories(home);
        // The temporary folder of the scope is one of its own: "$TEMP/**" would admit the fixture.
        env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", ""}, {"TMPDIR", (dir.path() / "tmp").string()}};
        // Only these two user folders are named, which is why "$DOWNLOAD" has no folder in the
        // tests below.
        write_file(home / ".config/user-dirs.dirs",
                   "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n");
        write_file(home / "notes.txt", "0123456789abcdefghijklmnopqrstuvwxyz");
        write_file(home / ".hidden/secret.txt", "dot");
        write_file(home / ".local/share/app.orvia/logs/orvia.2026-01-01.log", "log line");
        write_file(dir.path() / "outside/passwd", "root:x:0:0");
        // Read as a glob, "ho[m]e*" would match this name: "[m]" takes the m and "*" takes "Xe".
        write_file(dir.path() / "homeXe/notes.txt", "a sibling the glob characters must not reach");
        // The link's own path lies in the scope and only its target lies outside, so matching the
        // requested path alone would let it through.
        fs::create_symlink(dir.path() / "outside/passwd", home / "link-out");
        fs::create_directories(home / "Documents");
    }

    // A name absent from env counts as unset, which differs from one set to an empty string, as
    // XDG_RUNTIME_DIR is.
    AssetScope scope(AssetScopeSettings settings) const {
        const FolderResolver folders(shell::PathResolver(
            "app.orvia", std::nullopt, [this](std::string_view name) -> std::optional<std::string> {
                const auto it = env.find(std::string(name));
                if (it == env.end()) return std::nullopt;
                return it->second;
            }));
        auto resolved = AssetScope::resolve(settings, folders);
        if (!resolved) ADD_FAILURE() << resolved.error().message;
        return std::move(*resolved);
    }

    // The configuration is built once for the whole run, but the scope is resolved on each call
    // because every test has a different home.
    AssetScope configured() const {
        static const auto c = build_app_context(AssetTable::embedded());
        return scope(c->configuration.app.security.asset_scope);
    }

    // Encodes every byte except ASCII letters, digits and "/.-_", so "ho[m]e*" becomes
    // "ho%5Bm%5De%2A". The loop variable is unsigned because std::isalnum is undefined for
    // negative values and "%02X" would print a negative one with more than two digits.
    static std::string url_path(const fs::path& p) {
        std::string out;
        for (unsigned char ch : p.string()) {
            if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') out += static_cast<char>(ch);
            else {
                // A percent sign, two hex digits and the terminating NUL.
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", ch);
                out += buf;
            }
        }
        return out;
    }

    testing::TempDir dir;
    fs::path home;
    std::map<std::string, std::string> env;
};

TEST_F(AssetProtocol, ServesWhatTheScopeAdmitsAndNothingElse) {
    const AssetScope s = configured();
    // A 404 is expected only where the scope admits the path. "..%2F" hides its slashes until the
    // path is decoded, so the decoded form must be judged. "%00" puts a NUL after "notes.txt",
    // where a C string would end and name a file that may be served.
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {url_path(home / "notes.txt"), 200},
        {url_path(home / ".hidden/secret.txt"), 200},  // wildcards take a leading dot
        {url_path(home / ".local/share/app.orvia/logs/orvia.2026-01-01.log"), 200},  // "$APPLOG/**"
        {url_path(home / "missing.txt"), 404},
        {url_path(home / "Documents"), 404},  // a folder is no file
        {url_path(home / "link-out"), 403},   // a link that leads out of the scope
        {url_path(home) + "/..%2F..%2Foutside/passwd", 403},
        {url_path(home / ".." / "outside/passwd"), 403},
        {url_path(dir.path() / "homeXe/notes.txt"), 403},  // "[m]" and "*" of the home's name are literal
        {url_path(dir.path() / "nowhere/x"), 403},          // out of scope and missing: no hint which
        {url_path(home) + "/notes.txt%00.png", 403},
        {"relative/notes.txt", 403},
    };
    for (const auto& c : cases) {
        // The request is the encoded path, whether one of the application's own pages asks, and
        // the Range header if there is one.
        const auto r = serve_asset(s, {c.path, true, std::nullopt});
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 403) {
            ASSERT_TRUE(r.log_warning.has_value()) << c.path;
            EXPECT_EQ(r.log_warning->rfind("asset protocol not configured to allow the path: ", 0), 0u);
            EXPECT_EQ(r.log_warning->find('\0'), std::string::npos);  // control characters escaped
        }
    }
    const auto ok = serve_asset(s, {url_path(home / "notes.txt"), true, std::nullopt});
    EXPECT_EQ(body_of(ok), "0123456789abcdefghijklmnopqrstuvwxyz");
    const std::map<std::string, std::string> headers(ok.headers.begin(), ok.headers.end());
    EXPECT_EQ(headers.at("Content-Type"), "text/plain");
    // Ten digits and 26 letters.
    EXPECT_EQ(headers.at("Content-Length"), "36");
}

TEST_F(AssetProtocol, OnlyTheApplicationsOwnPagesAreServed) {
    const AssetScope s = configured();
    // The same file is served in the test above; only the own-page flag differs, so the flag alone
    // brings the refusal.
    const auto r = serve_asset(s, {url_path(home / "notes.txt"), false, std::nullopt});
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(r.file);
}

TEST_F(AssetProtocol, ByteRanges) {
    const AssetScope s = configured();
    const std::string path = url_path(home / "notes.txt");
    // Both ends of a range are inclusive, so 10-19 is ten bytes, starting at the "a" after the ten
    // digits. "-4" means the last four: 36 - 4 = 32. An end past the file is cut to byte 35, but a
    // start at 36 has nothing to give and is a 416.
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    } cases[] = {
        {"bytes=10-19", 206, "abcdefghij", "bytes 10-19/36"},
        {"bytes=30-", 206, "uvwxyz", "bytes 30-35/36"},
        {"bytes=-4", 206, "wxyz", "bytes 32-35/36"},
        {"bytes=30-99", 206, "uvwxyz", "bytes 30-35/36"},
        {"bytes=36-40", 416, "", "bytes */36"},
        {"bytes=5-2", 200, "0123456789abcdefghijklmnopqrstuvwxyz", nullptr},  // malformed: whole file
        {"items=1-2", 200, "0123456789abcdefghijklmnopqrstuvwxyz", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = serve_asset(s, {path, true, std::string_view(c.range)});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(body_of(r), c.body) << c.range;
        const std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
        if (c.content_range) {
            EXPECT_EQ(headers.at("Content-Range"), c.content_range) << c.range;
        } else {
            // An answer with the whole file must not claim to be a part.
            EXPECT_FALSE(headers.count("Content-Range")) << c.range;
        }
    }
}

TEST_F(AssetProtocol, FolderVariablesOnLinux) {
    // The lookup reads env each time it is called, so the changes at the end of this test reach
    // this same resolver. Unlike the one in scope(), it is given a resource folder.
    const FolderResolver folders(shell::PathResolver(
        "app.orvia", "/opt/orvia/resources", [this](std::string_view name) -> std::optional<std::string> {
            const auto it = env.find(std::string(name));
            return it == env.end() ? std::nullopt : std::optional(it->second);
        }));
    const std::string h = home.string();
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"$HOME", h},
        {"$CONFIG", h + "/.config"},
        {"$DATA", h + "/.local/share"},
        {"$LOCALDATA", h + "/.local/share"},
        {"$CACHE", h + "/.cache"},
        {"$EXE", h + "/.local/bin"},
        {"$FONT", h + "/.local/share/fonts"},
        {"$DOCUMENT", h + "/Documents"},
        {"$AUDIO", h + "/Music"},
        {"$DOWNLOAD", std::nullopt},  // not in user-dirs.dirs
        {"$RUNTIME", std::nullopt},   // XDG_RUNTIME_DIR empty
        {"$RESOURCE", "/opt/orvia/resources"},
        {"$TEMP", (dir.path() / "tmp").string()},
        {"$APPCONFIG", h + "/.config/app.orvia"},
        {"$APPDATA", h + "/.local/share/app.orvia"},
        {"$APPLOCALDATA", h + "/.local/share/app.orvia"},
        {"$APPCACHE", h + "/.cache/app.orvia"},
        {"$APPLOG", h + "/.local/share/app.orvia/logs"},
        {"$APP", std::nullopt},
        {"$LOG", std::nullopt},
    };
    // The application's folders are the base folder plus the identifier. "$APP" and "$LOG" stand
    // for no folder, although the configured scope lists patterns for them.
    for (const auto& [variable, expected] : cases) EXPECT_EQ(folders.resolve(variable), expected) << variable;

    env["XDG_CONFIG_HOME"] = "relative/config";  // not absolute: ignored
    env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    // With the relative value ignored, the folder falls back to the one below HOME.
    EXPECT_EQ(folders.resolve("$CONFIG"), h + "/.config");
    // An absolute XDG_DATA_HOME replaces ".local/share", and the log folder moves with it.
    EXPECT_EQ(folders.resolve("$APPLOG"), (dir.path() / "data/app.orvia/logs").string());
}

TEST_F(AssetProtocol, UnresolvedVariablesAndLiteralPatternsAllowNothing) {
    // "$RUNTIME" cannot be resolved here: its patterns are dropped. "$APP" and "$LOG" stay literal.
    const AssetScope s = scope({{"$RUNTIME/**", "$APP/*", "$APP/**", "$LOG/**"}, {}, false});
    // Four patterns go in and the "$RUNTIME" one is dropped. The other three still begin with "$",
    // which no absolute path does.
    EXPECT_EQ(s.allowed().size(), 3u);
    EXPECT_EQ(serve_asset(s, {url_path(home / "notes.txt"), true, std::nullopt}).status, 403);

    // The allow pattern covers the hidden file too, so its refusal shows that a deny pattern wins.
    const AssetScope denied = scope({{"$HOME/**"}, {"$HOME/.hidden/**"}, false});
    EXPECT_EQ(serve_asset(denied, {url_path(home / ".hidden/secret.txt"), true, std::nullopt}).status, 403);
    EXPECT_EQ(serve_asset(denied, {url_path(home / "notes.txt"), true, std::nullopt}).status, 200);

    // The last field asks for a literal leading dot: "**" then no longer matches ".hidden", which
    // the configured scope serves.
    const AssetScope literal_dot = scope({{"$HOME/**"}, {}, true});
    EXPECT_EQ(serve_asset(literal_dot, {url_path(home / ".hidden/secret.txt"), true, std::nullopt}).status, 403);

    const FolderResolver folders(shell::PathResolver("app.orvia"));
    // "**" must be a whole path component, so "a**" does not compile and the resolve fails.
    EXPECT_FALSE(AssetScope::resolve({{"$HOME/a**"}, {}, false}, folders).ok());
}


TEST_F(AssetProtocol, ALargeFileOrRangeIsAnsweredWithoutReadingIt) {
    const AssetScope s = configured();
    const fs::path big = home / "big.bin";
    {
        // The temporary stream is closed at the end of this statement, so its byte is written
        // before the file grows. The rest is a hole that takes up almost no disk space.
        std::ofstream(big).put('x');
        fs::resize_file(big, 3ull << 29);  // 1.5 GiB, sparse
    }
    const auto rss_kb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        // The line gives the resident size in kB. The six characters of "VmRSS:" are skipped, and
        // stol passes over the blanks and stops at the unit.
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    const long before = rss_kb();
    struct Case {
        std::optional<std::string_view> range;
        int status;
        // 3 << 29 is 1,610,612,736 bytes. An open range runs to the end of the file, so starting
        // at 1024 leaves 1024 bytes fewer.
        std::uint64_t offset, length;
    } cases[] = {
        {std::nullopt, 200, 0, 3ull << 29},
        {"bytes=0-", 206, 0, 3ull << 29},
        {"bytes=1024-", 206, 1024, (3ull << 29) - 1024},
    };
    std::vector<AssetResponse> kept;  // all alive at once: none may hold the bytes
    for (const auto& c : cases) {
        kept.push_back(serve_asset(s, {url_path(big), true, c.range}));
        const auto& r = kept.back();
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.file);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.length, c.length);
    }
    // The limit is 64 MiB, while reading even one of these answers into memory would add about 1.5
    // GiB.
    EXPECT_LT(rss_kb() - before, 64 * 1024) << "kB more resident while the answers are held";
}

// The protocol answers on the main thread. A FIFO in the temporary folder, which any local user
// can make, must get its answer at once; a request still waiting after a second is let go by
// opening the FIFO's other end, so that the fault fails the check instead of hanging the suite.
TEST_F(AssetProtocol, AFifoInTheScopeIsRefusedWithoutWaiting) {
    const AssetScope s = configured();
    fs::create_directories(dir.path() / "tmp");
    const fs::path fifo = dir.path() / "tmp" / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const std::string path = url_path(fifo);
    // Running the request as a task on another thread lets this one wait with a time limit. The
    // lambda refers to s and path, which stay alive because the thread is joined below.
    std::packaged_task<AssetResponse()> task([&] { return serve_asset(s, {path, true, std::nullopt}); });
    auto answer = task.get_future();
    std::thread server(std::move(task));
    const bool in_time = answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!in_time) {
        // On Linux, opening a FIFO for both reading and writing does not wait, and it supplies the
        // writer that a blocked open is waiting for.
        const int other_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (other_end >= 0) ::close(other_end);
    }
    // Joined before any check that could leave the test: destroying a thread that is still
    // joinable ends the program.
    server.join();
    EXPECT_TRUE(in_time) << "the open waited for a writer";
    const AssetResponse r = answer.get();
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.file);

    // A regular file there is served, and its descriptor blocks as a file's should.
    write_file(dir.path() / "tmp" / "shot.png", "png");
    const AssetResponse served = serve_asset(s, {url_path(dir.path() / "tmp" / "shot.png"), true, std::nullopt});
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(body_of(served), "png");
    // An open that avoids waiting on a FIFO uses O_NONBLOCK; the flag must be gone from the
    // descriptor that is handed out.
    EXPECT_EQ(::fcntl(served.file.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(AssetProtocol, OpeningBelowTheScopeFolderFollowsNoLink) {
    write_file(home / "Pictures/a.png", "png");
    // One link to a folder and one to a file, both with targets inside home, so a refusal cannot
    // come from where they lead.
    fs::create_directory_symlink(home / "Pictures", home / "pics");
    fs::create_symlink(home / "Pictures/a.png", home / "Pictures/b.png");
    const struct {
        const char* relative;
        bool opens;
    } cases[] = {
        {"Pictures/a.png", true},
        {"pics/a.png", false},       // a link on the way
        {"Pictures/b.png", false},   // the file itself a link
        {"Pictures/../notes.txt", false},
        {"../outside/passwd", false},
    };
    // "Pictures/../notes.txt" also ends at a file inside home and is still refused: what counts is
    // how the path is walked, not where it ends.
    for (const auto& c : cases) {
        auto opened = open_beneath(home.string(), c.relative);
        EXPECT_EQ(opened.ok(), c.opens) << c.relative;
    }
}

TEST_F(AssetProtocol, AFolderSwappedForALinkDuringTheRequestDoesNotLeadOut) {
    // "swap/d" changes between a real folder in the scope and a link to a folder outside it,
    // atomically, while requests for "swap/d/file.txt" run: none may get the outside file.
    const AssetScope s = scope({{"$HOME/**"}, {}, false});
    // The two files differ in content, so a body tells which folder it was read from.
    write_file(home / "swap/d/file.txt", "inside");
    write_file(dir.path() / "outside/secret/file.txt", "SECRET");
    fs::create_directory_symlink(dir.path() / "outside/secret", home / "swap/link");
    const std::string d = (home / "swap/d").string(), link = (home / "swap/link").string();

    // Both are atomic because the swapping thread and this one use them at the same time.
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            // RENAME_EXCHANGE swaps the two names in one step, so "swap/d" exists at every moment
            // and is either the folder or the link. If the file system lacks the call, the thread
            // records a failure and ends.
            if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
                ADD_FAILURE() << "renameat2: " << std::strerror(errno);
                return;
            }
            swaps.fetch_add(1);
        }
    });
    std::map<std::string, int> seen;
    const std::string path = url_path(home / "swap/d/file.txt");
    for (int i = 0; i < 40000; ++i) {
        const auto r = serve_asset(s, {path, true, std::nullopt});
        // Counts the outcomes: the body for a 200, otherwise the status as text, so a refusal
        // while the link is in place shows up under its number.
        seen[r.status == 200 ? body_of(r) : std::to_string(r.status)]++;
    }
    stop = true;
    swapper.join();
    // Guards the test itself: with too few swaps the requests would hardly ever have met the link.
    EXPECT_GT(swaps.load(), 100);
    EXPECT_EQ(seen.count("SECRET"), 0u) << "served the file outside the scope " << seen["SECRET"] << " times";
    // Some requests must succeed, or refusing everything would pass as well.
    EXPECT_GT(seen["inside"], 0);
}

}  // namespace
}  // namespace orvia::context
