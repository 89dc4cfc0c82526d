#pragma once
// Reading ZIP archives: the central directory in its own order, and each entry's data
// decompressed (stored, Deflate, bzip2, Zstandard) with its size and CRC-32 checked.
//
//   auto archive = ORVIA_TRY(zip::Reader::open_path("in.zip"));
//   for (std::size_t i = 0; i < archive.entries().size(); ++i) {
//       auto data = ORVIA_TRY(archive.open_entry(i));   // encrypted, unknown method: error
//       char buf[65536];
//       while (auto n = ORVIA_TRY(data.read(buf, sizeof buf))) consume(buf, n);
//   }
//
// The archive is outside input: every length and offset is checked against the file, no
// allocation follows a declared size, and error texts say what is wrong without the path (the
// caller adds it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/zip/fd.hpp"

namespace orvia::zip {

enum class Method : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct EntryInfo {
    std::string raw_name;  // the bytes stored in the central directory
    std::string name;      // as text: UTF-8 when flagged so (invalid bytes as U+FFFD), else CP437
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // in the file, data in front of the archive counted
    std::uint32_t external_attributes = 0;
    bool zip64 = false;  // sizes came from a ZIP64 extra field

    bool encrypted() const;
    // The stored name ends with "/" or "\".
    bool is_folder() const;
    // Unix mode from the central directory: external attributes 0 give none; made on Unix,
    // the high half; made on MS-DOS, 040775 or 0100664 (ANDed with 0555 when read-only);
    // made anywhere else, none.
    std::optional<std::uint32_t> unix_mode() const;
};

// Decompressed data of one entry. read() returns 0 at the end, after the size and CRC-32 have
// been found to match the central directory (and the data descriptor, when there is one).
class EntryReader {
public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    Result<std::size_t> read(char* buffer, std::size_t capacity);

    struct State;

private:
    friend class Reader;
    explicit EntryReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

class Reader {
public:
    // Reads the end record and the whole central directory of an archive open for reading.
    static Result<Reader> open(UniqueFd fd);
    // Opening errors of the file itself come back as I/O error texts.
    static Result<Reader> open_path(const std::string& path);

    const std::vector<EntryInfo>& entries() const { return m_entries; }
    std::uint64_t archive_size() const { return m_archive_size; }
    std::uint64_t total_uncompressed_size() const;

    // Checks the entry's local header and sets up its decompressor. Fails for encrypted
    // entries and methods other than the four above. The reader must outlive the result.
    Result<EntryReader> open_entry(std::size_t index) const;

private:
    Reader(UniqueFd fd, std::uint64_t size) : m_fd(std::move(fd)), m_archive_size(size) {}
    Result<void> read_directory();
    Result<void> check_layout();

    UniqueFd m_fd;
    std::uint64_t m_archive_size = 0;
    std::uint64_t m_directory_offset = 0;
    std::vector<EntryInfo> m_entries;
    std::vector<std::uint64_t> m_data_limits;  // where each entry's bytes must end
};

// The text of a CP437 name (bytes 0-127 as ASCII, NUL kept).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace orvia::zip
