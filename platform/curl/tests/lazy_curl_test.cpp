// The forwarders against the real libcurl: it is opened by the first call, and the one argument
// of each variadic call reaches it as the type its option names.
#include "platform/curl/lazy_curl.hpp"

#include "platform/base/tests/mapped_library.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Returning the full byte count tells libcurl the data was taken; a different count makes it abort
// the transfer. The data has no terminating NUL, so the length comes from size * count.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

class File {
public:
    explicit File(const std::string& text) {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/orvia-lazy-curl-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) std::abort();
        ::close(fd);
        path = pattern;
        // The temporary stream is destroyed at the end of this statement, which flushes the text
        // before a transfer reads the file.
        std::ofstream(path) << text;
    }
    ~File() { std::filesystem::remove(path); }
    std::string url() const { return "file://" + path.string(); }
    std::filesystem::path path;
};

TEST(LazyCurl, LibcurlIsOpenedByTheFirstCall) {
    // This holds only while nothing in the process has loaded libcurl, so the test has to run
    // before the others that call it.
    ASSERT_FALSE(orvia::testing::library_mapped("libcurl"));
    EXPECT_FALSE(orvia::curl::library().loaded());
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    EXPECT_TRUE(orvia::curl::library().loaded());
    EXPECT_TRUE(orvia::testing::library_mapped("libcurl"));
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

// A local file stands in for a server: long, pointer, function and 64-bit offset options all
// change what the transfer does, and information comes back through each kind of pointer.
TEST(LazyCurl, OptionsAndInformationOfEveryKindPassThrough) {
    const File file("0123456789");
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string body;
    int marker = 0;
    // libcurl copies the URL string, so the temporary may die at the end of this statement.
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_URL, file.url().c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_PRIVATE, &marker), CURLE_OK);
    // The cast matters because a plain 4 is an int, while this option takes a curl_off_t. Skipping
    // 4 of the 10 bytes leaves "456789", hence the size of 6 below.
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(4)), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(body, "456789");

    curl_off_t size = 0;
    ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    EXPECT_EQ(size, 6);
    // libcurl hands the private pointer back through a char**, whatever type was stored, so the
    // addresses are compared as void*.
    char* given = nullptr;
    ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_PRIVATE, &given), CURLE_OK);
    EXPECT_EQ(static_cast<void*>(given), static_cast<void*>(&marker));

    // The same handle runs with the option on and then off, so the second pass shows that 0
    // arrives as well as 1. The resume offset is still set, which is why the body is again
    // "456789".
    for (const long nobody : {1L, 0L}) {
        body.clear();
        ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_NOBODY, nobody), CURLE_OK);
        ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
        EXPECT_EQ(body, nobody ? "" : "456789") << "CURLOPT_NOBODY " << nobody;
    }
    // An option number libcurl does not know is refused by libcurl, not by the forwarder.
    EXPECT_EQ(curl_easy_setopt(curl, static_cast<CURLoption>(9999), 1L), CURLE_UNKNOWN_OPTION);
    curl_easy_cleanup(curl);
}

struct Locks {
    int taken = 0;
    int released = 0;
};

TEST(LazyCurl, ShareOptionsPassThrough) {
    CURLSH* share = curl_share_init();
    ASSERT_NE(share, nullptr);
    Locks locks;
    // The named function-pointer type converts the lambda here; passed directly to a variadic
    // call, it would travel as a closure object.
    const curl_lock_function lock = [](CURL*, curl_lock_data, curl_lock_access, void* user) {
        ++static_cast<Locks*>(user)->taken;
    };
    const curl_unlock_function unlock = [](CURL*, curl_lock_data, void* user) { ++static_cast<Locks*>(user)->released; };
    ASSERT_EQ(curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock), CURLSHE_OK);
    ASSERT_EQ(curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock), CURLSHE_OK);
    ASSERT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, &locks), CURLSHE_OK);
    EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
    EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, static_cast<curl_lock_data>(99)), CURLSHE_BAD_OPTION);

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    // Attaching the share already makes libcurl lock and unlock it, so no transfer is needed to
    // see the callbacks run.
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_SHARE, share), CURLE_OK);
    EXPECT_GT(locks.taken, 0) << "libcurl calls the lock function given through the forwarder";
    EXPECT_EQ(locks.taken, locks.released);
    // The easy handle goes first: a share still attached to a handle refuses cleanup with
    // CURLSHE_IN_USE.
    curl_easy_cleanup(curl);
    EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
}

}  // namespace
