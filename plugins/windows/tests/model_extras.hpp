#pragma once
// Window extras for tests: the shell's own (ShellExtras, so states, frames and the taskbar flag
// come from the shell's model, which the test driver changes as a window manager would), with
// what the shell cannot show: the shadow requests and corner clips are recorded, the state
// questions of a window can be made to fail, and the title bar is a FakeTitlebar when one is
// given.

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
    Result<bool> is_minimized(const shell::Window& window) override {
        ORVIA_TRY(question(window));
        return m_shell.is_minimized(window);
    }
    Result<bool> is_maximized(const shell::Window& window) override {
        ORVIA_TRY(question(window));
        return m_shell.is_maximized(window);
    }
    Result<bool> is_fullscreen(const shell::Window& window) override {
        ORVIA_TRY(question(window));
        return m_shell.is_fullscreen(window);
    }
    Result<void> minimize(const shell::Window& window) override { return m_shell.minimize(window); }
    Result<void> maximize(const shell::Window& window) override { return m_shell.maximize(window); }
    Result<void> unmaximize(const shell::Window& window) override { return m_shell.unmaximize(window); }
    Result<shell::Size> outer_size(const shell::Window& window) override { return m_shell.outer_size(window); }
    Result<void> set_shadow(const shell::Window& window, bool on) override {
        ORVIA_TRY(m_shell.set_shadow(window, on));
        log(window.label() + ":shadow " + (on ? "on" : "off"));
        return {};
    }
    Result<void> set_skip_taskbar(const shell::Window& window, bool skip) override {
        return m_shell.set_skip_taskbar(window, skip);
    }
    std::shared_ptr<titlebar::TitlebarWindow> titlebar(const shell::Window& window) override {
        std::lock_guard lock(m_mutex);
        if (titlebar_window) return titlebar_window;
        return m_shell.titlebar(window);
    }
    Result<void> clip_to_rounded_bounds(const shell::Webview& webview, double radius) override {
        log(webview.label() + ":clip " + std::to_string(static_cast<int>(radius)));
        return {};
    }

    // From now on the state questions about this window fail, as when the window manager does
    // not answer.
    void fail_questions(const std::string& label) {
        std::lock_guard lock(m_mutex);
        m_failing.insert(label);
    }
    // How many state questions were asked about this window (from any thread).
    int questions(const std::string& label) const {
        std::lock_guard lock(m_mutex);
        auto it = m_questions.find(label);
        return it == m_questions.end() ? 0 : it->second;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // None: this backend has no native title bar.
    std::shared_ptr<FakeTitlebarWindow> titlebar_window;

private:
    Result<void> question(const shell::Window& window) {
        std::lock_guard lock(m_mutex);
        ++m_questions[window.label()];
        if (m_failing.contains(window.label())) return fail("no answer from the window manager");
        return {};
    }
    void log(std::string line) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(line));
    }

    ShellExtras m_shell;
    mutable std::mutex m_mutex;
    std::set<std::string> m_failing;
    std::map<std::string, int> m_questions;
    std::vector<std::string> m_calls;
};

}  // namespace orvia::windows::testing
