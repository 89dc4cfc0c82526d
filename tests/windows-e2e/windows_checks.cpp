/*
 * Drives a running desktop application through a WebDriver session and compares what its window
 * commands answer with what the X server, the log, the saved state file and screenshots show.
 * Commands go out from a page through invoke or invoke_in, results are read back by polling, and
 * each outcome is recorded with expect. The methods share page handles, X window ids and page
 * markers that earlier steps fill in, so the order in run_all matters. run_scaled is a separate,
 * shorter route that begins with its own start_page.
 */
#include "tests/windows-e2e/windows_checks.hpp"

#include "tests/windows-e2e/x_reads.hpp"
#include "tests/x11/screenshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvia::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The indicator's fixed box, centred with its bottom edge 70 px above the screen's.
constexpr Box INDICATOR_SPOT{(SCREEN_W - 280) / 2, SCREEN_H - 34 - 70, 280, 34};
// The main window's default size.
constexpr int MAIN_W = 1200, MAIN_H = 800;
// The main page's header bar (the surface colour of app.css: Canvas mixed with the accent).
constexpr Rgb HEADER_COLOUR{240, 242, 254};
// The indicator's dot is located in screenshots by this colour. While it cannot be found the
// resulting box has width 0, which the polling loops take as a page not drawn yet.
constexpr Rgb ACCENT{0x40, 0x60, 0xf0};

// Listens to the windows plugin's events through the client module and keeps what arrives,
// together with a marker that a page reload would lose.
constexpr std::string_view LISTEN_SCRIPT = R"js(
const [names, done] = arguments;
import("/assets/api.js").then(async (api) => {
  const seen = globalThis.__windowsE2E = { marker: crypto.randomUUID(), events: [] };
  for (const name of names)
    await api.listen(name, (e) => seen.events.push({ event: e.event, payload: e.payload }));
  done({ ok: true, value: seen.marker });
}).catch((error) => done({ ok: false, error: String(error) }));
)js";

// Gives null when the page has no record, which is how a freshly loaded page is told from one that
// was listened to. The path and query come from the live location, so they show navigation as well
// as the address at creation.
constexpr std::string_view SEEN_SCRIPT = R"js(
const seen = globalThis.__windowsE2E;
return seen ? { marker: seen.marker, events: seen.events, path: location.pathname, query: location.search } : null;
)js";

// Registered together by listen_in. main-window-state is listened to so that state_changed_event
// can show that none arrived; without a listener an empty list would prove nothing.
const std::vector<std::string> EVENTS{"plugin:windows:window-state-changed", "plugin:windows:window-destroyed",
                                      "plugin:windows:navigate", "plugin:windows:main-window-state"};

// Builds the argument object the commands take for a window, for example
// {"window":{"type":"main"}} for "main". Calls with further keys write the object out in place.
json window_arg(const char* type) { return json{{"window", {{"type", type}}}}; }

// Cuts the 36 characters after the marker out of a log line. A line without the marker gives an
// empty string and a truncated line gives a shorter one, so callers compare the size with 36
// before relying on the id.
std::string session_id_of(const std::string& line) {
    // The marker is 11 characters long, which is the offset added before cutting.
    auto at = line.find("session_id=");
    return at == std::string::npos ? "" : line.substr(at + 11, 36);
}

}  // namespace

// home is the directory under which the application's logs and state file are read, and artifacts
// is where the screenshots go. Window handles, X ids and markers are filled in later, by
// start_page and the checks themselves.
WindowsChecks::WindowsChecks(Checks& checks, webdriver::Session& session, fs::path home, fs::path artifacts)
    : m_checks(checks), m_session(session), m_home(std::move(home)), m_out(std::move(artifacts)) {}

// Makes the given window the one that scripts and commands run in. A failed switch is recorded as
// a failed check here, so callers need only stop; they do not have to report it again.
bool WindowsChecks::to_window(const std::string& handle) {
    // If the current handle cannot be read, for instance because that window has been closed, the
    // code goes on to the switch instead of giving up.
    auto current = m_session.window_handle();
    if (current && *current == handle) return true;
    auto switched = m_session.switch_to_window(handle);
    if (!switched) m_checks.expect(false, "switch to window " + handle, switched.error().message);
    return static_cast<bool>(switched);
}

// Sends the command from the main window's page, so it needs the handle set by start_page and a
// main page that still exists. Once the main window is destroyed, invoke_in with the indicator's
// handle has to be used.
Result<json> WindowsChecks::invoke(const std::string& command, const json& args) {
    return invoke_in(m_main_handle, command, args);
}

// The page named by handle is the caller of the command, which matters when the command destroys
// or replaces a page. A window out of reach comes back as an ordinary error, in the same form as a
// refused command.
Result<json> WindowsChecks::invoke_in(const std::string& handle, const std::string& command, const json& args) {
    if (!to_window(handle)) return fail("the page of window " + handle + " is out of reach");
    return webdriver::invoke(m_session, command, args);
}

// Installs the event record in a page and hands back its random marker. Finding the same marker
// later proves that the document was not reloaded in between. A second call on the same page
// starts a new, empty record, and events gathered before it are no longer visible to seen.
bool WindowsChecks::listen_in(const std::string& handle, std::string& marker) {
    if (!to_window(handle)) return false;
    // The list of names is wrapped in another array because it is one script argument; WebDriver
    // appends the completion callback after it, which the script takes as done.
    auto listened = m_session.execute_async_script(LISTEN_SCRIPT, json::array({EVENTS}));
    bool ok = listened && listened->value("ok", false);
    // A failed registration clears the marker, so one from an earlier page is not carried over.
    marker = ok ? listened->value("value", std::string()) : "";
    return ok;
}

// Returns the page's record, or null when the window cannot be reached, the script fails or the
// page has none. Callers test is_object() first, since value() throws on a json that is not an
// object.
json WindowsChecks::seen(const std::string& handle) {
    if (!to_window(handle)) return nullptr;
    auto answer = m_session.execute_script(SEEN_SCRIPT);
    return answer ? *answer : json();
}

// Returns the payloads of one event in order of arrival, gathered since the page's last listen_in.
// The list is not cleared by reading, so a check for a new event compares against an earlier count
// or expects a list that was empty before.
std::vector<json> WindowsChecks::events(const std::string& handle, const std::string& name) {
    std::vector<json> out;
    json s = seen(handle);
    if (!s.is_object()) return out;
    for (auto& e : s.value("events", json::array()))
        if (e.value("event", std::string()) == name) out.push_back(e.value("payload", json()));
    return out;
}

// Every line of the application's log (its folder in the home) that holds `text`, in order.
std::vector<std::string> WindowsChecks::log_lines(const std::string& text) const {
    std::vector<std::string> out;
    // With the error code a log folder that does not exist yet gives an empty range instead of an
    // exception, and the result is simply no lines.
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(m_home / ".local/share/app.orvia/logs", ec)) files.push_back(entry.path());
    // Directory iteration has no defined order. Sorting by path makes the result repeatable, and
    // callers that take back() as the latest line depend on file names sorting from oldest to
    // newest.
    std::sort(files.begin(), files.end());
    // The files are opened and read from the start on each call, so a polling caller sees lines
    // written since its previous try.
    for (auto& file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
}

// Records a check that the command answers null and returns the same verdict, which callers use to
// skip steps that would make no sense after a refusal. Any other answer fails, even if the command
// itself succeeded.
bool WindowsChecks::call_ok(const std::string& name, const std::string& command, const json& args) {
    auto r = invoke("plugin:windows|" + command, args);
    m_checks.expect(r && r->is_null(), name, r ? r->dump() : r.error().message);
    return r && r->is_null();
}

// Gives no value when the command fails or answers something other than a boolean. Comparing the
// result with optional<bool>(false) therefore accepts a real false and rejects a missing answer.
std::optional<bool> WindowsChecks::ask(const std::string& command, const char* type) {
    auto r = invoke("plugin:windows|" + command, window_arg(type));
    if (!r || !r->is_boolean()) return std::nullopt;
    return r->get<bool>();
}

// The order is part of the checks. main_at_start records the id and frame that later steps compare
// with, restore_without_state_file must run before anything saves a state, floating needs the
// indicator created by indicator_placement, and navigate_targets must come before window_states
// replaces the main page. main_destroyed comes last because it ends the window the other checks
// work on.
void WindowsChecks::run_all() {
    start_page();
    main_at_start();
    restore_without_state_file();
    hide_and_show_main();
    indicator_placement();
    floating();
    refusals();
    state_changed_event();
    saved_state();
    navigate_targets();
    close_to_hide();
    indicator_close();
    window_states();
    main_destroyed();
}

// Checks the indicator's place and drawing when one logical pixel covers scale device pixels. It
// leaves out main_at_start and the other checks, so nothing here may use the X ids they record.
void WindowsChecks::run_scaled(int scale) {
    start_page();
    if (!call_ok("window_hide main", "window_hide", window_arg("main"))) return;
    // Waits until the main window is off the screen, so that the screenshot shows the indicator
    // without the main page's colours.
    settled(true, false);
    if (!call_ok("window_show indicator", "window_show", window_arg("indicator"))) return;
    // The screen is 1440x900 device pixels; the placement is worked out in logical ones.
    const int w = SCREEN_W / scale, h = SCREEN_H / scale;
    // Worked out in logical pixels first and multiplied afterwards. At scale 2 the logical screen
    // is 720x450, so x is (720-280)/2*2 = 440, y is (450-34-70)*2 = 692 and the size is 560x68.
    const Box spot{(w - 280) / 2 * scale, (h - 34 - 70) * scale, 280 * scale, 34 * scale};
    auto ind = settled(false, true);
    m_checks.expect(ind && same_box(ind->client, spot),
                    "at scale " + std::to_string(scale) + " the indicator is " + describe(spot) + " in device pixels",
                    ind ? describe(*ind) : "no viewable indicator");
    // Starts as an error so that there is a message to report if no capture succeeds.
    Result<Screenshot> shot = fail("no screenshot");
    Box dot;
    // A mapped window may not have painted its page yet, so screenshots are taken until the dot
    // appears or the time is up. The scale in the file name keeps pictures of different scales
    // apart.
    eventually([&] {
        shot = take_screenshot(m_out / ("windows-e2e-indicator-scale-" + std::to_string(scale) + ".png"));
        dot = shot ? find_colour(*shot, ACCENT) : Box{};
        return dot.width > 0;
    }, std::chrono::seconds(15));
    // The limits grow with the scale: at scale 2 the dot must be 16 to 20 pixels wide and its
    // centre within 2 pixels of y 726, which is 692 plus half of 68. Horizontally it has to lie
    // strictly inside the box.
    m_checks.expect(dot.width >= 8 * scale && dot.width <= 10 * scale &&
                        std::abs(dot.y + dot.height / 2 - (spot.y + spot.height / 2)) <= scale &&
                        dot.x > spot.x && dot.x + dot.width < spot.x + spot.width,
                    "screenshot: the dot drawn at the scale, inside the box, at its vertical centre",
                    shot ? "dot " + describe(dot) : shot.error().message);
}

// Finds the main page, waits for it to load and starts the event record. invoke, seen and events
// on the main window depend on the handle and marker set here.
void WindowsChecks::start_page() {
    auto main = webdriver::switch_to_page(m_session, "/main");
    m_checks.expect(static_cast<bool>(main), "the session drives the main window's page at /main",
                    main ? *main : main.error().message);
    if (main) m_main_handle = *main;
    bool loaded = eventually([&] {
        auto r = m_session.execute_script("return document.readyState;");
        return r && *r == "complete";
    }, std::chrono::seconds(30));
    // Listening is tried after loading has finished, because a record put into a document that is
    // still being replaced would go with it. If loading timed out, the && skips the attempt and
    // the check fails.
    m_checks.expect(loaded && listen_in(m_main_handle, m_marker),
                    "the main page listens to the windows events through api.js");
}

// Takes the baseline of the untouched main window. If no window shows up the method returns early,
// and the later comparisons with its id and frame have nothing valid to match.
void WindowsChecks::main_at_start() {
    auto w = settled(true, true);
    m_checks.expect(w.has_value(), "the main window is shown at start", w ? describe(*w) : "no viewable main window");
    if (!w) return;
    m_main_id = w->id;
    m_checks.expect(w->client.width == MAIN_W && w->client.height == MAIN_H && centred(*w),
                    "the main window comes up 1200x800, centred", describe(*w));
    // Position and size including the window manager's frame; hide_and_show_main compares the
    // reappearing window's origin with it.
    m_main_frame = {w->frame_x, w->frame_y, w->frame_width, w->frame_height};
    m_checks.expect(!w->has_state("_NET_WM_STATE_ABOVE"), "the main window is not kept above others", describe(*w));
    m_checks.expect(ask("window_is_visible", "main") == std::optional<bool>(true), "window_is_visible main: true");

    auto shot = take_screenshot(m_out / "windows-e2e-main.png");
    if (!shot) {
        m_checks.expect(false, "screenshot of the main window", shot.error().message);
        return;
    }
    // The search is limited to the client area, which keeps the frame and the desktop out. The
    // left edge, top and width must match exactly, while the height may be anything from 21 to 99
    // pixels.
    auto header = find_colour(*shot, HEADER_COLOUR, w->client);
    m_checks.expect(header.x == w->client.x && header.y == w->client.y && header.width == w->client.width &&
                        header.height > 20 && header.height < 100,
                    "screenshot: the main page's header spans the client area's top",
                    "header " + describe(header) + ", client " + describe(w->client));
}

// Shows that hiding and showing reuse one window: the X id proves that the window was kept, the
// marker that its page was kept too.
void WindowsChecks::hide_and_show_main() {
    if (!call_ok("window_hide main answers null", "window_hide", window_arg("main"))) return;
    auto hidden = settled(true, false);
    m_checks.expect(hidden.has_value(), "window_hide: the main window is unmapped (not viewable)",
                    hidden ? describe(*hidden) : "still viewable or gone");
    m_checks.expect(hidden && hidden->id == m_main_id, "window_hide keeps the main window's X window");
    m_checks.expect(ask("window_is_visible", "main") == std::optional<bool>(false), "window_is_visible main: false");

    // The query is passed on purpose to a window that already exists, where it must not lead to a
    // navigation; the path and marker are compared below.
    if (!call_ok("window_show main answers null", "window_show", json{{"window", {{"type", "main"}}}, {"query", "ignored=1"}}))
        return;
    auto shown = settled(true, true);
    m_checks.expect(shown && shown->id == m_main_id, "window_show: the same main window is viewable again",
                    shown ? describe(*shown) : "not viewable");
    m_checks.expect(shown && shown->frame_x == m_main_frame.x && shown->frame_y == m_main_frame.y &&
                        shown->client.width == MAIN_W,
                    "window_show keeps the main window's size and place", shown ? describe(*shown) : "");
    json s = seen(m_main_handle);
    m_checks.expect(s.is_object() && s.value("marker", std::string()) == m_marker && s.value("path", std::string()) == "/main",
                    "window_show of the existing main window neither reloads nor navigates (query ignored)",
                    s.dump());

}

// Follows the indicator from creation through moves to a hide and a second show. It must run
// before anything else shows the indicator, since the first checks expect that it does not exist,
// and it needs a visible main window at the start to hide.
void WindowsChecks::indicator_placement() {
    m_checks.expect(!indicator_x().has_value(), "no indicator window before its first show");
    m_checks.expect(ask("window_is_visible", "indicator") == std::optional<bool>(false),
                    "window_is_visible indicator before its first show: false");
    // With the main window hidden the screen shows the indicator alone.
    if (!call_ok("window_hide main (for the indicator's screenshot)", "window_hide", window_arg("main"))) return;
    settled(true, false);
    if (!call_ok("window_show indicator creates it", "window_show", json{{"window", {{"type", "indicator"}}}, {"query", "a=1"}}))
        return;
    auto w = settled(false, true);
    m_checks.expect(w.has_value(), "the indicator is mapped, without a frame", w ? describe(*w) : "no viewable indicator");
    if (!w) return;
    // Kept to prove later that a hide retains this X window, and that a close followed by a show
    // makes a different one.
    m_indicator_id = w->id;
    m_checks.expect(same_box(w->client, INDICATOR_SPOT), "X geometry: the indicator is 280x34 at 580,796 on 1440x900",
                    describe(*w));
    // A second reading of the same property through xprop, independent of the state list in the
    // window record.
    std::string printed = xprop_state(w->id);
    m_checks.expect(w->has_state("_NET_WM_STATE_ABOVE") && w->has_state("_NET_WM_STATE_SKIP_TASKBAR") &&
                        printed.find("_NET_WM_STATE_ABOVE") != std::string::npos,
                    "the indicator is kept above others and out of the taskbar", describe(*w) + "; xprop: " + printed);
    m_checks.expect(ask("window_get_floating", "indicator") == std::optional<bool>(false),
                    "window_get_floating indicator: false (only window_set_floating sets it)");

    m_checks.expect(ask("window_is_visible", "indicator") == std::optional<bool>(true), "window_is_visible indicator: true");

    // Its page, created with the query, joins the session's windows.
    auto page = webdriver::switch_to_page(m_session, "/indicator");
    m_checks.expect(static_cast<bool>(page), "the indicator's page is one of the session's windows",
                    page ? *page : page.error().message);
    if (page) {
        // An empty handle afterwards means that the indicator's page was not found; later steps
        // test for that before they read from it.
        m_indicator_handle = *page;
        m_checks.expect(listen_in(m_indicator_handle, m_indicator_marker), "the indicator page listens too");
        json s = seen(m_indicator_handle);
        m_checks.expect(s.is_object() && s.value("query", std::string()) == "?a=1",
                        "the indicator's first URL carries the query", s.dump());
    }

    // The pill's dot is the accent colour; the pill around it is the box's colour. The page may
    // still be loading in its fresh web process, so the screen is read until the dot shows.
    Result<Screenshot> shot = fail("no screenshot");
    Box dot;
    eventually([&] {
        shot = take_screenshot(m_out / "windows-e2e-indicator.png");
        dot = shot ? find_colour(*shot, ACCENT) : Box{};
        return dot.width > 0;
    }, std::chrono::seconds(15));
    if (!shot) {
        m_checks.expect(false, "screenshot of the indicator", shot.error().message);
    } else {
        // Stays black when no dot was found, since there is then no position to sample from.
        Rgb pill{};
        if (dot.width > 0) {
            // Samples the pixel three columns left of the dot in its middle row. The image holds
            // three bytes per pixel, row after row: for a dot at 600,809 that is 8 high, row 813
            // and column 597 of a 1440 pixel wide image give offset (813*1440+597)*3 = 3513951.
            // The cast makes the arithmetic run in size_t.
            const auto* p = &shot->rgb[(static_cast<size_t>(dot.y + dot.height / 2) * shot->width + dot.x - 3) * 3];
            pill = Rgb{p[0], p[1], p[2]};
        }
        // The pill is searched for by the colour just sampled, so this check does not depend on a
        // fixed value for the box's colour. It relies on the main window being hidden.
        auto box = find_colour(*shot, pill);
        const int dot_centre_y = dot.y + dot.height / 2;
        // The expected centre is 796+17 = 813, with one pixel allowed for rounding when a height
        // is halved.
        m_checks.expect(dot.width >= 8 && dot.width <= 10 && std::abs(dot_centre_y - (INDICATOR_SPOT.y + 17)) <= 1 &&
                            dot.x > INDICATOR_SPOT.x && dot.x + dot.width < INDICATOR_SPOT.x + INDICATOR_SPOT.width,
                        "screenshot: the indicator's dot inside the box, at its vertical centre", "dot " + describe(dot));
        m_checks.expect(near_box(box, INDICATOR_SPOT), "screenshot: the indicator's pill fills 280x34+580+796",
                        "pill colour " + std::to_string(pill.r) + "," + std::to_string(pill.g) + "," +
                            std::to_string(pill.b) + " box " + describe(box));
    }

    // Known positions on the indicator (no frame: its outer size is its inner size).
    struct Case {
        const char* pos;
        int x, y;
    };
    // The left half ends at the middle of the screen, so the window starts at 720-280 = 440; the
    // right half starts at 720 and the centred one at 580. In all three y is (900-34)/2 = 433,
    // well away from the indicator's own 796.
    const Case cases[] = {{"left-half", SCREEN_W / 2 - 280, (SCREEN_H - 34) / 2},
                          {"right-half", SCREEN_W / 2, (SCREEN_H - 34) / 2},
                          {"center", (SCREEN_W - 280) / 2, (SCREEN_H - 34) / 2}};
    for (const auto& c : cases) {
        if (!call_ok(std::string("window_position indicator ") + c.pos, "window_position",
                     json{{"window", {{"type", "indicator"}}}, {"pos", c.pos}}))
            continue;
        std::optional<ClientWindow> now;
        // The move is carried out by the window manager after the command has answered, so the
        // position is polled. now keeps the last reading for the failure message.
        bool moved = eventually([&] {
            now = indicator_x();
            return now && now->client.x == c.x && now->client.y == c.y;
        }, std::chrono::seconds(5));
        m_checks.expect(moved, std::string("window_position ") + c.pos + " puts the indicator at " +
                                   std::to_string(c.x) + "," + std::to_string(c.y),
                        now ? describe(*now) : "no indicator");
    }

    // Shown while on screen elsewhere, it goes back to its spot.
    if (!call_ok("window_show indicator while shown", "window_show", window_arg("indicator"))) return;
    std::optional<ClientWindow> back;
    // The last case above put the window at 580,433, so x already matches and the return shows in
    // y going to 796.
    bool returned = eventually([&] {
        back = indicator_x();
        return back && same_box(back->client, INDICATOR_SPOT);
    }, std::chrono::seconds(5));
    m_checks.expect(returned, "window_show moves the indicator back to its spot", back ? describe(*back) : "no indicator");

    // Hidden away from its spot: the next showing places it again (a move asked for while a
    // window is hidden must survive its mapping).
    if (!call_ok("window_position indicator left-half before hiding", "window_position",
                 json{{"window", {{"type", "indicator"}}}, {"pos", "left-half"}}))
        return;
    // The move to x 440 should have happened before the window is hidden. Otherwise it could be
    // hidden while still at its spot, and the next show would prove nothing about placing it
    // again.
    eventually([&] {
        auto now = indicator_x();
        return now && now->client.x == SCREEN_W / 2 - 280;
    }, std::chrono::seconds(5));
    if (!call_ok("window_hide indicator", "window_hide", window_arg("indicator"))) return;
    auto hidden = settled(false, false);
    m_checks.expect(hidden && hidden->id == m_indicator_id, "window_hide: the indicator is unmapped, not destroyed",
                    hidden ? describe(*hidden) : "still viewable or gone");
    m_checks.expect(ask("window_is_visible", "indicator") == std::optional<bool>(false),
                    "window_is_visible indicator after hide: false");
    if (!call_ok("window_show indicator again", "window_show", window_arg("indicator"))) return;
    std::optional<ClientWindow> again = settled(false, true);
    // The window may be viewable before it has reached its final position, so after the mapping
    // the geometry is polled as well. The check below judges the last reading, which is why the
    // result of the wait is not used.
    eventually([&] {
        again = indicator_x();
        return again && same_box(again->client, INDICATOR_SPOT);
    }, std::chrono::seconds(5));
    m_checks.expect(again && again->id == m_indicator_id && same_box(again->client, INDICATOR_SPOT),
                    "window_show maps the same indicator again, at its spot", again ? describe(*again) : "not viewable");
    if (!m_indicator_handle.empty()) {
        json s = seen(m_indicator_handle);
        m_checks.expect(s.is_object() && s.value("marker", std::string()) == m_indicator_marker,
                        "the indicator's page survives hide and show", s.dump());
    }

    // Puts the main window back on screen, since the checks that follow read and resize it.
    if (call_ok("window_show main after the indicator", "window_show", window_arg("main"))) settled(true, true);
}

// Compares three views of the floating setting: the state list read from X, xprop and the
// application's own flag. It ends with the indicator's flag set to true, which indicator_close
// needs in order to show that the flag is forgotten.
void WindowsChecks::floating() {
    // From a window that is not above, or setting it above proves nothing.
    auto start = main_x();
    m_checks.expect(start && !start->has_state("_NET_WM_STATE_ABOVE") &&
                        ask("window_get_floating", "main") == std::optional<bool>(false),
                    "the main window starts not above others", start ? describe(*start) : "no main window");
    // Setting true first makes both rounds real changes, since the window starts out not above.
    // The second round also returns it to the state the refusal check below compares with.
    for (bool value : {true, false}) {
        std::string v = value ? "true" : "false";
        if (!call_ok("window_set_floating main " + v, "window_set_floating",
                     json{{"window", {{"type", "main"}}}, {"v", value}}))
            continue;
        std::optional<ClientWindow> now;
        bool read_back = eventually([&] {
            now = main_x();
            // Comparing with value covers both directions: the state has to appear for true and to
            // vanish for false.
            return now && now->has_state("_NET_WM_STATE_ABOVE") == value;
        }, std::chrono::seconds(5));
        m_checks.expect(read_back, "_NET_WM_STATE_ABOVE of the main window follows window_set_floating " + v,
                        now ? describe(*now) : "no main window");
        std::string printed = now ? xprop_state(now->id) : "";
        m_checks.expect((printed.find("_NET_WM_STATE_ABOVE") != std::string::npos) == value,
                        "xprop agrees", printed);
        m_checks.expect(ask("window_get_floating", "main") == std::optional<bool>(value),
                        "window_get_floating main: " + v);
    }
    auto bad = invoke("plugin:windows|window_set_floating", json{{"window", {{"type", "main"}}}, {"v", "yes"}});
    // find() == 0 requires the message to begin with this text, so the part after it may vary.
    m_checks.expect(!bad && bad.error().message.find("invalid args `v` for command `window_set_floating`") == 0,
                    "window_set_floating with a text for v is refused", bad ? bad->dump() : bad.error().message);
    auto now = main_x();
    m_checks.expect(now && !now->has_state("_NET_WM_STATE_ABOVE") &&
                        ask("window_get_floating", "main") == std::optional<bool>(false),
                    "a refused window_set_floating changes neither the window nor the flag");
    // Floating the indicator, which is above already, keeps it above and is remembered.
    if (call_ok("window_set_floating indicator true", "window_set_floating",
                json{{"window", {{"type", "indicator"}}}, {"v", true}})) {
        // Read once without polling, because the indicator was above before the call and must
        // still be.
        auto ind = indicator_x();
        m_checks.expect(ind && ind->has_state("_NET_WM_STATE_ABOVE") &&
                            ask("window_get_floating", "indicator") == std::optional<bool>(true),
                        "window_set_floating indicator true: above, and remembered", ind ? describe(*ind) : "");
    }
}

// Bad arguments through the real bridge: the shell's argument error, and no window changes.
void WindowsChecks::refusals() {
    struct Case {
        // Written without the plugin prefix, which the loop puts in front before sending.
        const char* command;
        json args;
        std::string error;  // the whole text, or its start when `prefix`
        bool prefix;
    };
    // The cases cover a window given as text, an unknown window type, a query that is a number, an
    // unknown position, a missing key and arguments that are no object. The second case has both a
    // bad window and a bad query and expects the error to name window, which fixes the order in
    // which the arguments are checked.
    const Case cases[] = {
        {"window_show", {{"window", "main"}}, "invalid args `window` for command `window_show`: ", true},
        {"window_show", {{"window", {{"type", "tray"}}}, {"query", 1}}, "invalid args `window` for command `window_show`: ", true},
        {"window_show", {{"window", {{"type", "indicator"}}}, {"query", 1}}, "invalid args `query` for command `window_show`: ", true},
        {"window_position", {{"window", {{"type", "indicator"}}}, {"pos", "top"}}, "invalid args `pos` for command `window_position`: ", true},
        {"window_set_dock_visibility", {{"visible", true}},
         "invalid args `window` for command `window_set_dock_visibility`: command window_set_dock_visibility missing required key window",
         false},
        // Not an object: refused by the bridge before any key is read.
        {"window_hide", json::array(), "invalid args for command `plugin:windows|window_hide`: expected a JSON object",
         false},
    };
    // Taken before the first bad call and compared with a second list after the last one, so a
    // change made by any of the calls would show up.
    const auto before = client_windows(TITLE);
    for (const auto& c : cases) {
        auto r = invoke(std::string("plugin:windows|") + c.command, c.args);
        const std::string got = r ? "answered " + r->dump() : r.error().message;
        // rfind with position 0 tests whether the message starts with the expected text; the cases
        // without prefix have to match as a whole.
        const bool ok = !r && (c.prefix ? got.rfind(c.error, 0) == 0 : got == c.error);
        m_checks.expect(ok, std::string(c.command) + " " + c.args.dump() + " is refused", got);
    }
    // The calls were answered; a query answered after them has passed the main thread too, and
    // what they might have asked of the window manager has reached the X server by then.
    m_checks.expect(ask("window_is_visible", "main").has_value(), "a query after the refused calls answers");
    const auto after = client_windows(TITLE);
    bool unchanged = before.size() == after.size();
    // The condition on unchanged stops the loop at the first difference and also keeps it from
    // indexing when the two lists differ in length. Windows are compared pairwise, so both lists
    // have to come in the same order.
    for (size_t i = 0; unchanged && i < before.size(); ++i)
        unchanged = before[i].id == after[i].id && before[i].viewable == after[i].viewable &&
                    same_box(before[i].client, after[i].client);
    m_checks.expect(unchanged, "the refused calls changed no window");
}

// Resizes the window twice and expects a new event on the page both times. The number of events
// before each resize is noted first, because events from earlier checks are still in the record.
void WindowsChecks::state_changed_event() {
    // A resize of the main window, as a user's through the window manager, then back to default.
    auto before = events(m_main_handle, "plugin:windows:window-state-changed").size();
    auto w = main_x();
    if (!w || !resize_by_window_manager(w->id, 1100, 760)) {
        m_checks.expect(false, "resize request to the window manager");
        return;
    }
    std::optional<ClientWindow> now;
    bool resized = eventually([&] {
        now = main_x();
        return now && now->client.width == 1100 && now->client.height == 760;
    });
    m_checks.expect(resized, "the main window resized by the window manager", now ? describe(*now) : "");
    std::vector<json> got;
    // The event reaches the page by a different route than the new geometry reaches X, so it is
    // waited for separately even though the resize has been seen.
    bool arrived = eventually([&] {
        got = events(m_main_handle, "plugin:windows:window-state-changed");
        return got.size() > before;
    });
    const json expected = json::parse(
        R"({"window":{"type":"main"},"is_maximized":false,"is_fullscreen":false,"is_minimized":false})");
    m_checks.expect(arrived && got.back() == expected && got.back().dump() == expected.dump(),
                    "plugin:windows:window-state-changed reaches the page on a resize, keys in order",
                    got.empty() ? "none" : got.back().dump());
    // Moves the baseline past the events already received, so that the resize back to the default
    // has to bring a further one.
    before = got.size();
    if (call_ok("window_resize_default main", "window_resize_default", window_arg("main"))) {
        bool back = eventually([&] {
            now = main_x();
            return now && now->client.width == 1200 && now->client.height == 800;
        });
        m_checks.expect(back, "window_resize_default gives the main window 1200x800 again", now ? describe(*now) : "");
        m_checks.expect(eventually([&] { return events(m_main_handle, "plugin:windows:window-state-changed").size() > before; }),
                        "window-state-changed again on the next resize");
    }
    // Covers the time since the page's last listen_in, not just this method.
    m_checks.expect(events(m_main_handle, "plugin:windows:main-window-state").empty(),
                    "plugin:windows:main-window-state is declared only: nothing sends it");
}

// window_save_state writes the sizes the window manager gave; window_restore_state brings them back.
void WindowsChecks::saved_state() {
    // Saves at 1100x760, moves away to the default size and then restores, so that the restore has
    // a visible effect. The file it leaves behind holds 1100x760, which close_to_hide later
    // expects to be replaced.
    auto w = main_x();
    if (!w || !resize_by_window_manager(w->id, 1100, 760)) {
        m_checks.expect(false, "resize request to the window manager");
        return;
    }
    std::optional<ClientWindow> now;
    // Polls until the client area has the given size. now is captured by reference, so the
    // messages below show the last size that was read.
    auto is_size = [&](int width, int height) {
        return eventually([&] {
            now = main_x();
            return now && now->client.width == width && now->client.height == height;
        });
    };
    bool sized = is_size(1100, 760);
    m_checks.expect(sized, "the main window resized to 1100x760", now ? describe(*now) : "");
    // The call names the indicator, yet the file is then checked for the main window: the save has
    // to cover the main window whichever one is named.
    if (!call_ok("window_save_state (named window: indicator)", "window_save_state", window_arg("indicator"))) return;
    json saved;
    {
        std::ifstream file(m_home / ".config/app.orvia/.window-state.json");
        // With exceptions switched off, a missing or malformed file gives a discarded value that
        // is not an object. The check then fails instead of ending the run.
        saved = json::parse(file, nullptr, false);
    }
    // The default 0.0 makes value() read the sizes as floating point and turns a missing key into
    // a mismatch.
    const json main = saved.is_object() ? saved.value("main", json()) : json();
    m_checks.expect(main.is_object() && main.value("width", 0.0) == 1100 && main.value("height", 0.0) == 760,
                    "the state file holds the main window's 1100x760", saved.dump());
    // Without this step the window would already have the saved size, and a restore that did
    // nothing would pass.
    if (!call_ok("window_resize_default main", "window_resize_default", window_arg("main"))) return;
    sized = is_size(1200, 800);
    m_checks.expect(sized, "back to 1200x800", now ? describe(*now) : "");
    if (!call_ok("window_restore_state main", "window_restore_state", window_arg("main"))) return;
    sized = is_size(1100, 760);
    m_checks.expect(sized, "window_restore_state gives the saved 1100x760 back", now ? describe(*now) : "");
    m_checks.expect(!log_lines("Restored the window state").empty(), "the restore is logged");
    // The next checks start from the default size: a resize still on its way would be theirs.
    if (call_ok("window_resize_default main again", "window_resize_default", window_arg("main"))) {
        sized = is_size(MAIN_W, MAIN_H);
        m_checks.expect(sized, "window_resize_default gives 1200x800 back after the restore", now ? describe(*now) : "");
    }
}

// Before anything saved a state: the restore finds no file, says so and changes nothing.
void WindowsChecks::restore_without_state_file() {
    const fs::path file = m_home / ".config/app.orvia/.window-state.json";
    m_checks.expect(!fs::exists(file), "no window state file before the first save", file.string());
    const auto before = main_x();
    // The log keeps growing, so the lines are counted before and after: the call must add exactly
    // one.
    const auto skipped = log_lines("Window state file not found; skipping restore").size();
    call_ok("window_restore_state main without a state file", "window_restore_state", window_arg("main"));
    m_checks.expect(log_lines("Window state file not found; skipping restore").size() == skipped + 1,
                    "the restore without a file is logged as skipped");
    const auto after = main_x();
    // Both the client box and the frame's origin are compared, so a move would be noticed as well
    // as a resize.
    m_checks.expect(before && after && same_box(before->client, after->client) && before->frame_x == after->frame_x &&
                        before->frame_y == after->frame_y,
                    "the restore without a file leaves the main window as it was", after ? describe(*after) : "");
}

// The window-state commands through the bridge, each read back from the window manager.
void WindowsChecks::window_states() {
    auto shown = settled(true, true);
    if (!shown) {
        m_checks.expect(false, "the main window is shown before its states change", "not viewable");
        return;
    }
    // Fixed for the whole method. The states are read from this X window, so a replacement created
    // along the way would not satisfy the checks.
    const unsigned long id = shown->id;
    // Polls the window with this id until the wanted condition holds, and returns the verdict with
    // a description of the last reading, or "gone" if the window was not found.
    const auto x_says = [&](const std::function<bool(const ClientWindow&)>& wanted) {
        std::optional<ClientWindow> now;
        bool ok = eventually([&] {
            // Cleared on each try so that a window that has disappeared is not judged by its
            // previous reading.
            now.reset();
            for (const auto& w : client_windows(TITLE))
                if (w.id == id) now = w;
            return now && wanted(*now);
        });
        return std::pair{ok, now ? describe(*now) : std::string("gone")};
    };
    // Polls the application's own answer, since it may follow the window manager's change with
    // some delay.
    const auto asked = [&](const char* command, bool wanted) {
        return eventually([&] { return ask(command, "main") == std::optional<bool>(wanted); });
    };

    // Minimised, the window is still shown (only iconified): window_is_visible answers true.
    if (call_ok("window_minimize main", "window_minimize", window_arg("main"))) {
        auto [ok, seen_x] = x_says([](const ClientWindow& w) { return w.has_state("_NET_WM_STATE_HIDDEN"); });
        m_checks.expect(ok, "window_minimize: the window manager iconifies the main window", seen_x);
        m_checks.expect(ask("window_is_visible", "main") == std::optional<bool>(true),
                        "window_is_visible of a minimised main window: true");
    }
    if (call_ok("window_show main after the minimise", "window_show", window_arg("main"))) {
        // Both conditions are needed: the window has to be mapped and must no longer be marked as
        // iconified.
        auto [ok, seen_x] = x_says([](const ClientWindow& w) { return w.viewable && !w.has_state("_NET_WM_STATE_HIDDEN"); });
        m_checks.expect(ok, "window_show brings the minimised main window back", seen_x);
    }

    m_checks.expect(ask("window_is_maximized", "main") == std::optional<bool>(false), "window_is_maximized: false at first");
    // Maximised means both directions. A window stretched in one direction does not count, neither
    // here nor in the negated use below.
    const auto maximized = [](const ClientWindow& w) {
        return w.has_state("_NET_WM_STATE_MAXIMIZED_VERT") && w.has_state("_NET_WM_STATE_MAXIMIZED_HORZ");
    };
    if (call_ok("window_maximize main", "window_maximize", window_arg("main"))) {
        auto [ok, seen_x] = x_says(maximized);
        m_checks.expect(ok, "window_maximize: maximised by the window manager", seen_x);
        m_checks.expect(asked("window_is_maximized", true), "window_is_maximized: true once maximised");
    }
    if (call_ok("window_unmaximize main", "window_unmaximize", window_arg("main"))) {
        // Because the negation would also accept a window still maximised in one direction, the
        // default size is required as well.
        auto [ok, seen_x] = x_says([&](const ClientWindow& w) {
            return !maximized(w) && w.client.width == MAIN_W && w.client.height == MAIN_H;
        });
        m_checks.expect(ok, "window_unmaximize: back to 1200x800, not maximised", seen_x);
        m_checks.expect(asked("window_is_maximized", false), "window_is_maximized: false again");
    }

    // Hiding the entry first and showing it second leaves the main window in the taskbar for the
    // steps that follow.
    for (bool visible : {false, true}) {
        const std::string v = visible ? "true" : "false";
        if (!call_ok("window_set_dock_visibility " + v, "window_set_dock_visibility",
                     json{{"window", {{"type", "main"}}}, {"visible", visible}}))
            continue;
        // The state is the opposite of the argument: with visible false SKIP_TASKBAR must be set,
        // with visible true it must be absent. The inequality covers both.
        auto [ok, seen_x] = x_says([&](const ClientWindow& w) { return w.has_state("_NET_WM_STATE_SKIP_TASKBAR") != visible; });
        m_checks.expect(ok, "window_set_dock_visibility " + v + ": the main window's taskbar entry follows", seen_x);
    }

    // The close of the main window through the bridge hides it, as the close button does.
    if (call_ok("window_close main", "window_close", window_arg("main"))) {
        auto [ok, seen_x] = x_says([](const ClientWindow& w) { return !w.viewable; });
        m_checks.expect(ok, "window_close hides the main window (the same X window)", seen_x);
        m_checks.expect(asked("window_is_visible", false), "window_is_visible after window_close: false");
    }
    if (call_ok("window_show main after the close", "window_show", window_arg("main"))) {
        auto [ok, seen_x] = x_says([](const ClientWindow& w) { return w.viewable; });
        m_checks.expect(ok, "window_show shows the closed main window again", seen_x);
    }

    // window_navigate loads the path in the main window's page (unlike window_emit_navigate).
    // The calling page is the one replaced, so its answer may be lost with it ("Load failed").
    auto navigated = invoke("plugin:windows|window_navigate",
                            json{{"window", {{"type", "main"}}}, {"path", "/main?via=navigate"}});
    // Two outcomes count as success: a null answer, or the load failure seen when the calling page
    // is replaced before the answer arrives. Any other error means that the command was refused,
    // and the rest is skipped.
    const bool answered = (navigated && navigated->is_null()) ||
                          (!navigated && navigated.error().message.find("Load failed") != std::string::npos);
    m_checks.expect(answered, "window_navigate main: answered null, or its page was replaced first",
                    navigated ? navigated->dump() : navigated.error().message);
    if (answered) {
        json where;
        // The script can fail while the old document is being replaced. Such a try gives null and
        // is repeated until the new address is read.
        bool loaded = eventually([&] {
            if (!to_window(m_main_handle)) return false;
            auto answer = m_session.execute_script("return location.pathname + location.search;");
            where = answer ? *answer : json();
            return where == "/main?via=navigate";
        });
        m_checks.expect(loaded, "window_navigate loads /main?via=navigate in the main window", where.dump());
        // The record lived in the old document's global object, so a new document has none. seen
        // also gives null when a script fails, so this reading counts together with the location
        // check just before it.
        json s = seen(m_main_handle);
        m_checks.expect(s.is_null(), "window_navigate loaded a new page (the old page's listeners are gone)", s.dump());
        // Gives the new document its own record and replaces m_marker; the marker of the page
        // loaded at the start is of no use from here on.
        m_checks.expect(listen_in(m_main_handle, m_marker), "the navigated main page listens again");
    }
}

// Sends one navigate event to the indicator and two to the main window, then compares the complete
// lists on both pages. It counts on no navigate event having been received earlier.
void WindowsChecks::navigate_targets() {
    call_ok("window_emit_navigate to the indicator", "window_emit_navigate",
            json{{"window", {{"type", "indicator"}}}, {"path", "/for-the-indicator"}});
    call_ok("window_emit_navigate to main", "window_emit_navigate",
            json{{"window", {{"type", "main"}}}, {"path", "/settings?tab=1"}});
    call_ok("window_emit_navigate with an empty path", "window_emit_navigate",
            json{{"window", {{"type", "main"}}}, {"path", ""}});
    std::vector<json> to_main, to_indicator;
    eventually([&] {
        to_main = events(m_main_handle, "plugin:windows:navigate");
        if (!m_indicator_handle.empty()) to_indicator = events(m_indicator_handle, "plugin:windows:navigate");
        // Waits for both main events, and for the indicator's if its page is known. Without an
        // indicator page the wait ends sooner, but the indicator check below then fails.
        return to_main.size() >= 2 && (m_indicator_handle.empty() || !to_indicator.empty());
    });
    // Comparing whole lists catches more than a missing event: a path meant for the indicator, a
    // duplicate or a changed order would fail too. The empty path must arrive as an empty string.
    m_checks.expect(to_main == std::vector<json>{json{{"path", "/settings?tab=1"}}, json{{"path", ""}}},
                    "plugin:windows:navigate reaches the main page only for the main window, path unchanged",
                    json(to_main).dump());
    m_checks.expect(to_indicator == std::vector<json>{json{{"path", "/for-the-indicator"}}},
                    "plugin:windows:navigate reaches the indicator page only for the indicator",
                    json(to_indicator).dump());
    json s = seen(m_main_handle);
    m_checks.expect(s.is_object() && s.value("path", std::string()) == "/main" && s.value("marker", std::string()) == m_marker,
                    "window_emit_navigate loads nothing", s.dump());
}

// Sends the close request from outside the application and follows it through the window, the log,
// the state file and the page. It finishes with the main window shown again, as the following
// checks expect.
void WindowsChecks::close_to_hide() {
    auto w = settled(true, true);
    if (!w) {
        m_checks.expect(false, "the main window is shown before its close", "not viewable");
        return;
    }
    // Counts are taken before the request because the log may already hold the same lines;
    // saved_state has run a save earlier.
    auto closes_before = log_lines("Received a close request for the main window").size();
    auto saves_before = log_lines("Saved the window state").size();
    m_checks.expect(close_by_window_manager(w->id), "close request sent like the window manager's close button");
    auto hidden = settled(true, false);
    m_checks.expect(hidden && hidden->id == m_main_id, "a close request hides the main window, which still exists",
                    hidden ? describe(*hidden) : "still viewable or gone");
    m_checks.expect(eventually([&] {
        return log_lines("Received a close request for the main window").size() > closes_before;
    }, std::chrono::seconds(5)), "the close request is logged");
    // The file held 1100x760 from an earlier save; the close saves the size the window had.
    json saved;
    // The log line and the file are polled together. A file read while it is being written fails
    // to parse, gives no object and is read again on the next try.
    const bool saved_size = eventually([&] {
        std::ifstream file(m_home / ".config/app.orvia/.window-state.json");
        saved = json::parse(file, nullptr, false);
        const json saved_main = saved.is_object() ? saved.value("main", json()) : json();
        return log_lines("Saved the window state").size() > saves_before && saved_main.is_object() &&
               saved_main.value("width", 0.0) == w->client.width && saved_main.value("height", 0.0) == w->client.height;
    }, std::chrono::seconds(5));
    m_checks.expect(saved_size,
                    "the close request saved the window state (.window-state.json holds " +
                        std::to_string(w->client.width) + "x" + std::to_string(w->client.height) + ")",
                    saved.dump());
    json s = seen(m_main_handle);
    m_checks.expect(s.is_object() && s.value("marker", std::string()) == m_marker,
                    "the hidden main window's page still answers, unchanged", s.dump());
    m_checks.expect(ask("window_is_visible", "main") == std::optional<bool>(false),
                    "window_is_visible main after the close: false");
    // The main page has listened since the start, so an empty list also covers the earlier hide
    // and show.
    m_checks.expect(events(m_main_handle, "plugin:windows:window-destroyed").empty(), "no window-destroyed for the main window");
    if (!call_ok("window_show main after the close", "window_show", window_arg("main"))) return;
    auto shown = settled(true, true);
    m_checks.expect(shown && shown->id == m_main_id, "window_show brings the same main window back",
                    shown ? describe(*shown) : "not viewable");

    // The close ended a showing and the show began a new one, with a new session id.
    std::vector<std::string> hides, shows;
    eventually([&] {
        hides = log_lines("event=hide_main_window");
        shows = log_lines("event=show_main_window");
        return !hides.empty() && !shows.empty();
    }, std::chrono::seconds(5));
    std::string ended = hides.empty() ? "" : session_id_of(hides.back());
    std::string begun = shows.empty() ? "" : session_id_of(shows.back());
    // Expects a single hide line in the whole log so far, which means that the earlier window_hide
    // calls must not have produced one. A check that closes the main window before this point
    // would upset the count.
    m_checks.expect(hides.size() == 1 && ended.size() == 36 && begun.size() == 36 && ended != begun,
                    "the close logs hide_main_window, the next show show_main_window with a new session id",
                    "hide " + ended + ", show " + begun);
    s = seen(m_main_handle);
    m_checks.expect(s.is_object() && s.value("marker", std::string()) == m_marker,
                    "its page is as it was (no reload)", s.dump());
}

// Closing the indicator destroys it, unlike the main window, which is hidden by the same request.
// At the end a new indicator is on screen for main_destroyed to work from.
void WindowsChecks::indicator_close() {
    auto ind = settled(false, true);
    if (!ind) {
        m_checks.expect(false, "the indicator is shown before its close", "not viewable");
        return;
    }
    // Baseline for checking that the indicator's end adds no such line for the main window.
    const auto hides_before = log_lines("event=hide_main_window").size();
    m_checks.expect(close_by_window_manager(ind->id), "close request sent to the indicator");
    bool gone = eventually([] { return !indicator_x().has_value(); });
    m_checks.expect(gone, "a close request destroys the indicator (its X window is gone)");
    std::vector<json> got;
    bool arrived = eventually([&] {
        got = events(m_main_handle, "plugin:windows:window-destroyed");
        return !got.empty();
    });
    m_checks.expect(arrived && got.back() == json{{"window", {{"type", "indicator"}}}},
                    "plugin:windows:window-destroyed for the indicator reaches the page",
                    got.empty() ? "none" : got.back().dump());
    // floating set this flag to true, so a false answer shows that it was dropped together with
    // the window.
    m_checks.expect(ask("window_get_floating", "indicator") == std::optional<bool>(false),
                    "the destroyed indicator's floating flag is forgotten");
    auto main = main_x();
    m_checks.expect(main && main->viewable, "the main window stays on screen", main ? describe(*main) : "");
    m_checks.expect(log_lines("event=hide_main_window").size() == hides_before,
                    "the indicator's end does not count as a hide of the main window");
    auto destroyed = invoke("plugin:windows|window_hide", window_arg("indicator"));
    m_checks.expect(destroyed && destroyed->is_null(), "window_hide of the destroyed indicator answers null",
                    destroyed ? destroyed->dump() : destroyed.error().message);
    if (!call_ok("window_show indicator creates it again", "window_show", window_arg("indicator"))) return;
    auto again = settled(false, true);
    // m_indicator_id still holds the first indicator's id, so a differing id proves that the
    // window is new. The stored page handle still belongs to the destroyed window until
    // main_destroyed replaces it.
    m_checks.expect(again && again->id != m_indicator_id && same_box(again->client, INDICATOR_SPOT),
                    "a new indicator, at its spot", again ? describe(*again) : "not viewable");
}

// Destroys the main window and creates it anew. The commands are sent from the indicator's page,
// because the main page cannot receive the answer to its own destruction.
void WindowsChecks::main_destroyed() {
    // Driven from the indicator's page now: the main page goes with its window.
    auto page = webdriver::switch_to_page(m_session, "/indicator");
    if (!page) {
        m_checks.expect(false, "the new indicator's page is one of the session's windows", page.error().message);
        return;
    }
    // Replaces the handle of the indicator that indicator_close destroyed; the calls below go
    // through the new page.
    m_indicator_handle = *page;
    m_checks.expect(listen_in(m_indicator_handle, m_indicator_marker), "the new indicator page listens");
    // Collects the session ids logged so far, before the new main window is created, so that its
    // id can be compared with all of them.
    std::vector<std::string> ids;
    for (auto& line : log_lines("session_id=")) ids.push_back(session_id_of(line));

    auto destroyed = invoke_in(m_indicator_handle, "plugin:windows|window_destroy", window_arg("main"));
    m_checks.expect(destroyed && destroyed->is_null(), "window_destroy main answers null",
                    destroyed ? destroyed->dump() : destroyed.error().message);
    m_checks.expect(eventually([] { return !main_x().has_value(); }), "window_destroy ends the main window's X window");
    std::vector<json> got;
    bool arrived = eventually([&] {
        got = events(m_indicator_handle, "plugin:windows:window-destroyed");
        return !got.empty();
    });
    m_checks.expect(arrived && got.back() == json{{"window", {{"type", "main"}}}},
                    "plugin:windows:window-destroyed for the main window reaches the indicator page",
                    got.empty() ? "none" : got.back().dump());
    auto visible = invoke_in(m_indicator_handle, "plugin:windows|window_is_visible", window_arg("main"));
    // Compares the json with false, so a null answer for a window that no longer exists would not
    // pass.
    m_checks.expect(visible && *visible == false, "window_is_visible of the destroyed main window: false",
                    visible ? visible->dump() : visible.error().message);

    if (!invoke_in(m_indicator_handle, "plugin:windows|window_show", window_arg("main"))) {
        m_checks.expect(false, "window_show creates the main window again");
        return;
    }
    auto w = settled(true, true);
    // m_main_id is still the id recorded at the start, which the new window must not share. Size
    // and centring are the same as main_at_start expects.
    m_checks.expect(w && w->id != m_main_id && w->client.width == MAIN_W &&
                        w->client.height == MAIN_H && centred(*w),
                    "window_show creates a new main window, 1200x800 and centred", w ? describe(*w) : "not viewable");
    std::vector<std::string> shows;
    eventually([&] {
        shows = log_lines("event=show_main_window");
        return shows.size() >= 2;
    }, std::chrono::seconds(5));
    std::string fresh = shows.empty() ? "" : session_id_of(shows.back());
    m_checks.expect(fresh.size() == 36 && std::find(ids.begin(), ids.end(), fresh) == ids.end(),
                    "the new main window's showing has a session id never used before", fresh);
    auto main = webdriver::switch_to_page(m_session, "/main");
    m_checks.expect(static_cast<bool>(main), "the new main window's page is one of the session's windows",
                    main ? *main : main.error().message);
    // From here on invoke works again, as it sends through this handle.
    if (main) m_main_handle = *main;
}

}  // namespace orvia::e2e
