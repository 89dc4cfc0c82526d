#pragma once
// Streaming decompressors behind one interface, one per supported method.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/result.hpp"

namespace orvia::zip {

class Decoder {
public:
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool finished = false;  // the compressed stream has ended
    };
    virtual ~Decoder() = default;
    virtual Result<Step> run(const unsigned char* in, std::size_t in_size, char* out,
                             std::size_t out_size) = 0;
};

// Null for an unsupported method; an error when the library cannot set up.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method);

}  // namespace orvia::zip
