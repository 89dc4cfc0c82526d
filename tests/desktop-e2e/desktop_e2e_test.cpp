// The desktop integration of the real application in a private X session: its tray icon as a
// tray host reads it from our StatusNotifierWatcher, its application menu as a menu bar of the
// main window clicked through the X server, and where the main window first appears.

#include "tests/app/process.hpp"
#include "tests/desktop-e2e/status_notifier_watcher.hpp"
#include "tests/x11/screenshot.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

namespace orvia::desktop_test {
namespace {

using namespace std::chrono_literals;
constexpr auto BOUND = 30s;  // generous: a loaded CI machine starts WebKit slowly

struct Icon {
    int width = 0, height = 0;
    bool has_opaque_pixel = false;
    std::string from;
};

// What a tray host would draw: the largest IconPixmap, else IconName looked up in IconThemePath.
std::optional<Icon> resolve_icon(GVariant* properties, std::string& why) {
    Icon icon;
    if (GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, pixmaps);
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
            gsize size = 0;
            const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
            if (w * h > icon.width * icon.height && size == static_cast<gsize>(w) * h * 4) {
                icon = Icon{w, h, false, "IconPixmap"};
                for (gsize i = 0; i < size; i += 4) icon.has_opaque_pixel = icon.has_opaque_pixel || argb[i] > 0;
            }
            g_variant_unref(bytes);
        }
        g_variant_unref(pixmaps);
        if (icon.width > 0) return icon;
    }
    const gchar* name = nullptr;
    const gchar* theme_path = nullptr;
    g_variant_lookup(properties, "IconName", "&s", &name);
    g_variant_lookup(properties, "IconThemePath", "&s", &theme_path);
    if (!name || !*name) {
        why = "the item has no IconPixmap and an empty IconName";
        return std::nullopt;
    }
    std::string file = name[0] == '/' ? std::string(name) : std::string(theme_path ? theme_path : "") + "/" + name + ".png";
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (!pixbuf) {
        why = "IconName `" + std::string(name) + "` in IconThemePath `" + (theme_path ? theme_path : "") +
              "` does not load: " + (error ? error->message : "?");
        if (error) g_error_free(error);
        return std::nullopt;
    }
    icon = Icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), false, file};
    if (gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < icon.height; ++y)
            for (int x = 0; x < icon.width; ++x) icon.has_opaque_pixel = icon.has_opaque_pixel || pixels[y * stride + x * 4 + 3] > 0;
    } else {
        icon.has_opaque_pixel = true;
    }
    g_object_unref(pixbuf);
    return icon;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::optional<ClientWindow> main_window() {
    for (const auto& window : client_windows("Talvoro"))
        if (window.decorated && window.viewable && window.managed) return window;
    return std::nullopt;
}

// The application with a tray host present and a stand-in for the desktop's URL opener.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        watcher = std::make_unique<StatusNotifierWatcher>();
        opened = home.path() / "opened.txt";
        std::ofstream(home.path() / "bin/xdg-open") << "#!/bin/sh\necho \"$@\" >>'" << opened.string() << "'\n";
        app = std::make_unique<app_test::Child>(home, std::vector<std::string>{ORVIA_PROGRAM}, "gtk");
        ASSERT_GT(app->pid(), 0);
    }
    void TearDown() override {
        app.reset();
        watcher.reset();
    }

    app_test::Home home;
    std::unique_ptr<StatusNotifierWatcher> watcher;
    std::filesystem::path opened;
    std::unique_ptr<app_test::Child> app;
};

TEST_F(Desktop, TrayIconCarriesTheApplicationsImage) {
    auto item = watcher->wait_for_item(BOUND);
    ASSERT_TRUE(item) << "no StatusNotifierItem registered";
    std::string error;
    GVariant* properties = watcher->item_properties(*item, error);
    ASSERT_TRUE(properties) << error;
    gchar* text = g_variant_print(properties, FALSE);
    std::string shown = text;
    g_free(text);
    auto icon = resolve_icon(properties, error);
    const gchar* tooltip_title = nullptr;
    g_variant_lookup(properties, "Title", "&s", &tooltip_title);
    EXPECT_STREQ(tooltip_title, "Orvia");
    g_variant_unref(properties);
    ASSERT_TRUE(icon) << error << "\n" << shown;
    EXPECT_EQ(icon->width, 256) << icon->from;
    EXPECT_EQ(icon->height, 256) << icon->from;
    EXPECT_TRUE(icon->has_opaque_pixel) << icon->from << " is fully transparent";
}

TEST_F(Desktop, MainWindowFirstShownCentredOnItsFrame) {
    std::optional<ClientWindow> main;
    ASSERT_TRUE(app_test::wait_until([&] { return (main = main_window()).has_value() && main->frame_height > main->client.height; },
                                     BOUND));
    const Box screen{0, 0, 1440, 900};
    const int want_x = (screen.width - main->frame_width) / 2, want_y = (screen.height - main->frame_height) / 2;
    EXPECT_NEAR(main->frame_x, want_x, 1) << "frame " << main->frame_width << "x" << main->frame_height;
    EXPECT_NEAR(main->frame_y, want_y, 1) << "frame " << main->frame_width << "x" << main->frame_height;
}

// Alt+H opens Help from the menu bar; a click on its last item opens the web site, once a click.
TEST_F(Desktop, MenuBarClickOnTheWebSiteItemOpensTheSiteOnce) {
    std::optional<ClientWindow> main;
    ASSERT_TRUE(app_test::wait_until([&] { return (main = main_window()).has_value(); }, BOUND));
    // A click on the title bar gives the window the keyboard.
    ASSERT_TRUE(left_click(main->client.x + main->client.width / 2, main->frame_y + 4));

    // The bar is hidden until asked for: Alt alone shows it over the top of the page and opens
    // its first menu; Escape closes the menu and the bar goes with it. Watched at a spot of the
    // bar without labels, where the bar has the toolkit's background colour and the page its own.
    const int spot_x = main->client.x + main->client.width - 20, spot_y = main->client.y + 10;
    const std::array<int, 3> toolkit_background{246, 245, 244};
    auto bar_at_spot = [&] {
        auto shot = take_screenshot(std::filesystem::path(ORVIA_ARTIFACTS_DIR) / "desktop-e2e-menu-bar.png");
        if (!shot) return false;
        const auto* p = &shot->rgb[(static_cast<size_t>(spot_y) * shot->width + spot_x) * 3];
        return std::array<int, 3>{p[0], p[1], p[2]} == toolkit_background;
    };
    ASSERT_TRUE(app_test::wait_until([&] { return !bar_at_spot(); }, BOUND))
        << "the top of the window shows the toolkit's background, not the page";
    ASSERT_TRUE(press_keys({"Alt_L"}));
    ASSERT_TRUE(app_test::wait_until([&] { return !popups().empty(); }, BOUND)) << "Alt alone opened no menu";
    EXPECT_TRUE(app_test::wait_until(bar_at_spot, BOUND)) << "no menu bar over the top of the page";
    ASSERT_TRUE(press_keys({"Escape"}));
    ASSERT_TRUE(app_test::wait_until([&] { return popups().empty(); }, BOUND)) << "Escape left the menu open";
    EXPECT_TRUE(app_test::wait_until([&] { return !bar_at_spot(); }, BOUND)) << "the bar stays after its menu closed";

    for (std::size_t click = 1; click <= 2; ++click) {
        ASSERT_TRUE(press_keys({"Alt_L", "h"}));
        std::vector<Box> menus;
        ASSERT_TRUE(app_test::wait_until([&] { return !(menus = popups()).empty(); }, BOUND))
            << "Alt+H opened no menu (click " << click << ")";
        const Box help = menus.front();
        // It hangs from a bar at the top of the window's client area.
        EXPECT_GT(help.y, main->client.y);
        EXPECT_LT(help.y, main->client.y + 60);
        auto shot = take_screenshot(std::filesystem::path(ORVIA_ARTIFACTS_DIR) / "desktop-e2e-help-menu.png");
        ASSERT_TRUE(shot) << shot.error().message;
        // The menu's last entry is the web-site item, just above the menu's bottom padding.
        ASSERT_TRUE(left_click(help.x + help.width / 2, help.y + help.height - 12));
        ASSERT_TRUE(app_test::wait_until([&] { return lines_of(opened).size() >= click; }, BOUND))
            << "the web-site item opened nothing (click " << click << ")";
        auto lines = lines_of(opened);
        EXPECT_EQ(lines.size(), click) << "one click, one opening";
        EXPECT_EQ(lines.back().rfind("https://", 0), 0u) << lines.back();
        ASSERT_TRUE(app_test::wait_until([&] { return popups().empty(); }, BOUND)) << "the menu stays open";
    }
}

}  // namespace
}  // namespace orvia::desktop_test
