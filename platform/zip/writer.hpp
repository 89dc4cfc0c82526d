#pragma once
// Writing ZIP archives the one way our commands need: regular-file entries only, Deflate at the
// compressor's default level, Unix mode 0100644 made on Unix, one shared UTC modification time,
// UTF-8 names (flagged when not ASCII), no encryption, no comment. ZIP64 records appear only
// where a size, an offset or the entry count does not fit the classic fields.
//
//   zip::Writer writer(std::move(output_fd), zip::EntryOptions::at(system_clock::now()));
//   ORVIA_TRY(writer.start_entry("docs/a.txt", file_size));
//   ORVIA_TRY(writer.copy_from(input_fd));
//   ORVIA_TRY(writer.finish_entry());
//   ORVIA_TRY(writer.finish());
//
// The output must be seekable: each local header is patched with its CRC and sizes once the
// data is written, so no data descriptors are needed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/zip/fd.hpp"

namespace orvia::zip {

struct EntryOptions {
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = (1 << 5) | 1;  // 1980-01-01

    // The moment in UTC as an MS-DOS date and time (two-second steps), clamped to 1980-2107.
    static EntryOptions at(std::chrono::system_clock::time_point moment);
};

class Writer {
public:
    Writer(UniqueFd output, EntryOptions options);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // Writes the entry's local header. size_hint is the expected size of the data: an entry
    // expected near 4 GiB or above gets ZIP64 sizes in its local header.
    Result<void> start_entry(std::string_view name, std::uint64_t size_hint);
    Result<void> write(const char* data, std::size_t size);
    // Copies everything readable from fd into the open entry.
    Result<void> copy_from(int fd);
    // Ends the compressed stream and patches the local header.
    Result<void> finish_entry();
    // The same for an entry compressed elsewhere: raw Deflate as start_raw_deflate sets it up
    // (deflate.hpp), appended as it stands, then the CRC-32 and size of the original data.
    Result<void> write_compressed(const char* data, std::size_t size);
    Result<void> finish_compressed_entry(std::uint32_t crc, std::uint64_t uncompressed_size);
    // Central directory and end record (with ZIP64 records when needed). The fd stays open.
    Result<void> finish();

    std::size_t entry_count() const;
    int fd() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace orvia::zip
