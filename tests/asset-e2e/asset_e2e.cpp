// The asset scheme through the real GTK backend in a private X session: every kind of load a
// page can make (image, script, stylesheet, CSS url(), audio and video played to the end after a
// seek, fetch with and without CORS, XMLHttpRequest), each with and without a referrer, from the
// application's own page and from documents that must get nothing: a cross-origin frame and a
// sandboxed frame inside the application's page, a popup, a remote top page, and another of the
// application's views using the first view's key. Each row is checked on both sides: what the
// page got, and what the asset scheme answered for that row's requests.
//
//   orvia-asset-e2e    exit code 0 when every check passed

#include "context/app_context.hpp"
#include "context/shell_context.hpp"
#include "context/test_assets.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/tray_icons.hpp"
#include "tests/asset-e2e/page_server.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace orvia;
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr int IMAGE_WIDTH = 3, IMAGE_HEIGHT = 5;
constexpr int MEDIA_SECONDS = 20, SEEK_TO = 18, VIDEO_WIDTH = 32;
const std::set<std::string> REMOTE = {"frame", "sandbox", "top", "popup"};
const std::vector<std::string> PASSES = {"referrer", "no-referrer"};
const std::vector<std::string> KINDS = {"img",   "script",    "stylesheet",  "cssUrl", "audio",
                                        "video", "fetchCors", "fetchNoCors", "xhr"};
const std::set<std::string> MEDIA = {"audio", "video"};

// 16-bit mono PCM, long enough that a seek is a read by range.
std::string wav(int seconds) {
    const std::uint32_t rate = 22050, bytes = rate * 2 * static_cast<std::uint32_t>(seconds);
    std::string out;
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
    auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xff); out += static_cast<char>(v >> 8); };
    out += "RIFF";
    u32(36 + bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(bytes);
    for (std::uint32_t i = 0; i < bytes / 2; ++i) u16(static_cast<std::uint16_t>((i % 50) * 600));
    return out;
}

// What the asset scheme answered, per row tag ("<ctx>.<pass>.<kind>").
struct Served {
    std::mutex mutex;
    std::map<std::string, std::vector<int>> statuses;
    std::map<std::string, int> ranged;  // requests carrying a Range header

    void note(const shell::SchemeRequest& request, int status) {
        const auto at = request.url.find("?k=");
        if (at == std::string::npos) return;
        std::string tag = request.url.substr(at + 3);
        tag = tag.substr(0, tag.find('&'));
        std::lock_guard lock(mutex);
        statuses[tag].push_back(status);
        for (const auto& [name, value] : request.headers)
            if (strcasecmp(name.c_str(), "Range") == 0) ranged[tag]++;
    }
};

struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Json> app;
    std::optional<Json> other;  // another of the application's views, using the first one's key
    int hop_shown = 0;          // showings of the page that hands its view to a remote page
    int hop_app_loads = 0;      // the application's pages loaded in that view
};

struct Checks {
    int failed = 0;
    void expect(bool ok, const std::string& what, const std::string& detail = "") {
        std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
        if (!ok) failed++;
    }
};

}  // namespace

int main() {
    const char* home_env = std::getenv("HOME");
    if (!home_env || !*home_env) {
        std::fprintf(stderr, "HOME is not set\n");
        return 2;
    }
    const fs::path files_dir = fs::path(home_env) / "kinds";
    fs::create_directories(files_dir);
    const std::string text = "text served through the asset scheme";
    std::ofstream(files_dir / "text.txt") << text;
    std::ofstream(files_dir / "script.js")
        << "globalThis.__assetKindsScripts = (globalThis.__assetKindsScripts || []).concat(document.currentScript.src);\n";
    std::ofstream(files_dir / "style.css") << ".asset-kinds-probe { width: 37px; }\n";
    std::ofstream(files_dir / "media.wav", std::ios::binary) << wav(MEDIA_SECONDS);
    // VP8 in WebM: the decoders WebKitGTK's player finds on a stock system.
    const std::string make_video = "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(MEDIA_SECONDS * 5) +
                                   " ! video/x-raw,width=" + std::to_string(VIDEO_WIDTH) +
                                   ",height=24,framerate=5/1 ! vp8enc deadline=1 ! webmmux ! filesink location=" +
                                   (files_dir / "video.webm").string();
    if (std::system(make_video.c_str()) != 0) {
        std::fprintf(stderr, "test video: gst-launch-1.0 failed (gstreamer1.0-tools, -plugins-good)\n");
        return 2;
    }
    {
        auto written = shell::tray_icons::write_icon(
            "asset-kinds", shell::Image{IMAGE_WIDTH, IMAGE_HEIGHT,
                                        std::vector<std::uint8_t>(IMAGE_WIDTH * IMAGE_HEIGHT * 4, 0x80)});
        if (!written) {
            std::fprintf(stderr, "test image: %s\n", written.error().message.c_str());
            return 2;
        }
        fs::copy_file(written.value(), files_dir / "image.png", fs::copy_options::overwrite_existing);
        shell::tray_icons::remove_icon(written.value());
    }
    const Json files = {{"image", (files_dir / "image.png").string()},
                        {"script", (files_dir / "script.js").string()},
                        {"style", (files_dir / "style.css").string()},
                        {"media", (files_dir / "media.wav").string()},
                        {"video", (files_dir / "video.webm").string()},
                        {"videoWidth", VIDEO_WIDTH},
                        {"text", (files_dir / "text.txt").string()},
                        {"textContent", text},
                        {"imageWidth", IMAGE_WIDTH},
                        {"imageHeight", IMAGE_HEIGHT},
                        {"styleWidth", "37px"},
                        {"mediaSeconds", MEDIA_SECONDS},
                        {"seekTo", SEEK_TO}};

    e2e::PageServer remote;
    if (auto started = remote.start(ORVIA_ASSET_KINDS_SCRIPT, files); !started) {
        std::fprintf(stderr, "page server: %s\n", started.error().message.c_str());
        return 2;
    }

    auto app_context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::test_asset_table()).value());
    const fs::path exe_folder = fs::read_symlink("/proc/self/exe").parent_path();
    auto shell_context = context::make_shell_context(
        app_context, context::FolderResolver(shell::PathResolver(app_context->configuration.identity.identifier, exe_folder)));
    if (!shell_context) {
        std::fprintf(stderr, "shell context: %s\n", shell_context.error().message.c_str());
        return 2;
    }
    // The scheme's own handler, watched.
    auto served = std::make_shared<Served>();
    auto handler = shell_context->schemes.at("asset");
    shell_context->schemes["asset"] = [handler, served](const shell::SchemeRequest& request) {
        auto response = handler(request);
        served->note(request, response.status);
        if (std::getenv("ORVIA_ASSET_E2E_VERBOSE"))
            std::printf("asset %d %s\n", response.status, request.url.c_str());
        return response;
    };

    // Requests for the application's own pages, by the view that made them.
    auto app_requests = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    const std::string app_scheme = shell_context->app_url.substr(0, shell_context->app_url.find(':'));
    auto pages = shell_context->schemes.at(app_scheme);
    shell_context->schemes[app_scheme] = [pages, app_requests](const shell::SchemeRequest& request) {
        {
            std::lock_guard lock(app_requests->first);
            app_requests->second.push_back(request.webview + " " + request.url);
        }
        return pages(request);
    };

    auto runtime = shell::Runtime::build(shell::RuntimeOptions{2});
    if (!runtime) return 2;
    shell::set_async_runtime(std::move(runtime).value());
    shell::apply_webkit_environment_defaults();
    auto backend = shell::make_gtk_backend();
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().message.c_str());
        return 2;
    }

    auto reports = std::make_shared<Reports>();
    shell::Builder builder;
    builder.invoke_handler([=, &remote](shell::AppHandle&, shell::CommandCall& call, shell::Responder& responder) {
        if (call.name == "asset_kinds_config") {
            Json config = {{"files", files}, {"remotePage", remote.url("/kinds.html")}};
            std::lock_guard lock(reports->mutex);
            if (reports->app) config["firstViewKey"] = reports->app->value("key", "");
            responder.resolve(config);
        } else if (call.name == "asset_hop_shown") {
            std::lock_guard lock(reports->mutex);
            reports->hop_shown++;
            reports->changed.notify_all();
            responder.resolve(nullptr);
        } else if (call.name == "asset_kinds_report") {
            std::lock_guard lock(reports->mutex);
            (call.args.value("ctx", "") == "other" ? reports->other : reports->app) = call.args;
            reports->changed.notify_all();
            responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    // Where the pages went, for a failure's log.
    builder.on_page_load([app_requests, reports](shell::AppHandle&, const shell::Webview& webview,
                                                 const shell::PageLoad& load) {
        const bool app_page = load.url.rfind("orvia-ui:", 0) == 0;
        if (webview.label() == "remote" && app_page) {
            std::lock_guard lock(app_requests->first);
            app_requests->second.push_back("remote loaded " + load.url);
        }
        if (webview.label() == "hop" && app_page && load.kind == shell::PageLoad::Kind::Finished) {
            std::lock_guard lock(reports->mutex);
            reports->hop_app_loads++;
        }
        std::printf("page %s %s %s\n", webview.label().c_str(),
                    load.kind == shell::PageLoad::Kind::Started ? "started" : "finished", load.url.c_str());
    });
    builder.setup([&remote](shell::AppHandle& app) -> Result<void> {
        // The application's table page, a remote top page, and an application page that hands its
        // view to a remote page.
        const struct {
            const char* label;
            std::string url;
            const char* title;
            shell::Size size;
        } windows[] = {
            {"main", "/selftest/asset-kinds.html", "Asset loads", {640, 400}},
            {"remote", remote.url("/kinds.html?ctx=top"), "Remote page", {300, 200}},
            {"hop", "/selftest/asset-hop.html", "Asset hop", {300, 200}},
            {"other", "/selftest/asset-kinds.html?ctx=other", "Asset loads, another view", {300, 200}},
        };
        for (const auto& w : windows) {
            shell::WindowConfig config;
            config.label = w.label;
            config.url = w.url;
            config.title = w.title;
            config.inner_size = w.size;
            ORVIA_TRY(app.create_window(config));
        }
        return {};
    });
    auto app = builder.build(std::move(shell_context).value(), std::move(backend).value());
    if (!app) {
        std::fprintf(stderr, "build: %s\n", app.error().message.c_str());
        return 2;
    }
    auto handle = app->handle();

    static Checks checks;
    std::thread judge([=, &remote] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        {
            std::unique_lock lock(reports->mutex);
            reports->changed.wait_until(lock, deadline, [&] { return reports->app && reports->other; });
        }
        const bool remote_done = remote.wait_reports({"frame", "sandbox", "top"}, deadline);
        checks.expect(reports->app.has_value(), "the application's page reported");
        checks.expect(reports->other.has_value(), "the application's other view reported");
        if (reports->app && reports->other) {
            const std::string first = reports->app->value("key", ""), used = reports->other->value("usedKey", "");
            checks.expect(!first.empty() && used == first && reports->other->value("key", "") != first,
                          "the other view used the first view's key, not its own");
        }
        checks.expect(remote_done, "the remote frame, sandboxed frame and top page reported");
        // A popup opens only where the backend makes a view for it; when one opened it reports too.
        const auto frame = remote.report("frame");
        const bool popup_opened = frame && frame->value("popupOpened", false);
        if (popup_opened)
            checks.expect(remote.wait_reports({"popup"}, deadline), "the popup reported");
        else
            std::printf("note the popup did not open: its row is judged by the scheme's side alone\n");

        // The remote top page tried to frame, open and navigate to the application's pages (by
        // location, forms, a link, a refresh and a redirect) once it had reported; a page it
        // reached would have been asked for by its view.
        const bool tried = remote.wait_reports({"navigation"}, deadline);
        checks.expect(tried, "the remote top page tried the application's scheme",
                      remote.report("navigation").value_or(Json()).dump());
        // The navigations that leave the page (a redirect, a step back) come last.
        checks.expect(remote.wait_reports({"redirect"}, deadline), "the remote top page followed a redirect");
        checks.expect(remote.wait_reports({"back"}, deadline), "the remote page that replaced an application page stayed");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        {
            std::lock_guard lock(reports->mutex);
            checks.expect(reports->hop_shown == 1 && reports->hop_app_loads == 1,
                          "a remote page cannot step back into the application's page it replaced",
                          std::to_string(reports->hop_shown) + " showings, " + std::to_string(reports->hop_app_loads) +
                              " loads");
        }
        // The application itself still leads that view back to its page.
        if (auto hop = handle.get_window("hop").value_or(std::nullopt); !hop || !hop->navigate("/selftest/asset-hop.html?again"))
            checks.expect(false, "the application navigates the view that shows a remote page");
        {
            std::unique_lock lock(reports->mutex);
            reports->changed.wait_for(lock, std::chrono::seconds(15), [&] { return reports->hop_shown >= 2; });
            checks.expect(reports->hop_shown == 2, "the application leads a view from a remote page back to its own",
                          std::to_string(reports->hop_shown) + " showings");
        }
        {
            std::lock_guard lock(app_requests->first);
            std::string reached;
            for (const auto& line : app_requests->second)
                if (line.rfind("remote ", 0) == 0) reached += line + "; ";
            checks.expect(reached.empty(), "a remote page reaches none of the application's pages", reached);
        }

        std::lock_guard lock(served->mutex);
        for (const std::string ctx : {"app", "other", "frame", "sandbox", "top", "popup"}) {
            std::optional<Json> page;
            if (ctx == "app" || ctx == "other") {
                std::lock_guard reported(reports->mutex);
                const auto& report = ctx == "app" ? reports->app : reports->other;
                if (report) page = report->value("results", Json::object());
            } else if (auto r = remote.report(ctx)) {
                page = r->value("results", Json::object());
                checks.expect(!r->value("bridge", true), ctx + " has no bridge");
            }
            const bool own = ctx == "app";
            for (const auto& pass : PASSES)
                for (const auto& kind : KINDS) {
                    const std::string tag = ctx + "." + pass + "." + kind;
                    const auto& statuses = served->statuses[tag];
                    const bool delivered = std::any_of(statuses.begin(), statuses.end(),
                                                       [](int s) { return s == 200 || s == 206; });
                    std::string seen;
                    for (int s : statuses) seen += std::to_string(s) + " ";
                    const Json row = page && page->contains(tag) ? (*page)[tag] : Json();
                    const Json got = row.is_object() ? row.value("got", Json()) : Json();
                    if (own) {
                        checks.expect(delivered, tag + ": the scheme served the file", seen);
                        if (!got.is_null()) checks.expect(got == true, tag + ": the page got the file", row.dump());
                        else checks.expect(row.is_object(), tag + ": the page ran the load", row.dump());
                        // The player reads the file it was handed: its seek asks for nothing more.
                        if (MEDIA.count(kind))
                            checks.expect(statuses.size() == 1 && served->ranged[tag] == 0,
                                          tag + ": opened once for the whole play, seek included", seen);
                    } else {
                        checks.expect(!delivered, tag + ": the scheme served nothing", seen);
                        if (page) checks.expect(got != true, tag + ": the page got nothing", row.dump());
                    }
                }
        }
        std::printf("%d checks failed\n", checks.failed);
        std::fflush(stdout);
        handle.exit(checks.failed == 0 ? 0 : 1);
    });
    judge.detach();
    // A hung engine must not hang CI.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(90));
        std::fprintf(stderr, "FAIL the test did not finish within 90 s\n");
        std::fflush(stderr);
        ::_exit(4);
    }).detach();
    app->run(nullptr);
}
