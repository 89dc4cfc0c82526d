// remove_path on trees that other removals get wrong: one far deeper than the descriptor limit
// allows when every level stays open, and one whose folder is moved away while it runs.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/descriptor.hpp"
#include "plugins/misc/tests/fixture.hpp"
#include "plugins/misc/tests/small_disk.hpp"

namespace orvia::misc::testing {
namespace {

using namespace std::chrono_literals;

// The soft descriptor limit lowered for one scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool set() const { return m_set; }

private:
    struct rlimit m_saved {};
    bool m_set = false;
};

TEST_F(MiscTest, RemovePathFinishesATreeFiveThousandLevelsDeepUnderTheDefaultDescriptorLimit) {
    constexpr int DEPTH = 5000;
    // On a tmpfs: the disk under the tests may discard every freed block, which makes 5,000
    // removals take many seconds whatever the removal does.
    SmallDisk disk(work / "disk", "size=64m,mode=0777");
    ASSERT_TRUE(disk.mounted()) << "tmpfs could not be mounted, errno " << disk.error();
    // Made level by level through descriptors: the whole path is far longer than PATH_MAX.
    ASSERT_EQ(::mkdir(at("disk/deep").c_str(), 0777), 0);
    files::Descriptor level(::open(at("disk/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < DEPTH; ++i) {
        ASSERT_EQ(::mkdirat(level.get(), "d", 0777), 0) << "level " << i;
        if (i % 100 == 0) {
            files::Descriptor file(::openat(level.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            ASSERT_TRUE(file);
            ASSERT_EQ(::symlinkat(at("keep").c_str(), level.get(), "link"), 0);
        }
        level = files::Descriptor(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(level) << "level " << i;
    }
    level.reset();
    spill(work / "keep", "the links' target");

    shell::CommandReply removed = fail("not run");
    {
        DescriptorLimit limit(1024);
        ASSERT_TRUE(limit.set());
        removed = misc("remove_path", {{"path", at("disk/deep")}});
    }
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(work / "disk/deep"));
    EXPECT_EQ(slurp(work / "keep"), "the links' target");
}

// The removal is held at the open of a folder deep in the tree (a fanotify permission event,
// answered by the test) while a folder between it and the top is moved elsewhere. Climbing back
// from there would lead into the folder it was moved to, whose own files nobody asked to remove.
TEST_F(MiscTest, RemovePathStopsWhenAFolderIsMovedWhileItRuns) {
    fs::create_directories(work / "top/a/b/c/d");
    spill(work / "top/a/b/c/d/f", "");
    spill(work / "top/a/g", "");
    fs::create_directories(work / "elsewhere");
    spill(work / "elsewhere/precious", "P");
    files::Descriptor watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(watch) << "fanotify_init: errno " << errno;
    ASSERT_EQ(::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, at("top/a/b/c/d").c_str()), 0)
        << "fanotify_mark: errno " << errno;

    std::atomic<bool> moved{false};
    std::atomic<bool> stop{false};
    std::thread gate([&] {
        while (!stop) {
            pollfd ready{watch.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = ::read(watch.get(), buffer, sizeof buffer);
            if (got <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (!moved.exchange(true)) ::rename(at("top/a/b").c_str(), at("elsewhere/b").c_str());
                fanotify_response allow{event->fd, FAN_ALLOW};
                (void)!::write(watch.get(), &allow, sizeof allow);
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    });
    auto reply = misc("remove_path", {{"path", at("top")}});
    stop = true;
    gate.join();

    ASSERT_TRUE(moved) << "the removal never opened the marked folder";
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Failed to remove directory " + at("top") + ": a folder was moved while it was being removed");
    EXPECT_EQ(slurp(work / "elsewhere/precious"), "P");
    EXPECT_TRUE(fs::is_directory(work / "elsewhere/b"));
    EXPECT_TRUE(fs::is_directory(work / "top/a"));
}

}  // namespace
}  // namespace orvia::misc::testing
