// libFuzzer target: an archive from the fuzzer is opened, every entry is read to its end, and
// every name is resolved as extraction would.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/zip/extract.hpp"
#include "platform/zip/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = memfd_create("zip-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    auto archive = orvia::zip::Reader::open(orvia::zip::UniqueFd(fd));
    if (!archive) return 0;
    static char buffer[65536];
    for (std::size_t i = 0; i < archive->entries().size() && i < 64; ++i) {
        (void)orvia::zip::resolve_entry_name(archive->entries()[i].name);
        (void)archive->entries()[i].unix_mode();
        auto entry = archive->open_entry(i);
        if (!entry) continue;
        // Bounded so that a small input cannot keep one run busy for long.
        for (std::size_t total = 0; total < (64u << 20);) {
            auto n = entry->read(buffer, sizeof buffer);
            if (!n || *n == 0) break;
            total += *n;
        }
    }
    return 0;
}
