// End-to-end test of the shell's GTK backend, run inside a private X session (Xvfb, openbox,
// D-Bus; see scripts/virtual-display). A real application: the embedded self-test page calls
// commands through the real bridge and the real capability set, a page from a loopback HTTP
// server proves it has no bridge, and a screenshot checks the main window by its pixels.
//
//   orvia-gtk-e2e --out <folder>   the test; exit code 0 when every check passed
//   orvia-gtk-e2e --bench          prints "first-load-ms=<ms> rss-kb=<app> tree-rss-kb=<app+engine>"
//                                  once the main window's page has loaded, then exits

#include "context/app_context.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/tray_icons.hpp"
#include "context/shell_context.hpp"
#include "context/test_assets.hpp"
#include "tests/gtk-e2e/loopback_server.hpp"
#include "tests/x11/screenshot.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace orvia;
namespace fs = std::filesystem;

namespace {

// Builds a shell application with its own page, a child webview, a window on a loopback page and a
// tray icon. main sets up the contexts, backend and hooks and gives its thread to the event loop,
// while a detached driver thread makes the checks. The hooks store what they see in a shared
// Progress under its mutex and wake the driver, which waits with time limits; Checks counts the
// results. The driver's steps depend on their order: the screenshot needs the starting geometry,
// so it precedes the resize and move, and closing the main window comes last.
constexpr shell::Position MAIN_AT{240, 50};
constexpr shell::Size MAIN_SIZE{640, 400};
// The screenshot finds the page by this colour, so the box found equals the client area only if
// the page paints it from edge to edge.
constexpr Rgb MAIN_COLOUR{0, 200, 100};

// Turns the kernel's start time, counted in clock ticks since boot, into a steady_clock point.
// With 5000 start ticks at 100 per second the process began at 50 s; an uptime of 50.30 s makes it
// 0.30 s old, and that age is taken off the current time.
std::chrono::steady_clock::time_point process_start() {
    // The bench measures from the process's start, not from main().
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program's name in parentheses and may itself hold spaces or a ")",
    // so the split is at the last one. Skipping two characters more lands on field 3.
    auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // i is the field's number in the stat line: the first token read here is number 3, and number
    // 22 is the start time.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) start_ticks = std::stoull(field);
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    uptime_file >> uptime;
    double started = static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto age = std::chrono::duration<double>(uptime - started);
    // The two clocks may count from different moments; only the age, a difference, passes from one
    // to the other.
    return std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

// Takes the pid as text, so "self" works as well as a number. stol skips the blanks before the
// figure and stops at the unit after it.
long rss_kb(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // A process that ended since it was listed, or one without this line, adds nothing to a sum.
    return 0;
}

// The application and the engine processes it started (web, network), summed.
long tree_rss_kb() {
    std::string self = std::to_string(::getpid());
    // Resident memory counts a shared page in each process that maps it, so the sum can exceed the
    // memory really taken.
    long total = rss_kb(self);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename();
        // /proc also holds entries such as "uptime" and "self"; process folders are the ones named
        // by number. The cast matters because isdigit is undefined for a negative char.
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) != 0) continue;
            // Adds a process when its parent is this one; the match is on the direct parent, not
            // on a longer line of descent.
            if (std::stol(line.substr(5)) == ::getpid()) total += rss_kb(pid);
            break;
        }
    }
    return total;
}

// Counts results without stopping at a failure, so one run reports as many problems as it can
// reach. expect is also called while Progress's mutex is held, so it must not take that mutex
// itself.
struct Checks {
    std::mutex mutex;
    int failed = 0;
    int passed = 0;
    void expect(bool ok, const std::string& name, const std::string& detail = "") {
        std::lock_guard lock(mutex);
        (ok ? passed : failed)++;
        // Details are printed for passes too. Results go to stderr, which leaves stdout to the
        // bench figures.
        std::fprintf(stderr, "%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : ": ",
                     detail.c_str());
    }
};

// Whether this process's tray icon image is in the runtime folder.
bool tray_icon_written() {
    // The process id keeps an icon left by another run from counting, and the closing dash keeps
    // process 12 from matching "tray-main-123-".
    const std::string prefix = "tray-main-" + std::to_string(::getpid()) + "-";
    auto folder = shell::tray_icons::runtime_folder();
    if (!folder) return false;
    // With an error code, opening a folder that does not exist gives an empty iteration, and so
    // false, instead of an exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder.value(), ignored))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

// What the hooks have seen so far. The hooks write from the application's side and the driver
// reads from its own thread, so the fields are used with the mutex held.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool main_loaded = false;
    // The arguments of selftest_report and selftest_child, empty until the page concerned has
    // called its command.
    std::optional<nlohmann::json> report;
    std::optional<nlohmann::json> child;
    // Started and Finished events of the main webview in order of arrival; those of the child and
    // the remote page are left out.
    std::vector<shell::PageLoad::Kind> main_loads;
    // Page loads seen before the first one finished, and whether the tray icon existed at any.
    int loads_before_first_page = 0;
    bool tray_before_first_page = false;
    bool first_page_finished = false;
    std::vector<std::string> window_events;  // "<label>:<kind>[ detail]"
    std::vector<std::string> menu_events;
    int close_requests_prevented = 0;

    // Tests pred under the lock before it first sleeps, so a change made before the call is not
    // missed. Returns pred's value at the end, false on a timeout. pred must not call note or lock
    // the mutex, which is not recursive.
    template <class Pred>
    bool wait(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    // Runs edit at once under the lock, so callers may capture their locals by reference, but edit
    // must not call note or wait. The lock is released before the notification, so a woken waiter
    // can take it straight away.
    void note(const std::function<void()>& edit) {
        {
            std::lock_guard lock(mutex);
            edit();
        }
        changed.notify_all();
    }
};

// Polls what only the X server or the screen can tell, until it holds or the bound passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(20)) {
    // The bound limits when a new try may begin, not how long pred may take. pred runs at least
    // once, even with a bound of zero, and check_screenshot relies on that to replace its starting
    // value.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Registers ping alone, which returns the value it was given, or "pong" without one. The loopback
// page calls it with "selftest", so that word in the answer would show that the call got through.
std::unique_ptr<shell::Plugin> helloworld_plugin() {
    return shell::PluginBuilder("helloworld")
        .commands({shell::sync_command("ping", [](shell::AppHandle&, const shell::CommandCall& call) -> Result<shell::JsonValue> {
            return shell::JsonValue(call.args.value("value", std::string("pong")));
        })})
        .build();
}

// An answer with no "ok" member is shown as an error, with "?" standing in for a missing message.
std::string text_of(const nlohmann::json& result) {
    if (result.value("ok", false)) return "ok: " + result.value("value", nlohmann::json()).dump();
    return "error: " + result.value("error", std::string("?"));
}

// Judges the self-test page's report. The fallback values are chosen so that a missing key fails
// its check: "bridge" falls back to false, while "automationControlled", which must be false,
// falls back to true. "fatal" is the exception, since its absence is the good case. The caller
// holds Progress's mutex, which keeps r from changing.
void judge_report(Checks& checks, const nlohmann::json& r, const std::string& inside_text) {
    checks.expect(!r.contains("fatal"), "self-test page ran", r.value("fatal", std::string()));
    checks.expect(r.value("printReturned", false), "printing blocked");
    checks.expect(r.value("bridge", false), "own page has the bridge");
    checks.expect(!r.value("automationControlled", true), "webview not automation-controlled without the switch");
    auto refused = [&](const char* key, const std::string& text) {
        // value returns a new object, and the const reference keeps it alive to the end of the
        // scope. The same holds for the references below.
        const auto& got = r.value(key, nlohmann::json::object());
        // The whole message is compared, so a call refused for another reason does not pass.
        checks.expect(!got.value("ok", true) && got.value("error", std::string()) == text,
                      std::string("call ") + key, text_of(got));
    };
    const auto& allowed = r.value("allowed", nlohmann::json::object());
    checks.expect(allowed.value("ok", false) && allowed.value("value", nlohmann::json()) == "selftest",
                  "allowed call answers", text_of(allowed));
    refused("refused", "Command plugin:misc|get_cpu_arch not allowed by ACL");
    refused("unknown", "Command no_such_command not found");
    refused("unknownPlugin", "Command get_git_hash not found");
    // helloworld has no such command, yet the permission message is expected and not "not found":
    // the permission has to be decided before the command is looked up.
    refused("refusedPlugin", "Command plugin:helloworld|no_such_command not allowed by ACL");
    const auto& duplicate = r.value("duplicateKey", nlohmann::json::object());
    checks.expect(duplicate.value("status", 0) == 400 &&
                      duplicate.value("text", std::string()).find("invalid args for command") != std::string::npos,
                  "arguments read strictly (a key given twice)", duplicate.dump());
    const auto& event = r.value("event", nlohmann::json::object());
    // The setup's listener adds "echoed" to the payload it gets and sends it back. Finding it
    // beside the 42 proves the trip through the application, not just an echo inside the page.
    checks.expect(event.value("ok", false) && event.value("name", std::string()) == "selftest://pong" &&
                      event.value("value", nlohmann::json()) == nlohmann::json({{"value", 42}, {"echoed", true}}),
                  "event round trip", event.dump());
    // Two emits to two handlers, one of them unlistened after the first: 1 + 2 deliveries.
    const auto& delivery = r.value("eventDelivery", nlohmann::json::object());
    // nlohmann::json reads {1, 2} as an array, but a list of pairs that each begin with a string
    // as an object, so "calls" is compared as an object with four members.
    checks.expect(delivery.value("ok", false) && delivery.value("count", nlohmann::json()) == nlohmann::json({1, 2}) &&
                      delivery.value("stopped", nlohmann::json()) == nlohmann::json::array() &&
                      delivery.value("calls", nlohmann::json()) ==
                          nlohmann::json({{"first", 1}, {"second", 2}, {"once", 1}, {"stopped", 0}}),
                  "each handler gets each event once, none after its unlisten", delivery.dump());
    const auto& inside = r.value("assetInside", nlohmann::json::object());
    checks.expect(inside.value("ok", false) && inside.value("text", std::string()) == inside_text,
                  "asset inside the scope", inside.dump());
    const auto& outside = r.value("assetOutside", nlohmann::json::object());
    // The status is checked as well as the refusal, so that a missing file or a failed request is
    // not taken for the scope's work.
    checks.expect(!outside.value("ok", true) && outside.value("status", 0) == 403, "asset outside the scope refused",
                  outside.dump());
    // main writes this picture 2 pixels wide, so a width of 2 shows that it was really decoded.
    const auto& picture = r.value("assetImage", nlohmann::json::object());
    checks.expect(picture.value("ok", false) && picture.value("width", 0) == 2, "asset image in the own page",
                  picture.dump());
}

// Judges a report from the loopback server. Without one it records a single failure and leaves,
// since the other checks have nothing to read. Missing members count against the page here too:
// "bridge" and "ok" fall back to true.
void judge_remote(Checks& checks, const std::optional<nlohmann::json>& report, const std::string& who) {
    if (!report) {
        checks.expect(false, who + " page reported");
        return;
    }
    checks.expect(!report->value("bridge", true), who + " page has no bridge", report->dump());
    const auto& ipc = report->value("ipc", nlohmann::json::object());
    // The page posts "selftest" as ping's value, so the second condition also catches an answer
    // marked as failed that still carries the command's result.
    checks.expect(!ipc.value("ok", true) && ipc.value("text", std::string()).find("selftest") == std::string::npos,
                  who + " page cannot call a command", ipc.dump());
    const auto& asset = report->value("asset", nlohmann::json::object());
    checks.expect(!asset.value("ok", true), who + " page cannot read an asset", asset.dump());
}

// Compares two independent sources, the colours in a screenshot and the geometry the X server
// reports. Both must agree with the size and position the main window was created with, so this
// has to run before the driver resizes or moves it.
void check_screenshot(Checks& checks, const fs::path& out) {
    auto png = out / "gtk-e2e-main-window.png";
    orvia::Result<Screenshot> shot = orvia::fail("no screenshot taken");
    Box frame;
    // Three bytes a pixel, row after row: in a shot 1440 wide, pixel (240, 50) starts at byte (50
    // * 1440 + 240) * 3 = 216720. There is no bounds check here, so the two helpers below test
    // inside() first.
    auto pixel = [&](int x, int y) {
        const auto* p = &shot->rgb[(static_cast<size_t>(y) * shot->width + x) * 3];
        return Rgb{p[0], p[1], p[2]};
    };
    // Allows a difference of 3 in each channel: (3, 197, 100) still passes for the main colour,
    // (4, 200, 100) does not.
    auto is = [](Rgb p, Rgb want) {
        return std::abs(p.r - want.r) <= 3 && std::abs(p.g - want.g) <= 3 && std::abs(p.b - want.b) <= 3;
    };
    // The child webview sits at (500, 300) in the main window's client area, 100x60.
    constexpr Rgb CHILD{200, 0, 100};
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < shot->width && y < shot->height; };
    auto child_drawn = [&](int cx, int cy) {
        // Samples the middle and the two top corners, one pixel in from the edges of the 100x60
        // box. The order of the conditions matters, because && stops before a pixel outside the
        // shot is read.
        return inside(cx + 98, cy + 58) && is(pixel(cx + 50, cy + 30), CHILD) && is(pixel(cx + 1, cy + 1), CHILD) &&
               is(pixel(cx + 98, cy + 1), CHILD);
    };
    auto corners_clipped = [&](int cx, int cy) {
        // A position outside the shot gives false, not "clipped", so a window that is partly off
        // the screen cannot pass by accident.
        return inside(cx + 98, cy + 58) && !is(pixel(cx + 1, cy + 58), CHILD) && !is(pixel(cx + 98, cy + 58), CHILD);
    };
    // Taken again until the page, the child webview and its clip have painted, each at its size
    // (a busy machine paints them one after another); what the last shot shows is judged below.
    eventually([&] {
        shot = take_screenshot(png);
        // A failed shot is tried again too; the last error stays in shot and is reported after the
        // loop.
        if (!shot) return false;
        frame = find_colour(*shot, MAIN_COLOUR);
        // A page painted in part gives a smaller colour box, so its exact size is required before
        // the child is looked for relative to it.
        return frame.width == MAIN_SIZE.width && frame.height == MAIN_SIZE.height &&
               child_drawn(frame.x + 500, frame.y + 300) && corners_clipped(frame.x + 500, frame.y + 300);
    });
    if (!shot) {
        checks.expect(false, "screenshot", shot.error().message);
        return;
    }
    // The window is found by its title, which must stay the same as the one given in the setup.
    auto client = client_origin("Orvia self-test");
    if (!client) {
        checks.expect(false, "main window geometry from the X server", client.error().message);
        return;
    }
    std::ostringstream detail;
    detail << "colour box " << frame.width << "x" << frame.height << "+" << frame.x << "+" << frame.y
           << ", client area at " << client->x << "," << client->y << ", frame at " << client->frame_x << ","
           << client->frame_y;
    checks.expect(frame.width == MAIN_SIZE.width && frame.height == MAIN_SIZE.height, "main window size by pixels",
                  detail.str());
    // The box found by colour must start at the client area, while MAIN_AT is compared with the
    // window manager's frame around it. With a title bar those two points differ.
    checks.expect(frame.x == client->x && frame.y == client->y && client->frame_x == MAIN_AT.x &&
                      client->frame_y == MAIN_AT.y,
                  "main window position by pixels", detail.str());
    // The child webview's bottom corners are clipped round; its top corners are not.
    int cx = client->x + 500, cy = client->y + 300;
    checks.expect(child_drawn(cx, cy), "child webview drawn at its position");
    checks.expect(corners_clipped(cx, cy), "child webview's bottom corners clipped");
    std::fprintf(stderr, "screenshot saved as %s\n", png.c_str());
}

}  // namespace

// Sets the application up and starts the threads. Exit code 2 means that the setup failed, 1 that
// a check failed, 3 that the bench saw no page in time and 4 that the time limit below ended the
// process.
int main(int argc, char** argv) {
    auto started = process_start();
    bool bench = false;
    fs::path out = fs::current_path();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bench") bench = true;
        else if (arg == "--out" && i + 1 < argc) out = argv[++i];
    }

    auto built_context = context::build_app_context(context::test_asset_table());
    if (!built_context) {
        std::fprintf(stderr, "context: %s\n", built_context.error().message.c_str());
        return 2;
    }
    auto app_context = std::make_shared<const context::AppContext>(std::move(built_context).value());
    // Resolving the link gives the folder of the program file itself, whatever the current folder
    // is.
    auto exe_folder = fs::canonical("/proc/self/exe").parent_path();
    auto shell_context = context::make_shell_context(
        app_context, context::FolderResolver(shell::PathResolver(app_context->configuration.identity.identifier, exe_folder)));
    if (!shell_context) {
        std::fprintf(stderr, "shell context: %s\n", shell_context.error().message.c_str());
        return 2;
    }

    auto runtime = shell::Runtime::build(shell::RuntimeOptions{4});
    if (!runtime) return 2;
    shell::set_async_runtime(std::move(runtime).value());

    shell::apply_webkit_environment_defaults();
    // The first page can take seconds on a busy machine; the check that the tray waits for it
    // must not meet the grace that lets the tray go without one.
    auto backend = shell::make_gtk_backend(shell::BackendOptions{.tray_grace = std::chrono::seconds(60)});
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().message.c_str());
        return 2;
    }
    backend.value()->set_blocked_behaviours(1023);
    // Taken before the backend is moved into build. The move hands over ownership without moving
    // the object, so the pointer still refers to it in the setup.
    shell::Backend* gtk = backend.value().get();  // for the corner clip, on the main thread

    // Inputs of the page's cases: a file inside the asset scope (the home folder) and one outside.
    const char* home = std::getenv("HOME");
    fs::path inside = fs::path(home ? home : "/tmp") / "selftest-asset.txt";
    const std::string inside_text = "asset inside the scope";
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // file before a page can ask for it.
    std::ofstream(inside) << inside_text;
    fs::path image = fs::path(home ? home : "/tmp") / "selftest-image.png";
    {
        // 2 x 2 pixels at four bytes each make the 16 bytes. The tray's own writer serves here to
        // produce an image file.
        auto written = shell::tray_icons::write_icon("selftest", shell::Image{2, 2, std::vector<std::uint8_t>(16, 0x80)});
        if (!written) {
            std::fprintf(stderr, "test image: %s\n", written.error().message.c_str());
            return 2;
        }
        // The copy puts the image in the home folder, inside the asset scope. An image left by an
        // earlier run is overwritten, where the default would be an exception.
        fs::copy_file(written.value(), image, fs::copy_options::overwrite_existing);
        shell::tray_icons::remove_icon(written.value());
    }

    // Both are shared because the hooks and the detached driver hold their own copies, so neither
    // depends on main's locals for them.
    auto checks = std::make_shared<Checks>();
    auto progress = std::make_shared<Progress>();
    e2e::LoopbackServer remote;
    if (!bench) {
        // The remote page is given the very file that the own page may read. Its refusal then
        // comes from who is asking, not from the path.
        auto listening = remote.start(inside.string());
        if (!listening) {
            std::fprintf(stderr, "loopback server: %s\n", listening.error().message.c_str());
            return 2;
        }
    }

    shell::Builder builder;
    builder.plugin(helloworld_plugin());
    // Answers the self-test page's three commands and returns true for them. For another name it
    // returns false without touching the responder, and judge_report expects a "not found" error
    // for such a call.
    builder.invoke_handler([=, &remote](shell::AppHandle&, shell::CommandCall& call, shell::Responder& responder) {
        if (call.name == "selftest_config") {
            responder.resolve({{"assetInside", inside.string()},
                               {"assetOutside", "/etc/os-release"},
                               {"assetImage", image.string()},
                               {"frameUrl", remote.url("/frame.html")}});
        } else if (call.name == "selftest_report") {
            progress->note([&] { progress->report = call.args; });
            responder.resolve(nullptr);
        } else if (call.name == "selftest_child") {
            progress->note([&] { progress->child = call.args; });
            responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    // Called for the webviews of both windows. The first part watches the start as a whole,
    // whichever webview finishes first; the second records the main webview alone.
    builder.on_page_load([=](shell::AppHandle&, const shell::Webview& webview, const shell::PageLoad& load) {
        progress->note([&] {
            // Leaves only this inner function; the part for the main webview still runs.
            if (progress->first_page_finished) return;
            ++progress->loads_before_first_page;
            // Checked before the page is marked as finished, so the Finished event itself still
            // counts as "before". After Started and Finished the counter is 2 and later loads
            // change nothing.
            progress->tray_before_first_page = progress->tray_before_first_page || tray_icon_written();
            progress->first_page_finished = load.kind == shell::PageLoad::Kind::Finished;
        });
        if (webview.label() != "main") return;
        progress->note([&] {
            progress->main_loads.push_back(load.kind);
            // Only the first finish counts, so a reload prints no second time. The time is taken
            // in the hook itself, which keeps the driver's wake-up out of it, and this line comes
            // out before the memory figures because the driver cannot go on until the lock is
            // free.
            if (load.kind == shell::PageLoad::Kind::Finished && !progress->main_loaded) {
                progress->main_loaded = true;
                if (bench) {
                    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
                    std::printf("first-load-ms=%.1f\n", ms.count());
                    std::fflush(stdout);
                }
            }
        });
    });
    builder.on_window_event([=](shell::AppHandle&, const shell::Window& window, const shell::WindowEvent& event) {
        // The driver compares these lines as whole strings, such as "main:resized 500x300", so a
        // change of format here must be made there too.
        std::string line = window.label() + ":" + std::string(shell::to_string(event.kind));
        if (event.kind == shell::WindowEvent::Kind::Resized)
            line += " " + std::to_string(static_cast<int>(event.size.width)) + "x" +
                    std::to_string(static_cast<int>(event.size.height));
        if (event.kind == shell::WindowEvent::Kind::Moved)
            line += " " + std::to_string(static_cast<int>(event.position.x)) + "," +
                    std::to_string(static_cast<int>(event.position.y));
        // The first close request of the main window is refused.
        if (event.kind == shell::WindowEvent::Kind::CloseRequested && window.label() == "main") {
            // The block ends before note takes the same mutex, which would otherwise deadlock. No
            // notification is needed here, since the note below wakes the driver for this change
            // as well.
            std::lock_guard lock(progress->mutex);
            if (progress->close_requests_prevented == 0) {
                event.close.prevent_close();
                progress->close_requests_prevented++;
            }
        }
        progress->note([&] { progress->window_events.push_back(line); });
    });
    builder.on_menu_event([=](shell::AppHandle&, const shell::MenuEvent& event) {
        progress->note([&] { progress->menu_events.push_back(event.id); });
    });
    builder.setup([=, &remote](shell::AppHandle& app) -> Result<void> {
        // The listener is in place before the window exists, so the page cannot send its ping too
        // early. The payload is copied because the event is const.
        ORVIA_TRY(app.listen("selftest://ping", [app](const shell::Event& event) {
            auto payload = event.payload;
            payload["echoed"] = true;
            (void)app.emit_untyped("selftest://pong", payload);
        }));
        shell::WindowConfig main;
        main.label = "main";
        main.url = "/selftest/index.html";
        main.title = "Orvia self-test";
        main.inner_size = MAIN_SIZE;
        main.position = MAIN_AT;
        auto window = app.create_window(main);
        if (!window) return fail(window.error());
        // The bench stops here, so its figures cover the main window without the child, the remote
        // window or the tray.
        if (bench) return {};
        shell::WebviewConfig child;
        child.label = "main-child";
        child.url = "/selftest/child.html";
        // check_screenshot repeats this offset and size as plain numbers. The box ends at (600,
        // 360), inside the 640x400 client area.
        child.position = {500, 300};
        child.size = {100, 60};
        ORVIA_TRY(window->add_child_webview(child));
        // The webview is named by its label, so it has to be added first.
        gtk->clip_bottom_corners("main-child", 18);
        shell::WindowConfig other;
        other.label = "remote";
        other.url = remote.url("/remote.html");
        other.title = "Orvia remote page";
        other.inner_size = {300, 200};
        // Clear of the main window, which ends near (880, 450), so it neither covers the
        // screenshot nor catches the right click. It ends at (1300, 800), within the 1440x900
        // screen.
        other.position = shell::Position{1000, 600};
        ORVIA_TRY(app.create_window(other));
        // A missing tray host is not an error.
        shell::TrayIconConfig tray;
        // This id is the "main" in the file prefix that tray_icon_written looks for.
        tray.id = "main";
        tray.tooltip = "Orvia self-test";
        tray.icon = shell::Image{2, 2, std::vector<std::uint8_t>(16, 0xff)};
        tray.menu = shell::Menu({shell::MenuItem::normal("quit", "Quit")});
        ORVIA_TRY(app.add_tray(std::move(tray)));
        return {};
    });
    // The driver presses Ctrl and the comma key and expects the id "settings" back, so the id and
    // the accelerator belong to that check.
    builder.menu(shell::Menu({shell::MenuItem::submenu(
        "File", {shell::MenuItem::normal("settings", "Settings", true, std::string("CmdOrCtrl+,"))})}));

    auto app = builder.build(std::move(shell_context).value(), std::move(backend).value());
    if (!app) {
        std::fprintf(stderr, "build: %s\n", app.error().message.c_str());
        return 2;
    }
    auto handle = app->handle();

    // The checks need a thread of their own because run occupies the main one. It may start before
    // run does: its first step is to wait for the pages.
    std::thread driver([=, &remote] {
        if (bench) {
            if (!progress->wait([&] { return progress->main_loaded; }, std::chrono::seconds(60))) handle.exit(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the page painted
            std::printf("rss-kb=%ld tree-rss-kb=%ld\n", rss_kb("self"), tree_rss_kb());
            std::fflush(stdout);
            handle.exit(0);
            return;
        }
        auto& c = *checks;
        // After a timeout the driver goes on, so the later checks still report; the two optionals
        // are tested before they are read.
        bool reported = progress->wait([&] { return progress->report && progress->child; });
        c.expect(reported, "self-test pages reported");
        // Two names are expected: "remote" from the second window and "frame" from the frame that
        // the self-test page loads.
        bool remote_done = remote.wait_reports(2, std::chrono::seconds(10));
        c.expect(remote_done, "remote page and frame reported");
        {
            // Held while judging because a hook may still be writing to these fields.
            std::lock_guard lock(progress->mutex);
            if (progress->report) judge_report(c, *progress->report, inside_text);
            if (progress->child)
                c.expect(progress->child->value("window", std::string()) == "main" &&
                             progress->child->value("webview", std::string()) == "main-child",
                         "child webview's bridge carries its labels", progress->child->dump());
            // The size is tested first, so the two index accesses are valid. Further loads after
            // the first pair are allowed.
            c.expect(progress->main_loads.size() >= 2 && progress->main_loads[0] == shell::PageLoad::Kind::Started &&
                         progress->main_loads[1] == shell::PageLoad::Kind::Finished,
                     "page-load started then finished reach the hook");
        }
        judge_remote(c, remote.report("remote"), "remote");
        judge_remote(c, remote.report("frame"), "cross-origin frame");

        // The tray icon's image went to the runtime folder, with no tray host on this bus, but
        // only once the first page had loaded: the start does not wait for the tray.
        c.expect(tray_icon_written(), "tray icon written for the tray host");
        {
            std::lock_guard lock(progress->mutex);
            // Without a load seen, the flag would still be false and prove nothing, so at least
            // one is required.
            c.expect(progress->loads_before_first_page > 0 && !progress->tray_before_first_page,
                     "tray icon held back until the first page has loaded",
                     std::to_string(progress->loads_before_first_page) + " loads seen before it");
        }

        auto monitors = handle.available_monitors();
        // The virtual screen must be set up with this size for the check to pass.
        c.expect(monitors && !monitors->empty() && monitors->front().width == 1440 && monitors->front().height == 900,
                 "monitor in physical pixels", monitors && !monitors->empty() ? monitors->front().name : "none");

        check_screenshot(c, out);

        // The context menu is blocked: a right click on the page opens no pop-up.
        if (auto at = client_origin("Orvia self-test")) {
            int before = count_popups();
            // The point lies on the main page itself, away from the child webview at (500, 300).
            c.expect(right_click(at->x + 100, at->y + 100), "right click sent");
            // Nothing to wait for when the block works: a window in which a menu would have shown.
            const bool popped = eventually([&] { return count_popups() != before; }, std::chrono::seconds(2));
            // A negative count fails the check, so an unusable first count is not mistaken for "no
            // menu".
            c.expect(before >= 0 && !popped, "context menu blocked",
                     std::to_string(before) + " pop-ups before, " + std::to_string(count_popups()) + " after");
        }

        // Accelerators of the application menu work in the windows (Ctrl+, is Settings).
        c.expect(press_control_key("comma"), "key press sent");
        c.expect(progress->wait([&] { return !progress->menu_events.empty(); }, std::chrono::seconds(5)) &&
                     progress->menu_events.front() == "settings",
                 "accelerator of the application menu reaches the menu-event hook");

        // get_window can fail or find nothing; value_or turns both into an empty optional. The
        // steps that follow need the window, so without it the test ends here.
        auto main = handle.get_window("main").value_or(std::nullopt);
        if (!main) {
            c.expect(false, "main window handle");
            handle.exit(1);
            return;
        }
        // Requests from a worker thread go through the main-thread queue.
        (void)main->set_inner_size({500, 300});
        (void)main->set_position({300, 120});
        // The whole list is searched, so an event that came before this wait is found too. 500x300
        // differs from the starting 640x400, so an event from the window's creation cannot match.
        c.expect(progress->wait([&] {
                     for (auto& e : progress->window_events)
                         if (e == "main:resized 500x300") return true;
                     return false;
                 }, std::chrono::seconds(10)),
                 "resize reaches the window and comes back as Resized");
        c.expect(progress->wait([&] {
                     for (auto& e : progress->window_events)
                         if (e == "main:moved 300,120") return true;
                     return false;
                 }, std::chrono::seconds(10)),
                 "move reaches the window and comes back as Moved");
        // The state is checked as absent first; otherwise its presence afterwards would not show
        // that the request set it.
        c.expect(!window_state_has("Orvia self-test", "_NET_WM_STATE_ABOVE"), "not above others before the request");
        (void)main->set_always_on_top(true);
        // Polled, because the window manager sets this property in its own time and no hook
        // reports it.
        c.expect(eventually([] { return window_state_has("Orvia self-test", "_NET_WM_STATE_ABOVE"); }),
                 "always on top reaches the window manager");
        (void)main->hide();
        auto hidden = main->is_visible();
        // The result holds the visible flag, so false is the good answer; a failed query does not
        // pass either.
        c.expect(hidden && !*hidden, "hide");
        (void)main->show();
        (void)main->set_focus();
        auto shown = main->is_visible();
        c.expect(shown && *shown, "show");

        // The close button: the first request is refused by the hook, the second closes.
        c.expect(close_by_window_manager("Orvia self-test"), "close request sent like the close button");
        c.expect(progress->wait([&] { return progress->close_requests_prevented == 1; }, std::chrono::seconds(10)),
                 "close requested reaches the hook");
        // The hook ran inside the main thread's handling of the request, which destroys an
        // unprevented window in the same step: this query, queued behind it, sees the outcome.
        c.expect(handle.get_window("main").value_or(std::nullopt).has_value(), "prevented close keeps the window");
        (void)main->close();
        // The hook has used up its one refusal, so it lets this close go through. Waiting for the
        // event first makes sure the query below runs after the window is gone.
        c.expect(progress->wait([&] {
                     for (auto& e : progress->window_events)
                         if (e == "main:destroyed") return true;
                     return false;
                 }, std::chrono::seconds(10)),
                 "an unprevented close destroys the window");
        c.expect(!handle.get_window("main").value_or(std::nullopt).has_value(), "destroyed window is gone");

        if (c.failed) {
            std::lock_guard lock(progress->mutex);
            // After a failure the events seen show whether a resize, move or close was missing or
            // came with other values.
            for (auto& e : progress->window_events) std::fprintf(stderr, "  window event %s\n", e.c_str());
        }
        std::fprintf(stderr, "%d passed, %d failed\n", c.passed, c.failed);
        handle.exit(c.failed == 0 ? 0 : 1);
    });
    // The driver is not joined: it ends the application itself through handle.exit, with the
    // result as the exit code.
    driver.detach();
    // A hung engine must not hang CI.
    std::thread([handle] {
        // Longer than the longest single wait, the bench's 60 s, so that one can still report its
        // own failure.
        std::this_thread::sleep_for(std::chrono::seconds(90));
        std::fprintf(stderr, "FAIL the test did not finish within 90 s\n");
        // _exit flushes no streams and runs no exit handlers or destructors, which could
        // themselves wait for the hung thread; hence the flush by hand.
        std::fflush(stderr);
        ::_exit(4);
    }).detach();
    app->run(nullptr);
}
