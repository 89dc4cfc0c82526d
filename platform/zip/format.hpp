/*
 * Gives the numbers of the ZIP records and the helpers that take them apart and put them together.
 * The get functions build an integer from single bytes, so neither alignment nor the host's byte
 * order matters; they check no bounds, so the caller must already hold 2, 4 or 8 bytes at the
 * pointer. RecordBuilder goes the other way and returns itself from each append, so that a record
 * is written as one chain of fields.
 */
#pragma once
// Record layouts of the ZIP format (PKWARE's application note), shared by the reader and the
// writer. Everything is little-endian.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvia::zip::format {

inline constexpr std::uint32_t LOCAL_HEADER_SIG = 0x04034b50;
inline constexpr std::uint32_t CENTRAL_HEADER_SIG = 0x02014b50;
inline constexpr std::uint32_t END_SIG = 0x06054b50;
inline constexpr std::uint32_t ZIP64_END_SIG = 0x06064b50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
inline constexpr std::uint32_t DATA_DESCRIPTOR_SIG = 0x08074b50;

// The fixed parts only: a name, extra field or comment may follow the local, central and end
// records.
inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_SIZE = 22;
inline constexpr std::size_t ZIP64_END_SIZE = 56;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;

// All ones in a size, count or offset field can mean that the real value is in a ZIP64 record.
inline constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
inline constexpr std::uint16_t MAX16 = 0xFFFF;

inline constexpr std::uint16_t FLAG_ENCRYPTED = 1 << 0;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1 << 3;
inline constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 1 << 6;
inline constexpr std::uint16_t FLAG_UTF8 = 1 << 11;

inline constexpr std::uint8_t SYSTEM_MSDOS = 0;
inline constexpr std::uint8_t SYSTEM_UNIX = 3;

inline std::uint16_t get16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t get64(const unsigned char* p) {
    return std::uint64_t(get32(p)) | (std::uint64_t(get32(p + 4)) << 32);
}

// Appends little-endian fields to a record being built.
class RecordBuilder {
public:
    RecordBuilder& u16(std::uint16_t v) { return raw(v, 2); }
    RecordBuilder& u32(std::uint32_t v) { return raw(v, 4); }
    RecordBuilder& u64(std::uint64_t v) { return raw(v, 8); }
    RecordBuilder& bytes(std::string_view b) { m_out.append(b); return *this; }
    const std::string& str() const { return m_out; }
    std::string& str() { return m_out; }

private:
    // Lowest byte first: u16(0x0102) appends 02, then 01.
    RecordBuilder& raw(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) m_out.push_back(char((v >> (8 * i)) & 0xFF));
        return *this;
    }
    std::string m_out;
};

}  // namespace orvia::zip::format
