#pragma once
// The one Deflate set-up of our archives: raw streams at the compressor's default level. The
// writer and the compressing workers both use it, so an entry compresses to the same bytes
// whichever of them ran it.

#include <zlib.h>

namespace orvia::zip {

inline bool start_raw_deflate(z_stream& stream) {
    return deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

}  // namespace orvia::zip
