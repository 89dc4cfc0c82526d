/*
 * Decompresses entry data step by step behind one Decoder interface, with a class for each
 * supported method. A caller gets a decoder from make_decoder and calls run repeatedly; each Step
 * gives the bytes consumed, the bytes produced and whether the stream has ended. A call may use
 * only part of either buffer, so the caller has to advance by those counts. Apart from stored
 * data, the library's state carries over between calls, so one decoder serves one stream from its
 * start.
 */
#include "platform/zip/decoder.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>

#include "platform/zip/reader.hpp"

namespace orvia::zip {
namespace {

class StoredDecoder final : public Decoder {
public:
    Result<Step> run(const unsigned char* in, std::size_t in_size, char* out,
                     std::size_t out_size) override {
        std::size_t n = std::min(in_size, out_size);
        // Empty buffers may come as null pointers, which memcpy does not allow even for 0 bytes.
        // Stored data has no end mark, so the step never reports an end.
        if (n > 0) std::memcpy(out, in, n);
        return Step{n, n, false};
    }
};

class InflateDecoder final : public Decoder {
public:
    InflateDecoder() = default;
    ~InflateDecoder() override {
        if (m_ready) inflateEnd(&m_stream);
    }
    Result<void> init() {
        std::memset(&m_stream, 0, sizeof m_stream);
        // Negative window bits select raw Deflate, without the zlib header and checksum, which is
        // how ZIP entries hold it.
        if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK) return fail("cannot set up Deflate");
        m_ready = true;
        return {};
    }
    Result<Step> run(const unsigned char* in, std::size_t in_size, char* out,
                     std::size_t out_size) override {
        m_stream.next_in = const_cast<unsigned char*>(in);
        // zlib counts in 32 bits: a buffer of exactly 4 GiB would turn into 0. Capped at 1 GiB,
        // the rest is simply left over for later calls, as the step reports only what was used.
        m_stream.avail_in = unsigned(std::min<std::size_t>(in_size, 1u << 30));
        m_stream.next_out = reinterpret_cast<unsigned char*>(out);
        m_stream.avail_out = unsigned(std::min<std::size_t>(out_size, 1u << 30));
        unsigned in_before = m_stream.avail_in, out_before = m_stream.avail_out;
        int rc = inflate(&m_stream, Z_NO_FLUSH);
        // Z_BUF_ERROR means that no progress was possible without more input or room, so it gives
        // a step of zeros and not an error.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail(std::string("invalid Deflate data: ") +
                        (m_stream.msg ? m_stream.msg : "corrupt stream"));
        return Step{in_before - m_stream.avail_in, out_before - m_stream.avail_out,
                    rc == Z_STREAM_END};
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
};

class Bzip2Decoder final : public Decoder {
public:
    ~Bzip2Decoder() override {
        if (m_ready) BZ2_bzDecompressEnd(&m_stream);
    }
    Result<void> init() {
        std::memset(&m_stream, 0, sizeof m_stream);
        if (BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK) return fail("cannot set up bzip2");
        m_ready = true;
        return {};
    }
    Result<Step> run(const unsigned char* in, std::size_t in_size, char* out,
                     std::size_t out_size) override {
        m_stream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
        m_stream.avail_in = unsigned(std::min<std::size_t>(in_size, 1u << 30));
        m_stream.next_out = out;
        m_stream.avail_out = unsigned(std::min<std::size_t>(out_size, 1u << 30));
        unsigned in_before = m_stream.avail_in, out_before = m_stream.avail_out;
        int rc = BZ2_bzDecompress(&m_stream);
        // Unlike zlib, bzip2 returns BZ_OK when it could do nothing. Calling again after the end
        // of the stream is an error.
        if (rc != BZ_OK && rc != BZ_STREAM_END)
            return fail("invalid bzip2 data (error " + std::to_string(rc) + ")");
        return Step{in_before - m_stream.avail_in, out_before - m_stream.avail_out,
                    rc == BZ_STREAM_END};
    }

private:
    bz_stream m_stream{};
    bool m_ready = false;
};

class ZstdDecoder final : public Decoder {
public:
    ~ZstdDecoder() override { ZSTD_freeDStream(m_stream); }
    Result<void> init() {
        m_stream = ZSTD_createDStream();
        if (!m_stream) return fail("cannot set up Zstandard");
        // Bounds the window a hostile frame may ask for (the library's default, made explicit).
        ZSTD_DCtx_setParameter(m_stream, ZSTD_d_windowLogMax, 27);
        return {};
    }
    Result<Step> run(const unsigned char* in, std::size_t in_size, char* out,
                     std::size_t out_size) override {
        ZSTD_inBuffer input{in, in_size, 0};
        ZSTD_outBuffer output{out, out_size, 0};
        std::size_t rc = ZSTD_decompressStream(m_stream, &output, &input);
        if (ZSTD_isError(rc))
            return fail(std::string("invalid Zstandard data: ") + ZSTD_getErrorName(rc));
        // Both positions started at 0, so they are the counts of this call. A result of 0 means a
        // frame is decoded and fully flushed; other values are only a hint for the next input
        // size.
        return Step{input.pos, output.pos, rc == 0};
    }

private:
    ZSTD_DStream* m_stream = nullptr;
};

template <class D>
Result<std::unique_ptr<Decoder>> make_ready() {
    // Set up only once it is at its final address: the state inside zlib and bzip2 points back to
    // its stream struct, so the decoder must not be moved afterwards. If init fails, the
    // destructors cope with the missing state.
    auto decoder = std::make_unique<D>();
    ORVIA_TRY(decoder->init());
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method) {
    switch (Method(method)) {
        case Method::stored: return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>());
        case Method::deflate: return make_ready<InflateDecoder>();
        case Method::bzip2: return make_ready<Bzip2Decoder>();
        case Method::zstd: return make_ready<ZstdDecoder>();
    }
    // An unsupported method is a null pointer in a successful result, not an error, so callers
    // have to test for both.
    return std::unique_ptr<Decoder>();
}

}  // namespace orvia::zip
