/*
 * Exercises install_package against real folders on disk. The install tests build an archive,
 * either block by block with tar_bytes and gzip or with the system's tar, point the install at a
 * prefix made by lay_out_prefix, and then inspect what is on disk. For a refused package, the
 * fixture's snapshot from before the install is compared with the tree afterwards, and the parent
 * folder is searched for stray names. For an accepted one, the new files are read back or the
 * installed program is run to see which version it prints. The last test only checks how a prefix
 * is derived from a program's path.
 */
#include "platform/update/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/fs/tests/temp_folder.hpp"
#include "plugins/misc/tests/mounts.hpp"

namespace orvia::update {
namespace {

namespace fs = std::filesystem;
using files::testing::as_nobody;
using files::testing::NOBODY;
using files::testing::slurp;
using files::testing::spill;
using files::testing::TempFolder;

// A tar entry as a hostile or a careful packer may write it.
struct TarEntry {
    std::string name;
    // The tar type flag: '0' is a regular file, '1' a hard link, '2' a symbolic link, '5' a
    // folder. It goes into the header unchecked, so a case can also ask for kinds the installer
    // has to refuse, such as '3' or 'S'.
    char type = '0';
    std::string data;
    std::string link;
    unsigned mode = 0644;
};

// Zero-padded octal digits and a NUL, as the header's number fields hold them.
void octal(char* field, std::size_t length, std::uint64_t value) {
    field[length - 1] = '\0';
    // Fills from the last digit to the first, three bits at a time. With length 8 and value 0644
    // the field becomes "0000644" and a NUL. Bits that do not fit are dropped.
    for (std::size_t i = length - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

// ustar blocks; a name longer than the header's 100 bytes goes into a GNU long-name record.
std::string tar_bytes(const std::vector<TarEntry>& entries, bool end_marker = true) {
    std::string out;
    auto header = [&](const std::string& name, char type, std::uint64_t size, const std::string& link, unsigned mode) {
        char block[512] = {};
        // A longer name is cut to its first 100 bytes here; the long-name record written just
        // before this header carries the whole of it. Link targets have no such record, so they
        // must stay within 100 bytes.
        std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 100));
        octal(block + 100, 8, mode);
        octal(block + 108, 8, 0);
        octal(block + 116, 8, 0);
        octal(block + 124, 12, size);
        octal(block + 136, 12, 0);
        block[156] = type;
        std::memcpy(block + 157, link.data(), std::min<std::size_t>(link.size(), 100));
        std::memcpy(block + 257, "ustar", 6);
        std::memcpy(block + 263, "00", 2);
        // The checksum is defined over the header with its own eight bytes read as spaces, so they
        // are set before the sum is taken. The header fields must all be in place by now, as a
        // later change would make the sum wrong.
        std::memset(block + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : block) sum += c;
        // Writes six digits and a NUL, which leaves the eighth byte as the space set above, the
        // classic layout of this field.
        octal(block + 148, 7, sum);
        out.append(block, 512);
    };
    auto data = [&](const std::string& bytes) {
        out += bytes;
        // Pads to the next block boundary: 5 bytes get 507 zeros. The outer modulo matters for
        // sizes that already fit, since 512 or 0 bytes must get no padding instead of a whole
        // extra block.
        out.append((512 - bytes.size() % 512) % 512, '\0');
    };
    for (const auto& entry : entries) {
        if (entry.name.size() > 100) {
            // The record's data is the full name with a closing NUL, hence the size of one more
            // than the name. It has to come directly before the header it describes.
            header("././@LongLink", 'L', entry.name.size() + 1, "", 0);
            data(entry.name + '\0');
        }
        header(entry.name, entry.type, entry.data.size(), entry.link, entry.mode);
        data(entry.data);
    }
    // Two zero blocks end a tar. Leaving them out gives an archive that is whole as gzip but cut
    // short as tar.
    if (end_marker) out.append(1024, '\0');
    return out;
}

std::string gzip(const std::string& bytes) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // zlib wrapper.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can write
    // everything. The string is cut down to total_out afterwards, which has to be read before
    // deflateEnd.
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The tree as text: each path with its kind, mode and content or link target, sorted.
std::string snapshot(const fs::path& root) {
    // A map, because directory iteration has no defined order and two snapshots of the same tree
    // must come out as equal text.
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
        // lstat describes a link itself and not its target, so a link swapped for a copy of its
        // target shows up as a change. The mode number holds both the kind and the permission
        // bits. Owners and times are not recorded, nor is the root folder's own mode.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        std::string what = std::to_string(info.st_mode);
        if (S_ISREG(info.st_mode)) what += " content " + std::to_string(std::hash<std::string>{}(slurp(path)));
        if (S_ISLNK(info.st_mode)) what += " -> " + fs::read_symlink(path).string();
        items[fs::relative(path, root).string()] = what;
    }
    std::string out;
    for (const auto& [path, what] : items) out += path + ": " + what + "\n";
    return out;
}

// Names in `folder` other than `keep`: what an install left beside the prefix.
std::vector<std::string> leftovers(const fs::path& folder, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename() != keep) names.push_back(item.path().filename().string());
    return names;
}

// A prefix as `cmake --install` lays one out, with the test program as bin/orvia.
void lay_out_prefix(const fs::path& prefix, const std::string& version) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib/orvia/resources/agent");
    fs::create_directories(prefix / "share/applications");
    // The same program file goes into each prefix whatever its version, so tests tell an old tree
    // from a new one by the version file and by what the program prints when run from that tree.
    fs::copy_file(ORVIA_UPDATE_TEST_PROGRAM, prefix / "bin/orvia", fs::copy_options::overwrite_existing);
    spill(prefix / "lib/orvia/version", version + "\n");
    spill(prefix / "lib/orvia/resources/agent/orvia-host", "host " + version);
    spill(prefix / "share/applications/app.orvia.desktop", "[Desktop Entry]\n");
}

std::string program_output(const fs::path& program) {
    std::string out;
    FILE* pipe = ::popen(program.c_str(), "r");
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

// Gives each test a prefix at version 1.0.0 and its snapshot. Packages go into a temporary folder
// of their own, so that anything found next to the prefix comes from the install and not from the
// test's preparations.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        lay_out_prefix(prefix, "1.0.0");
        before = snapshot(prefix);
    }
    // The entries of a good package, before any hostile one.
    static std::vector<TarEntry> good_entries(const std::string& version = "2.0.0") {
        // The order matters to DamagedPackagesAreRefusedAndTheOldTreeStaysWhole: folders carry no
        // data, so the header of bin/orvia is the third block of the archive.
        return {
            {"./", '5', "", "", 0755},
            {"./bin/", '5', "", "", 0755},
            {"./bin/orvia", '0', slurp(ORVIA_UPDATE_TEST_PROGRAM), "", 0755},
            {"./lib/orvia/version", '0', version + "\n"},
            {"./lib/orvia/resources/agent/orvia-host", '0', "host " + version},
            {"./share/applications/app.orvia.desktop", '0', "[Desktop Entry]\n"},
        };
    }
    fs::path write_package(const std::string& bytes) {
        const auto package = work.path() / "update.tar.gz";
        spill(package, bytes);
        return package;
    }
    void expect_untouched() {
        EXPECT_EQ(snapshot(prefix), before);
        // An unchanged prefix is not enough: a refused install must also clear away whatever it
        // unpacked beside it.
        EXPECT_EQ(leftovers(prefix.parent_path(), "talvoro"), std::vector<std::string>{});
    }

    TempFolder work;
    TempFolder root;
    // Initialised from root, so it must stay declared after it.
    fs::path prefix = root.path() / "talvoro";
    std::string before;
};

TEST_F(InstallTest, HostileEntriesAreRefusedAndTheOldTreeStaysWhole) {
    struct Case {
        const char* what;
        std::vector<TarEntry> hostile;
        const char* error;
    };
    // The error texts show which check has to fire. "here" points to "." and "out" to "here/..":
    // read as plain text that stays inside, but followed through the first link it reaches the
    // parent of the tree. "lib/to-bin" is itself a permitted link, and only the file written below
    // it is refused. The last case repeats a name that good_entries already holds.
    const std::vector<Case> cases = {
        {"a name that climbs out", {{"../escaped", '0', "x"}}, "climbs out of its tree: \"../escaped\""},
        {"a name that climbs out further down", {{"./lib/../../escaped", '0', "x"}}, "climbs out of its tree"},
        {"an absolute name", {{"/tmp/orvia-update-absolute", '0', "x"}}, "absolute path \"/tmp/orvia-update-absolute\""},
        {"an absolute link", {{"lib/etc", '2', "", "/etc"}}, "link that leaves its tree: \"lib/etc\" -> \"/etc\""},
        {"a link that climbs out", {{"lib/up", '2', "", "../../.."}}, "link that leaves its tree"},
        {"a link out through another link", {{"here", '2', "", "."}, {"out", '2', "", "here/.."}},
         "link that leaves its tree: \"out\""},
        {"a file written through a link", {{"lib/to-bin", '2', "", "../bin"}, {"lib/to-bin/extra", '0', "x"}},
         "below something that is not a folder: \"lib/to-bin/extra\""},
        {"a hard link to a file outside", {{"lib/passwd", '1', "", "/etc/passwd"}}, "absolute path \"/etc/passwd\""},
        {"a hard link that climbs out", {{"lib/passwd", '1', "", "../../etc/passwd"}}, "climbs out of its tree"},
        {"a hard link to no earlier file", {{"lib/twin", '1', "", "lib/later"}},
         "hard link \"lib/twin\" to \"lib/later\", which is not an earlier file"},
        {"a character device", {{"lib/null", '3'}}, "device or FIFO \"lib/null\""},
        {"a block device", {{"lib/disk", '4'}}, "device or FIFO \"lib/disk\""},
        {"a FIFO", {{"lib/pipe", '6'}}, "device or FIFO \"lib/pipe\""},
        {"a sparse file", {{"lib/sparse", 'S'}}, "kind it may not hold ('S')"},
        {"a file named twice", {{"./bin/orvia", '0', "again"}}, "names \"./bin/orvia\" twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = good_entries();
        // The hostile entries come after a complete good package, so a reader that goes through
        // the archive in order has met a valid program before it reaches the bad entry.
        entries.insert(entries.end(), c.hostile.begin(), c.hostile.end());
        auto installed = install_package(write_package(gzip(tar_bytes(entries))), prefix);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message.find(c.error), std::string::npos) << installed.error().message;
        expect_untouched();
    }
    // This path lies outside the folders that expect_untouched looks at, so it needs a check of
    // its own.
    EXPECT_FALSE(fs::exists("/tmp/orvia-update-absolute"));
}

TEST_F(InstallTest, DamagedPackagesAreRefusedAndTheOldTreeStaysWhole) {
    const std::string good = gzip(tar_bytes(good_entries()));
    std::string bad_checksum = tar_bytes(good_entries());
    // Block 2 starts at byte 1024, and byte 10 in it is the last letter of "./bin/orvia". Flipping
    // its lowest bit turns 'a' into '`', which lowers the true sum by one while the stored
    // checksum stays.
    bad_checksum[512 * 2 + 10] ^= 1;  // the header of bin/orvia
    // The first package breaks off inside the gzip stream, the second is sound gzip around a tar
    // without its end blocks; both must be reported as truncated. The last two are well-formed
    // archives that are refused for what they lack.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {good.substr(0, good.size() / 2), "the update package is truncated"},
        {gzip(tar_bytes(good_entries(), false)), "the update package is truncated"},
        {gzip(bad_checksum), "bad header checksum"},
        {tar_bytes(good_entries()), "not a gzip'd tar"},
        {gzip(tar_bytes({{"lib/orvia/version", '0', "2\n"}})), "holds no program (bin/orvia)"},
        {gzip(tar_bytes({})), "the update package is empty"},
    };
    for (const auto& [bytes, error] : cases) {
        SCOPED_TRACE(error);
        auto installed = install_package(write_package(bytes), prefix);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message.find(error), std::string::npos) << installed.error().message;
        expect_untouched();
    }
}

TEST_F(InstallTest, AGoodUpdateReplacesThePrefixWhileTheOldProgramRuns) {
    // The old program runs across the swap and keeps its files.
    int to_child[2], from_child[2];
    // Close-on-exec keeps the pipe ends out of the programs started later, tar among them. dup2
    // clears the flag on the child's copies at 0 and 1, so those two survive the exec. The child
    // also loses its copy of the writing end, without which it would not see its input end.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execl((prefix / "bin/orvia").c_str(), "orvia", "--wait", nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* answers = ::fdopen(from_child[0], "r");
    char line[256] = {};
    // Waiting for this first line makes sure that the old program is running before the swap
    // starts.
    ASSERT_TRUE(std::fgets(line, sizeof line, answers));
    EXPECT_STREQ(line, "1.0.0\n");

    // Made by GNU tar as the packaging step makes it: "./" names, a long name, a link inside.
    const fs::path staging = work.path() / "staging";
    lay_out_prefix(staging, "2.0.0");
    // A single path component of 120 characters cannot fit the header's 100-byte name field, so
    // tar has to store it in some other way.
    const std::string long_name(120, 'n');
    spill(staging / "lib/orvia/resources" / long_name, "long");
    fs::create_symlink("resources/agent/orvia-host", staging / "lib/orvia/host-link");
    const auto package = work.path() / "good.tar.gz";
    ASSERT_EQ(run("tar -C '" + staging.string() + "' -czf '" + package.string() + "' ."), 0);

    // The user's own link to the prefix stays a link and reaches the new tree.
    const fs::path user_link = root.path() / "current";
    // The link's target is relative and the install is given the link instead of the prefix. The
    // mode 0750 set next is checked again after the swap.
    fs::create_symlink("talvoro", user_link);
    ::chmod(prefix.c_str(), 0750);
    auto installed = install_package(package, user_link);
    ASSERT_TRUE(installed) << installed.error().message;

    EXPECT_EQ(program_output(prefix / "bin/orvia"), "2.0.0\n");
    EXPECT_EQ(slurp(prefix / "lib/orvia/resources" / long_name), "long");
    EXPECT_EQ(fs::read_symlink(prefix / "lib/orvia/host-link"), "resources/agent/orvia-host");
    EXPECT_EQ(slurp(prefix / "lib/orvia/host-link"), "host 2.0.0");
    EXPECT_TRUE(fs::is_symlink(user_link));
    // The mode set on the old folder must carry over to the new one, although the package has its
    // own entry for "./".
    EXPECT_EQ(fs::status(prefix).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(prefix / "bin/orvia").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The user's link is the one extra name expected here; an old tree left behind would be listed
    // too.
    EXPECT_EQ(leftovers(root.path(), "talvoro"), std::vector<std::string>{"current"});

    // The old program must still answer with its own version after its folder was replaced.
    // Closing the pipe afterwards ends its input, and this has to happen before waitpid, which
    // blocks until the child exits.
    ASSERT_EQ(::write(to_child[1], "ping\n", 5), 5);
    ASSERT_TRUE(std::fgets(line, sizeof line, answers));
    EXPECT_STREQ(line, "alive 1.0.0\n");
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(answers);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(InstallTest, APaxPackageInstalls) {
    const fs::path staging = work.path() / "staging";
    lay_out_prefix(staging, "3.0.0");
    // 200 characters in one component exceed both the name and the prefix field of ustar, so the
    // pax format has to put the name in an extended header. The entries here also start with "bin"
    // instead of "./".
    const std::string long_name(200, 'p');
    spill(staging / "lib/orvia" / long_name, "pax");
    const auto package = work.path() / "pax.tar.gz";
    ASSERT_EQ(run("tar --format=pax -C '" + staging.string() + "' -czf '" + package.string() + "' bin lib share"), 0);
    auto installed = install_package(package, prefix);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(program_output(prefix / "bin/orvia"), "3.0.0\n");
    EXPECT_EQ(slurp(prefix / "lib/orvia" / long_name), "pax");
}

TEST_F(InstallTest, ASharedPrefixIsNotReplaced) {
    for (const char* foreign : {"bin/other-program", "notes.txt", "lib/libother.so"}) {
        SCOPED_TRACE(foreign);
        spill(prefix / foreign, "not ours");
        // Taken again because the foreign file now belongs to the tree that must survive. It is
        // removed at the end of each round so that the next error can only name the next file.
        before = snapshot(prefix);
        auto installed = install_package(write_package(gzip(tar_bytes(good_entries()))), prefix);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message.find(std::string("it holds \"") + foreign + "\", which is not part of"),
                  std::string::npos)
            << installed.error().message;
        expect_untouched();
        fs::remove(prefix / foreign);
    }
}

TEST_F(InstallTest, APrefixThisUserMayNotChangeIsLeftToThePackageManager) {
    // The package and the folders leading to it are opened to other users first. Otherwise the
    // install could fail on reading the package and never reach the question of who may change the
    // prefix.
    const auto package = write_package(gzip(tar_bytes(good_entries())));
    ::chmod(work.path().c_str(), 0755);
    ::chmod(package.c_str(), 0644);
    ::chmod(root.path().c_str(), 0755);
    // Root's own prefix, as /usr or a distribution's package is.
    const std::string refused = as_nobody([&] {
        auto installed = install_package(package, prefix);
        return installed ? std::string("installed") : installed.error().message;
    });
    EXPECT_EQ(refused, "Talvoro in \"" + prefix.string() +
                           "\" is installed for the system and this user may not change it: update it through the "
                           "system's package manager");
    expect_untouched();

    // The user's own prefix in a folder the user may not write: the swap could not happen.
    ASSERT_EQ(run("chown -R 65534:65534 '" + prefix.string() + "'"), 0);
    const std::string locked = as_nobody([&] {
        auto installed = install_package(package, prefix);
        return installed ? std::string("installed") : installed.error().message;
    });
    EXPECT_NE(locked.find("update it through the system's package manager"), std::string::npos) << locked;

    // Once the folder is the user's too, the same user updates it.
    ASSERT_EQ(::chown(root.path().c_str(), NOBODY, NOBODY), 0);
    const std::string own = as_nobody([&] {
        auto installed = install_package(package, prefix);
        return installed ? std::string("installed") : installed.error().message;
    });
    EXPECT_EQ(own, "installed");
    EXPECT_EQ(program_output(prefix / "bin/orvia"), "2.0.0\n");
    struct stat info {};
    ::stat((prefix / "bin/orvia").c_str(), &info);
    EXPECT_EQ(info.st_uid, NOBODY);
}

TEST_F(InstallTest, AnInstallKilledWhileUnpackingLeavesTheOldProgramWhole) {
    // Large enough that the unpacking is still under way when it is killed.
    auto entries = good_entries();
    // 32 files of 4 MiB make 128 MiB to write, while the repeated letter keeps the package itself
    // small. They follow the good entries.
    for (int i = 0; i < 32; ++i) entries.push_back({"lib/orvia/filler-" + std::to_string(i), '0', std::string(4 << 20, 'f')});
    const auto package = write_package(gzip(tar_bytes(entries)));
    const pid_t child = ::fork();
    if (child == 0) {
        // The child leaves through _exit, so it runs neither the fixture's clean-up nor the rest
        // of the test, and the temporary folders remain for the parent.
        auto installed = install_package(package, prefix);
        ::_exit(installed ? 0 : 1);
    }
    // Killed once the sibling folder holds part of the new tree.
    bool unpacking = false;
    // Polls every 5 ms for at most 2000 rounds, about ten seconds.
    for (int i = 0; i < 2000 && !unpacking; ++i) {
        for (const auto& name : leftovers(root.path(), "talvoro"))
            if (fs::exists(root.path() / name / "lib/orvia/filler-1")) unpacking = true;
        if (!unpacking) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child was killed and reaped, so a failure here leaves no process
    // behind. WIFSIGNALED then proves that the install had not finished by itself, which would
    // make the comparisons below meaningless.
    ASSERT_TRUE(unpacking);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Only the prefix is compared, not its surroundings, since a killed process cannot remove its
    // half-unpacked sibling folder.
    EXPECT_EQ(snapshot(prefix), before);
    EXPECT_EQ(program_output(prefix / "bin/orvia"), "1.0.0\n");

    // The next install is not disturbed by what the killed one left.
    auto installed = install_package(write_package(gzip(tar_bytes(good_entries()))), prefix);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(program_output(prefix / "bin/orvia"), "2.0.0\n");
}

// exFAT through FUSE has no RENAME_EXCHANGE: the swap is two renames there.
TEST(InstallWithoutExchange, TwoRenamesSwapThePrefix) {
    // Destroyed in reverse order, so the disk goes before the folder that holds its image and
    // mount point.
    TempFolder scratch;
    const fs::path where = scratch.path() / "mount";
    misc::testing::ExfatDisk disk(scratch.path() / "image", where);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const fs::path prefix = where / "talvoro";
    lay_out_prefix(prefix, "1.0.0");
    TempFolder work;
    const fs::path staging = work.path() / "staging";
    lay_out_prefix(staging, "2.0.0");
    const auto package = work.path() / "update.tar.gz";
    ASSERT_EQ(run("tar -C '" + staging.string() + "' -czf '" + package.string() + "' ."), 0);
    auto installed = install_package(package, prefix);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(slurp(prefix / "lib/orvia/version"), "2.0.0\n");
    EXPECT_EQ(slurp(prefix / "bin/orvia"), slurp(ORVIA_UPDATE_TEST_PROGRAM));
    // Neither the unpacked tree nor the old one may remain beside the prefix once both renames are
    // done.
    EXPECT_EQ(leftovers(where, "talvoro"), std::vector<std::string>{});
}

TEST(ProgramPrefix, IsTheFolderAboveBin) {
    EXPECT_EQ(*prefix_of_program("/opt/talvoro/bin/orvia"), fs::path("/opt/talvoro"));
    EXPECT_EQ(*prefix_of_program("/usr/bin/orvia"), fs::path("/usr"));
    // The first path has a parent folder not named bin; the other two are relative, so even
    // "bin/orvia" gives no usable prefix.
    for (const char* build : {"/work/build/default/src/orvia", "bin/orvia", "orvia"}) {
        auto prefix = prefix_of_program(build);
        ASSERT_FALSE(prefix) << build;
        EXPECT_NE(prefix.error().message.find("is not installed"), std::string::npos) << prefix.error().message;
    }
    // This test program runs from the build tree.
    EXPECT_FALSE(running_prefix());
}

}  // namespace
}  // namespace orvia::update
