// Standard input as the browser could send it: any bytes, read frame by frame until the end
// or the first error, each value answered through the writer.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "native-host/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvia::native_host;
    const int input_fd = ::memfd_create("input", MFD_CLOEXEC);
    const int output_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input_fd < 0 || output_fd < 0) std::abort();
    if (size > 0 && ::write(input_fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::lseek(input_fd, 0, SEEK_SET);

    InputReader input(input_fd);
    OutputWriter output(output_fd);
    for (;;) {
        auto request = read_message(input);
        if (!request.ok() || !request->has_value()) break;
        // Whatever was read must be writable again as one frame.
        auto written = write_message(output, **request);
        if (!written.ok()) std::abort();
    }
    ::close(input_fd);
    ::close(output_fd);
    return 0;
}
