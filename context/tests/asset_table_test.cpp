// The asset table: the build step and the lookup together, on real folders, and the table that
// is compiled into the program, checked against web/ and against the brotli and openssl tools.
#include <gtest/gtest.h>

#include <set>

#include "context/asset_table.hpp"
#include "context/generator/assets.hpp"
#include "context/test_assets.hpp"
#include "context/tests/testing.hpp"

namespace orvia::context {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Holds a built table and the static layout that refers to it, as the generator would emit it.
struct Fixture {
    // The members point into each other: spans in entries look into blob, so copying or moving a
    // Fixture could leave them tied to the old object. The tests build it in place and keep it
    // alive as long as the table they take from it.
    gen::BuiltAssetTable built;
    std::vector<std::uint8_t> blob;
    std::vector<Asset> entries;
    std::vector<ScriptHash> hashes;
    AssetTableData data;

    explicit Fixture(gen::BuiltAssetTable table) : built(std::move(table)) {
        // The blob is filled completely before the next loop takes spans into it. An insert can
        // reallocate the vector, which would leave earlier spans dangling if both loops were
        // merged.
        for (const auto& a : built.entries) blob.insert(blob.end(), a.compressed.begin(), a.compressed.end());
        // The offset is the sum of the stream sizes so far. Streams of 10, 4 and 7 bytes start at
        // 0, 10 and 14, so both loops must walk the entries in the same order.
        std::size_t offset = 0;
        for (const auto& a : built.entries) {
            entries.push_back({a.key, std::span(blob.data() + offset, a.compressed.size()), a.mime_type, a.is_page});
            offset += a.compressed.size();
        }
        for (const auto& h : built.script_hashes) hashes.push_back({ScriptHash::Kind::Script, h});
        data = {built.key, built.displacements, entries, hashes, {}, {}};
    }
    AssetTable table() const { return AssetTable(data); }
};

std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    // The iterator does not descend into linked folders, but is_regular_file looks through a link
    // at its target. A link to a file is therefore listed here too, and callers have to allow for
    // it. The order of the result is unspecified.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

// The path is worked out from the names alone, without asking the file system, so a link keeps its
// own name. For root /tmp/t and file /tmp/t/assets/a.js the key is "/assets/a.js", with forward
// slashes on every platform.
std::string key_of(const fs::path& root, const fs::path& file) { return "/" + file.lexically_relative(root).generic_string(); }

// Turns the bytes into a string so they compare directly with what read_file returns. The iterator
// pair carries the length, so zero bytes inside the data are kept.
std::string bytes(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(AssetTable, BuildsAndFindsEveryFileOfARealFolder) {
    TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "index.html", "<!doctype html><script type=module src=/assets/a.js></script>");
    write_file(root / "assets/a.js", "export const a = 1;\n");
    write_file(root / "assets/copy-of-a.js", "export const a = 1;\n");  // same bytes, own hash entry
    write_file(root / "deep/er/folder/file name with spaces.txt", "spaces");
    // The two escapes are the UTF-8 bytes of one accented letter. The key has to hold those bytes
    // as they are, because the lookup below uses the plain path.
    write_file(root / "deep/caf\xC3\xA9.svg", "<svg/>");
    // An empty file must still load as a present value of zero bytes, which is different from a
    // load that fails.
    write_file(root / "empty.bin", "");
    std::string big(1 << 20, '\0');
    // Fills 1 MiB with varied bytes that are the same on each run. The product is shifted right by
    // 13 and cut to its low byte: i = 0 gives 0, i = 1 gives 324027, which is 187 modulo 256, and
    // i = 2 gives 119.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(root / "big.bin", big);
    fs::create_symlink(root / "assets/a.js", root / "link.js");  // not followed

    auto built = gen::build_asset_table(root, 5);
    ASSERT_TRUE(built.ok()) << built.error().message;
    const Fixture fixture(std::move(*built));
    const AssetTable table = fixture.table();

    const auto files = files_under(root);
    EXPECT_EQ(table.entries().size(), files.size() - 1);  // all but the symlink
    // Adding 4 before dividing by 5 rounds up. The folder holds seven real files, so (7 + 4) / 5
    // gives 2 displacements for the 5 passed to the build.
    EXPECT_EQ(fixture.data.displacements.size(), (table.entries().size() + 4) / 5);
    for (const auto& file : files) {
        const std::string key = key_of(root, file);
        const Asset* asset = table.get(key);
        // is_symlink looks at the link itself, so this picks out link.js, which files_under listed
        // because its target is a regular file. Its key must be missing from the table.
        if (fs::is_symlink(file)) {
            EXPECT_EQ(asset, nullptr) << key;
            continue;
        }
        ASSERT_NE(asset, nullptr) << key;
        EXPECT_EQ(asset->key, key);
        const auto loaded = AssetTable::load(*asset);
        ASSERT_TRUE(loaded.has_value()) << key;
        EXPECT_EQ(bytes(*loaded), testing::read_file(file)) << key;
    }
    // Near misses of real keys: a shortened name, another case, no leading slash, and a folder
    // with and without its final slash. The lookup has to match a whole key byte for byte.
    for (const char* absent : {"/index.htm", "/INDEX.HTML", "", "index.html", "/assets", "/assets/"})
        EXPECT_EQ(table.get(absent), nullptr) << absent;

    // One hash per script, duplicates kept, in index order; the page gets exactly the global list.
    ASSERT_EQ(fixture.hashes.size(), 2u);
    EXPECT_EQ(fixture.hashes[0].text, fixture.hashes[1].text);
    // The text is 'sha256- with its opening quote (8 characters), the Base64 form of a 32-byte
    // digest (44) and the closing quote (1), which makes 53.
    EXPECT_EQ(fixture.hashes[0].text.size(), 53u);
    const auto page = table.script_hashes("/index.html");
    EXPECT_EQ(page.global.size(), 2u);
    EXPECT_TRUE(page.page.empty());
    EXPECT_EQ(table.get("/big.bin")->mime_type, "application/octet-stream");
    EXPECT_EQ(table.get("/assets/a.js")->mime_type, "text/javascript");
    EXPECT_TRUE(table.get("/index.html")->is_page);
}

TEST(AssetTable, EmptyFolderGivesATableWithoutPairs) {
    TempDir dir;
    auto built = gen::build_asset_table(dir.path());
    ASSERT_TRUE(built.ok());
    const Fixture fixture(std::move(*built));
    // Without files the rounded-up count is zero. The lookup that follows has no slot to inspect
    // and must still answer null.
    EXPECT_TRUE(fixture.data.displacements.empty());
    EXPECT_EQ(fixture.table().get("/index.html"), nullptr);
}

TEST(AssetTable, AValueThatIsNoBrotliStreamLoadsAsAbsent) {
    // Builds a real stream from a folder with one file, so entries[0] is that file. The bytes are
    // returned by value, since both the folder and the built table are gone when the lambda ends.
    const std::vector<std::uint8_t> good = [] {
        TempDir dir;
        write_file(dir.path() / "x.txt", std::string(10000, 'x'));
        return gen::build_asset_table(dir.path())->entries[0].compressed;
    }();
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<std::uint8_t> garbage{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22};
    // Zero bytes are not a valid stream, since even empty content takes at least one byte in
    // brotli. This is the counterpart of empty.bin above, whose stream exists and decodes to
    // nothing.
    std::vector<std::uint8_t> empty;
    for (const auto* value : {&truncated, &garbage, &empty}) {
        const Asset asset{"/x.txt", *value, "text/plain", false};
        EXPECT_FALSE(AssetTable::load(asset).has_value()) << value->size();
    }
    // The control case: the same kind of asset with the whole stream gives back all 10000 bytes,
    // so the failures above come from the damaged values and not from how the asset is put
    // together.
    const Asset whole{"/x.txt", good, "text/plain", false};
    EXPECT_EQ(AssetTable::load(whole)->size(), 10000u);
}

TEST(AssetTable, PagesWithInlineScriptsFailTheBuild) {
    TempDir dir;
    write_file(dir.path() / "index.html", "<html><script>alert(1)</script></html>");
    const auto built = gen::build_asset_table(dir.path());
    ASSERT_FALSE(built.ok());
    // The message names the page by its table key, with the leading slash, and not by its path on
    // disk.
    EXPECT_NE(built.error().message.find("inline script in /index.html"), std::string::npos);
}

// The program's table leaves the self-test pages out; the test programs' table holds them.
TEST(EmbeddedAssets, HoldExactlyTheFilesOfTheWebInterface) {
    struct Case {
        const char* what;
        AssetTable table;
        bool with_selftest;
    };
    const Case cases[] = {
        {"the program's table", AssetTable::embedded(), false},
        {"the test programs' table", test_asset_table(), true},
    };
    const fs::path web = ORVIA_WEB_DIR;
    for (const Case& c : cases) {
        std::vector<fs::path> files;
        // rfind with position 0 can match only at the start, so it works as a prefix test.
        // "/selftest/index.html" gives 0 and is dropped for the program's table, while a selftest
        // folder deeper in the tree would be kept.
        for (const auto& file : files_under(web))
            if (c.with_selftest || key_of(web, file).rfind("/selftest/", 0) != 0) files.push_back(file);
        // Equal counts, together with the loop below finding each file by its own key, prove that
        // the two sets are the same. The count alone would miss a swapped file, and the loop alone
        // would miss an extra entry.
        ASSERT_EQ(c.table.entries().size(), files.size()) << c.what;
        EXPECT_EQ(c.table.data().displacements.size(), (files.size() + 4) / 5) << c.what;
        std::size_t scripts = 0;
        for (const auto& file : files) {
            const std::string key = key_of(web, file);
            const Asset* asset = c.table.get(key);
            ASSERT_NE(asset, nullptr) << c.what << ": " << key;
            EXPECT_EQ(bytes(*AssetTable::load(*asset)), testing::read_file(file)) << key;
            if (file.extension() == ".js") ++scripts;
        }
        EXPECT_EQ(c.table.get("/selftest/index.html") != nullptr, c.with_selftest) << c.what;
        EXPECT_EQ(c.table.script_hashes("/index.html").global.size(), scripts) << c.what;
        EXPECT_TRUE(c.table.script_hashes("/index.html").page.empty());
        EXPECT_TRUE(c.table.data().page_displacements.empty());
        EXPECT_EQ(c.table.get("/index.htm"), nullptr);
        EXPECT_EQ(c.table.get("/INDEX.HTML"), nullptr);
    }
}

TEST(EmbeddedAssets, ValuesDecodeWithTheBrotliToolAndHashesMatchOpenssl) {
    const AssetTable table = AssetTable::embedded();
    TempDir dir;
    std::vector<std::string> script_hashes;
    for (const Asset& asset : table.entries()) {
        // Every stream declares a window of 2^22 bytes (WBITS 22 in the first byte).
        ASSERT_FALSE(asset.compressed.empty());
        EXPECT_EQ(asset.compressed[0] & 0x0f, 0x0b) << asset.key;  // 1, then 101: 17 + 5
        const fs::path compressed = dir.path() / "value.br";
        write_file(compressed, std::string(asset.compressed.begin(), asset.compressed.end()));
        // The -c option sends the decoded bytes to standard output, where run picks them up. The
        // tool thus acts as a second decoder to compare with load, which the tests above only
        // check against the project's own build step.
        const auto decoded = testing::run("brotli -d -c " + compressed.string());
        ASSERT_EQ(decoded.status, 0) << "brotli failed on " << asset.key;
        EXPECT_EQ(decoded.output, bytes(*AssetTable::load(asset))) << asset.key;
        if (asset.mime_type == "text/javascript") {
            const fs::path plain = dir.path() / "value.js";
            write_file(plain, decoded.output);
            // The -binary option yields the raw 32 digest bytes instead of hex text, and -A keeps
            // the Base64 on one line without a final newline. A newline would end up inside the
            // quotes and break the comparison.
            const auto digest = testing::run("openssl dgst -sha256 -binary " + plain.string() + " | openssl base64 -A");
            ASSERT_EQ(digest.status, 0);
            script_hashes.push_back("'sha256-" + digest.output + "'");
        }
    }
    const auto hashes = table.script_hashes("/index.html").global;
    ASSERT_EQ(hashes.size(), script_hashes.size());
    // The expected hashes were gathered while walking the entries, so comparing by index also
    // fixes the order: the global list must follow the order of the script entries in the table.
    for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i].text, script_hashes[i]);
}

}  // namespace
}  // namespace orvia::context
