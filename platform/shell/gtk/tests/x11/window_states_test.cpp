// The GTK backend's window states against a real X server and window manager (run inside
// scripts/virtual-display: Xvfb, openbox). What the program asks for reaches the window manager,
// as _NET_WM_STATE read back with xprop shows; what the window manager does on its own (as a
// taskbar asks it to) reaches the model. Every wait is on an event, never a fixed sleep.
#include "platform/shell/app.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/tests/runtime_owner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Xlib's macros clash with gtest's names: it comes last.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvia::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The whole output of a command, or what went wrong.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char chunk[512];
        while (size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
        ::pclose(pipe);
    }
    return out;
}

// A window property as xprop prints it, read by the window's title.
std::string xprop(const std::string& title, const std::string& property) {
    return output_of("xprop -name '" + title + "' " + property);
}

// One Resized event as a listener saw it: the size and the states the window answered then.
struct SeenResize {
    Size size;
    bool maximized = false;
    bool fullscreen = false;
};

class GtkWindowStates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(testing::own_async_runtime(RuntimeOptions{2}));
        apply_webkit_environment_defaults();
        auto backend = make_gtk_backend();
        ASSERT_TRUE(backend.ok()) << backend.error().message;
        Builder builder;
        builder.on_window_event([](AppHandle&, const Window& window, const WindowEvent& event) {
            if (event.kind != WindowEvent::Kind::Resized) return;
            // Asked on the main thread, inside the event: answered in place.
            seen().push_back({event.size, window.is_maximized().value_or(false), window.is_fullscreen().value_or(false)});
        });
        ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        auto built = builder.build(std::move(context), std::move(backend).value());
        ASSERT_TRUE(built.ok()) << built.error().message;
        app() = std::make_unique<App>(std::move(built).value());
    }
    static void TearDownTestSuite() { app().reset(); }

    static std::unique_ptr<App>& app() {
        static std::unique_ptr<App> the_app;
        return the_app;
    }
    static std::vector<SeenResize>& seen() {
        static std::vector<SeenResize> resizes;
        return resizes;
    }

    void TearDown() override {
        if (m_window) {
            (void)m_window->destroy();
            pump_until([&] { return !app()->handle().get_window(m_window->label()).value_or(std::nullopt); });
        }
    }

    // Runs the toolkit's loop and the shell's queue until `done` holds.
    static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        auto& main = app()->handle().main_thread();
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            main.run_pending();
            g_main_context_iteration(nullptr, FALSE);
            if (!g_main_context_pending(nullptr)) g_usleep(2000);
        }
        return true;
    }

    // A shown window with its frame drawn by the window manager.
    Window open_window(const std::string& label, WindowConfig config = {}) {
        config.label = label;
        config.title = "orvia-" + label;
        config.url = "about:blank";
        config.inner_size = {640, 400};
        config.position = Position{80, 60};
        auto window = app()->handle().create_window(config);
        EXPECT_TRUE(window.ok()) << window.error().message;
        m_window = *window;
        m_title = config.title;
        if (config.decorations) {
            // The frame is known before the first showing; the window manager manages the window
            // (and sets its desktop) only once it is mapped.
            EXPECT_TRUE(pump_until([&] { return m_window->outer_size().value().height > 400; })) << "no frame came";
            EXPECT_TRUE(pump_until([&] { return xprop(config.title, "_NET_WM_DESKTOP").find(" = ") != std::string::npos; }))
                << "the window manager never managed the window";
        }
        return *m_window;
    }

    bool wait_for(const std::function<bool(const Window&)>& state) {
        return pump_until([&] { return state(*m_window); });
    }
    std::string net_wm_state() const { return xprop(m_title, "_NET_WM_STATE"); }

    // What a taskbar or pager does: an EWMH message to the root window from another X client.
    void ask_window_manager(const char* type, long data0, long data1 = 0, long data2 = 0) {
        Display* other = XOpenDisplay(nullptr);
        ASSERT_NE(other, nullptr);
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = xid();
        message.xclient.message_type = XInternAtom(other, type, False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = data0;
        message.xclient.data.l[1] = data1;
        message.xclient.data.l[2] = data2;
        message.xclient.data.l[3] = 2;  // from a pager, as the user's click
        XSendEvent(other, DefaultRootWindow(other), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &message);
        XCloseDisplay(other);  // flushes
    }
    long atom(const char* name) const {
        return static_cast<long>(gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), name));
    }
    unsigned long xid() const {
        GList* toplevels = gtk_window_list_toplevels();
        unsigned long id = 0;
        for (GList* it = toplevels; it; it = it->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
            if (title && m_title == title) id = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(it->data)));
        }
        g_list_free(toplevels);
        return id;
    }

    std::optional<Window> m_window;
    std::string m_title;
};

TEST_F(GtkWindowStates, RequestsReachTheWindowManagerAndItsAnswerTheModel) {
    Window window = open_window("states-requests");
    const struct {
        const char* name;
        std::function<Result<void>(const Window&)> request;
        std::function<bool(const Window&)> reported;
        std::vector<const char*> present, absent;  // in _NET_WM_STATE
    } steps[] = {
        {"maximise", [](const Window& w) { return w.maximize(); },
         [](const Window& w) { return w.is_maximized().value(); },
         {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, {}},
        {"full screen", [](const Window& w) { return w.set_fullscreen(true); },
         [](const Window& w) { return w.is_fullscreen().value(); }, {"_NET_WM_STATE_FULLSCREEN"}, {}},
        {"leave full screen", [](const Window& w) { return w.set_fullscreen(false); },
         [](const Window& w) { return !w.is_fullscreen().value(); }, {"_NET_WM_STATE_MAXIMIZED_VERT"},
         {"_NET_WM_STATE_FULLSCREEN"}},
        {"unmaximise", [](const Window& w) { return w.unmaximize(); },
         [](const Window& w) { return !w.is_maximized().value(); }, {},
         {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}},
        {"minimise", [](const Window& w) { return w.minimize(); },
         [](const Window& w) { return w.is_minimized().value(); }, {"_NET_WM_STATE_HIDDEN"}, {}},
        {"unminimise", [](const Window& w) { return w.unminimize(); },
         [](const Window& w) { return !w.is_minimized().value(); }, {}, {"_NET_WM_STATE_HIDDEN"}},
    };
    for (const auto& step : steps) {
        seen().clear();
        ASSERT_TRUE(step.request(window).ok()) << step.name;
        ASSERT_TRUE(wait_for(step.reported)) << step.name << ": no answer; " << net_wm_state();
        // The window manager may publish a change in more than one step.
        const bool agrees = pump_until([&] {
            const std::string state = net_wm_state();
            for (const char* name : step.present)
                if (state.find(name) == std::string::npos) return false;
            for (const char* name : step.absent)
                if (state.find(name) != std::string::npos) return false;
            return true;
        });
        EXPECT_TRUE(agrees) << step.name << ": " << net_wm_state();
    }
    // Whichever came first, the window manager's resize or its state change, the last resize a
    // listener sees carries both the new size and the new state.
    seen().clear();
    ASSERT_TRUE(window.maximize().ok());
    EXPECT_TRUE(pump_until([] { return !seen().empty() && seen().back().maximized && seen().back().size.width > 640; }));
    seen().clear();
    ASSERT_TRUE(window.unmaximize().ok());
    EXPECT_TRUE(pump_until([] { return !seen().empty() && !seen().back().maximized && seen().back().size.width == 640; }));
}

TEST_F(GtkWindowStates, WhatTheWindowManagerDoesReachesTheModel) {
    Window window = open_window("states-by-the-user");
    seen().clear();
    constexpr long ADD = 1, REMOVE = 0;
    ask_window_manager("_NET_WM_STATE", ADD, atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    ASSERT_TRUE(wait_for([](const Window& w) { return w.is_maximized().value(); })) << net_wm_state();
    ASSERT_TRUE(pump_until([] { return !seen().empty() && seen().back().maximized; }));
    ask_window_manager("_NET_WM_STATE", REMOVE, atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    ASSERT_TRUE(wait_for([](const Window& w) { return !w.is_maximized().value(); })) << net_wm_state();

    constexpr long ICONIC_STATE = 3;
    ask_window_manager("WM_CHANGE_STATE", ICONIC_STATE);
    ASSERT_TRUE(wait_for([](const Window& w) { return w.is_minimized().value(); })) << net_wm_state();
    EXPECT_TRUE(window.is_visible().value());  // minimised is still shown, only iconified
    // Brought back from the taskbar.
    ask_window_manager("_NET_ACTIVE_WINDOW", 2, CurrentTime);
    ASSERT_TRUE(wait_for([](const Window& w) { return !w.is_minimized().value(); })) << net_wm_state();
}

TEST_F(GtkWindowStates, TaskbarFlagAfterCreation) {
    Window window = open_window("states-taskbar");
    EXPECT_THAT(net_wm_state(), Not(HasSubstr("_NET_WM_STATE_SKIP_TASKBAR")));
    ASSERT_TRUE(window.set_skip_taskbar(true).ok());
    ASSERT_TRUE(pump_until([&] { return net_wm_state().find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos; }))
        << net_wm_state();
    ASSERT_TRUE(window.set_skip_taskbar(false).ok());
    ASSERT_TRUE(pump_until([&] { return net_wm_state().find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos; }))
        << net_wm_state();
}

TEST_F(GtkWindowStates, OuterSizeIsTheWindowManagersFrame) {
    Window window = open_window("states-frame");
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    const std::string extents = xprop(m_title, "_NET_FRAME_EXTENTS");
    long left = 0, right = 0, top = 0, bottom = 0;
    ASSERT_EQ(std::sscanf(extents.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %ld, %ld, %ld, %ld", &left, &right, &top,
                          &bottom),
              4)
        << extents;
    const Size inner = window.inner_size().value();
    EXPECT_EQ(window.outer_size().value(), (Size{inner.width + left + right, inner.height + top + bottom})) << extents;

    // Without decorations the window manager draws no frame: outer and inner agree.
    ASSERT_TRUE(window.set_decorations(false).ok());
    ASSERT_TRUE(pump_until([&] { return window.outer_size().value() == window.inner_size().value(); }))
        << xprop(m_title, "_NET_FRAME_EXTENTS");
}

}  // namespace
}  // namespace orvia::shell
