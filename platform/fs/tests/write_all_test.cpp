// The whole write on real descriptors: a pipe that takes bytes in pieces, a file written at an
// offset, and a full device that stops the writing with the count of what got there.

#include "platform/fs/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::files::testing {
namespace {

TEST(WriteAll, WritesEveryByteThroughShortWrites) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Descriptor reader(ends[0]), writer(ends[1]);
    ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);  // far smaller than the text: many short writes
    const std::string text(1 << 20, 'x');
    std::string got;
    std::thread drain([&] {
        char buffer[1000];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
    });
    std::size_t reached = 0;
    auto written = write_all(writer.get(), text, &reached);
    writer.reset();
    drain.join();
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(reached, text.size());
    EXPECT_EQ(got, text);
}

TEST(WriteAll, AFullDeviceEndsItWithWhatReachedIt) {
    Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    std::size_t reached = 99;
    auto written = write_all(full.get(), "abc", &reached);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, ENOSPC);
    EXPECT_EQ(written.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(reached, 0u);
}

TEST(PwriteAll, WritesAtTheOffsetAndLeavesThePositionAlone) {
    TempFolder work;
    spill(work / "file", "0123456789");
    Descriptor file(::open((work / "file").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_TRUE(pwrite_all(file.get(), "ab", 4));
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
    ASSERT_TRUE(write_all(file.get(), "X"));
    EXPECT_EQ(slurp(work / "file"), "X123ab6789");
    EXPECT_EQ(pwrite_all(file.get(), "z", -1).error().code, EINVAL);
}

}  // namespace
}  // namespace orvia::files::testing
