// Serving a page's request from the embedded table: every route of the interface gets the page.
#include <gtest/gtest.h>

#include "context/serving.hpp"

namespace orvia::context {
namespace {

TEST(Serving, PathsResolveToTheRightAssetWithItsType) {
    const AssetTable table = AssetTable::embedded();
    // path is what the page asks for, and key is the table entry that must answer. A path with no
    // asset of its own expects "/index.html", which leaves the route to the interface's own code.
    struct Case {
        const char* path;
        const char* key;
        const char* mime;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/main", "/index.html", "text/html"},
        {"/indicator", "/index.html", "text/html"},
        {"/indicator/", "/index.html", "text/html"},
        {"/tessary-module", "/index.html", "text/html"},
        {"/some/route/of/the/interface", "/index.html", "text/html"},
        {"/assets/main.js", "/assets/main.js", "text/javascript"},
        {"/assets/main.js/", "/assets/main.js", "text/javascript"},  // one trailing "/" dropped
        {"/assets/%6Dain.js", "/assets/main.js", "text/javascript"},  // escapes decoded
        {"/assets/app.css", "/assets/app.css", "text/css"},
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
        {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"/%FF", "/index.html", "text/html"},
        {"/INDEX.HTML", "/index.html", "text/html"},  // case matters: the fallback answers
    };
    for (const auto& c : cases) {
        const auto served = serve_app_request(table, c.path);
        // Fatal, because served is dereferenced below.
        ASSERT_TRUE(served.ok()) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->mime_type, c.mime) << c.path;
        // The embedded table sets no policy for any of these assets, the HTML page included.
        EXPECT_FALSE(served->content_security_policy.has_value()) << c.path;
        EXPECT_FALSE(served->body.empty());
    }
}

TEST(Serving, CandidatesAddHtmlAndIndexHtml) {
    // A small table with "/about.html" and "/docs/index.html" but no page at the top.
    const std::uint8_t hello[] = {0x8f, 0x00, 0x80, 0x68, 0x69, 0x03};  // Brotli stream of "hi"
    const Asset entries[] = {{"/about.html", hello, "text/html", true}, {"/docs/index.html", hello, "text/html", true}};
    // Must list the paths in the same order as entries, because the layout's order refers to
    // positions in this vector.
    const std::vector<std::string> keys{"/about.html", "/docs/index.html"};
    const auto layout = build_phf(keys);
    ASSERT_TRUE(layout.ok());
    // The lookup computes a slot, so the assets have to stand in slot order: slot s holds
    // entries[order[s]]. Left in their original order, a path could find the wrong asset.
    const Asset ordered[] = {entries[layout->order[0]], entries[layout->order[1]]};
    const AssetTableData data{layout->key, layout->displacements, ordered, {}, {}, {}};
    const AssetTable table(data);
    // Assets are stored compressed, and load() returns the decoded bytes: the six-byte stream
    // yields two.
    ASSERT_EQ(table.load("/about.html").value(), (std::vector<std::uint8_t>{'h', 'i'}));

    // "/about" has no entry of its own and is found by adding ".html"; "/docs" is found by adding
    // "/index.html", with or without its trailing slash.
    EXPECT_EQ(serve_app_request(table, "/about")->key, "/about.html");
    EXPECT_EQ(serve_app_request(table, "/docs")->key, "/docs/index.html");
    EXPECT_EQ(serve_app_request(table, "/docs/")->key, "/docs/index.html");
    // This table has no "/index.html" at the top, so the fallback that answers unknown routes in
    // the test above has nothing to serve. The error names the path without its leading slash.
    const auto missing = serve_app_request(table, "/nowhere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "asset not found: nowhere");
}

TEST(Serving, PercentDecodingReplacesInvalidUtf8) {
    // The three escapes form one valid UTF-8 character, the euro sign, and must be decoded
    // together.
    EXPECT_EQ(percent_decode_path("/%E2%82%AC.txt"), "/\xE2\x82\xAC.txt");
    // 0xFF never occurs in UTF-8, so it becomes U+FFFD, whose bytes are EF BF BD.
    EXPECT_EQ(percent_decode_path("/%FF"), "/\xEF\xBF\xBD");
    // C0 AF is a two-byte spelling of "/" that UTF-8 forbids. Each byte is replaced on its own, so
    // no extra separator appears in the path.
    EXPECT_EQ(percent_decode_path("/%C0%AF"), "/\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    // A "%" without two hex digits after it is not an escape and stays as written.
    EXPECT_EQ(percent_decode_path("/100%"), "/100%");
    EXPECT_EQ(percent_decode_path("/a%2"), "/a%2");
}

}  // namespace
}  // namespace orvia::context
