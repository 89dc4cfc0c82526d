#include "plugins/voice/wav_writer.hpp"

#include "platform/fs/user_file.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/io_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace orvia::voice {

namespace {

constexpr std::size_t BUFFER_BYTES = 64 * 1024;

void put_u16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}
void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string_view bytes_of(const std::uint8_t* data, std::size_t length) {
    return {reinterpret_cast<const char*>(data), length};
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
                                   std::uint64_t max_data_bytes) {
    return open(path, O_TRUNC, sample_rate, channels, max_data_bytes);
}

Result<WavWriter> WavWriter::create_new(const std::string& path, std::uint32_t sample_rate,
                                       std::uint64_t max_data_bytes) {
    return open(path, O_EXCL, sample_rate, 1, max_data_bytes);
}

Result<WavWriter> WavWriter::open(const std::string& path, int flags, std::uint32_t sample_rate,
                                  std::uint16_t channels, std::uint64_t max_data_bytes) {
    if (path.find('\0') != std::string::npos) return fail(std::string(text::NUL_IN_FILE_NAME));
    WavWriter writer;
    writer.m_max_data_bytes = std::min(max_data_bytes, MAX_DATA_BYTES);
    // The folder is the interface's: a FIFO or device at the name must not hold the recording.
    auto opened = files::open_user_file(path, O_WRONLY | O_CREAT | flags);
    if (!opened) return fail(std::move(opened).error().text);
    writer.m_fd = std::move(*opened);
    std::array<std::uint8_t, 44> header{};
    const std::uint16_t block_align = static_cast<std::uint16_t>(channels * 2);
    std::copy_n("RIFF", 4, header.begin());
    put_u32(&header[4], 36);
    std::copy_n("WAVEfmt ", 8, header.begin() + 8);
    put_u32(&header[16], 16);  // PCM fmt chunk
    put_u16(&header[20], 1);   // integer PCM
    put_u16(&header[22], channels);
    put_u32(&header[24], sample_rate);
    put_u32(&header[28], sample_rate * block_align);
    put_u16(&header[32], block_align);
    put_u16(&header[34], 16);
    std::copy_n("data", 4, header.begin() + 36);
    put_u32(&header[40], 0);
    ORVIA_TRY(files::plain(files::write_all(writer.m_fd.get(), bytes_of(header.data(), header.size()))));
    writer.m_buffer.reserve(BUFFER_BYTES);
    return writer;
}

WavWriter::WavWriter(WavWriter&&) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&&) noexcept = default;
WavWriter::~WavWriter() = default;

Result<void> WavWriter::append(std::int16_t sample) {
    if (!m_fd) return fail(text::io_error_text(EBADF));
    if (m_failure) return fail(*m_failure);
    if (m_disk_full) return fail(*m_disk_full);
    // Refused rather than wrapped into the header, which would make the file unreadable.
    if (data_bytes() + 2 > m_max_data_bytes) {
        m_full = true;
        return fail(std::string(LIMIT_REACHED));
    }
    auto value = static_cast<std::uint16_t>(sample);
    m_buffer.push_back(static_cast<std::uint8_t>(value));
    m_buffer.push_back(static_cast<std::uint8_t>(value >> 8));
    if (m_buffer.size() >= BUFFER_BYTES) return flush();
    return {};
}

Result<void> WavWriter::flush() {
    if (m_buffer.empty()) return {};
    std::size_t reached = 0;
    auto written = files::write_all(m_fd.get(), bytes_of(m_buffer.data(), m_buffer.size()), &reached);
    // What reached the file counts, in whole samples; finalize() cuts off a half one.
    m_data_bytes += reached - reached % 2;
    m_buffer.clear();
    if (written) return {};
    const files::FileError& error = written.error();
    if (error.code == ENOSPC || error.code == EDQUOT) {
        m_disk_full = error.text;
    } else {
        m_failure = error.text;
    }
    return fail(error.text);
}

Result<void> WavWriter::finalize() {
    if (!m_fd) return fail(text::io_error_text(EBADF));
    if (!m_failure && !m_disk_full) static_cast<void>(flush());  // what it met is kept in the members
    if (m_failure || m_disk_full) {
        // A partly written buffer is cut off; shrinking needs no space, so this works on a full
        // disk too.
        if (::ftruncate(m_fd.get(), static_cast<off_t>(44 + m_data_bytes)) != 0) return fail(text::io_error_text(errno));
    }
    // The sizes overwrite bytes already in the file, which needs no new space either.
    std::array<std::uint8_t, 4> size{};
    put_u32(size.data(), static_cast<std::uint32_t>(36 + m_data_bytes));
    ORVIA_TRY(files::plain(files::pwrite_all(m_fd.get(), bytes_of(size.data(), 4), 4)));
    put_u32(size.data(), static_cast<std::uint32_t>(m_data_bytes));
    ORVIA_TRY(files::plain(files::pwrite_all(m_fd.get(), bytes_of(size.data(), 4), 40)));
    if (m_fd.close() != 0 && errno != EINTR) return fail(text::io_error_text(errno));
    if (m_failure) return fail(*m_failure);
    return {};
}

}  // namespace orvia::voice
