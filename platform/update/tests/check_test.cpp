// The check and the download against a loopback HTTPS server whose authority the test made.
#include "platform/update/check.hpp"
#include "platform/update/download.hpp"

#include "platform/update/tests/keys.hpp"
#include "platform/update/tests/tls_server.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvia::update {
namespace {

using testing::http_response;
using testing::slurp;
using testing::spill;

// TEMPLATE as it must look once filled in for version 0.1.4. Answers are registered under this
// address while check() asks with TEMPLATE, so the two must change together.
constexpr const char* LATEST = "/api/v1/updates/latest?target=linux&arch=x86_64&current_version=0.1.4";
constexpr const char* TEMPLATE = "/api/v1/updates/latest?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// Gives each test its own folder, server and transport. The tests script an answer for a path and
// then run the check against it.
class UpdateServer : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing::make_temp_folder();
        // A failed ASSERT leaves SetUp at once, so the server is never given a path below an empty
        // folder name.
        ASSERT_FALSE(folder.empty());
        server = std::make_unique<testing::TlsServer>(folder / "server");
        ASSERT_TRUE(server->running()) << "openssl s_server did not start";
        // The server's certificate comes from the test's own authority, so the client has to be
        // told of it before any request.
        transport.ca_file = server->ca_file();
        transport.check_timeout = std::chrono::seconds(10);
        transport.stall_timeout = std::chrono::seconds(5);
    }
    void TearDown() override {
        // The server object goes first, because it was given a folder inside the one removed next.
        server.reset();
        std::filesystem::remove_all(folder);
    }

    Result<std::optional<UpdateOffer>> check(std::vector<std::string> endpoints) {
        // The running version is fixed at 0.1.4; "newer", "older" and "the same" in the cases
        // below are relative to it.
        return check_for_update({std::move(endpoints), "0.1.4"}, transport);
    }
    Result<std::optional<UpdateOffer>> check() { return check({server->url(TEMPLATE)}); }

    std::filesystem::path folder;
    std::unique_ptr<testing::TlsServer> server;
    Transport transport;
};

// Joins the text without JSON escaping, so version and url must not hold quotes or backslashes.
std::string offer_json(std::string_view version, std::string_view url = "https://example.invalid/p.tar.gz") {
    return R"({"version":")" + std::string(version) + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","url":")" +
           std::string(url) + R"(","signature":"c2ln"})";
}

TEST_F(UpdateServer, AnswersAreReadAsTheStockUpdaterReadsThem) {
    struct Case {
        const char* name;
        std::string response;
        std::optional<std::string> version;  // of the offer; none: no update
    };
    // Has no url or signature at the top level and lists another platform first, so the expected
    // address shows that the entry is chosen by platform and not by position.
    const std::string platforms =
        R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://x.invalid/mac","signature":"bWFj"},)"
        R"("linux-x86_64":{"url":"https://x.invalid/linux.tar.gz","signature":"bGludXg="}}})";
    // The order is that of semantic versions: 0.1.4-rc.1 ranks below 0.1.4, and 0.1.4+build.7
    // ranks equal to it because build metadata does not count, so neither is an update. A leading
    // "v" is accepted but left out of the reported version: "v0.1.5" becomes "0.1.5".
    for (const Case& c : {Case{"no update", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", std::nullopt},
                          Case{"newer", http_response("200 OK", offer_json("0.2.0")), "0.2.0"},
                          Case{"newer with v", http_response("200 OK", offer_json("v0.1.5")), "0.1.5"},
                          Case{"pre-release of the running one", http_response("200 OK", offer_json("0.1.4-rc.1")), std::nullopt},
                          Case{"the same", http_response("200 OK", offer_json("0.1.4+build.7")), std::nullopt},
                          Case{"older", http_response("200 OK", offer_json("0.1.3")), std::nullopt},
                          Case{"platforms", http_response("200 OK", platforms), "1.0.0"}}) {
        SCOPED_TRACE(c.name);
        server->answer(LATEST, c.response);
        auto offer = check();
        ASSERT_TRUE(offer.ok()) << offer.error().message;
        // Presence is compared with ASSERT, so a missing offer ends the test before the version is
        // read from it.
        ASSERT_EQ(offer->has_value(), c.version.has_value());
        if (c.version) {
            EXPECT_EQ((*offer)->version, *c.version);
        }
    }
    server->answer(LATEST, http_response("200 OK", platforms));
    const auto offer = check().value().value();
    EXPECT_EQ(offer.url, "https://x.invalid/linux.tar.gz");
    EXPECT_EQ(offer.signature, "bGludXg=");
    // raw_json keeps the whole answer, including the platform entry that was not chosen.
    EXPECT_EQ(offer.raw_json, nlohmann::json::parse(platforms));

    // The flat form, with url and signature beside the version, must fill the same fields; notes
    // and date are checked here because the platforms answer has neither.
    server->answer(LATEST, http_response("200 OK", offer_json("0.2.0")));
    const auto flat = check().value().value();
    EXPECT_EQ(flat.notes, "Fixes");
    EXPECT_EQ(flat.date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(flat.url, "https://example.invalid/p.tar.gz");
}

// An address may arrive with its braces already encoded. Both spellings are covered: %7B around
// target and current_version, %7b around arch.
TEST_F(UpdateServer, PercentEncodedPlaceholdersAreFilledInToo) {
    server->answer(LATEST, http_response("200 OK", offer_json("0.3.0")));
    auto offer = check({server->url("/api/v1/updates/latest?target=%7B%7Btarget%7D%7D&arch=%7b%7barch%7d%7d"
                                    "&current_version=%7B%7Bcurrent_version%7D%7D")});
    ASSERT_TRUE(offer.ok()) << offer.error().message;
    EXPECT_EQ(offer->value().version, "0.3.0");
}

// A failed check is an error with its cause, never "no update".
TEST_F(UpdateServer, FailuresAreErrorsWithTheirCause) {
    struct Case {
        const char* name;
        std::string response;
        std::string error;  // after "<address>: "
    };
    // The filler alone reaches the bound, and the 12 bytes of JSON around it push the body over,
    // so the case stays just past the limit if the constant changes. The expected text below,
    // however, spells the limit out as 1048576.
    const std::string oversized = "{\"notes\":\"" + std::string(MAX_ANSWER_BYTES, 'n') + "\"}";
    // The cases go from an unreadable body through missing or malformed fields to failures of the
    // transfer. "1.2" is refused because a semantic version needs three numbers, and the "not
    // JSON" text stops at its colon because the parser's own detail follows.
    for (const Case& c : {
             Case{"not JSON", http_response("200 OK", "{\"version\":"), "the answer is not JSON: "},
             Case{"not an object", http_response("200 OK", "[1]"), "the answer is not a JSON object"},
             Case{"no version", http_response("200 OK", R"({"url":"https://x.invalid/p","signature":"s"})"),
                  "the answer has no text \"version\""},
             Case{"not semver", http_response("200 OK", offer_json("1.2")), "the answer's version \"1.2\" is not a semantic version"},
             Case{"no signature", http_response("200 OK", R"({"version":"1.0.0","url":"https://x.invalid/p"})"),
                  "the answer has no text \"signature\""},
             Case{"bad date", http_response("200 OK", R"({"version":"1.0.0","pub_date":"yesterday","url":"u","signature":"s"})"),
                  "the answer's \"pub_date\" is not an RFC 3339 date and time"},
             Case{"no platform entry",
                  http_response("200 OK", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"),
                  "the answer offers nothing for the platform linux-x86_64"},
             Case{"server error", http_response("500 Internal Server Error", "oops"), "the server answered 500 Internal Server Error"},
             Case{"too large", http_response("200 OK", oversized), "the answer is larger than 1048576 bytes"},
             Case{"redirect to http", http_response("302 Found", "", "Location: http://127.0.0.1:9/latest\r\n"),
                  "only https is allowed, also for redirects"},
         }) {
        SCOPED_TRACE(c.name);
        server->answer(LATEST, c.response);
        auto offer = check();
        ASSERT_FALSE(offer.ok());
        // Searches for the text behind ": " instead of comparing whole messages, which leaves the
        // address before it and any detail after it free.
        EXPECT_NE(offer.error().message.find(": " + c.error), std::string::npos) << offer.error().message;
    }
}

TEST_F(UpdateServer, AnAuthorityTheClientDoesNotTrustFailsTheCheck) {
    server->answer(LATEST, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    // The same server and answer must succeed first; only then does the failure below point to the
    // removed authority.
    ASSERT_TRUE(check().ok());
    transport.ca_file.reset();  // the system's authorities, which never signed the test's server
    auto offer = check();
    ASSERT_FALSE(offer.ok());
    EXPECT_NE(offer.error().message.find("certificate"), std::string::npos) << offer.error().message;
}

TEST_F(UpdateServer, EndpointsAreAskedInOrderUntilOneAnswers) {
    server->answer(LATEST, http_response("200 OK", offer_json("0.2.0")));
    server->answer("/missing", http_response("404 Not Found", ""));
    // The first address fails for its scheme and the second with a 404, so an offer shows that
    // neither failure ends the search.
    auto offer = check({"http://127.0.0.1:9/plain", server->url("/missing"), server->url(TEMPLATE)});
    ASSERT_TRUE(offer.ok()) << offer.error().message;
    EXPECT_EQ(offer->value().version, "0.2.0");

    auto none = check({"http://127.0.0.1:9/plain", server->url("/missing")});
    ASSERT_FALSE(none.ok());
    // When no endpoint is left, the message gives each one's cause, in the order asked, joined by
    // "; ".
    EXPECT_EQ(none.error().message, "http://127.0.0.1:9/plain is not an https address; " + server->url("/missing") +
                                        ": the server answered 404 Not Found");
    // An empty list is an error of its own and must not look like "no update".
    auto empty = check(std::vector<std::string>{});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "no update endpoint is configured");
}

// Adds a signing key, a signed package and an empty target folder to the server, and records what
// the download reports.
class PackageDownload : public UpdateServer {
protected:
    void SetUp() override {
        UpdateServer::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function, so without this
        // check the set-up would go on with no running server.
        if (HasFatalFailure()) return;
        key = testing::make_minisign_key(folder, "release");
        ASSERT_FALSE(key.pubkey.empty()) << "minisign is not installed";
        package = std::string(300000, 'z') + "tail";
        // The package is 300000 + 4 = 300004 bytes, a number the "truncated" case repeats in its
        // Content-Length. It is written to disk because the signing helper takes a path.
        spill(folder / "package.tar.gz", package);
        signature = testing::minisign_sign(key, folder / "package.tar.gz");
        // Kept apart from the key and the signed original, so that expect_nothing_kept can demand
        // a completely empty folder.
        std::filesystem::create_directories(folder / "updates");
    }

    struct Seen {
        std::vector<std::optional<std::uint64_t>> started;
        std::uint64_t received = 0;
        int finished = 0;
    };

    // Key and signature are parsed before the request, so a test that means to reach the server
    // must pass texts that parse, even when they do not belong together.
    Result<std::filesystem::path> download(const std::string& pubkey, const std::string& signature_text,
                                           std::uint64_t max_bytes = MAX_PACKAGE_BYTES) {
        const auto parsed_key = ORVIA_TRY(parse_minisign_public_key(pubkey));
        const auto parsed_signature = ORVIA_TRY(parse_minisign_signature(signature_text));
        DownloadReport report;
        // The callbacks write into the fixture's `seen`, which is not reset between calls: a
        // second download in one test adds to the first one's counts.
        report.started = [this](std::optional<std::uint64_t> length) { seen.started.push_back(length); };
        report.progress = [this](std::uint64_t chunk) { seen.received += chunk; };
        report.finished = [this] { ++seen.finished; };
        return download_package({server->url("/p.tar.gz"), folder / "updates", "update-1.2.0.tar.gz", max_bytes},
                                parsed_key, parsed_signature, report, transport);
    }

    // Nothing kept and no temporary left.
    void expect_nothing_kept() { EXPECT_TRUE(std::filesystem::is_empty(folder / "updates")); }

    testing::MinisignKey key;
    std::string package;
    std::string signature;
    Seen seen;
};

TEST_F(PackageDownload, AVerifiedPackageIsKeptAndReported) {
    server->answer("/p.tar.gz", http_response("200 OK", package));
    auto kept = download(key.pubkey, signature);
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    EXPECT_EQ(*kept, folder / "updates" / "update-1.2.0.tar.gz");
    EXPECT_EQ(slurp(*kept), package);
    // The kept file must be readable and writable by its owner and by nobody else.
    EXPECT_EQ(std::filesystem::status(*kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(seen.started.size(), 1u);
    EXPECT_EQ(seen.started[0], package.size());
    // progress receives the size of each piece, not a running total, so the pieces must add up to
    // the package.
    EXPECT_EQ(seen.received, package.size());
    EXPECT_EQ(seen.finished, 1);
    // The file on disk must also verify by itself, apart from the download that wrote it.
    EXPECT_TRUE(verify_package(*kept, parse_minisign_public_key(key.pubkey).value(),
                               parse_minisign_signature(signature).value()).ok());
}

TEST_F(PackageDownload, APackageThatDoesNotVerifyIsRefusedAndRemoved) {
    // The package is signed with `key` but checked against this one, so the key ids already
    // differ.
    const auto other = testing::make_minisign_key(folder, "other");
    spill(folder / "other-bytes", package + "x");
    // Made with the right key over one byte more: the ids match and the refusal has to come from
    // the signature itself.
    const std::string other_bytes = testing::minisign_sign(key, folder / "other-bytes");
    struct Case {
        const char* name;
        std::string response;
        std::string pubkey;
        std::string signature;
        std::string error;  // the start of the message
    };
    // The start of the message separates the two kinds of failure: "Update refused" for a package
    // that arrived but does not verify, "Update download failed" for a transfer that went wrong.
    // The truncated answer announces 300004 bytes and sends 1000; its expected text ends at the
    // colon, leaving the cause open.
    for (const Case& c : {
             Case{"signed with another key", http_response("200 OK", package), other.pubkey, signature,
                  "Update refused: the signature was made with another key"},
             Case{"a signature of other bytes", http_response("200 OK", package), key.pubkey, other_bytes,
                  "Update refused: the signature does not match the package"},
             Case{"truncated", http_response("200 OK", package.substr(0, 1000), "Content-Length: 300004\r\n"), key.pubkey,
                  signature, "Update download failed: "},
             Case{"missing", http_response("404 Not Found", ""), key.pubkey, signature,
                  "Update download failed: the server answered 404 Not Found"},
             Case{"redirect to http", http_response("302 Found", "", "Location: http://127.0.0.1:9/p.tar.gz\r\n"),
                  key.pubkey, signature, "Update download failed: only https is allowed, also for redirects"},
         }) {
        SCOPED_TRACE(c.name);
        server->answer("/p.tar.gz", c.response);
        auto kept = download(c.pubkey, c.signature);
        ASSERT_FALSE(kept.ok());
        EXPECT_TRUE(kept.error().message.starts_with(c.error)) << kept.error().message;
        // Runs after each case, so a leftover is traced to the case that made it.
        expect_nothing_kept();
    }
}

TEST_F(PackageDownload, APackageLargerThanTheBoundIsRefused) {
    // Announced too large: refused at the head. Without a length: stopped at the bound.
    server->answer("/p.tar.gz", http_response("200 OK", package));
    auto announced = download(key.pubkey, signature, 1000);
    ASSERT_FALSE(announced.ok());
    EXPECT_EQ(announced.error().message, "Update download failed: the package is larger than 1000 bytes");
    // `started` must not have been called, since the announced 300004 bytes exceed 1000 before any
    // body is taken. This has to be checked before the second download, which shares `seen`.
    EXPECT_TRUE(seen.started.empty());
    // Without a Content-Length the body ends when the connection closes, so the size shows only by
    // counting what arrives.
    server->answer("/p.tar.gz", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + package);
    auto streamed = download(key.pubkey, signature, 1000);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().message, "Update download failed: the package is larger than 1000 bytes");
    expect_nothing_kept();
}

}  // namespace
}  // namespace orvia::update
