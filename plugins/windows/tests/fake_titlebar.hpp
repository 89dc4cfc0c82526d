#pragma once
// A small native title bar: a window frame, a title-bar container, a button group and up to
// three buttons, frames in their superview's coordinates. relayout() does what the native
// toolkit does on a resize: it puts the title bar and the buttons back at their standard place
// and then tells the resize observers.

#include "plugins/windows/titlebar.hpp"

#include <map>
#include <string>
#include <vector>

namespace orvia::windows::testing {

class FakeTitlebar : public titlebar::TitlebarViews {
public:
    static constexpr titlebar::ViewId CONTAINER = 1, GROUP = 2, CLOSE = 10, MINIATURIZE = 11, ZOOM = 12;

    struct Options {
        bool miniaturize = true;
        bool zoom = true;
        bool group = true;      // the close button has a superview
        bool container = true;  // the group has a superview
    };

    explicit FakeTitlebar(Options options) : m_options(options) { standard_layout(); }
    FakeTitlebar() : FakeTitlebar(Options{}) {}

    void standard_layout() {
        m_window = {0, 0, 1200, 828};
        m_frames[CONTAINER] = {0, 800, 1200, 28};
        m_frames[GROUP] = {0, 0, 80, 28};
        m_frames[CLOSE] = {7, 6, 14, 16};
        m_frames[MINIATURIZE] = {27, 6, 14, 16};
        m_frames[ZOOM] = {47, 6, 14, 16};
    }

    // The user dragged the window's edge.
    void relayout(double new_width) {
        standard_layout();
        m_window.width = new_width;
        m_frames[CONTAINER].width = new_width;
        notify();
    }

    void notify() {
        const auto observers = m_observers;
        for (const auto& [token, block] : observers) block();
    }

    titlebar::Rect window_frame() const override { return m_window; }
    std::optional<titlebar::ViewId> standard_button(titlebar::ButtonKind kind) const override {
        switch (kind) {
        case titlebar::ButtonKind::Close: return CLOSE;
        case titlebar::ButtonKind::Miniaturize: return m_options.miniaturize ? std::optional(MINIATURIZE) : std::nullopt;
        case titlebar::ButtonKind::Zoom: return m_options.zoom ? std::optional(ZOOM) : std::nullopt;
        }
        return std::nullopt;
    }
    std::optional<titlebar::ViewId> superview(titlebar::ViewId view) const override {
        if (view == CONTAINER) return std::nullopt;
        if (view == GROUP) return m_options.container ? std::optional(CONTAINER) : std::nullopt;
        return m_options.group ? std::optional(GROUP) : std::nullopt;
    }
    titlebar::Rect frame(titlebar::ViewId view) const override { return m_frames.at(view); }
    titlebar::Rect bounds(titlebar::ViewId view) const override {
        return {0, 0, m_frames.at(view).width, m_frames.at(view).height};
    }
    void set_frame(titlebar::ViewId view, titlebar::Rect frame) override {
        m_frames[view] = frame;
        if (view == CONTAINER) {
            ++container_frame_sets;
            // A native title bar may report a resize while it is changed.
            if (notify_while_setting_container) notify();
        }
    }
    void set_frame_origin(titlebar::ViewId view, titlebar::Point origin) override {
        m_frames[view].x = origin.x;
        m_frames[view].y = origin.y;
    }
    titlebar::Rect convert_rect(titlebar::Rect rect, titlebar::ViewId from, titlebar::ViewId to) const override {
        const titlebar::Point a = absolute_origin(from);
        const titlebar::Point b = absolute_origin(to);
        return {rect.x + a.x - b.x, rect.y + a.y - b.y, rect.width, rect.height};
    }
    titlebar::ObserverToken add_resize_observer(std::function<void()> block) override {
        const titlebar::ObserverToken token = ++m_next_token;
        m_observers[token] = std::move(block);
        calls.push_back("add " + std::to_string(token));
        return token;
    }
    void remove_observer(titlebar::ObserverToken token) override {
        m_observers.erase(token);
        calls.push_back("remove " + std::to_string(token));
    }

    std::size_t observer_count() const { return m_observers.size(); }
    // The notification centre belongs to the process, not to the window: its observers (whose
    // blocks hold the window, and so these views) go when the process ends. A test ends here.
    void process_ends() { m_observers.clear(); }
    // The close button's rectangle in the container's coordinates.
    titlebar::Rect close_in_container() const { return convert_rect(m_frames.at(CLOSE), GROUP, CONTAINER); }

    std::vector<std::string> calls;
    int container_frame_sets = 0;
    bool notify_while_setting_container = false;

private:
    // Where a view's own coordinate system starts, in the window's.
    titlebar::Point absolute_origin(titlebar::ViewId view) const {
        titlebar::Point origin;
        for (std::optional<titlebar::ViewId> v = view; v; v = superview(*v)) {
            origin.x += m_frames.at(*v).x;
            origin.y += m_frames.at(*v).y;
        }
        return origin;
    }

    Options m_options;
    titlebar::Rect m_window;
    std::map<titlebar::ViewId, titlebar::Rect> m_frames;
    std::map<titlebar::ObserverToken, std::function<void()>> m_observers;
    titlebar::ObserverToken m_next_token = 0;
};

// A window whose accessor gives the fake (or null, or fails), or that has no native title bar.
class FakeTitlebarWindow : public titlebar::TitlebarWindow {
public:
    explicit FakeTitlebarWindow(std::shared_ptr<FakeTitlebar> views) : m_views(std::move(views)) {}

    bool supports_titlebar_layout() const override { return supported; }
    Result<std::shared_ptr<titlebar::TitlebarViews>> native_window() const override {
        if (accessor_error) return fail(*accessor_error);
        return std::shared_ptr<titlebar::TitlebarViews>(m_views);
    }

    bool supported = true;
    std::optional<std::string> accessor_error;

private:
    std::shared_ptr<FakeTitlebar> m_views;
};

}  // namespace orvia::windows::testing
