// The asset: media source (the GStreamer plugin, found through GST_PLUGIN_PATH as the program
// finds it) against a stand-in for the web extension's broker: what it reads, where a seek takes
// it, and what it does with a refusal, a late answer and a URL too long.

#include "platform/shell/gtk/media_open.hpp"
#include "platform/shell/gtk/web_extension/asset_broker.hpp"

#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace ext = orvia::shell::gtk::web_extension;
using namespace std::chrono_literals;

// What the stand-in broker does with a question; it should run on the main thread, the test's.
std::function<void(const std::string& url, ext::BrokerAnswer answer, void* data)> g_broker;
// Initialised before main runs, on the thread that later runs the tests, so comparing a thread id
// with it tells the main thread from a GStreamer streaming thread.
const std::thread::id g_main_thread = std::this_thread::get_id();
// The thread the last question came on, whichever that was.
std::atomic<std::thread::id> g_asked_on;

// The lambda captures nothing and reaches each test's behaviour through the globals. It notes the
// thread before calling g_broker, so the note is already there when the broker runs.
void stand_in_class_init(gpointer klass, gpointer) {
    static_cast<ext::AssetBrokerClass*>(klass)->ask = [](const char* url, ext::BrokerAnswer answer, void* data) {
        g_asked_on = std::this_thread::get_id();
        g_broker(url, answer, data);
    };
}

// GoogleTest runs SetUp once before the first test and TearDown after the last, so all tests share
// one gst_init and one registered broker type.
class GStreamer : public ::testing::Environment {
public:
    void TearDown() override { std::filesystem::remove(registry); }
    void SetUp() override {
        ::setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
        ::setenv("GST_PLUGIN_PATH_1_0",
                 (std::string(ORVIA_LIB_BUILD_DIR) + "/" + orvia::shell::gtk::GSTREAMER_PLUGINS_FOLDER).c_str(), 1);
        // Reads the registry and plugin path variables, so both must be set before it; set later,
        // the plugin would not be found.
        gst_init(nullptr, nullptr);
        // A static type can be registered just once per process and never unregistered, which is
        // why this is here and not in the fixture. Instances are plain GObjects; the class
        // structure alone is larger, to hold the ask slot.
        g_type_register_static_simple(G_TYPE_OBJECT, ext::ASSET_BROKER_TYPE, sizeof(ext::AssetBrokerClass),
                                      stand_in_class_init, sizeof(GObject), nullptr, GTypeFlags(0));
    }

private:
    // A registry of its own: the user's stays untouched.
    const std::filesystem::path registry =
        std::filesystem::temp_directory_path() / ("orvia-asset-source-" + std::to_string(::getpid()) + ".bin");
};
// GoogleTest takes ownership of the object. The variable exists so that the call runs during
// static initialisation, before the tests start.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new GStreamer);

// i * 7 alone repeats every 256 bytes; adding i / 251 breaks that period, so data read from a
// wrong offset does not match. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xff = 1.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// The source into a fake sink that keeps what it gets, the main loop turning as in a web process.
struct Play {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Guards bytes, first_offset_after_seek and seeking, which the handoff callback uses on the
    // streaming thread. The error text needs no lock: run() alone writes it, on the test's thread.
    std::mutex mutex;
    std::string bytes;
    std::optional<guint64> first_offset_after_seek;
    bool seeking = false;
    std::string error;

    // What the sink has kept; it keeps it on the streaming thread.
    std::string kept() {
        std::lock_guard lock(mutex);
        return bytes;
    }
    std::optional<guint64> kept_from() {
        std::lock_guard lock(mutex);
        return first_offset_after_seek;
    }

    // The bin takes over the floating reference of the source, so a Play owns the element it is
    // given and the caller must not unref it.
    explicit Play(GstElement* source) {
        // Without signal-handoffs the fake sink emits no handoff signal. With sync off, it does
        // not hold buffers back to the clock.
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
                             auto* play = static_cast<Play*>(self);
                             GstMapInfo map;
                             gst_buffer_map(buffer, &map, GST_MAP_READ);
                             std::lock_guard lock(play->mutex);
                             // The first buffer after the flag is set gives its offset and throws
                             // away what was kept before it. Later buffers find the offset filled
                             // and just append.
                             if (play->seeking && !play->first_offset_after_seek) {
                                 play->first_offset_after_seek = GST_BUFFER_OFFSET(buffer);
                                 play->bytes.clear();
                             }
                             play->bytes.append(reinterpret_cast<const char*>(map.data), map.size);
                             gst_buffer_unmap(buffer, &map);
                         }),
                         this);
        gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
        gst_element_link(source, sink);
    }
    ~Play() {
        // Going to NULL first stops the streaming thread, so no handoff can reach this object once
        // its members are gone. GStreamer also requires that state before an element is freed.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    // Turns the main loop until `done` holds; false when it did not within `bound`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // The condition is checked before the deadline, so one that already holds succeeds
        // whatever the bound. The iteration does not block; the 1 ms sleep keeps an idle loop from
        // spinning.
        for (const auto deadline = std::chrono::steady_clock::now() + bound; !done();) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Until end of stream or an error; false when neither came within `bound`.
    bool run(std::chrono::milliseconds bound, GstState state = GST_STATE_PLAYING) {
        gst_element_set_state(pipeline, state);
        GstBus* bus = gst_element_get_bus(pipeline);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // The bus wait below does not dispatch the main context, so whatever is queued for the
            // main thread, such as a question to the broker, runs here between waits of at most 10
            // ms.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            GstMessage* message = gst_bus_timed_pop_filtered(
                bus, 10 * GST_MSECOND,
                GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
            if (!message) continue;
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* failure = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(message, &failure, &debug);
                error = std::string(failure->message) + " (" + (debug ? debug : "") + ")";
                g_clear_error(&failure);
                g_free(debug);
            }
            // ASYNC_DONE ends just a run to PAUSED, where it means prerolled. In a run to PLAYING
            // it is passed over until end of stream or an error. An error also returns true, so
            // callers have to look at the error text too.
            ended = GST_MESSAGE_TYPE(message) != GST_MESSAGE_ASYNC_DONE || state == GST_STATE_PAUSED;
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return ended;
    }
};

// Picks an element by the URL's scheme from the registered plugins. The result is null when none
// takes the URL, otherwise a floating reference for Play to take over.
GstElement* source_for(const std::string& url) {
    return gst_element_make_from_uri(GST_URI_SRC, url.c_str(), nullptr, nullptr);
}

class AssetSource : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(file, std::ios::binary) << content;
        // Back to the id of no thread, so that a test cannot pass on the thread an earlier one
        // recorded.
        g_asked_on = std::thread::id();
    }
    void TearDown() override { std::filesystem::remove(file); }

    // Answers with the file, as the application does.
    void answer_with_file() {
        // Each question gets a newly opened descriptor, which passes to the receiver; nothing here
        // closes it. The lambda points to this fixture, so every test that plays installs its own
        // broker first.
        g_broker = [this](const std::string& url, ext::BrokerAnswer answer, void* data) {
            asked = url;
            answer(::open(file.c_str(), O_RDONLY | O_CLOEXEC), content.size(), nullptr, data);
        };
    }

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("orvia-asset-source-" + std::to_string(::getpid()) + ".media");
    // 3,145,745 bytes: the 17 over three MiB make the last read a short one.
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    std::string asked;
};

TEST_F(AssetSource, ReadsTheWholeFileItWasHandedAskingOnceOnTheMainThread) {
    answer_with_file();
    GstElement* source = source_for("asset://localhost/key/some/file.wav");
    ASSERT_NE(source, nullptr) << "no element for asset: URLs on GST_PLUGIN_PATH";
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(source), "OrviaAssetSrc");
    Play play(source);
    ASSERT_TRUE(play.run(10s));
    EXPECT_EQ(play.error, "");
    EXPECT_EQ(asked, "asset://localhost/key/some/file.wav");
    EXPECT_EQ(g_asked_on.load(), g_main_thread) << "asked on another thread than the main thread";
    const std::string kept = play.kept();
    // Compared inside EXPECT_TRUE so that a failure prints two sizes, not megabytes of binary
    // data.
    EXPECT_TRUE(kept == content) << kept.size() << " bytes of " << content.size();
}

TEST_F(AssetSource, ASeekReadsFromItsTargetWithoutAskingAgain) {
    int questions = 0;
    g_broker = [&](const std::string&, ext::BrokerAnswer answer, void* data) {
        questions++;
        answer(::open(file.c_str(), O_RDONLY | O_CLOEXEC), content.size(), nullptr, data);
    };
    Play play(source_for("asset://localhost/key/file.webm"));
    ASSERT_TRUE(play.run(10s, GST_STATE_PAUSED));  // prerolled: the file is open
    const guint64 target = 2 * 1024 * 1024 + 5;
    {
        // Set before the seek, or the first buffer from the target could arrive unnoticed; locked
        // because the streaming thread reads it.
        std::lock_guard lock(play.mutex);
        play.seeking = true;
    }
    ASSERT_TRUE(gst_element_seek_simple(play.pipeline, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, target));
    ASSERT_TRUE(play.run(10s));
    EXPECT_EQ(play.error, "");
    EXPECT_EQ(questions, 1);
    // A missing offset becomes 0, which differs from the target and fails too.
    EXPECT_EQ(play.kept_from().value_or(0), target);
    const std::string kept = play.kept();
    // 3,145,745 - 2,097,157 = 1,048,588 bytes should be left after the target.
    EXPECT_TRUE(kept == content.substr(target)) << kept.size() << " bytes after the seek";
}

TEST_F(AssetSource, ARefusalOrNoDescriptorIsAnErrorNotAHang) {
    const struct {
        const char* what;
        std::function<void(ext::BrokerAnswer, void*)> reply;
    } cases[] = {
        {"refused", [](ext::BrokerAnswer answer, void* data) { answer(-1, 0, "refused by the test", data); }},
        {"no descriptor, no reason", [](ext::BrokerAnswer answer, void* data) { answer(-1, 5, nullptr, data); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_broker = [&](const std::string&, ext::BrokerAnswer answer, void* data) { c.reply(answer, data); };
        Play play(source_for("asset://localhost/key/file.wav"));
        // An error counts as an end, so false here means that the source was still waiting after 5
        // seconds.
        ASSERT_TRUE(play.run(5s));
        // The second case passes no reason, so the word has to come from the source's own message
        // there.
        EXPECT_NE(play.error.find("refused"), std::string::npos) << play.error;
        EXPECT_TRUE(play.kept().empty());
    }
}

TEST_F(AssetSource, AStopWhileWaitingEndsTheWaitAndALateAnswerIsClosed) {
    std::mutex mutex;  // the broker's thread is the one under test: it may not be this one
    ext::BrokerAnswer held_answer = nullptr;
    void* held_data = nullptr;
    // Keeps the answer function without calling it, which leaves the source waiting for as long as
    // the test wants.
    g_broker = [&](const std::string&, ext::BrokerAnswer answer, void* data) {
        std::lock_guard lock(mutex);
        held_answer = answer;
        held_data = data;
    };
    const auto asked = [&] {
        std::lock_guard lock(mutex);
        return held_answer != nullptr;
    };
    {
        Play play(source_for("asset://localhost/key/file.wav"));
        // run() would not do here: with the question open, neither end of stream nor an error is
        // due on the bus.
        ASSERT_TRUE(play.run_until(asked, 10s)) << "the source did not ask";
        EXPECT_EQ(g_asked_on.load(), g_main_thread) << "asked on another thread than the main thread";
        const auto started = std::chrono::steady_clock::now();
        // The change to NULL waits for the streaming thread, so a wait that did not end would show
        // as time spent in this call.
        gst_element_set_state(play.pipeline, GST_STATE_NULL);  // unblocks the streaming thread
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    const int late = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::lock_guard lock(mutex);
    // The pipeline has been released by now, so the data given with the question has to stay valid
    // beyond it until the answer comes.
    held_answer(late, content.size(), nullptr, held_data);
    // fcntl gives -1 for a number that is no open descriptor, which shows that the receiver closed
    // it.
    EXPECT_EQ(::fcntl(late, F_GETFD), -1) << "the late answer's descriptor was kept open";
}

TEST_F(AssetSource, TakesOnlyAssetUrlsOfBoundedLength) {
    // The prefix is 18 characters long, so the whole URL has exactly MEDIA_URL_MAX, the longest
    // length accepted.
    const std::string longest = "asset://localhost/" + std::string(orvia::shell::gtk::MEDIA_URL_MAX - 18, 'a');
    GstElement* fits = source_for(longest);
    ASSERT_NE(fits, nullptr);
    GError* error = nullptr;
    EXPECT_FALSE(gst_uri_handler_set_uri(GST_URI_HANDLER(fits), (longest + "a").c_str(), &error));
    // GLib wants a null error pointer at the next call that may set it.
    g_clear_error(&error);
    EXPECT_FALSE(gst_uri_handler_set_uri(GST_URI_HANDLER(fits), "file:///etc/passwd", &error));
    g_clear_error(&error);
    gchar* kept = gst_uri_handler_get_uri(GST_URI_HANDLER(fits));
    // A refused URL must leave the earlier one in place.
    EXPECT_EQ(std::string(kept ? kept : ""), longest);
    g_free(kept);
    // This element never went into a pipeline, so the test has to release it.
    gst_object_unref(fits);
    EXPECT_EQ(source_for(longest + "a"), nullptr);
}

}  // namespace
