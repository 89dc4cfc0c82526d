/*
 * Replaces an installed program folder with the tree held in a gzip'd tar. install_package unpacks
 * into a hidden folder beside the prefix, checks the result and swaps the two by rename, so the
 * prefix stays untouched until the new tree is complete. Bytes flow from GzipReader through
 * next_entry, which folds extended headers into one Entry, to Tree::add, which must consume that
 * entry's data and padding before the next header can be read. Tree::finish runs after the last
 * entry, because folder modes and link checks need the whole tree. Signatures are not looked at
 * here; that belongs to verify_package, beforehand.
 */
#include "platform/update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::update {

namespace fs = std::filesystem;
using files::Descriptor;

namespace {

// Tar's unit: a header fills one block and data is padded to whole blocks. A 700-byte file leaves
// 188 bytes in its second block, so 324 bytes of padding follow; the outer "% BLOCK" in the
// padding sums turns 512 into 0 for exact multiples.
constexpr std::size_t BLOCK = 512;
// The size of the copy buffers and the most that one read_some call asks of zlib, which keeps the
// count well within uInt.
constexpr std::size_t CHUNK = 64 * 1024;
// Longer names than the system takes are not a tree we could lay out; pax headers hold a few.
constexpr std::size_t MAX_NAME = 4096;
// The size of an extended header comes from the package, so it is held to this before any memory
// is allocated for it.
constexpr std::uint64_t MAX_EXTENDED_HEADER = 64 * 1024;

std::string shown(std::string_view name) { return text::quote_path(name); }

std::string errno_text(int code) { return text::io_error_text(code); }

// The package's bytes after gzip, read as a stream. zlib's state points back at its z_stream,
// so the reader stays where it was made.
class GzipReader {
public:
    // Reads from the descriptor's current offset and does not close it.
    explicit GzipReader(int fd) : m_fd(fd) {}
    ~GzipReader() {
        // inflateEnd may only follow a successful inflateInit2, which m_ready records.
        if (m_ready) inflateEnd(&m_stream);
    }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Must succeed once before any read: read_some hands m_stream to inflate without looking at
    // m_ready.
    Result<void> start() {
        // 16 + MAX_WBITS: the gzip wrapper, its header and its CRC-32 checked by zlib.
        if (inflateInit2(&m_stream, 16 + MAX_WBITS) != Z_OK) return fail("cannot set up the gzip decoder");
        m_ready = true;
        return {};
    }

    // Exactly `size` bytes; the data ending first is a truncated package.
    Result<void> read_exact(char* out, std::size_t size) {
        while (size > 0) {
            const std::size_t got = ORVIA_TRY(read_some(out, size));
            if (got == 0) return fail("the update package is truncated");
            out += got;
            size -= got;
        }
        return {};
    }

    // Decompresses and discards, since a gzip stream cannot be seeked. Skipped bytes must still
    // exist, so a package cut inside padding fails as truncated.
    Result<void> skip(std::uint64_t size) {
        std::array<char, CHUNK> sink;
        while (size > 0) {
            const std::size_t step = size < sink.size() ? static_cast<std::size_t>(size) : sink.size();
            ORVIA_TRY(read_exact(sink.data(), step));
            size -= step;
        }
        return {};
    }

    // Reads to the end of the gzip data, so that its checksum is seen.
    Result<void> finish() {
        std::array<char, CHUNK> sink;
        // Whatever follows the end-of-archive block, such as a second zero block, is dropped. zlib
        // compares the CRC-32 only on reaching a member's trailer, so stopping at the last tar
        // entry would miss damage there.
        while (ORVIA_TRY(read_some(sink.data(), sink.size())) > 0) {
        }
        return {};
    }

private:
    // Up to `size` bytes; 0 only at the end of the last gzip member.
    Result<std::size_t> read_some(char* out, std::size_t size) {
        // The end stays the end: the call that reaches it may still return bytes, and the next one
        // returns 0.
        if (m_end) return std::size_t{0};
        m_stream.next_out = reinterpret_cast<Bytef*>(out);
        m_stream.avail_out = static_cast<uInt>(size < CHUNK ? size : CHUNK);
        const uInt wanted = m_stream.avail_out;
        // inflate can consume input, such as the gzip header, without producing output. Returning
        // 0 then would look like the end of the data, so the loop goes on until at least one byte
        // comes out.
        while (m_stream.avail_out == wanted) {
            // Refilled only when empty, because next_in still points at unread bytes inside
            // m_input.
            if (m_stream.avail_in == 0 && !m_input_done) {
                ssize_t got;
                do got = ::read(m_fd, m_input.data(), m_input.size());
                while (got < 0 && errno == EINTR);
                if (got < 0) return fail("cannot read the update package: " + errno_text(errno));
                if (got == 0) m_input_done = true;
                m_stream.next_in = reinterpret_cast<Bytef*>(m_input.data());
                m_stream.avail_in = static_cast<uInt>(got);
            }
            // The file ended before zlib reported the end of a member.
            if (m_stream.avail_in == 0 && m_input_done) return fail("the update package is truncated");
            const int status = inflate(&m_stream, Z_NO_FLUSH);
            // A member is complete. If input remains, the decoder is reset and the remaining bytes
            // are taken as the next member, so trailing bytes that are not gzip data make the
            // package fail.
            if (status == Z_STREAM_END) {
                // gzip allows several members one after the other; the data ends with the file.
                if (m_stream.avail_in == 0 && !more_input()) {
                    m_end = true;
                    break;
                }
                inflateReset(&m_stream);
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                return fail(fmt::format("the update package is not a gzip'd tar: {}",
                                        m_stream.msg ? m_stream.msg : "the data is damaged"));
            }
        }
        return static_cast<std::size_t>(wanted - m_stream.avail_out);
    }

    // Called only at the end of a member with no input left, because it overwrites m_input.
    // Returns true once new bytes are ready for zlib.
    bool more_input() {
        if (m_input_done) return false;
        ssize_t got;
        do got = ::read(m_fd, m_input.data(), m_input.size());
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
            m_input_done = true;
            return false;
        }
        m_stream.next_in = reinterpret_cast<Bytef*>(m_input.data());
        m_stream.avail_in = static_cast<uInt>(got);
        return true;
    }

    // Borrowed from the caller, which keeps it open while the reader is used.
    int m_fd;
    z_stream m_stream{};
    bool m_ready = false;
    // The compressed file was read to its end, though zlib may still hold undelivered data; m_end
    // is set only when the last member was decoded as well.
    bool m_input_done = false;
    bool m_end = false;
    std::array<char, CHUNK> m_input{};
};

// One tar entry as the ustar header and any pax or GNU long-name records before it give it.
struct Entry {
    std::string name;
    // next_entry turns the older and equivalent markers for plain files into '0', so Tree::add has
    // one case for them.
    char type = '0';
    std::uint64_t size = 0;
    mode_t mode = 0;
    std::string link;
};

// Header fields have a fixed width and end in NUL only when the text is shorter: a name of exactly
// 100 bytes fills its field. The result points into the block, so it is valid only as long as the
// block.
std::string_view field(const char* block, std::size_t offset, std::size_t length) {
    std::string_view text(block + offset, length);
    if (auto end = text.find('\0'); end != std::string_view::npos) text = text.substr(0, end);
    return text;
}

// Octal digits between optional spaces, or GNU's base-256 form (high bit of the first byte set).
std::optional<std::uint64_t> number(const char* block, std::size_t offset, std::size_t length) {
    // Read as unsigned bytes, because char may be signed and the high bit matters here.
    const auto* bytes = reinterpret_cast<const unsigned char*>(block + offset);
    if (bytes[0] & 0x80) {
        // Only 0x80 itself is accepted as the marker, and the bytes after it form a big-endian
        // number: 0x80, then zeros, then 01 00 gives 256.
        if (bytes[0] != 0x80) return std::nullopt;  // negative
        std::uint64_t value = 0;
        for (std::size_t i = 1; i < length; ++i) {
            // With any of the top eight bits set, the next shift would lose them, so the value is
            // refused instead of wrapping.
            if (value >> 56) return std::nullopt;
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < length && bytes[i] == ' ') ++i;
    std::uint64_t value = 0;
    bool digits = false;
    // A mode field of "0000644" goes 6, 6*8+4 = 52, 52*8+4 = 420, which is octal 0644.
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
        // Each digit adds three bits; a value below 2^60 stays below 2^63 after one more.
        if (value >> 60) return std::nullopt;
        value = value * 8 + (bytes[i] - '0');
        digits = true;
    }
    for (; i < length; ++i)
        if (bytes[i] != ' ' && bytes[i] != '\0') return std::nullopt;
    // A blank field counts as 0 rather than as damage.
    return digits ? std::optional(value) : std::optional<std::uint64_t>(0);
}

// The sum covers the whole header with the checksum field itself counted as eight spaces, since
// the field cannot include its own value. Those spaces alone make 256, so a blank stored checksum,
// read as 0, never matches.
bool checksum_matches(const char* block) {
    const auto stored = number(block, 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    return sum == *stored;
}

// The "length key=value\n" records of a pax extended header.
Result<void> read_pax(std::string_view records, std::optional<std::string>& path, std::optional<std::string>& link,
                      std::optional<std::uint64_t>& size) {
    // The length counts the whole record, its own digits, the space and the newline included. For
    // "12 path=bin\n" the space is at 2, and 12 - 2 - 2 = 8 characters from position 3 give
    // "path=bin".
    while (!records.empty()) {
        const auto space = records.find(' ');
        std::uint64_t length = 0;
        if (space == std::string_view::npos || space == 0) return fail("the update package has a damaged pax header");
        for (char c : records.substr(0, space)) {
            // Stopping as soon as the length passes the text's size also keeps a long run of
            // digits from overflowing it.
            if (c < '0' || c > '9' || length > records.size()) return fail("the update package has a damaged pax header");
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // A length of at least space + 2 keeps the subtraction below from wrapping around, and the
        // newline confirms that the record ends where it claims to.
        if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
            return fail("the update package has a damaged pax header");
        const auto record = records.substr(space + 1, length - space - 2);
        records.remove_prefix(length);
        // The first '=' separates key and value, so a path may contain further ones.
        const auto equals = record.find('=');
        if (equals == std::string_view::npos) return fail("the update package has a damaged pax header");
        const auto key = record.substr(0, equals);
        const auto value = record.substr(equals + 1);
        // Keys other than these three are passed over. When a key is repeated, its last value
        // holds.
        if (key == "path") {
            path = std::string(value);
        } else if (key == "linkpath") {
            link = std::string(value);
        } else if (key == "size") {
            std::uint64_t parsed = 0;
            // Nineteen decimal digits always fit 64 bits; twenty might not.
            if (value.empty() || value.size() > 19) return fail("the update package has a damaged pax header");
            for (char c : value) {
                if (c < '0' || c > '9') return fail("the update package has a damaged pax header");
                parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
            }
            size = parsed;
        }
    }
    return {};
}

// Reads the payload and its padding, leaving the reader at the next header block.
Result<std::string> read_text_record(GzipReader& in, std::uint64_t size) {
    if (size > MAX_EXTENDED_HEADER) return fail("the update package has an oversized extended header");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ORVIA_TRY(in.read_exact(bytes.data(), bytes.size()));
    ORVIA_TRY(in.skip((BLOCK - size % BLOCK) % BLOCK));
    return bytes;
}

// The next entry, none at the end-of-archive block.
Result<std::optional<Entry>> next_entry(GzipReader& in) {
    // Extended headers come before the entry they describe, so their values are gathered across
    // loop turns. Being local, they end with the entry returned and cannot leak into the next one.
    std::optional<std::string> long_name, long_link;
    std::optional<std::uint64_t> pax_size;
    for (;;) {
        std::array<char, BLOCK> block;
        ORVIA_TRY(in.read_exact(block.data(), block.size()));
        // Tested before the checksum, which an all-zero block would fail: its sum is 256 and its
        // stored value 0. One zero block is enough to end the archive; GzipReader::finish reads
        // the rest.
        if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return std::optional<Entry>{};
        if (!checksum_matches(block.data())) return fail("the update package is not a tar archive (bad header checksum)");
        const auto size_field = number(block.data(), 124, 12);
        const auto mode_field = number(block.data(), 100, 8);
        if (!size_field || !mode_field) return fail("the update package has a damaged tar header");
        const char type = block[156];
        // A pax size replaces the header's own, which in plain octal cannot express 8 GiB or more.
        // The extended headers below use *size_field for their own length, since pax_size
        // describes the entry still to come.
        const std::uint64_t size = pax_size.value_or(*size_field);
        switch (type) {
            case 'x': {
                const auto records = ORVIA_TRY(read_text_record(in, *size_field));
                ORVIA_TRY(read_pax(records, long_name, long_link, pax_size));
                continue;
            }
            case 'g':  // global pax values: nothing the install uses
                ORVIA_TRY(in.skip(*size_field + (BLOCK - *size_field % BLOCK) % BLOCK));
                continue;
            case 'L':
            case 'K': {
                auto record = ORVIA_TRY(read_text_record(in, *size_field));
                // The text may end in a NUL that is counted in the record's size; it is cut off
                // here because name_parts refuses names containing one.
                if (auto end = record.find('\0'); end != std::string::npos) record.resize(end);
                (type == 'L' ? long_name : long_link) = std::move(record);
                continue;
            }
            default:
                break;
        }
        Entry entry;
        // A NUL type is the old form of a plain file and '7' a contiguous one; both are unpacked
        // as ordinary files.
        entry.type = type == '\0' || type == '7' ? '0' : type;
        entry.size = size;
        entry.mode = static_cast<mode_t>(*mode_field & 07777);
        // A long name is the complete path, so the header's name and prefix are then ignored.
        if (long_name) {
            entry.name = *long_name;
        } else {
            const auto name = field(block.data(), 0, 100);
            const auto prefix = field(block.data(), 345, 155);
            // The prefix is used only when the header carries the ustar mark. Prefix "share/orvia"
            // and name "icon.png" give "share/orvia/icon.png".
            const bool ustar = std::string_view(block.data() + 257, 5) == "ustar";
            entry.name = ustar && !prefix.empty() ? std::string(prefix) + "/" + std::string(name) : std::string(name);
        }
        entry.link = long_link ? *long_link : std::string(field(block.data(), 157, 100));
        return std::optional<Entry>(std::move(entry));
    }
}

// The components of an entry's name below the tree: "./" and empty components dropped; absolute
// names, "..", NUL and overlong names refused.
Result<std::vector<std::string>> name_parts(std::string_view name) {
    // A pax path can carry a NUL, and c_str() would silently end the name there, so the path
    // created would differ from the path checked.
    if (name.find('\0') != std::string_view::npos || name.size() > MAX_NAME)
        return fail(fmt::format("the update package has an unusable name {}", shown(name)));
    if (!name.empty() && name.front() == '/')
        return fail(fmt::format("the update package names an absolute path {}", shown(name)));
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "./bin//orvia" gives {"bin", "orvia"} and "./" gives no parts, which add takes as the tree
    // itself. "a/../b" is refused although it would stay inside. After the last component start
    // becomes size + 1, which ends the loop.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(start, end - start);
        if (part == "..") return fail(fmt::format("the update package has an entry that climbs out of its tree: {}", shown(name)));
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// The result is relative to the tree's root, as the *at calls in finish expect.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// The unpacked tree, written only through descriptors opened one folder at a time without
// following links, so nothing the package made (a link among them) can lead a later entry out.
class Tree {
public:
    // The root descriptor is borrowed and must stay open for as long as the tree is used.
    explicit Tree(int root) : m_root(root) {}

    // The folder holding the last part of `parts`; missing folders are made when `create`.
    Result<Descriptor> parent_of(const std::vector<std::string>& parts, std::string_view name, bool create) {
        // Works on a duplicate, because the descriptor is replaced at every level and m_root has
        // to stay open.
        Descriptor folder(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
        if (!folder) return fail("cannot open the unpacked tree: " + errno_text(errno));
        // Stops before the last part: for "share/orvia/icon.png" it opens share, then orvia. A
        // single part yields the root itself.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            int next = ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT && create) {
                if (::mkdirat(folder.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                    return fail(fmt::format("cannot unpack {}: {}", shown(name), errno_text(errno)));
                // Opened again after mkdirat, with the same flags, so that what is now there must
                // be a real folder even when mkdirat reported EEXIST.
                next = ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) {
                // This is how a link or a plain file in the middle of the path shows itself, given
                // O_DIRECTORY and O_NOFOLLOW.
                if (errno == ELOOP || errno == ENOTDIR)
                    return fail(fmt::format("the update package has an entry below something that is not a folder: {}",
                                            shown(name)));
                return fail(fmt::format("cannot unpack {}: {}", shown(name), errno_text(errno)));
            }
            folder.reset(next);
        }
        return folder;
    }

    // On success exactly the entry's data and padding have been consumed, whatever its type;
    // otherwise next_entry would take file contents for a header.
    Result<void> add(const Entry& entry, GzipReader& in) {
        const auto parts = ORVIA_TRY(name_parts(entry.name));
        const std::uint64_t padding = (BLOCK - entry.size % BLOCK) % BLOCK;
        if (parts.empty()) {
            if (entry.type != '5') return fail(fmt::format("the update package has an unusable name {}", shown(entry.name)));
            return in.skip(entry.size + padding);  // the tree's own folder ("./")
        }
        const std::string& leaf = parts.back();
        switch (entry.type) {
            case '0': {
                auto folder = ORVIA_TRY(parent_of(parts, entry.name, true));
                // O_EXCL makes a repeated name fail, so a later entry can neither overwrite a file
                // nor write through a link unpacked earlier. The file stays at 0600 until its
                // contents are complete.
                Descriptor file(::openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!file) return fail(entry_error(entry.name));
                std::array<char, CHUNK> buffer;
                // Copied in pieces, so memory use does not depend on the file's size: 150000 bytes
                // go as 65536, 65536 and 18928.
                for (std::uint64_t left = entry.size; left > 0;) {
                    const std::size_t step = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
                    ORVIA_TRY(in.read_exact(buffer.data(), step));
                    if (auto written = files::write_all(file.get(), std::string_view(buffer.data(), step)); !written)
                        return fail(fmt::format("cannot unpack {}: {}", shown(entry.name), written.error().text));
                    left -= step;
                }
                // fchmod is not subject to the umask, and the mask drops set-user-ID, set-group-ID
                // and sticky bits. The result of closing counts too, since some file systems
                // report write errors only then.
                if (::fchmod(file.get(), entry.mode & 0777) != 0 || file.close() != 0)
                    return fail(fmt::format("cannot unpack {}: {}", shown(entry.name), errno_text(errno)));
                return in.skip(padding);
            }
            case '5': {
                auto folder = ORVIA_TRY(parent_of(parts, entry.name, true));
                // The folder may already exist because parent_of made it for an earlier entry, or
                // because the package lists it twice.
                if (::mkdirat(folder.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST)
                    return fail(fmt::format("cannot unpack {}: {}", shown(entry.name), errno_text(errno)));
                // Tells an existing folder, which is fine, from a file or link of that name, which
                // is refused. The package's mode is only noted for now: a folder without write
                // permission would block the entries still to be placed in it.
                Descriptor made(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!made) return fail(fmt::format("the update package names {} twice", shown(entry.name)));
                // The owner keeps write access, so that the next update can remove the folder.
                m_folder_modes.emplace_back(joined(parts), (entry.mode & 0777) | S_IRWXU);
                return in.skip(entry.size + padding);
            }
            case '2': {
                // A first check on the text alone, before the link is made; finish lets the kernel
                // judge the result.
                ORVIA_TRY(check_link_target(parts, entry));
                auto folder = ORVIA_TRY(parent_of(parts, entry.name, true));
                if (::symlinkat(entry.link.c_str(), folder.get(), leaf.c_str()) != 0) return fail(entry_error(entry.name));
                m_links.push_back(joined(parts));
                return in.skip(entry.size + padding);
            }
            case '1': {
                // A hard link's target is named from the root of the tree, unlike a symbolic
                // link's, which starts at the folder holding the link.
                const auto target = ORVIA_TRY(name_parts(entry.link));
                const auto refused = fmt::format(
                    "the update package has a hard link {} to {}, which is not an earlier file of the package",
                    shown(entry.name), shown(entry.link));
                if (target.empty() || entry.link.front() == '/') return fail(refused);
                // Nothing is created while looking for the target: a missing folder means that the
                // target is not an earlier file.
                auto from = parent_of(target, entry.link, false);
                struct stat info {};
                // Without following links, so a symbolic link as target counts as a link and is
                // refused.
                if (!from || ::fstatat(from->get(), target.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(info.st_mode))
                    return fail(refused);
                auto folder = ORVIA_TRY(parent_of(parts, entry.name, true));
                if (::linkat(from->get(), target.back().c_str(), folder.get(), leaf.c_str(), 0) != 0)
                    return fail(entry_error(entry.name));
                return in.skip(entry.size + padding);
            }
            case '3':
            case '4':
            case '6':
                return fail(fmt::format("the update package has a device or FIFO {}, which a program tree never holds",
                                        shown(entry.name)));
            // Unknown types fail the install instead of being skipped, so a tree is never put in
            // place with entries silently left out.
            default:
                return fail(fmt::format("the update package has an entry of a kind it may not hold ('{}'): {}",
                                        text::escape_control_chars(std::string(1, entry.type)), shown(entry.name)));
        }
    }

    // Once every entry is in: the folders' modes, and each link resolved by the kernel below the
    // tree (a link through another link can leave it although its own text does not).
    Result<void> finish() {
        // A folder listed twice is in here twice, and its last mode holds.
        for (const auto& [path, mode] : m_folder_modes)
            if (::fchmodat(m_root, path.c_str(), mode, 0) != 0)
                return fail(fmt::format("cannot unpack {}: {}", shown(path), errno_text(errno)));
        for (const auto& path : m_links) {
            open_how how{};
            // O_PATH resolves the link without opening its target for reading, so the target's own
            // permissions do not matter.
            how.flags = O_PATH | O_CLOEXEC;
            // Resolution that leaves m_root fails with EXDEV. Take a/b/up -> ".." and l ->
            // "a/b/up/../..": the text of l counts 1, 2, 3, 2, 1 and passes, but up leads to a, so
            // the two steps after it go to the root and then out.
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
            const long fd = ::syscall(SYS_openat2, m_root, path.c_str(), &how, sizeof how);
            if (fd >= 0) {
                ::close(static_cast<int>(fd));
                continue;
            }
            if (errno == ENOENT) continue;  // a dangling link inside the tree points nowhere else
            if (errno == EXDEV || errno == ELOOP)
                return fail(fmt::format("the update package has a link that leaves its tree: {}", shown(path)));
            // Also reached where the kernel has no openat2: a package with links is then refused
            // rather than installed with its links unchecked.
            return fail(fmt::format("cannot check the link {}: {}", shown(path), errno_text(errno)));
        }
        return {};
    }

private:
    // Reads errno, so it has to be called directly after the call that failed.
    static std::string entry_error(std::string_view name) {
        if (errno == EEXIST) return fmt::format("the update package names {} twice", shown(name));
        return fmt::format("cannot unpack {}: {}", shown(name), errno_text(errno));
    }

    // A link's text may not be absolute nor climb above the tree from the link's folder.
    static Result<void> check_link_target(const std::vector<std::string>& parts, const Entry& entry) {
        const auto refused = fmt::format("the update package has a link that leaves its tree: {} -> {}",
                                         shown(entry.name), shown(entry.link));
        if (entry.link.empty() || entry.link.front() == '/' || entry.link.find('\0') != std::string::npos) return fail(refused);
        // The number of folders between the root and the link. For share/orvia/doc it is 2:
        // "../../lib/x" goes 1, 0, 1, 2 and passes, while "../../../etc" reaches -1 and is
        // refused.
        long depth = static_cast<long>(parts.size()) - 1;
        std::size_t start = 0;
        while (start <= entry.link.size()) {
            auto end = entry.link.find('/', start);
            if (end == std::string::npos) end = entry.link.size();
            const std::string_view part(entry.link.data() + start, end - start);
            if (part == "..") {
                // Tested at every step and not just at the end, since a path may climb out and
                // then descend far enough to bring the count back up.
                if (--depth < 0) return fail(refused);
            } else if (!part.empty() && part != ".") {
                ++depth;
            }
            start = end + 1;
        }
        return {};
    }

    int m_root;
    // Both lists are filled by add and worked through by finish, with paths relative to m_root.
    std::vector<std::pair<std::string, mode_t>> m_folder_modes;
    std::vector<std::string> m_links;
};

std::string system_install_text(const fs::path& prefix) {
    return fmt::format(
        "Talvoro in {} is installed for the system and this user may not change it: update it through the "
        "system's package manager",
        shown(prefix.string()));
}

// Whether this user may replace the prefix: its owner (unless root), and allowed to write both
// the prefix and the folder that holds it (a read-only file system counts as a system install).
Result<void> check_changeable(const fs::path& prefix, const struct stat& info) {
    // The effective user is the one whose rights apply to the changes, and AT_EACCESS makes the
    // access tests below use it too.
    const uid_t user = ::geteuid();
    if (user != 0 && info.st_uid != user) return fail(system_install_text(prefix));
    // The parent must be writable because the staged folder is created there and the swap renames
    // entries in it.
    if (::faccessat(AT_FDCWD, prefix.c_str(), W_OK, AT_EACCESS) != 0 ||
        ::faccessat(AT_FDCWD, prefix.parent_path().c_str(), W_OK, AT_EACCESS) != 0)
        return fail(system_install_text(prefix));
    return {};
}

// Opens "." anew, which gives the listing its own position in the folder. The stream from
// fdopendir owns that descriptor and closedir closes it, so the caller's stays open.
std::vector<std::string> folder_names(int folder) {
    std::vector<std::string> names;
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (auto* item = ::readdir(listing)) {
        const std::string_view name(item->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// The swap replaces the whole prefix, so it must be Talvoro's own: everything at its top and one
// level below (bin/, lib/, share/ and what they hold) has its counterpart in the new tree. A
// shared prefix (~/.local, /opt with other programs) fails here instead of being thrown away.
Result<void> check_own_prefix(const fs::path& prefix, int old_tree, int new_tree) {
    const auto refuse = [&](const std::string& name) {
        return fail(fmt::format(
            "cannot update {}: it holds {}, which is not part of this version of Talvoro, and the update replaces "
            "the whole folder",
            shown(prefix.string()), shown(name)));
    };
    // Walks the old tree only, so names that are new in the package never count against it. If the
    // old bin/ also holds "extra" and the new one does not, the update is refused naming
    // bin/extra; anything deeper than that second level is not compared.
    for (const auto& top : folder_names(old_tree)) {
        struct stat old_info {}, new_info {};
        // Only existence matters here; whether both sides are of the same kind is not compared.
        if (::fstatat(new_tree, top.c_str(), &new_info, AT_SYMLINK_NOFOLLOW) != 0) return refuse(top);
        // Links are not followed, so a link to a folder counts as a single item and its contents
        // are not listed.
        if (::fstatat(old_tree, top.c_str(), &old_info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(old_info.st_mode)) continue;
        Descriptor below(::openat(old_tree, top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below) continue;
        for (const auto& name : folder_names(below.get())) {
            const std::string path = top + "/" + name;
            if (::fstatat(new_tree, path.c_str(), &new_info, AT_SYMLINK_NOFOLLOW) != 0) return refuse(path);
        }
    }
    return {};
}

// For base "orvia" and kind "update" this gives something like ".orvia.update-4242-81234567890".
// The process id and the clock keep the names of parallel and repeated runs apart, and the leading
// dot hides the folder from plain listings.
std::string sibling_name(const std::string& base, const char* kind) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return fmt::format(".{}.{}-{}-{}", base, kind, ::getpid(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Errors are ignored, because this is clean-up after the outcome is settled. Links inside are
// removed, not followed.
void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Puts `staged` in the place of `name` in `parent`; afterwards `staged` names the old tree.
Result<void> swap_in(int parent, const std::string& staged, const std::string& name, const fs::path& parent_path) {
    // The exchange is atomic: at every moment the name leads to either the old or the new complete
    // tree.
    if (::renameat2(parent, staged.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0) return {};
    // Only these errors are taken to mean that an exchange is not available; any other failure is
    // reported without trying further.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail("cannot put the update in place: " + errno_text(errno));
    // No exchange on this file system: two renames, the first undone if the second fails.
    const std::string aside = sibling_name(name, "old");
    // From here until the next rename succeeds, nothing exists under the program's name.
    if (::renameat(parent, name.c_str(), parent, aside.c_str()) != 0)
        return fail("cannot put the update in place: " + errno_text(errno));
    if (::renameat(parent, staged.c_str(), parent, name.c_str()) != 0) {
        // Saved first, because the rename that restores the old tree may change errno.
        const int cause = errno;
        ::renameat(parent, aside.c_str(), parent, name.c_str());
        return fail("cannot put the update in place: " + errno_text(cause));
    }
    // Gives the old tree the staged name, as the exchange would have, so the caller can remove
    // that name in both cases. If this fails, the old tree is removed here; the update itself is
    // already in place.
    if (::renameat(parent, aside.c_str(), parent, staged.c_str()) != 0) remove_tree(parent_path / aside);
    return {};
}

}  // namespace

Result<void> install_package(const fs::path& package, const fs::path& given_prefix) {
    std::error_code error;
    // Resolves links, so that a prefix given as a link leads to the real folder and its real
    // parent, and the swap replaces that folder rather than the link.
    const fs::path prefix = fs::canonical(given_prefix, error);
    if (error) return fail(fmt::format("cannot update {}: {}", shown(given_prefix.string()), errno_text(error.value())));
    const fs::path parent_path = prefix.parent_path();
    const std::string name = prefix.filename().string();
    // The root folder has no name of its own and no separate parent in which a sibling could be
    // staged.
    if (name.empty() || prefix == parent_path) return fail(fmt::format("cannot update {}: not a program folder", shown(prefix.string())));

    struct stat info {};
    // The result is used twice: for the owner in check_changeable, and for the mode that the new
    // tree takes over.
    if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(fmt::format("cannot update {}: not a folder", shown(prefix.string())));
    ORVIA_TRY(check_changeable(prefix, info));

    // Opened before anything is created, so a missing or unreadable package leaves nothing to
    // clean up.
    auto file = files::open_user_file(package.string(), O_RDONLY);
    if (!file) return fail(fmt::format("cannot open the update package {}: {}", shown(package.string()), file.error().text));

    Descriptor parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor old_tree(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent || !old_tree) return fail(fmt::format("cannot update {}: {}", shown(prefix.string()), errno_text(errno)));

    // Beside the prefix, on its file system, so the swap is a rename.
    const std::string staged = sibling_name(name, "update");
    // mkdirat fails on an existing name, so the staged folder is always a fresh one. Mode 0700
    // keeps other users out while it is incomplete.
    if (::mkdirat(parent.get(), staged.c_str(), 0700) != 0)
        return fail(fmt::format("cannot unpack the update beside {}: {}", shown(prefix.string()), errno_text(errno)));
    const fs::path staged_path = parent_path / staged;
    // Called on the spot, so every failure inside ends at the single clean-up below, after the
    // tree's descriptor and the decoder have been released.
    auto unpacked = [&]() -> Result<void> {
        Descriptor root(::openat(parent.get(), staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root) return fail("cannot open the unpacked tree: " + errno_text(errno));
        GzipReader in(file->get());
        ORVIA_TRY(in.start());
        Tree tree(root.get());
        bool any = false;
        while (auto entry = ORVIA_TRY(next_entry(in))) {
            ORVIA_TRY(tree.add(*entry, in));
            any = true;
        }
        // Must succeed before the tree is used: until the gzip data has been read to its end, its
        // checksum has not been compared.
        ORVIA_TRY(in.finish());
        if (!any) return fail("the update package is empty");
        ORVIA_TRY(tree.finish());
        struct stat program {};
        // Not following links means that bin/orvia has to be a regular file in the package itself.
        if (::fstatat(root.get(), "bin/orvia", &program, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(program.st_mode))
            return fail("the update package holds no program (bin/orvia)");
        // Done last among the checks because it needs the complete new tree to compare with, while
        // the prefix is still unchanged.
        ORVIA_TRY(check_own_prefix(prefix, old_tree.get(), root.get()));
        // The prefix keeps its own mode; the new tree reaches the disk before it replaces the old.
        if (::fchmod(root.get(), info.st_mode & 07777) != 0 || ::syncfs(root.get()) != 0)
            return fail("cannot unpack the update: " + errno_text(errno));
        return {};
    }();
    if (!unpacked) {
        remove_tree(staged_path);
        return unpacked;
    }
    // When the swap fails, the staged name still holds the new tree, so removing it leaves the old
    // installation as it was.
    if (auto swapped = swap_in(parent.get(), staged, name, parent_path); !swapped) {
        remove_tree(staged_path);
        return swapped;
    }
    ::fsync(parent.get());
    remove_tree(staged_path);  // the old tree; running programs keep their open files
    return {};
}

// Works on the path's text alone: "/opt/orvia/bin/orvia" gives "/opt/orvia", while a program run
// from a folder not called bin is refused. "/bin/orvia" gives "/", which install_package then
// turns down.
Result<fs::path> prefix_of_program(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    if (!executable.is_absolute() || folder.filename() != "bin" || folder.parent_path() == folder)
        return fail(fmt::format("this program is not installed (it runs from {}), so it cannot update itself",
                                shown(folder.string())));
    return folder.parent_path();
}

Result<fs::path> running_prefix() {
    std::error_code error;
    // Only the link's text is read. It is not resolved as a path, since it may name a file that no
    // longer exists, as happens after install_package has removed the old tree under a running
    // program.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the running program: " + errno_text(error.value()));
    // The kernel's mark of a program file that was replaced or removed since it started.
    if (executable.string().ends_with(" (deleted)"))
        return fail("the program was replaced since it started: restart it before updating again");
    return prefix_of_program(executable);
}

}  // namespace orvia::update
