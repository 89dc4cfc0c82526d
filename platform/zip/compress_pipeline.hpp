#pragma once
// Compresses the files of an archive on a few worker threads of its own while the caller writes
// the entries in list order:
//
//   CompressPipeline pipeline(files, output_identity, {.threads = 8});
//   for (std::size_t i = 0; i < files.size(); ++i) {
//       auto opened = ORVIA_TRY(pipeline.wait_opened(i));     // size hint, or "skip"
//       while (true) {
//           auto piece = ORVIA_TRY(pipeline.next_piece(i));   // compressed bytes, then the end
//           if (piece.end) break;
//           write(piece.data);
//       }
//   }
//
// Workers take the files in list order, each compressing one whole entry with the writer's own
// Deflate set-up, so the archive is byte for byte the one a single thread writes. Compressed
// data waiting to be written is bounded: a worker ahead of the writer waits once the bound is
// reached, while the entry being written always moves on. The destructor stops and joins the
// workers; the threads are started by the constructor and belong to this object alone.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/zip/create.hpp"

namespace orvia::zip {

struct PipelineSettings {
    std::size_t threads = 0;                    // 0: one per processor, at most 16
    std::size_t max_waiting = 64ull << 20;      // compressed bytes held for the writer
};

class CompressPipeline {
public:
    CompressPipeline(const std::vector<SourceFile>& files, FileIdentity output, PipelineSettings settings);
    ~CompressPipeline();
    CompressPipeline(const CompressPipeline&) = delete;
    CompressPipeline& operator=(const CompressPipeline&) = delete;

    struct Opened {
        bool skip = false;             // the file is the archive being written
        std::uint64_t size_hint = 0;   // its size when it was opened
    };
    // Waits until file `index` is open. The error is the commands' "Failed to open file" text.
    Result<Opened> wait_opened(std::size_t index);

    struct Piece {
        std::string data;  // compressed bytes; empty at the end
        bool end = false;
        std::uint32_t crc = 0;    // at the end: of the file's data
        std::uint64_t size = 0;   // at the end: bytes read from the file
    };
    // The next piece of entry `index`, the one being written. Errors are reading or compressor
    // failures, without the entry's name.
    Result<Piece> next_piece(std::size_t index);

    std::size_t threads() const;
    // The most compressed bytes that were waiting at one time (for tests and the benchmark).
    std::size_t peak_waiting() const;

    // One thread per processor this process may run on, at most 16.
    static std::size_t default_threads();

    struct Shared;

private:
    std::unique_ptr<Shared> m_shared;
};

}  // namespace orvia::zip
