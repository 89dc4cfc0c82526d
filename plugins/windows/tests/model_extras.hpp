#pragma once
// Window extras for tests: the minimised, maximised and full-screen states the shell does not
// model are kept here per label (the test sets them as a user would); requests are recorded,
// and the title bar is a FakeTitlebar when one is given.

#include "plugins/windows/extras.hpp"
#include "plugins/windows/tests/fake_titlebar.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvia::windows::testing {

class ModelExtras final : public WindowExtras {
public:
    struct Flags {
        bool minimized = false;
        bool maximized = false;
        bool fullscreen = false;
    };

    Result<bool> is_minimized(const shell::Window& window) override { return flag(window, &Flags::minimized); }
    Result<bool> is_maximized(const shell::Window& window) override { return flag(window, &Flags::maximized); }
    Result<bool> is_fullscreen(const shell::Window& window) override { return flag(window, &Flags::fullscreen); }
    Result<void> minimize(const shell::Window& window) override { return set(window, "minimize", &Flags::minimized, true); }
    Result<void> maximize(const shell::Window& window) override { return set(window, "maximize", &Flags::maximized, true); }
    Result<void> unmaximize(const shell::Window& window) override {
        return set(window, "unmaximize", &Flags::maximized, false);
    }
    Result<shell::Size> outer_size(const shell::Window& window) override {
        const shell::Size inner = ORVIA_TRY(window.inner_size());
        return shell::Size{inner.width + frame.width, inner.height + frame.height};
    }
    Result<void> set_shadow(const shell::Window& window, bool on) override {
        ORVIA_TRY(window.is_visible());
        log(window.label() + ":shadow " + (on ? "on" : "off"));
        return {};
    }
    Result<void> set_skip_taskbar(const shell::Window& window, bool skip) override {
        ORVIA_TRY(window.is_visible());
        log(window.label() + ":skip_taskbar " + (skip ? "true" : "false"));
        return {};
    }
    std::shared_ptr<titlebar::TitlebarWindow> titlebar(const shell::Window&) override {
        std::lock_guard lock(m_mutex);
        if (titlebar_window) return titlebar_window;
        auto none = std::make_shared<FakeTitlebarWindow>(nullptr);
        none->supported = false;
        return none;
    }
    Result<void> clip_to_rounded_bounds(const shell::Webview& webview, double radius) override {
        log(webview.label() + ":clip " + std::to_string(static_cast<int>(radius)));
        return {};
    }

    void set_flags(const std::string& label, Flags flags) {
        std::lock_guard lock(m_mutex);
        m_flags[label] = flags;
    }
    void fail_questions(const std::string& label) {
        std::lock_guard lock(m_mutex);
        m_failing.insert(label);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    shell::Size frame{0, 0};
    // None: this backend has no native title bar.
    std::shared_ptr<FakeTitlebarWindow> titlebar_window;

private:
    Result<bool> flag(const shell::Window& window, bool Flags::*which) {
        ORVIA_TRY(window.is_visible());
        std::lock_guard lock(m_mutex);
        if (m_failing.contains(window.label())) return fail("no answer from the window manager");
        return m_flags[window.label()].*which;
    }
    Result<void> set(const shell::Window& window, const char* what, bool Flags::*which, bool value) {
        ORVIA_TRY(window.is_visible());
        std::lock_guard lock(m_mutex);
        m_flags[window.label()].*which = value;
        m_calls.push_back(window.label() + ":" + what);
        return {};
    }
    void log(std::string line) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(line));
    }

    mutable std::mutex m_mutex;
    std::map<std::string, Flags> m_flags;
    std::set<std::string> m_failing;
    std::vector<std::string> m_calls;
};

}  // namespace orvia::windows::testing
