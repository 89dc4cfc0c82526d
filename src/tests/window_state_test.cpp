// The saved window state across runs of the headless backend, which shows no window: its run
// leaves the user's last real window as it was, while a window that was shown (its page loaded)
// is saved as before.

#include "src/tests/fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

namespace orvia_lib::testing {
namespace {

class WindowStateFile : public AppFixture {
protected:
    std::filesystem::path file() const { return home() / ".config/app.orvia/.window-state.json"; }
    void write_user_state() {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << R"({"main": {"width": 900, "height": 700, "x": 40, "y": 60, "maximized": false,)"
                                 R"( "visible": true, "decorated": true, "fullscreen": false}})";
    }
    nlohmann::json saved_main() const {
        std::ifstream in(file());
        return nlohmann::json::parse(in).at("main");
    }
    void exit_app() {
        driver().request_exit();
        ASSERT_TRUE(driver().pump_until([&] { return driver().exit_code().has_value(); }));
    }
};

TEST_F(WindowStateFile, ARunThatShowedNoWindowKeepsTheUsersLastWindow) {
    write_user_state();
    build();
    start();
    ASSERT_NO_FATAL_FAILURE(exit_app());
    const auto main = saved_main();
    EXPECT_EQ(main["width"], 900);
    EXPECT_EQ(main["height"], 700);
    EXPECT_EQ(main["x"], 40);
    EXPECT_EQ(main["y"], 60);
}

TEST_F(WindowStateFile, AShownWindowIsSaved) {
    write_user_state();
    build();
    start();
    driver().page_load("main", "orvia://localhost/", shell::PageLoad::Kind::Started);
    driver().pump();
    auto window = handle().get_window("main");
    ASSERT_TRUE(window && *window);
    ASSERT_TRUE((*window)->set_inner_size(shell::Size{1000, 750}));
    driver().pump();
    ASSERT_NO_FATAL_FAILURE(exit_app());
    const auto main = saved_main();
    EXPECT_EQ(main["width"], 1000);
    EXPECT_EQ(main["height"], 750);
}

}  // namespace
}  // namespace orvia_lib::testing
