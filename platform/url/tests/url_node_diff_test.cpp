// Differential test: every case is parsed here and by Node's URL class (a real child process,
// run once over the whole table), and the outcome and every URL API field must agree.

#include "platform/url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace orvia::url {
namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view input;
    const char* base = nullptr;
};

constexpr const char* HTTP_BASE = "http://user:pass@h:8080/a/b/c?q#f";
constexpr const char* FILE_DRIVE_BASE = "file:///C:/dir/f";
constexpr const char* FILE_BASE = "file:///home/u/f";
constexpr const char* FILE_HOST_BASE = "file://host/dir/f";
constexpr const char* NON_SPECIAL_BASE = "sc://h/a/b";

// Inputs whose hosts need full Unicode IDNA are left out: Node would map them, we refuse them.
const Case CASES[] = {
    // Plain absolute URLs of the schemes the program meets.
    {"https://example.com"},
    {"HTTPS://EXAMPLE.COM/Path?Q#F"},
    {"http://example.com:8080/a/b?c=d#e"},
    {"http://localhost:1420/"},
    {"http://127.0.0.1:51234/auth/callback?code=x&state=y"},
    {"ws://127.0.0.1:9000/rpc?x=1"},
    {"wss://h:443/"},
    {"ftp://h:21/f"},
    {"ftp://anon:x@ftp.example/"},
    {"orvia://open/settings?x=1"},
    {"ORVIA://Host/P"},
    {"orvia:x"},
    {"about:blank"},
    {"data:text/plain,hello world"},
    {"data:text/html;base64,PGI+"},
    {"mailto:User@Example.com"},
    {"tel:+1-555-0100"},
    {"javascript:alert(1)"},
    {"urn:isbn:0451450523"},
    {"a+b-c.d:x"},
    {"blob:https://a:8/x"},
    {"blob:file:///x"},
    {"blob:sc://a/x"},

    // White space: C0 and space trimmed at both ends, tabs and newlines removed anywhere.
    {"  http://a/  "},
    {"\t\nhttp://a/\r\n"},
    {"\x01\x1F http://a/x \x7F"},
    {"\x01http://a/\0"sv},
    {"ht\ttp://a/b"},
    {"http://a/b\nc"},
    {"http://ex\tample.com/"},
    {"http://a/ b"},
    {"http://a/\x7F"},
    {"http://exa mple.com"},
    {"http://a\0b/"sv},
    {""},
    {"   "},

    // Backslashes count as slashes in special URLs only.
    {"http:\\\\a\\b\\c"},
    {"http:/\\a/b"},
    {"https:\\\\\\\\a"},
    {"sc:\\\\a\\b"},
    {"sc://a\\b/"},
    {"sc://h/a\\b"},
    {"file:\\\\\\C:\\x"},
    {"\\\\server\\share", "http://a/b"},
    {"\\x", "http://a/b/c"},

    // Schemes and slashes.
    {"1http://a"},
    {"http:"},
    {"https://"},
    {"http:a"},
    {"http:/a"},
    {"http:///a"},
    {"sc:"},
    {"sc:/"},
    {"sc://"},
    {"sc:///"},
    {"sc://x/"},
    {"sc:/.//p"},
    {"sc:/..//p"},
    {"sc:/a/..//p"},
    {"non-spec:/a/../b"},
    {"non-spec:/a/./b/."},
    {"sc://h/a/%2e%2E/b"},
    {"sc:a/../b"},
    {"//h/x"},
    {"x"},

    // Credentials.
    {"http://user:pass@host/"},
    {"http://user@host/"},
    {"http://:pass@host/"},
    {"http://user:@host/"},
    {"http://@host/"},
    {"http://a@b@c/"},
    {"http://a:b:c@h/"},
    {"http://us er:p@ss@h/"},
    {"http://u%41:p%zz@h/"},
    {"http://u;=[]^|`{}'@h/"},
    {"http://u\\v@h/"},
    {"sc://u\\v@h/"},
    {"https://\xC3\xBC:\xC3\xA4@h/"},
    {"http://user@/x"},
    {"http://user:pass@:80/"},
    {"sc://u@/"},
    {"sc://@/"},

    // Domains: lower-cased, percent-decoded, forbidden code points refused.
    {"http://EXAMPLE.com./"},
    {"http://a..b/"},
    {"http://./"},
    {"http://../"},
    {"http://%41%42.com/"},
    {"http://a%25b/"},
    {"http://a%2Fb/"},
    {"http://a%20b/"},
    {"http://a%00b/"},
    {"http://a%7Fb/"},
    {"http://a<b/"},
    {"http://a^b/"},
    {"http://a|b/"},
    {"http://a%zzb/"},
    {"http://a_b.com/"},
    {"http://a!$&'()*+,;=b/"},
    {"http://a\"b/"},
    {"http://a`b{}/"},
    {"http://xn--nxasmq6b.com/"},
    {"http://XN--NXASMQ6B.com/"},
    {"http://xn--a.com/"},
    {"http://%ff/"},
    {"http://a:b/"},
    {"http://h:80:80/"},

    // Opaque hosts of non-special URLs.
    {"sc://a%zz/"},
    {"sc://%41b/"},
    {"sc://a b/"},
    {"sc://a\"b/"},
    {"sc://\xC3\xBF/"},
    {"sc://0x7f.1/"},
    {"sc://:1/"},
    {"sc://h:/"},
    {"sc://h:0/"},
    {"sc://h:65536/"},
    {"sc://[::1]/"},
    {"sc://[::1/"},

    // IPv4 in its number forms.
    {"http://192.168.0.1/"},
    {"http://0x7f.1/"},
    {"http://0X7F.1/"},
    {"http://0x7F000001/"},
    {"http://2130706433/"},
    {"http://017700000001/"},
    {"http://0177.0.0.1/"},
    {"http://127.1/"},
    {"http://127.0.1/"},
    {"http://1.2.3.4./"},
    {"http://1.2.3.4../"},
    {"http://1.2.3.4.5/"},
    {"http://256.0.0.1/"},
    {"http://1.2.3.256/"},
    {"http://1.2.65535/"},
    {"http://1.2.65536/"},
    {"http://4294967295/"},
    {"http://4294967296/"},
    {"http://0xffffffff/"},
    {"http://0x100000000/"},
    {"http://99999999999999999999/"},
    {"http://09/"},
    {"http://08.1/"},
    {"http://0x/"},
    {"http://0x.0x.0/"},
    {"http://1..2/"},
    {"http://foo.0x4/"},
    {"http://foo.1/"},
    {"http://1.foo/"},
    {"http://0.0.0.0/"},
    {"http://%30x7f.1/"},
    {"http://1.2.3.09/"},

    // IPv6: compression, embedded IPv4, serialisation.
    {"http://[::1]/"},
    {"http://[::]/"},
    {"http://[0:0:0:0:0:0:0:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/"},
    {"http://[1:0:0:0:2:0:0:3]/"},
    {"http://[1:0:2:0:3:0:4:0]/"},
    {"http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/"},
    {"http://[1:2:3:4:5:6:7::]/"},
    {"http://[1::2::3]/"},
    {"http://[::ffff:192.168.0.1]/"},
    {"http://[::127.0.0.1]/"},
    {"http://[::1.2.3]/"},
    {"http://[::1.2.3.4.5]/"},
    {"http://[::01.2.3.4]/"},
    {"http://[::256.0.0.1]/"},
    {"http://[1:2:3:4:5:6:1.2.3.4]/"},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/"},
    {"http://[ABCD::EF]/"},
    {"http://[0001:0002::]/"},
    {"http://[12345::]/"},
    {"http://[:1]/"},
    {"http://[1:]/"},
    {"http://[::1]:8080/"},
    {"http://[::1]:80/"},
    {"http://[fe80::1%25eth0]/"},
    {"http://[::1]x/"},
    {"http://[www.example.com]/"},
    {"http://[::1/"},
    {"http://[/"},
    {"ws://[::1]:9000/"},

    // Ports.
    {"http://example.com:80/"},
    {"https://example.com:443/"},
    {"https://h:80/"},
    {"ws://127.0.0.1:80/x"},
    {"wss://h:80/"},
    {"ftp://h:22/f"},
    {"http://h:0/"},
    {"http://h:65535/"},
    {"http://h:65536/"},
    {"http://h:99999999999999999999/"},
    {"http://h:00080/"},
    {"http://h:-1/"},
    {"http://h:8a/"},
    {"http://h: 80/"},
    {"http://h:/"},
    {"http://h:8080?x"},
    {"http://h:8080#x"},
    {"http://h:8080\\x"},
    {"file://h:80/"},

    // Paths: dot segments and the path encode set.
    {"http://h/a/./b/../c"},
    {"http://h/a/%2e/b/%2E%2e/c"},
    {"http://h/a/.%2E/b"},
    {"http://h/a/%2e./b"},
    {"http://h/.."},
    {"http://h/../../a"},
    {"http://h/a/.."},
    {"http://h/a/."},
    {"http://h/a/..?q"},
    {"http://h/%2e%2e%2f"},
    {"http://h/a%2Fb"},
    {"http://h/\xC3\xA4"},
    {"http://h/a b<>\"`{}|^'#frag"},
    {"http://h/%zz%"},
    {"http://h/?"},
    {"http://h/#"},
    {"http://h?q"},
    {"http://h#f"},
    {"http://h/a?b#c?d#e"},

    // Query and fragment encode sets.
    {"http://h/?a=b c&d='e'\"<>`{}"},
    {"sc://h/?a b'\"<>"},
    {"http://h/#a b`<>\"{}'"},
    {"http://h/?\xC3\xA4#\xC3\xA4"},
    {"http://h/?a%zz#%zz"},

    // Opaque paths.
    {"about:a #x"},
    {"data:a b"},
    {"sc:a\x01" "b"},
    {"sc:\xC3\xA4"},
    {"mailto:a?b#c"},
    {"javascript:a%20b"},
    {"sc:a?b c'"},
    {"sc: x"},

    // File URLs, drive letters and hosts.
    {"file:///C:/x"},
    {"file:///C|/x"},
    {"file:/C|/x"},
    {"file://C|/x"},
    {"file:C:/x"},
    {"file:///C:/../.."},
    {"file:///C:/a/../../b"},
    {"file:///C:"},
    {"file:///c:/x"},
    {"file:///CC:/x"},
    {"file:///C:x"},
    {"file://localhost/etc/passwd"},
    {"file://LOCALHOST/x"},
    {"file://host/share/f"},
    {"file://host/C:/x"},
    {"file:///home/u/a%20b.txt"},
    {"file:"},
    {"file:x"},
    {"file:///"},
    {"file://"},
    {"file:////x"},
    {"file:?q"},
    {"file:#f"},
    {"file:\\\\h\\p"},
    {"file://127.0.0.1/x"},
    {"file://0x7f.1/x"},
    {"file://[::1]/x"},
    {"file://h%41/x"},
    {"file://%zz/x"},
    {"file://a b/x"},

    // Relative references against a special base with credentials, port, query and fragment.
    {"", HTTP_BASE},
    {"#g", HTTP_BASE},
    {"?y", HTTP_BASE},
    {"?", HTTP_BASE},
    {"#", HTTP_BASE},
    {"d", HTTP_BASE},
    {"./d", HTTP_BASE},
    {"../d", HTTP_BASE},
    {"../../../../d", HTTP_BASE},
    {"/d", HTTP_BASE},
    {"//other/x", HTTP_BASE},
    {"\\\\other\\x", HTTP_BASE},
    {"\\d", HTTP_BASE},
    {"https:d", HTTP_BASE},
    {"http:d", HTTP_BASE},
    {"http:/d", HTTP_BASE},
    {"http://d", HTTP_BASE},
    {"http:", HTTP_BASE},
    {"ws:", HTTP_BASE},
    {"sc:x", HTTP_BASE},
    {".", HTTP_BASE},
    {"..", HTTP_BASE},
    {";x", HTTP_BASE},
    {"d?e#f", HTTP_BASE},
    {"%2e%2e/d", HTTP_BASE},
    {"  d  ", HTTP_BASE},
    {"g/.", HTTP_BASE},
    {"g/..", HTTP_BASE},
    {"//", HTTP_BASE},
    {"///x", HTTP_BASE},
    {"//[::1]:99/z", HTTP_BASE},

    // Relative references against non-special and opaque bases.
    {"c", NON_SPECIAL_BASE},
    {"../c", NON_SPECIAL_BASE},
    {"/c", NON_SPECIAL_BASE},
    {"//x/y", NON_SPECIAL_BASE},
    {"//", NON_SPECIAL_BASE},
    {"?q", NON_SPECIAL_BASE},
    {"\\c", NON_SPECIAL_BASE},
    {"x", "about:blank"},
    {"", "about:blank"},
    {"#frag", "about:blank"},
    {"#y", "mailto:a@b?x"},
    {"#f", "data:text/plain,hi"},
    {"https://a/", "about:blank"},

    // Relative references against file bases.
    {"/x", FILE_DRIVE_BASE},
    {"..\\..\\y", FILE_DRIVE_BASE},
    {"D:/z", FILE_DRIVE_BASE},
    {"D|", FILE_DRIVE_BASE},
    {"?q", FILE_DRIVE_BASE},
    {"#f", FILE_DRIVE_BASE},
    {"", FILE_DRIVE_BASE},
    {"//h/x", FILE_DRIVE_BASE},
    {"file:z", FILE_DRIVE_BASE},
    {"x", FILE_DRIVE_BASE},
    {"a", FILE_BASE},
    {"/b", FILE_BASE},
    {"../../..", FILE_BASE},
    {"file:///C|/x", FILE_BASE},
    {"x", FILE_HOST_BASE},
    {"/y", FILE_HOST_BASE},
    {"?q", FILE_HOST_BASE},
    {"D:", FILE_HOST_BASE},
};

nlohmann::json fields_of(const Url& url) {
    return {{"ok", true},
            {"href", url.href()},
            {"origin", url.origin()},
            {"protocol", url.protocol()},
            {"username", url.username()},
            {"password", url.password()},
            {"host", url.host()},
            {"hostname", url.hostname()},
            {"port", url.port()},
            {"pathname", url.pathname()},
            {"search", url.search()},
            {"hash", url.hash()}};
}

std::string run_node(const std::filesystem::path& cases_file) {
    auto quoted = [](const std::string& path) { return "'" + path + "'"; };
    std::string command = quoted(ORVIA_NODE_EXECUTABLE) + " " + quoted(ORVIA_URL_ORACLE_SCRIPT) +
                          " " + quoted(cases_file.string());
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string output;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    int status = pclose(pipe);
    return status == 0 ? output : std::string();
}

TEST(UrlAgainstNode, EveryCaseMatchesNodesUrlClass) {
    ASSERT_TRUE(std::filesystem::exists(ORVIA_NODE_EXECUTABLE))
        << "Node is needed as the URL oracle (package nodejs): " << ORVIA_NODE_EXECUTABLE;

    nlohmann::json input = nlohmann::json::array();
    for (const auto& c : CASES) {
        input.push_back({{"input", std::string(c.input)},
                         {"base", c.base ? nlohmann::json(c.base) : nlohmann::json(nullptr)}});
    }
    auto folder = std::filesystem::temp_directory_path() /
                  ("orvia-url-oracle-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto cases_file = folder / "cases.json";
    std::ofstream(cases_file) << input.dump();
    std::string output = run_node(cases_file);
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(output.empty()) << "node did not run the oracle script";

    auto expected_all = nlohmann::json::parse(output);
    ASSERT_EQ(expected_all.size(), std::size(CASES));
    for (std::size_t i = 0; i < std::size(CASES); ++i) {
        const auto& c = CASES[i];
        const auto& expected = expected_all[i];
        nlohmann::json actual;
        if (c.base) {
            auto base = parse(c.base);
            ASSERT_TRUE(base.ok()) << c.base;
            auto url = parse(c.input, &*base);
            actual = url.ok() ? fields_of(*url) : nlohmann::json{{"ok", false}};
        } else {
            auto url = parse(c.input);
            actual = url.ok() ? fields_of(*url) : nlohmann::json{{"ok", false}};
        }
        EXPECT_EQ(actual, expected) << "input " << nlohmann::json(std::string(c.input)).dump()
                                    << " base " << (c.base ? c.base : "(none)");
    }
}

// Node 20's parser (ada 2.9.2) departs from the Standard's text here; we follow the text, so
// these inputs are checked against the Standard's result instead of against Node.
TEST(UrlAgainstNode, WhereNodeDepartsFromTheStandardTheStandardHolds) {
    struct {
        const char* input;
        const char* base;
        const char* href;  // nullptr: a failure
    } cases[] = {
        // A last ".." leaves an empty segment ("/usr/.." is "/"), in non-special URLs too.
        {"sc://h/..", nullptr, "sc://h/"},
        {"sc:/..", nullptr, "sc:/"},
        {"sc:/%2e%2e?q", nullptr, "sc:/?q"},
        {"/..", NON_SPECIAL_BASE, "sc://h/"},
        // Only a drive letter that is the whole first segment is kept from "..".
        {"file:///c:x/../y", nullptr, "file:///y"},
        {"..", "file:///c:x/y", "file:///"},
        // Against an opaque-path base only a bare fragment is a valid reference.
        {"x#y", "about:blank", nullptr},
        {"a#", "mailto:x", nullptr},
    };
    for (const auto& c : cases) {
        Result<Url> url = fail("no base");
        if (c.base) {
            auto base = parse(c.base);
            ASSERT_TRUE(base.ok()) << c.base;
            url = parse(c.input, &*base);
        } else {
            url = parse(c.input);
        }
        if (!c.href) {
            EXPECT_FALSE(url.ok()) << c.input;
            continue;
        }
        ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().message;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

}  // namespace
}  // namespace orvia::url
