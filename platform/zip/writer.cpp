/*
 * Writes a ZIP archive to a file descriptor, one entry after another. start_entry writes a local
 * header with placeholders for CRC and sizes, the data follows, and close_entry patches the header
 * once the real values are known. Data comes either through write or copy_from, which compress it,
 * or through write_compressed, which must be ended with finish_compressed_entry. finish writes the
 * central directory from the records kept in memory. The output must be seekable and the archive
 * must begin at its position 0, since offsets count from there.
 */
#include "platform/zip/writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/fs/write_all.hpp"
#include "platform/text/io_error.hpp"
#include "platform/zip/deflate.hpp"
#include "platform/zip/format.hpp"

namespace orvia::zip {

using namespace format;

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 20;
constexpr std::size_t READ_CHUNK = 256 * 1024;
// The high byte names the system and the low byte the format version times ten, so 20 is 2.0 and
// the 45 below is 4.5, the first with ZIP64.
constexpr std::uint16_t MADE_BY_UNIX = (SYSTEM_UNIX << 8) | 20;
constexpr std::uint16_t VERSION_DEFAULT = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
// The Unix mode sits in the upper 16 bits. Entries are all recorded as regular files with
// rw-r--r--, whatever mode the source had.
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = std::uint32_t(0100644) << 16;
// Above this expected size Deflate's worst-case growth could pass 4 GiB, so the local header
// reserves ZIP64 sizes up front (it cannot grow later).
constexpr std::uint64_t LOCAL_ZIP64_THRESHOLD = 0xFFFFFFFFull - (0xFFFFFFFFull >> 8);

// What the central directory needs to know about an entry, kept until finish. The offset is that
// of the local header, which close_entry also uses to find the bytes to patch.
struct CentralRecord {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
};

// close_entry relies on a positioned write leaving the file position alone, so that the next flush
// carries on at the end of the archive.
Result<void> pwrite_all(int fd, const std::string& data, std::uint64_t offset) {
    return files::plain(files::pwrite_all(fd, data, off_t(offset)));
}

}  // namespace

// Converts to UTC in the packed DOS format. The year has 7 bits counted from 1980, so earlier
// moments keep the default options and later ones than 2107 are set to its last representable
// second pair. For example 2026-12-16 is 46 << 9 | 12 << 5 | 16 = 23952.
EntryOptions EntryOptions::at(std::chrono::system_clock::time_point moment) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm tm{};
    EntryOptions options;
    if (!gmtime_r(&seconds, &tm)) return options;
    int year = tm.tm_year + 1900;
    if (year < 1980) return options;
    if (year > 2107) {
        options.dos_date = std::uint16_t((127 << 9) | (12 << 5) | 31);
        // Seconds are stored halved, so 29 stands for 58, the last step of the minute.
        options.dos_time = std::uint16_t((23 << 11) | (59 << 5) | 29);
        return options;
    }
    options.dos_date = std::uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    options.dos_time = std::uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return options;
}

struct Writer::State {
    UniqueFd fd;
    EntryOptions options;
    std::vector<char> buffer = std::vector<char>(BUFFER_SIZE);
    // Bytes at the front of the buffer that are not yet in the file.
    std::size_t fill = 0;
    std::uint64_t offset = 0;  // bytes of archive produced so far, buffered ones included
    // zlib keeps a pointer back to this struct, so it must not change address after setup. Living
    // in the heap-allocated State, it stays put when the Writer is moved.
    z_stream deflate{};
    bool deflate_ready = false;
    bool entry_open = false;
    bool local_zip64 = false;
    std::uint64_t data_start = 0;
    std::vector<CentralRecord> records;

    // Nothing is flushed here: without a successful finish the buffered bytes are lost and the
    // archive has no directory.
    ~State() {
        if (deflate_ready) deflateEnd(&deflate);
    }

    Result<void> flush() {
        ORVIA_TRY(files::plain(files::write_all(fd.get(), std::string_view(buffer.data(), fill))));
        // Reset after a successful write. The offset stays as it is, because it counted these
        // bytes when they entered the buffer.
        fill = 0;
        return {};
    }

    Result<void> append(std::string_view bytes) {
        if (bytes.size() > buffer.size() - fill) {
            ORVIA_TRY(flush());
            // A piece larger than the whole buffer goes straight to the file, after the flush so
            // that the order is kept. With 1000 bytes free, a 2000-byte piece is copied into the
            // emptied buffer, while a 2 MiB piece skips it.
            if (bytes.size() > buffer.size()) {
                ORVIA_TRY(files::plain(files::write_all(fd.get(), bytes)));
                offset += bytes.size();
                return {};
            }
        }
        std::copy(bytes.begin(), bytes.end(), buffer.begin() + std::ptrdiff_t(fill));
        fill += bytes.size();
        offset += bytes.size();
        return {};
    }

    // Runs the compressor over the input with the given flush mode, writing into the buffer.
    Result<void> compress(const char* data, std::size_t size, int mode) {
        deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        // zlib counts input in an unsigned int; write keeps each piece within 1 GiB for this
        // reason.
        deflate.avail_in = unsigned(size);
        while (true) {
            if (fill == buffer.size()) ORVIA_TRY(flush());
            deflate.next_out = reinterpret_cast<Bytef*>(buffer.data() + fill);
            deflate.avail_out = unsigned(buffer.size() - fill);
            unsigned before = deflate.avail_out;
            int rc = ::deflate(&deflate, mode);
            // Z_BUF_ERROR is not a failure. It occurs when the previous call used up the input and
            // filled the buffer exactly, so that the next one finds nothing to do; the test below
            // then ends the loop.
            if (rc == Z_STREAM_ERROR) return fail("compressor failure");
            std::size_t produced = before - deflate.avail_out;
            fill += produced;
            offset += produced;
            // Without Z_FINISH, free space left in the output means zlib has nothing more to hand
            // over for now. With it, the stream is complete only at Z_STREAM_END.
            if (mode == Z_FINISH ? rc == Z_STREAM_END
                                 : (deflate.avail_in == 0 && deflate.avail_out > 0))
                return {};
        }
    }

    // Patches the local header of the entry just ended with its CRC and sizes.
    Result<void> close_entry() {
        CentralRecord& record = records.back();
        record.compressed = offset - data_start;
        // 0xFFFFFFFF itself counts as too large, because in a 32-bit size field it means "see the
        // ZIP64 extra field".
        bool large = record.compressed >= MAX32 || record.uncompressed >= MAX32;
        if (large && !local_zip64)
            return fail("entry grew past 4 GiB after being started as a small entry");
        // The header may still be in the buffer. Patching first would let a later flush write the
        // placeholders over the patch.
        ORVIA_TRY(flush());

        RecordBuilder patch;
        patch.u32(record.crc);
        // A ZIP64 header keeps its marker values, so just the CRC at byte 14 is patched there. The
        // sizes go into the extra field, past the fixed header, the name and 4 bytes of id and
        // length: for a 5-byte name, 30 + 5 + 4 = 39. Uncompressed comes first there, the reverse
        // of the plain header.
        if (local_zip64) {
            ORVIA_TRY(pwrite_all(fd.get(), patch.str(), record.offset + 14));
            RecordBuilder sizes;
            sizes.u64(record.uncompressed).u64(record.compressed);
            return pwrite_all(fd.get(), sizes.str(),
                              record.offset + LOCAL_HEADER_SIZE + record.name.size() + 4);
        }
        patch.u32(std::uint32_t(record.compressed)).u32(std::uint32_t(record.uncompressed));
        return pwrite_all(fd.get(), patch.str(), record.offset + 14);
    }
};

Writer::Writer(UniqueFd output, EntryOptions options) : m_state(std::make_unique<State>()) {
    m_state->fd = std::move(output);
    m_state->options = options;
}
// Defined here because destroying the State needs its complete type. A moved-from writer has no
// state left and may just be assigned to or destroyed.
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

// Includes an entry that is still open, since its record is added by start_entry.
std::size_t Writer::entry_count() const { return m_state->records.size(); }
int Writer::fd() const { return m_state->fd.get(); }

Result<void> Writer::start_entry(std::string_view name, std::uint64_t size_hint) {
    State& s = *m_state;
    // This ends the Deflate stream as for data given to write. An entry filled through
    // write_compressed must be closed by finish_compressed_entry before the next one starts.
    if (s.entry_open) ORVIA_TRY(finish_entry());
    if (name.size() > MAX16) return fail("entry name is longer than 65535 bytes");
    if (!s.deflate_ready) {
        if (!start_raw_deflate(s.deflate)) return fail("cannot set up the compressor");
        s.deflate_ready = true;
    } else {
        // Starts a new stream but keeps the settings and the memory, which saves an allocation per
        // entry.
        deflateReset(&s.deflate);
    }
    CentralRecord record;
    record.name = std::string(name);
    record.offset = s.offset;
    if (std::any_of(name.begin(), name.end(), [](char c) { return (unsigned char)c >= 0x80; }))
        record.flags |= FLAG_UTF8;
    // The choice is final for this entry. From a hint of 4278190080 bytes (0xFF000000) on, the
    // header gets room for 64-bit sizes; an entry that outgrows a smaller hint past the 32-bit
    // limit fails in close_entry.
    s.local_zip64 = size_hint >= LOCAL_ZIP64_THRESHOLD;

    RecordBuilder h;
    // The zero after the date is the CRC to be patched. The extra length of 20 is id and length, 2
    // bytes each, plus two 8-byte sizes.
    h.u32(LOCAL_HEADER_SIG)
        .u16(s.local_zip64 ? VERSION_ZIP64 : VERSION_DEFAULT)
        .u16(record.flags)
        .u16(8)
        .u16(s.options.dos_time)
        .u16(s.options.dos_date)
        .u32(0)
        .u32(s.local_zip64 ? MAX32 : 0)
        .u32(s.local_zip64 ? MAX32 : 0)
        .u16(std::uint16_t(name.size()))
        .u16(s.local_zip64 ? 20 : 0)
        .bytes(name);
    if (s.local_zip64) h.u16(ZIP64_EXTRA_ID).u16(16).u64(0).u64(0);
    ORVIA_TRY(s.append(h.str()));
    s.data_start = s.offset;
    // Added after the header went through, so a failed append leaves no record for finish to list.
    s.records.push_back(std::move(record));
    s.entry_open = true;
    return {};
}

Result<void> Writer::write(const char* data, std::size_t size) {
    State& s = *m_state;
    if (!s.entry_open) return fail("no entry is open");
    CentralRecord& record = s.records.back();
    while (size > 0) {
        // Larger input is cut up to fit zlib's unsigned counts: 2.5 GiB goes through as 1, 1 and
        // 0.5 GiB. The CRC carries over from slice to slice, starting at 0.
        std::size_t n = std::min<std::size_t>(size, 1u << 30);
        record.crc = std::uint32_t(::crc32(record.crc, reinterpret_cast<const Bytef*>(data), unsigned(n)));
        record.uncompressed += n;
        ORVIA_TRY(s.compress(data, n, Z_NO_FLUSH));
        data += n;
        size -= n;
    }
    return {};
}

// Reads from the descriptor's current position to its end and leaves it open. An empty file adds
// nothing, and finish_entry still writes a valid empty Deflate stream.
Result<void> Writer::copy_from(int fd) {
    std::vector<char> chunk(READ_CHUNK);
    while (true) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::io_error_text(errno));
        }
        if (n == 0) return {};
        ORVIA_TRY(write(chunk.data(), std::size_t(n)));
    }
}

// The bytes must be raw Deflate, because the headers give method 8 for all entries. CRC and
// uncompressed size cannot be known here, so finish_compressed_entry takes them from the caller.
Result<void> Writer::write_compressed(const char* data, std::size_t size) {
    State& s = *m_state;
    if (!s.entry_open) return fail("no entry is open");
    return s.append(std::string_view(data, size));
}

Result<void> Writer::finish_entry() {
    State& s = *m_state;
    if (!s.entry_open) return {};
    // Cleared before the work, so that a call after a failure does not try to end the same stream
    // twice.
    s.entry_open = false;
    ORVIA_TRY(s.compress(nullptr, 0, Z_FINISH));
    return s.close_entry();
}

// The caller's values are recorded as given. The uncompressed size counts towards the 32-bit limit
// too, so the hint given to start_entry must cover it.
Result<void> Writer::finish_compressed_entry(std::uint32_t crc, std::uint64_t uncompressed_size) {
    State& s = *m_state;
    if (!s.entry_open) return fail("no entry is open");
    s.entry_open = false;
    s.records.back().crc = crc;
    s.records.back().uncompressed = uncompressed_size;
    return s.close_entry();
}

Result<void> Writer::finish() {
    State& s = *m_state;
    ORVIA_TRY(finish_entry());
    std::uint64_t directory_offset = s.offset;
    for (const CentralRecord& r : s.records) {
        bool big_size = r.uncompressed >= MAX32, big_compressed = r.compressed >= MAX32,
             big_offset = r.offset >= MAX32;
        RecordBuilder extra;
        // The extra field holds just the values that do not fit, in this fixed order, and readers
        // tell which by the MAX32 markers in the record. A small entry at offset 5 GiB gets length
        // 8 and its offset alone.
        if (big_size || big_compressed || big_offset) {
            std::uint16_t length = std::uint16_t(8 * (int(big_size) + int(big_compressed) + int(big_offset)));
            extra.u16(ZIP64_EXTRA_ID).u16(length);
            if (big_size) extra.u64(r.uncompressed);
            if (big_compressed) extra.u64(r.compressed);
            if (big_offset) extra.u64(r.offset);
        }
        RecordBuilder h;
        h.u32(CENTRAL_HEADER_SIG)
            .u16(MADE_BY_UNIX)
            .u16(extra.str().empty() ? VERSION_DEFAULT : VERSION_ZIP64)
            .u16(r.flags)
            .u16(8)
            .u16(s.options.dos_time)
            .u16(s.options.dos_date)
            .u32(r.crc)
            .u32(big_compressed ? MAX32 : std::uint32_t(r.compressed))
            .u32(big_size ? MAX32 : std::uint32_t(r.uncompressed))
            .u16(std::uint16_t(r.name.size()))
            .u16(std::uint16_t(extra.str().size()))
            .u16(0)
            .u16(0)
            .u16(0)
            .u32(EXTERNAL_ATTRIBUTES)
            .u32(big_offset ? MAX32 : std::uint32_t(r.offset))
            .bytes(r.name)
            .bytes(extra.str());
        ORVIA_TRY(s.append(h.str()));
    }
    std::uint64_t directory_size = s.offset - directory_offset;
    std::uint64_t count = s.records.size();
    // A count of exactly 65535 still goes into the classic record, while sizes and offsets equal
    // to MAX32 already need ZIP64.
    bool zip64 = count > MAX16 || directory_size >= MAX32 || directory_offset >= MAX32;
    RecordBuilder end;
    if (zip64) {
        // Nothing is appended between here and the end records, so this is where the ZIP64 end
        // record will start; the locator points readers to it.
        std::uint64_t zip64_end = s.offset;
        end.u32(ZIP64_END_SIG)
            .u64(ZIP64_END_SIZE - 12)
            .u16(MADE_BY_UNIX)
            .u16(VERSION_ZIP64)
            .u32(0)
            .u32(0)
            .u64(count)
            .u64(count)
            .u64(directory_size)
            .u64(directory_offset);
        end.u32(ZIP64_LOCATOR_SIG).u32(0).u64(zip64_end).u32(1);
    }
    // Values too large are capped at the field's maximum, which sends readers to the ZIP64 record:
    // 65536 entries appear as 65535 here and in full there.
    end.u32(END_SIG)
        .u16(0)
        .u16(0)
        .u16(std::uint16_t(std::min<std::uint64_t>(count, MAX16)))
        .u16(std::uint16_t(std::min<std::uint64_t>(count, MAX16)))
        .u32(std::uint32_t(std::min<std::uint64_t>(directory_size, MAX32)))
        .u32(std::uint32_t(std::min<std::uint64_t>(directory_offset, MAX32)))
        .u16(0);
    ORVIA_TRY(s.append(end.str()));
    // The last bytes reach the file here, as the destructor does not flush.
    return s.flush();
}

}  // namespace orvia::zip
