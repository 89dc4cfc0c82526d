/*
 * Helpers for the ZIP tests: they make scratch folders, run shell commands, produce repeatable
 * content and lay out archives record by record. make_entry compresses content and fills in the
 * matching CRC and size; a test may then change any field before assemble writes the fields as
 * they stand. assemble does not compare the fields with the data, so an archive that contradicts
 * itself comes out as asked.
 */
#include "platform/zip/tests/support.hpp"

#include <bzlib.h>
#include <sys/wait.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/zip/format.hpp"

namespace orvia::zip::testing {

namespace fs = std::filesystem;
using format::RecordBuilder;

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and m_path is taken after
    // the call.
    std::string pattern = (fs::temp_directory_path() / "orvia-zip-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only files and folders behind.
    run("chmod -R u+rwx " + shell_quote(m_path));
    // With an error_code a failed removal is ignored here; thrown from a destructor it would end
    // the test program.
    fs::remove_all(m_path, ignored);
}

std::set<std::string> TempDir::tree() const {
    std::set<std::string> out;
    // The iterator does not enter folders reached through links, so a link out of the tree adds no
    // foreign paths and a looping link does not recurse.
    for (auto it = fs::recursive_directory_iterator(m_path); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), m_path).string();
        // The link test comes first because is_directory follows links and would report a link to
        // a folder as a folder.
        if (it->is_symlink())
            out.insert(relative + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            out.insert(relative + "/");
        else
            out.insert(relative);
    }
    return out;
}

// Inside single quotes the shell takes everything literally except the quote itself. Each quote
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text still yields one (empty) argument.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

Run run(const std::string& command) {
    Run result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    // A shell ended by a signal has no exit code and gives -1, which no test can mistake for
    // success.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // This also catches a failed open, because writing to a stream that did not open leaves it in
    // the failed state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // For an empty file this sets the fail bit on s, which does no harm: str() still returns an
    // empty string.
    s << in.rdbuf();
    return s.str();
}

// The seed fixes the word sequence, since the standard defines the output of mt19937. Whole words
// are added until the size is reached, then the excess is cut: for 10 bytes, "archive " and "entry
// " become "archive en".
std::string text_like(std::size_t size, unsigned seed) {
    static const char* words[] = {"archive ", "entry ", "folder ", "the ", "data ", "zip ",
                                  "Talvoro ", "compress\n", "of ", "42 "};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) out += words[rng() % 10];
    out.resize(size);
    return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = char(rng());
    return out;
}

std::string deflate_raw(const std::string& data) {
    z_stream s{};
    // Negative window bits ask for raw Deflate without the zlib header and trailer, the form ZIP
    // stores. The deflateBound size below lets a single Z_FINISH call complete the stream.
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()), '\0');
    s.next_in = (Bytef*)data.data();
    s.avail_in = unsigned(data.size());
    s.next_out = (Bytef*)out.data();
    s.avail_out = unsigned(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string bzip2_compress(const std::string& data) {
    // Room for the worst growth bzip2 documents, 1% plus 600 bytes: 1000 bytes of input get 1610.
    // The call reads size as the capacity and leaves the real length in it.
    unsigned size = unsigned(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), unsigned(data.size()), 9, 0, 0);
    out.resize(size);
    return out;
}

std::string zstd_compress(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

std::uint32_t crc32_of(const std::string& data) {
    return std::uint32_t(crc32(0, (const Bytef*)data.data(), unsigned(data.size())));
}

RawEntry make_entry(const std::string& name, const std::string& content, std::uint16_t method) {
    RawEntry e;
    e.name = name;
    e.method = method;
    e.crc = crc32_of(content);
    e.uncompressed_size = content.size();
    // A method without a case keeps its number but stores the content unchanged, so tests can also
    // make entries with an unsupported method.
    switch (method) {
        case 8: e.data = deflate_raw(content); break;
        case 12: e.data = bzip2_compress(content); break;
        case 93: e.data = zstd_compress(content); break;
        default: e.data = content; break;
    }
    return e;
}

std::string assemble(const std::vector<RawEntry>& entries, std::vector<std::size_t> directory_order) {
    RecordBuilder out;
    std::vector<std::uint64_t> offsets;
    for (const RawEntry& e : entries) {
        offsets.push_back(out.str().size());
        bool dd = e.data_descriptor;
        // With a data descriptor, flag bit 3 (value 8) is set, the header holds zeros, and CRC and
        // sizes follow the data. The date 0x21 is 1 January 1980: year 0, month 1 << 5, day 1.
        out.u32(format::LOCAL_HEADER_SIG).u16(20).u16(std::uint16_t(e.flags | (dd ? 8 : 0))).u16(e.method)
            .u16(0).u16(0x21).u32(dd ? 0 : e.crc).u32(dd ? 0 : std::uint32_t(e.data.size()))
            .u32(dd ? 0 : std::uint32_t(e.uncompressed_size)).u16(std::uint16_t(e.name.size())).u16(0)
            .bytes(e.name).bytes(e.data);
        if (dd)
            out.u32(format::DATA_DESCRIPTOR_SIG).u32(e.crc).u32(std::uint32_t(e.data.size()))
                .u32(std::uint32_t(e.uncompressed_size));
    }
    std::uint64_t directory = out.str().size();
    if (directory_order.empty())
        for (std::size_t i = 0; i < entries.size(); ++i) directory_order.push_back(i);
    // The order may leave out or repeat entries, and the end record counts what is listed here.
    // Each index must be below entries.size().
    for (std::size_t i : directory_order) {
        const RawEntry& e = entries[i];
        // CRC and sizes are written here even for entries with a data descriptor. The offset is
        // the one noted while writing the local header, unless the entry overrides it.
        out.u32(format::CENTRAL_HEADER_SIG).u16(e.made_by).u16(20)
            .u16(std::uint16_t(e.flags | (e.data_descriptor ? 8 : 0))).u16(e.method).u16(0).u16(0x21)
            .u32(e.crc).u32(std::uint32_t(e.data.size())).u32(std::uint32_t(e.uncompressed_size))
            .u16(std::uint16_t(e.name.size())).u16(0).u16(0).u16(0).u16(0).u32(e.external_attributes)
            .u32(std::uint32_t(e.offset_override.value_or(offsets[i]))).bytes(e.name);
    }
    std::uint64_t size = out.str().size() - directory;
    out.u32(format::END_SIG).u16(0).u16(0).u16(std::uint16_t(directory_order.size()))
        .u16(std::uint16_t(directory_order.size())).u32(std::uint32_t(size)).u32(std::uint32_t(directory)).u16(0);
    return out.str();
}

}  // namespace orvia::zip::testing
