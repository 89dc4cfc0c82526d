/*
 * Reads ZIP archives with positioned reads on one descriptor. Opening finds the end record in the
 * file's tail, follows a locator to the ZIP64 record, allows for data in front, parses the central
 * directory and checks that entries keep clear of each other. Opening an entry relies on the data
 * limits worked out there and sets up a State, through which each read feeds compressed chunks to
 * a decoder; the last one checks size, CRC-32 and descriptor. The State borrows the descriptor and
 * the entry from the Reader, so an EntryReader must not outlive it.
 */
#include "platform/zip/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include <fmt/format.h>

#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"
#include "platform/zip/decoder.hpp"
#include "platform/zip/format.hpp"

namespace orvia::zip {

using namespace format;

namespace {

// The end record sits in the last 22 bytes plus a comment of at most 65535.
constexpr std::size_t END_SEARCH_SPAN = END_SIZE + 0xFFFF;
// The most compressed input that one refill brings into memory.
constexpr std::size_t READ_CHUNK = 256 * 1024;
// The whole directory is held in memory; 512 MiB is millions of entries.
constexpr std::uint64_t MAX_DIRECTORY_SIZE = 512ull << 20;

// pread leaves the file position alone, so several entry readers can share the descriptor. Short
// reads go on from where they stopped, and a size of 0 succeeds without reading.
Result<void> pread_exact(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, out, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::io_error_text(errno));
        }
        // The file ended early, for instance because it shrank after its size was taken.
        if (n == 0) return fail("unexpected end of archive");
        out += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return {};
}

// True when [offset, offset + size) lies within [0, limit).
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Written as a subtraction because offset + size could wrap. With a limit of 100, an offset of
    // 90 allows sizes up to 10; the first test keeps limit - offset from going below zero.
    return offset <= limit && size <= limit - offset;
}

// The directory's place and size as 64-bit values, whichever of the two end records they came
// from.
struct EndRecord {
    std::uint64_t entry_count = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t position = 0;  // where the directory must end: the (ZIP64) end record
};

// A failed read counts as no signature, so a caller trying a possible place moves on instead of
// reporting an I/O error.
bool has_signature(int fd, std::uint64_t offset, std::uint32_t signature, std::uint64_t limit) {
    unsigned char sig[4];
    return fits(offset, sizeof sig, limit) && pread_exact(fd, sig, sizeof sig, offset).ok() &&
           get32(sig) == signature;
}

// The ZIP64 end record named by the locator at `locator_at`. When the archive has data in front
// (a self-extracting stub), the locator's offset misses by that much; the record is then read
// from just before the locator, where a plain archive keeps it, as Info-ZIP does.
Result<std::uint64_t> find_zip64_end(int fd, const unsigned char* locator, std::uint64_t locator_at) {
    // Byte 8 of the locator holds the record's 64-bit offset. Everything is bounded by locator_at,
    // since the record must end before its locator starts.
    std::uint64_t named = get64(locator + 8);
    if (has_signature(fd, named, ZIP64_END_SIG, locator_at) && fits(named, ZIP64_END_SIZE, locator_at))
        return named;
    // Assumes a record of exactly 56 bytes: for a locator at 1000, offset 944 is tried.
    if (locator_at >= ZIP64_END_SIZE &&
        has_signature(fd, locator_at - ZIP64_END_SIZE, ZIP64_END_SIG, locator_at))
        return locator_at - ZIP64_END_SIZE;
    // Neither place held the record; the bounds test now only picks the message.
    if (!fits(named, ZIP64_END_SIZE, locator_at))
        return fail("ZIP64 end of central directory record is out of bounds");
    return fail("invalid ZIP64 end of central directory record");
}

// Finds the end record and turns it into an EndRecord, taking the ZIP64 values when a locator
// stands right before it. The directory's bounds are not checked here but in data_in_front.
Result<EndRecord> read_end_record(int fd, std::uint64_t archive_size) {
    if (archive_size < END_SIZE) return fail("not a ZIP archive (file too short)");
    // A file shorter than the search span is read whole; of a longer one, only the last 65557
    // bytes are.
    std::size_t span = std::size_t(std::min<std::uint64_t>(archive_size, END_SEARCH_SPAN));
    std::uint64_t tail_start = archive_size - span;
    std::vector<unsigned char> tail(span);
    ORVIA_TRY(pread_exact(fd, tail.data(), span, tail_start));

    std::optional<std::size_t> found;
    // Runs backwards, so the match nearest the end of the file wins. The test comes before the
    // decrement, hence the + 1: with a span of 100 the loop starts at 79, tries offset 78 first
    // and still reaches offset 0.
    for (std::size_t at = span - END_SIZE + 1; at-- > 0;) {
        // Byte 20 is the comment's length. A chance signature whose comment would run past the end
        // of the file is passed over, while extra bytes after the comment are accepted.
        if (get32(&tail[at]) == END_SIG && at + END_SIZE + get16(&tail[at + 20]) <= span) {
            found = at;
            break;
        }
    }
    if (!found) return fail("not a ZIP archive (no end of central directory record)");
    const unsigned char* end = &tail[*found];
    EndRecord record;
    record.position = tail_start + *found;
    std::uint16_t disk = get16(end + 4), directory_disk = get16(end + 6);
    std::uint16_t count_here = get16(end + 8), count = get16(end + 10);
    std::uint32_t size = get32(end + 12), offset = get32(end + 16);
    record.entry_count = count;
    record.directory_size = size;
    record.directory_offset = offset;

    bool has_locator = false;
    unsigned char locator[ZIP64_LOCATOR_SIZE];
    // The locator is the 20 bytes right before the end record; closer to the start of the file
    // there is no room for one.
    if (record.position >= ZIP64_LOCATOR_SIZE) {
        ORVIA_TRY(pread_exact(fd, locator, sizeof locator, record.position - ZIP64_LOCATOR_SIZE));
        has_locator = get32(locator) == ZIP64_LOCATOR_SIG;
    }
    bool needs_zip64 = count == MAX16 || count_here == MAX16 || size == MAX32 || offset == MAX32;
    if (has_locator) {
        // Byte 4 is the disk holding the ZIP64 record and byte 16 the number of disks, where 0 is
        // taken as well as 1.
        if (get32(locator + 4) != 0 || get32(locator + 16) > 1)
            return fail("multi-disk archives are not supported");
        std::uint64_t zip64_end =
            ORVIA_TRY(find_zip64_end(fd, locator, record.position - ZIP64_LOCATOR_SIZE));
        unsigned char z[ZIP64_END_SIZE];
        ORVIA_TRY(pread_exact(fd, z, sizeof z, zip64_end));
        if (get32(z + 16) != 0 || get32(z + 20) != 0)
            return fail("multi-disk archives are not supported");
        // Once there is a locator, the ZIP64 record supplies all three values, even where the
        // shorter fields were not full.
        record.entry_count = get64(z + 32);
        record.directory_size = get64(z + 40);
        record.directory_offset = get64(z + 48);
        // The directory now has to end at the ZIP64 record, which comes before the locator and the
        // end record. data_in_front measures the shift from this position.
        record.position = zip64_end;
    } else if (needs_zip64 && (size == MAX32 || offset == MAX32)) {
        // A full size or offset cannot be used without the ZIP64 record. A count of 65535 alone
        // may be the true count, so it does not fail here and goes on to the disk checks.
        return fail("ZIP64 end of central directory locator is missing");
    } else if (disk != 0 || directory_disk != 0 || count_here != count) {
        return fail("multi-disk archives are not supported");
    }
    return record;
}

// Data in front of the first entry (a self-extracting stub, or a file prepended to an archive)
// moves everything while the stored offsets still count from the archive's own start. As
// Info-ZIP does, the shift is taken from where the directory should end, and it is applied only
// when a directory header is found at the shifted place; otherwise the offsets stand.
Result<std::uint64_t> data_in_front(int fd, const EndRecord& end) {
    // Also keeps the subtraction below from wrapping, as it shows that offset plus size is at most
    // the end position.
    if (!fits(end.directory_offset, end.directory_size, end.position))
        return fail("central directory is out of bounds (truncated archive?)");
    // A directory of 100 bytes with a stored offset of 500 and an end position of 1600 gives a
    // shift of 1000, so its first header is looked for at 1500.
    std::uint64_t shift = end.position - end.directory_size - end.directory_offset;
    // An empty directory has no header that could confirm a shift.
    if (shift == 0 || end.entry_count == 0) return 0;
    if (has_signature(fd, end.directory_offset + shift, CENTRAL_HEADER_SIG, end.position))
        return shift;
    return 0;
}

// The ZIP64 extra field holds, in this order, only the values whose 32-bit field is full.
Result<void> apply_zip64_extra(EntryInfo& entry, const unsigned char* extra, std::size_t size,
                               bool size_full, bool compressed_full, bool offset_full) {
    // The extra field is a run of blocks, each a 2-byte id, a 2-byte length and that many bytes of
    // data. Blocks with other ids are skipped.
    std::size_t at = 0;
    while (at + 4 <= size) {
        std::uint16_t id = get16(extra + at), length = get16(extra + at + 2);
        // A block that overruns the field ends the search without an error, and the 32-bit values
        // stand.
        if (at + 4 + length > size) break;
        if (id == ZIP64_EXTRA_ID) {
            const unsigned char* p = extra + at + 4;
            std::size_t left = length;
            // Moves the next 8 bytes of the block into a field, or reports that the block is too
            // short.
            auto take = [&](std::uint64_t& field) -> bool {
                if (left < 8) return false;
                field = get64(p);
                p += 8;
                left -= 8;
                return true;
            };
            // A field that is not full takes nothing, so the order of these tests matters: when
            // only the offset is full, the first 8 bytes of the block are the offset.
            if ((size_full && !take(entry.uncompressed_size)) ||
                (compressed_full && !take(entry.compressed_size)) ||
                (offset_full && !take(entry.local_header_offset)))
                return fail("invalid ZIP64 extra field");
            // Set whenever the block is present, even if no field was full; check_descriptor then
            // expects 8-byte sizes.
            entry.zip64 = true;
            return {};
        }
        at += 4 + length;
    }
    // Full 32-bit fields without the extra field are taken as they stand, as other readers do.
    return {};
}

}  // namespace

// ASCII bytes pass through as they are, and a higher byte indexes the table from 0x80, so 0x81
// takes HIGH[1]. Each of the 256 values has a result, so the conversion cannot fail.
std::string cp437_to_utf8(std::string_view bytes) {
    static constexpr char16_t HIGH[128] = {
        0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8,
        0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2,
        0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1,
        0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd,
        0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
        0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534,
        0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560,
        0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
        0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393,
        0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
        0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0,
        0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0};
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80)
            out.push_back(char(c));
        else
            text::append_utf8(out, HIGH[c - 0x80]);
    }
    return out;
}

bool EntryInfo::encrypted() const {
    return (flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) != 0;
}

// Decided on the stored bytes, before any decoding. A trailing backslash counts too, matching
// extraction, which turns backslashes into slashes. An empty name is no folder.
bool EntryInfo::is_folder() const {
    return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
}

// The high byte of made_by names the system that wrote the attributes and so how to read them.
// Nullopt means there is no usable mode. A Unix mode is returned with its file type and set-id
// bits, so a caller that wants permissions alone must mask it.
std::optional<std::uint32_t> EntryInfo::unix_mode() const {
    if (external_attributes == 0) return std::nullopt;
    switch (made_by >> 8) {
        case SYSTEM_UNIX: {
            // Only DOS bits set by a Unix writer: a mode of 0 would leave the file unreadable.
            std::uint32_t mode = external_attributes >> 16;
            if (mode == 0) return std::nullopt;
            return mode;
        }
        case SYSTEM_MSDOS: {
            // Bit 0x10 marks a folder and 0x01 read-only. A read-only file comes out as 0444 and a
            // read-only folder as 0555.
            std::uint32_t mode = (external_attributes & 0x10) ? 040775 : 0100664;
            if (external_attributes & 0x01) mode &= 0555;
            return mode;
        }
        default: return std::nullopt;
    }
}

// Owns the descriptor from the call on, so a failure closes it. The file size is taken once here
// and later bounds rest on it. A Reader is returned only after its directory has been parsed and
// its layout checked.
Result<Reader> Reader::open(UniqueFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(text::io_error_text(errno));
    // A folder can be opened for reading, so it has to be turned away here to get a fitting
    // message.
    if (S_ISDIR(st.st_mode)) return fail(text::io_error_text(EISDIR));
    Reader reader(std::move(fd), std::uint64_t(st.st_size));
    ORVIA_TRY(reader.read_directory());
    return reader;
}

Result<Reader> Reader::open_path(const std::string& path) {
    // c_str() would stop at the NUL and open a different, shorter path.
    if (path.find('\0') != std::string::npos) return fail(std::string(text::NUL_IN_FILE_NAME));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(text::io_error_text(errno));
    return open(UniqueFd(fd));
}

std::uint64_t Reader::total_uncompressed_size() const {
    std::uint64_t total = 0;
    // The sizes are only what the archive declares, so the sum stops at UINT64_MAX instead of
    // wrapping to a small total.
    for (const auto& e : m_entries)
        total = e.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + e.uncompressed_size;
    return total;
}

// Fills m_entries in directory order. The declared numbers are checked against each other before
// memory is set aside for them, and each record is checked against the bytes left before its
// fields are read.
Result<void> Reader::read_directory() {
    EndRecord end = ORVIA_TRY(read_end_record(m_fd.get(), m_archive_size));
    const std::uint64_t shift = ORVIA_TRY(data_in_front(m_fd.get(), end));
    end.directory_offset += shift;
    // Entry data must end here at the latest; check_layout takes it as the limit of the last
    // entry.
    m_directory_offset = end.directory_offset;
    // Every header takes at least 46 bytes, so the count is bounded by the directory's size.
    if (end.entry_count > end.directory_size / CENTRAL_HEADER_SIZE)
        return fail(fmt::format("central directory is truncated ({} entries declared in {} bytes)",
                                end.entry_count, end.directory_size));
    // Has to come before the vector below, which is sized from this declared number.
    if (end.directory_size > MAX_DIRECTORY_SIZE)
        return fail(fmt::format("central directory of {} bytes is larger than the {} supported",
                                end.directory_size, MAX_DIRECTORY_SIZE));
    std::vector<unsigned char> directory(end.directory_size);
    ORVIA_TRY(pread_exact(m_fd.get(), directory.data(), directory.size(), end.directory_offset));

    m_entries.reserve(std::size_t(end.entry_count));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < end.entry_count; ++i) {
        // at never passes the directory's end, because each record was measured before it was
        // stepped over, so the subtraction cannot wrap.
        if (directory.size() - at < CENTRAL_HEADER_SIZE)
            return fail(fmt::format("central directory is truncated at entry {}", i));
        const unsigned char* h = &directory[at];
        if (get32(h) != CENTRAL_HEADER_SIG)
            return fail(fmt::format("invalid central directory header for entry {}", i));
        std::size_t name_size = get16(h + 28), extra_size = get16(h + 30),
                    comment_size = get16(h + 32);
        std::size_t record_size = CENTRAL_HEADER_SIZE + name_size + extra_size + comment_size;
        if (directory.size() - at < record_size)
            return fail(fmt::format("central directory is truncated at entry {}", i));
        EntryInfo entry;
        entry.made_by = get16(h + 4);
        entry.flags = get16(h + 8);
        entry.method = get16(h + 10);
        entry.dos_time = get16(h + 12);
        entry.dos_date = get16(h + 14);
        entry.crc32 = get32(h + 16);
        // Kept in their 32-bit form as well, to be compared with MAX32 when the ZIP64 extra field
        // is applied.
        std::uint32_t compressed = get32(h + 20), uncompressed = get32(h + 24),
                      offset = get32(h + 42);
        entry.compressed_size = compressed;
        entry.uncompressed_size = uncompressed;
        entry.local_header_offset = offset;
        entry.external_attributes = get32(h + 38);
        entry.raw_name.assign(reinterpret_cast<const char*>(h + CENTRAL_HEADER_SIZE), name_size);
        // Without the UTF-8 flag the name is read as code page 437. raw_name keeps the stored
        // bytes either way.
        entry.name = (entry.flags & FLAG_UTF8) ? text::to_utf8_lossy(entry.raw_name)
                                               : cp437_to_utf8(entry.raw_name);
        // Must run before the shift is added: the block may replace the offset, and the value it
        // holds is unshifted too.
        if (auto r = apply_zip64_extra(entry, h + CENTRAL_HEADER_SIZE + name_size, extra_size,
                                       uncompressed == MAX32, compressed == MAX32,
                                       offset == MAX32);
            !r)
            return fail(fmt::format("{} in entry {}", r.error().message, i));
        // A ZIP64 offset can be any 64-bit value; without this test the sum could wrap to a small
        // offset that looks valid.
        if (entry.local_header_offset > UINT64_MAX - shift)
            return fail(fmt::format("entry {} runs past the central directory", i));
        entry.local_header_offset += shift;
        m_entries.push_back(std::move(entry));
        at += record_size;
    }
    return check_layout();
}

// Also fills m_data_limits, which open_entry needs, so it has to run before any entry is opened.
Result<void> Reader::check_layout() {
    // Entries whose data overlap (several headers pointing at one stream) are the usual form of
    // a ZIP bomb; a sound archive keeps each entry's bytes to itself.
    std::vector<std::size_t> order(m_entries.size());
    // Sorts indices and not the entries themselves, since callers address entries by their place
    // in the directory.
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m_entries[a].local_header_offset < m_entries[b].local_header_offset;
    });
    m_data_limits.assign(m_entries.size(), m_directory_offset);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const EntryInfo& e = m_entries[order[k]];
        // An entry may reach as far as the next header in file order, or the directory for the
        // last one. With headers at 0 and 500 and the directory at 900, the limits are 500 and
        // 900, and the first entry can hold at most 470 compressed bytes.
        std::uint64_t limit = k + 1 < order.size()
                                  ? m_entries[order[k + 1]].local_header_offset
                                  : m_directory_offset;
        m_data_limits[order[k]] = limit;
        // Counts only the fixed 30 bytes of the local header, whose name and extra lengths have
        // not been read; open_entry tests again with them. Two entries at the same offset fail
        // here, as the first is left no room. The first test also keeps the addition in the second
        // from wrapping.
        if (!fits(e.local_header_offset, LOCAL_HEADER_SIZE, limit) ||
            !fits(e.local_header_offset + LOCAL_HEADER_SIZE, e.compressed_size, limit)) {
            if (k + 1 < order.size())
                return fail(fmt::format("entries {} and {} overlap", order[k], order[k + 1]));
            return fail(fmt::format("entry {} runs past the central directory", order[k]));
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

struct EntryReader::State {
    // Borrowed from the Reader, as is the entry below.
    int fd = -1;
    const EntryInfo* entry = nullptr;
    std::unique_ptr<Decoder> decoder;
    // Stored data may end simply because its input has run out, without the decoder reporting an
    // end.
    bool stored = false;
    std::uint64_t next_offset = 0;  // next compressed byte to read from the archive
    std::uint64_t compressed_left = 0;
    // The first byte after the compressed data, where a data descriptor would begin.
    std::uint64_t data_end = 0;
    // The next entry's header or the directory; the descriptor has to end before it.
    std::uint64_t descriptor_limit = 0;
    std::vector<unsigned char> input;
    // The unread input is the input_len bytes from input_pos on; input_len is what remains, not
    // how much was loaded.
    std::size_t input_pos = 0;
    std::size_t input_len = 0;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    bool done = false;

    // Overwrites the buffer from its start, so it may only be called once input_len is 0.
    Result<void> refill() {
        std::size_t n = std::size_t(std::min<std::uint64_t>(compressed_left, READ_CHUNK));
        // Grows only, so a shorter last chunk leaves older bytes behind it; input_len keeps them
        // from being used.
        if (input.size() < n) input.resize(n);
        ORVIA_TRY(pread_exact(fd, input.data(), n, next_offset));
        next_offset += n;
        compressed_left -= n;
        input_pos = 0;
        input_len = n;
        return {};
    }

    // read has already refused data that is too long, so a difference in size here means too
    // little.
    Result<void> check_end() {
        if (produced != entry->uncompressed_size)
            return fail(fmt::format("entry data is shorter than its declared size ({} of {} bytes)",
                                    produced, entry->uncompressed_size));
        if (crc != entry->crc32)
            return fail(fmt::format("invalid checksum (CRC-32 {:08x}, expected {:08x})", crc,
                                    entry->crc32));
        if (entry->flags & FLAG_DATA_DESCRIPTOR) ORVIA_TRY(check_descriptor());
        return {};
    }

    // The descriptor after the data repeats the CRC and sizes; it must agree with the directory.
    Result<void> check_descriptor() {
        // The longest form takes 24 bytes: signature, CRC-32 and two 8-byte sizes.
        unsigned char d[28];
        // Cut at the limit so that the next entry's bytes are not taken for a descriptor.
        // open_entry has checked data_end against the same limit, so the subtraction cannot wrap.
        std::size_t available =
            std::size_t(std::min<std::uint64_t>(sizeof d, descriptor_limit - data_end));
        ORVIA_TRY(pread_exact(fd, d, available, data_end));
        // The format leaves the signature optional, so the fields start at byte 4 or at byte 0.
        std::size_t at = (available >= 4 && get32(d) == DATA_DESCRIPTOR_SIG) ? 4 : 0;
        std::size_t sizes = entry->zip64 ? 16 : 8;
        // With a signature, 16 bytes are needed for 4-byte sizes and 24 for 8-byte ones.
        if (available < at + 4 + sizes) return fail("truncated data descriptor");
        std::uint64_t compressed = entry->zip64 ? get64(d + at + 4) : get32(d + at + 4);
        std::uint64_t uncompressed = entry->zip64 ? get64(d + at + 12) : get32(d + at + 8);
        if (get32(d + at) != entry->crc32 || compressed != entry->compressed_size ||
            uncompressed != entry->uncompressed_size)
            return fail("data descriptor disagrees with the central directory");
        return {};
    }
};

EntryReader::EntryReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// These members are defaulted below State's definition because unique_ptr needs the complete type
// to destroy it.
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

// Returns 0 at the end of the entry, and also for a capacity of 0. Size and checksum are checked
// with the last step, so bytes from earlier calls are unconfirmed until the end is reached without
// an error.
Result<std::size_t> EntryReader::read(char* buffer, std::size_t capacity) {
    State& s = *m_state;
    if (s.done || capacity == 0) return std::size_t(0);
    while (true) {
        // Once the archive has no more input for the entry, the decoder is still run, as it may
        // hold output that did not fit before.
        if (s.input_len == 0 && s.compressed_left > 0) ORVIA_TRY(s.refill());
        // Asking for one byte past the declared size is enough to see that the data is longer.
        std::uint64_t room = s.entry->uncompressed_size - s.produced + 1;
        // With 10 bytes declared and 10 produced, room is 1 and not 0, so the decoder can still
        // reach its end or show an excess byte.
        std::size_t out_size = std::size_t(std::min<std::uint64_t>(capacity, room));
        auto step = ORVIA_TRY(s.decoder->run(s.input.data() + s.input_pos, s.input_len, buffer,
                                             out_size));
        s.input_pos += step.consumed;
        s.input_len -= step.consumed;
        s.produced += step.produced;
        if (s.produced > s.entry->uncompressed_size)
            return fail("entry data is longer than its declared size");
        // Runs over the uncompressed bytes in the order they are handed out, carrying the value
        // from one call to the next.
        if (step.produced > 0)
            s.crc = std::uint32_t(::crc32(s.crc, reinterpret_cast<const Bytef*>(buffer),
                                          unsigned(step.produced)));
        bool input_exhausted = s.input_len == 0 && s.compressed_left == 0;
        if (step.finished || (s.stored && input_exhausted)) {
            s.done = true;
            ORVIA_TRY(s.check_end());
            return step.produced;
        }
        // The loop repeats only for steps without output, because returning 0 would look like the
        // end.
        if (step.produced > 0) return step.produced;
        // The decoder neither took nor gave anything. Without input left the data stops too early;
        // with input at hand the decoder cannot go on, and another turn would change nothing.
        if (step.consumed == 0) {
            if (input_exhausted) return fail("compressed data is truncated");
            if (s.input_len > 0) return fail("invalid compressed data");
        }
    }
}

// Each call builds its own State with its own offsets, so several entries can be read side by
// side.
Result<EntryReader> Reader::open_entry(std::size_t index) const {
    if (index >= m_entries.size()) return fail(fmt::format("no entry {}", index));
    const EntryInfo& e = m_entries[index];
    if (e.encrypted()) return fail("encrypted entries are not supported");
    auto decoder = ORVIA_TRY(make_decoder(e.method));
    // make_decoder reports an unknown method as null and not as an error, so it needs its own
    // test.
    if (!decoder) return fail(fmt::format("unsupported compression method {}", e.method));

    unsigned char h[LOCAL_HEADER_SIZE];
    ORVIA_TRY(pread_exact(m_fd.get(), h, sizeof h, e.local_header_offset));
    if (get32(h) != LOCAL_HEADER_SIG) return fail("invalid local file header");
    // Uses the lengths in the local header, as its extra field may differ from the directory's. A
    // header at 500 with an 8-byte name and 20 bytes of extra field puts the data at 558.
    std::uint64_t data_start =
        e.local_header_offset + LOCAL_HEADER_SIZE + get16(h + 26) + get16(h + 28);
    // Repeats the layout check now that the name and extra field are counted, so the compressed
    // data cannot reach past this entry's limit.
    std::uint64_t limit = m_data_limits[index];
    if (!fits(data_start, e.compressed_size, limit))
        return fail("entry data runs into the next entry or the central directory");

    auto state = std::make_unique<EntryReader::State>();
    state->fd = m_fd.get();
    state->entry = &e;
    state->decoder = std::move(decoder);
    // Method numbers are compared as stored in the directory; the local header's own method field
    // is not consulted.
    state->stored = e.method == std::uint16_t(Method::stored);
    state->next_offset = data_start;
    state->compressed_left = e.compressed_size;
    state->data_end = data_start + e.compressed_size;
    state->descriptor_limit = limit;
    return EntryReader(std::move(state));
}

}  // namespace orvia::zip
