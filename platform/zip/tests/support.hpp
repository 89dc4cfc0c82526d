#pragma once
// Test support: temporary trees, outside tools, and a small archive assembler for the cases no
// tool will write (lying sizes, hostile names, overlapping entries).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvia::zip::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    // Every path below the folder, relative, folders with a trailing "/", links as "name -> target".
    std::set<std::string> tree() const;

private:
    std::string m_path;
};

struct Run {
    int status = -1;
    std::string output;  // stdout and stderr together
};
// Runs a shell command line (arguments quoted by the caller with shell_quote).
Run run(const std::string& command);
std::string shell_quote(const std::string& text);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// Data that compresses like real files: words with some noise.
std::string text_like(std::size_t size, unsigned seed);
std::string random_bytes(std::size_t size, unsigned seed);

std::string deflate_raw(const std::string& data);
std::string bzip2_compress(const std::string& data);
std::string zstd_compress(const std::string& data);
std::uint32_t crc32_of(const std::string& data);

// One entry for the assembler: everything as it is written, so tests can lie on purpose.
struct RawEntry {
    std::string name;
    std::string data;  // as stored (already compressed)
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t flags = 0;
    std::uint16_t made_by = 3 << 8 | 20;
    std::uint32_t external_attributes = 0100644u << 16;
    std::optional<std::uint64_t> offset_override;  // point the directory at another local header
    bool data_descriptor = false;                  // sizes after the data, zero in the header
};
// An entry whose stored data is `content` compressed with `method` (0, 8, 12 or 93).
RawEntry make_entry(const std::string& name, const std::string& content, std::uint16_t method = 0);
// The central directory lists the entries in `directory_order` (indexes into `entries`) when
// given, else in the order of their local headers.
std::string assemble(const std::vector<RawEntry>& entries, std::vector<std::size_t> directory_order = {});

}  // namespace orvia::zip::testing
