#pragma once
// The window-management checks of the end-to-end test: each drives the real application through
// the main page's client module (a script run by WebDriver) and reads the outcome back from the
// X server, the screen's pixels, the page's events and the application's log.

#include "tests/webdriver/webdriver.hpp"
#include "tests/x11/screenshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvia::e2e {

struct Checks {
    int failed = 0;
    int passed = 0;
    void expect(bool ok, const std::string& name, const std::string& detail = "") {
        (ok ? passed : failed)++;
        std::fprintf(stderr, "%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : ": ",
                     detail.c_str());
    }
};

class WindowsChecks {
public:
    // `home`: the application's home folder (its log and window-state file are found there).
    WindowsChecks(Checks& checks, webdriver::Session& session, std::filesystem::path home,
                  std::filesystem::path artifacts);
    void run_all();
    // The indicator's placement when the desktop draws at `scale` device pixels per logical one.
    void run_scaled(int scale);

private:
    void start_page();
    void main_at_start();
    void restore_without_state_file();
    void window_states();
    void hide_and_show_main();
    void indicator_placement();
    void floating();
    void refusals();
    void state_changed_event();
    void saved_state();
    void navigate_targets();
    void close_to_hide();
    void indicator_close();
    void main_destroyed();

    // In the main window's page (or the page of another window handle).
    Result<nlohmann::json> invoke(const std::string& command, const nlohmann::json& args);
    Result<nlohmann::json> invoke_in(const std::string& handle, const std::string& command, const nlohmann::json& args);
    bool call_ok(const std::string& name, const std::string& command, const nlohmann::json& args);
    std::optional<bool> ask(const std::string& command, const char* type);
    // What the listeners of a page (its window handle) have kept.
    bool listen_in(const std::string& handle, std::string& marker);
    nlohmann::json seen(const std::string& handle);
    std::vector<nlohmann::json> events(const std::string& handle, const std::string& name);
    bool to_window(const std::string& handle);
    std::vector<std::string> log_lines(const std::string& text) const;

    Checks& m_checks;
    webdriver::Session& m_session;
    std::filesystem::path m_home;
    std::filesystem::path m_out;
    std::string m_main_handle, m_indicator_handle;
    std::string m_marker, m_indicator_marker;
    unsigned long m_main_id = 0;
    Box m_main_frame;
    unsigned long m_indicator_id = 0;
};

}  // namespace orvia::e2e
