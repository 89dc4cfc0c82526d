#pragma once
// The window-management checks of the end-to-end test: each drives the real application through
// the main page's client module (a script run by WebDriver) and reads the outcome back from the
// X server, the screen's pixels, the page's events and the application's log.

#include "platform/base/result.hpp"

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

// Runs an asynchronous script in the main page (its last argument answers) and gives its answer.
using ScriptRunner = std::function<Result<nlohmann::json>(const std::string& script, const nlohmann::json& args)>;

struct Outcome {
    bool ok = false;
    nlohmann::json value;
    std::string error;
};

class WindowsChecks {
public:
    WindowsChecks(Checks& checks, ScriptRunner run, std::filesystem::path artifacts);
    void run_all();

private:
    void start_page();
    void main_at_start();
    void hide_and_show_main();
    void indicator_placement();
    void floating();
    void state_changed_event();
    void navigate_targets();
    void close_to_hide();
    void indicator_close();

    Outcome invoke(const std::string& command, const nlohmann::json& args);
    bool call_ok(const std::string& name, const std::string& command, const nlohmann::json& args);
    std::optional<bool> ask(const std::string& command, const char* type);
    nlohmann::json seen();
    std::vector<nlohmann::json> events(const std::string& name);

    Checks& m_checks;
    ScriptRunner m_run;
    std::filesystem::path m_out;
    std::string m_marker;
    unsigned long m_main_id = 0;
    unsigned long m_indicator_id = 0;
};

}  // namespace orvia::e2e
