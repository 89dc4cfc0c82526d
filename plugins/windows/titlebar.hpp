#pragma once
// The main window's title-bar buttons (close, minimise, zoom) sit at an inset of their own: the
// first at x 28 in its button group, the others at the native spacing, in a title bar 32 points
// taller than a button. The native toolkit puts them back at its standard place whenever it lays
// the title bar out again, so the layout is applied once the new window has settled, recorded,
// and put back after every resize.
//
// The views are reached through TitlebarViews, which a backend implements over its native title
// bar (points, y growing upwards, a view's frame in its superview's coordinates). A backend
// whose windows have no native title-bar buttons says so (supports_titlebar_layout() false):
// the refresh is then skipped and the centre query answers nothing. Everything here but
// refresh_main_window_layout runs on the main thread.

#include "platform/base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvia::windows::titlebar {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

enum class ButtonKind : std::uint8_t { Close = 0, Miniaturize = 1, Zoom = 2 };

using ViewId = std::uint64_t;
using ObserverToken = std::uint64_t;

// One native window and its title-bar views.
class TitlebarViews {
public:
    virtual ~TitlebarViews() = default;
    virtual Rect window_frame() const = 0;
    virtual std::optional<ViewId> standard_button(ButtonKind kind) const = 0;
    virtual std::optional<ViewId> superview(ViewId view) const = 0;
    virtual Rect frame(ViewId view) const = 0;
    virtual Rect bounds(ViewId view) const = 0;
    virtual void set_frame(ViewId view, Rect frame) = 0;
    virtual void set_frame_origin(ViewId view, Point origin) = 0;
    // `rect` given in `from`'s coordinates, in `to`'s.
    virtual Rect convert_rect(Rect rect, ViewId from, ViewId to) const = 0;
    // Calls `block` after every resize of this window, on the main thread.
    virtual ObserverToken add_resize_observer(std::function<void()> block) = 0;
    virtual void remove_observer(ObserverToken token) = 0;
};

// A shell window as the layout sees it.
class TitlebarWindow {
public:
    virtual ~TitlebarWindow() = default;
    // False where windows have no native title-bar buttons at all.
    virtual bool supports_titlebar_layout() const = 0;
    // The native window's views; null when the shell gives no native window; an error (the
    // shell error's display text) when the accessor fails.
    virtual Result<std::shared_ptr<TitlebarViews>> native_window() const = 0;
};

inline constexpr const char* NS_WINDOW_UNAVAILABLE = "MAIN_WINDOW_NS_WINDOW_UNAVAILABLE";
inline constexpr const char* CLOSE_BUTTON_UNAVAILABLE = "MAIN_WINDOW_CLOSE_BUTTON_UNAVAILABLE";
inline constexpr const char* MINIATURIZE_BUTTON_UNAVAILABLE = "MAIN_WINDOW_MINIATURIZE_BUTTON_UNAVAILABLE";
inline constexpr const char* BUTTON_GROUP_UNAVAILABLE = "MAIN_WINDOW_BUTTON_GROUP_UNAVAILABLE";
inline constexpr const char* TITLEBAR_UNAVAILABLE = "MAIN_WINDOW_TITLEBAR_UNAVAILABLE";

struct TrafficLightLayout {
    double titlebar_height = 0;
    Point close_origin;  // in the title-bar container's coordinates
    bool operator==(const TrafficLightLayout&) const = default;
};

// The one resize observer of the main window: registering a new one removes the earlier one.
// Main thread only.
class ObserverSlot {
public:
    ObserverSlot() = default;
    ObserverSlot(const ObserverSlot&) = delete;
    ObserverSlot& operator=(const ObserverSlot&) = delete;
    ~ObserverSlot() = default;  // the observer stays registered until the process ends

    // Keeps `token` of `views`; the earlier token is removed after the new one is in place.
    void replace(std::shared_ptr<TitlebarViews> views, ObserverToken token);
    bool empty() const { return !m_views; }

private:
    std::shared_ptr<TitlebarViews> m_views;
    ObserverToken m_token = 0;
};

// Errors below are one of the codes above, or the shell error's display text.
[[nodiscard]] Result<void> apply_traffic_light_layout(const TitlebarWindow& window);
[[nodiscard]] Result<TrafficLightLayout> capture_traffic_light_layout(const TitlebarWindow& window);
[[nodiscard]] Result<void> restore_traffic_light_layout(const TitlebarWindow& window, const TrafficLightLayout& layout);
[[nodiscard]] Result<void> observe_main_window_resize(std::shared_ptr<const TitlebarWindow> window,
                                                      const TrafficLightLayout& layout, ObserverSlot& slot);

// Apply, capture, observe; the first failure ends in one WARN line.
void init_traffic_light_layout(std::shared_ptr<const TitlebarWindow> window, ObserverSlot& slot);

// Points from the top of the title-bar container down to the close button's vertical centre;
// nothing when the window has no such buttons; an error only when the accessor fails.
[[nodiscard]] Result<std::optional<double>> read_traffic_light_center_y(const TitlebarWindow& window);

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// What the refresh task asks of the main window, through the shell's window operations.
class RefreshTarget {
public:
    virtual ~RefreshTarget() = default;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<void> set_inner_size(PhysicalSize size) = 0;
    // Hands init_traffic_light_layout for this window to the main thread, without waiting.
    virtual Result<void> schedule_layout() = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// After the new main window has settled (120 ms), resize it to its own size, one pixel
// narrower and back (16 ms apart) so that the toolkit lays the title bar out again, then hand
// the layout pass to the main thread. A minimised, full-screen or tiny window is left alone.
void refresh_main_window_layout(RefreshTarget& window, const Sleeper& sleep);

}  // namespace orvia::windows::titlebar
