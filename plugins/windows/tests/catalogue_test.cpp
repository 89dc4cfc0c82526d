// The catalogue's names and JSON forms, read through the shared argument reader as commands do.
#include "plugins/windows/commands.hpp"
#include "plugins/windows/events.hpp"
#include "plugins/windows/catalogue.hpp"

#include "platform/json/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace orvia::windows {
namespace {

// Stands in for a command's argument record with one required key; the refusal test passes `{}` to
// see that key reported.
struct WindowArg {
    OrviaWindow window;
};
ORVIA_JSON_RECORD(WindowArg, window)

struct PositionArg {
    KnownPosition pos = KnownPosition::Center;
};
ORVIA_JSON_RECORD(PositionArg, pos)

TEST(Catalogue, NamesPathsAndWrittenForm) {
    EXPECT_EQ(OrviaWindow(OrviaWindow::Main).label(), "main");
    EXPECT_EQ(OrviaWindow(OrviaWindow::Indicator).label(), "indicator");
    EXPECT_EQ(OrviaWindow(OrviaWindow::Main).app_url_path(), "/main");
    EXPECT_EQ(OrviaWindow(OrviaWindow::Indicator).app_url_path(), "/indicator");
    EXPECT_EQ(OrviaWindow(OrviaWindow::Indicator).debug_text(), "Indicator");
    EXPECT_EQ(OrviaWindow(OrviaWindow::Main).to_json().dump(), R"({"type":"main"})");
    EXPECT_EQ(OrviaWindow(OrviaWindow::Indicator).to_json().dump(), R"({"type":"indicator"})");
    EXPECT_EQ(OrviaWindow::from_label("main"), OrviaWindow::Main);
    // The look-up is case-sensitive, and a label outside the catalogue gives none instead of an
    // error.
    EXPECT_EQ(OrviaWindow::from_label("Main"), std::nullopt);
    EXPECT_EQ(OrviaWindow::from_label("tessary-module-x"), std::nullopt);
    EXPECT_EQ(wire_name(KnownPosition::LeftHalf), "left-half");
}

TEST(Catalogue, ErrorTexts) {
    EXPECT_EQ(WindowsError::monitor_not_found().display(), "monitor not found");
    EXPECT_EQ(WindowsError::monitor_not_found().debug(), "MonitorNotFound");
    // The pair is display text first, debug text second. The display text comes back unchanged,
    // while the debug text is wrapped in "ShellError(...)", so swapping the two would fail both
    // checks below.
    const auto shell = WindowsError::shell_error({"window not found", "WindowNotFound(\"window not found\")"});
    EXPECT_EQ(shell.display(), "window not found");
    EXPECT_EQ(shell.debug(), "ShellError(WindowNotFound(\"window not found\"))");
}

TEST(WindowArgument, AcceptedForms) {
    // The tag sits under "type" and the content under "value", which may be absent or null, in
    // either key order. Unknown keys such as "extra" are ignored. The array form is [tag,
    // content], and the tag itself may be written as an object with one key holding null.
    const struct {
        const char* args;
        OrviaWindow expected;
    } cases[] = {
        {R"({"window":{"type":"main"}})", OrviaWindow::Main},
        {R"({"window":{"type":"indicator"}})", OrviaWindow::Indicator},
        {R"({"window":{"value":null,"type":"indicator"}})", OrviaWindow::Indicator},
        {R"({"window":{"type":"main","value":null,"extra":1}})", OrviaWindow::Main},
        {R"({"window":["indicator",null]})", OrviaWindow::Indicator},
        {R"({"window":{"type":{"indicator":null}}})", OrviaWindow::Indicator},
    };
    for (const auto& c : cases) {
        auto read = json::parse_args<WindowArg>(c.args, "window_show");
        // ASSERT ends the test before a failed result is dereferenced, and the argument text in
        // the message tells which row failed.
        ASSERT_TRUE(read.ok()) << c.args << ": " << read.error().message;
        EXPECT_EQ(read->window, c.expected) << c.args;
    }
}

TEST(WindowArgument, RefusedFormsNameTheReason) {
    // Shared start of each message, so the rows hold only the part that differs. The row for `{}`
    // has it too, followed by a reason that names the command a second time.
    const std::string prefix = "invalid args `window` for command `window_show`: ";
    // Duplicates of "type" or "value" are refused even though unknown keys pass in the accepted
    // forms. The array form needs exactly two elements: one is too short although the object form
    // may leave "value" out, and three are too long. Content other than null is refused as
    // "expected unit".
    const struct {
        const char* args;
        std::string reason;
    } cases[] = {
        {R"({"window":"main"})", R"(invalid type: string "main", expected adjacently tagged enum OrviaWindow)"},
        {R"({"window":3})", "invalid type: integer `3`, expected adjacently tagged enum OrviaWindow"},
        {R"({"window":{}})", "missing field `type`"},
        {R"({"window":{"type":"main","type":"indicator"}})", "duplicate field `type`"},
        {R"({"window":{"type":"main","value":null,"value":null}})", "duplicate field `value`"},
        {R"({"window":{"type":"tray"}})", "unknown variant `tray`, expected `main` or `indicator`"},
        {R"({"window":{"type":"main","value":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"window":["main",null,null]})", "invalid length 3, expected fewer elements in array"},
        {R"({"window":["main"]})", "invalid length 1, expected adjacently tagged enum OrviaWindow"},
        {R"({})", "command window_show missing required key window"},
    };
    for (const auto& c : cases) {
        auto read = json::parse_args<WindowArg>(c.args, "window_show");
        ASSERT_FALSE(read.ok()) << c.args;
        EXPECT_EQ(read.error().message, prefix + c.reason) << c.args;
    }
}

TEST(PositionArgument, NamesAndRefusals) {
    EXPECT_EQ(json::parse_args<PositionArg>(R"({"pos":"left-half"})", "p")->pos, KnownPosition::LeftHalf);
    EXPECT_EQ(json::parse_args<PositionArg>(R"({"pos":"right-half"})", "p")->pos, KnownPosition::RightHalf);
    // As with the window's tag, a position may be an object whose single key is the name and whose
    // content is null; the last check in this test refuses the content 1.
    EXPECT_EQ(json::parse_args<PositionArg>(R"({"pos":{"center":null}})", "p")->pos, KnownPosition::Center);
    // The whole message is compared, so the order of the listed names counts. Three names read
    // "expected one of ...", whereas the two window names above are joined with "or".
    EXPECT_EQ(json::parse_args<PositionArg>(R"({"pos":"top"})", "window_position").error().message,
              "invalid args `pos` for command `window_position`: unknown variant `top`, expected one of "
              "`left-half`, `right-half`, `center`");
    EXPECT_FALSE(json::parse_args<PositionArg>(R"({"pos":1})", "p").ok());
    EXPECT_FALSE(json::parse_args<PositionArg>(R"({"pos":{"center":1}})", "p").ok());
}

// The wire names the reader takes are the ones the catalogue and the writer give.
TEST(Catalogue, NamedTypesCarryTheWireNames) {
    const shell::PluginCatalogue& described = catalogue();
    const shell::NamedType* window = described.type("OrviaWindow");
    ASSERT_NE(window, nullptr);
    // The size is asserted first because the next lines index the first field. The described type
    // has only "type": the optional "value" key that the reader accepts is not part of it.
    ASSERT_EQ(window->fields.size(), 1u);
    EXPECT_EQ(window->fields[0].key, "type");
    // The field refers to a second named type by its spelling, and that type, looked up next,
    // holds the variant names.
    EXPECT_EQ(window->fields[0].type.spelling(), "OrviaWindowKind");
    const shell::NamedType* kind = described.type("OrviaWindowKind");
    ASSERT_NE(kind, nullptr);
    EXPECT_THAT(kind->variants, ::testing::ElementsAre("main", "indicator"));
    const shell::NamedType* position = described.type("KnownPosition");
    ASSERT_NE(position, nullptr);
    EXPECT_THAT(position->variants, ::testing::ElementsAre("left-half", "right-half", "center"));
    EXPECT_EQ(wire_name(KnownPosition::RightHalf), "right-half");
    EXPECT_EQ(wire_name(KnownPosition::Center), "center");
}

// Payloads are compared as dumped text, so renaming or reordering a key fails here, not just
// changing a value. The flags in the first row are true, false, true, which shows a swap of
// is_fullscreen with either neighbour. An unset optional is written as null and its key stays
// present.
TEST(Catalogue, EventPayloadsKeepTheirKeysAndOrder) {
    const struct {
        shell::JsonValue written;
        const char* expected;
    } cases[] = {
        {WindowStateChanged{OrviaWindow::Main, true, false, true}.to_json(),
         R"({"window":{"type":"main"},"is_maximized":true,"is_fullscreen":false,"is_minimized":true})"},
        {WindowDestroyed{OrviaWindow::Indicator}.to_json(), R"({"window":{"type":"indicator"}})"},
        {Navigate{"/main?x=1"}.to_json(), R"({"path":"/main?x=1"})"},
        {MainWindowState{true, std::nullopt}.to_json(), R"({"left_sidebar_expanded":true,"right_panel_expanded":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected);
    // ElementsAre checks order and length as well as the names, so an event added to the catalogue
    // must also be added at its place in this list.
    std::vector<std::string> wire_names;
    for (const auto& event : catalogue().events) wire_names.push_back(event.wire_name);
    EXPECT_THAT(wire_names, ::testing::ElementsAre("plugin:windows:navigate", "plugin:windows:window-destroyed",
                                                   "plugin:windows:main-window-state",
                                                   "plugin:windows:window-state-changed"));
}

}  // namespace
}  // namespace orvia::windows
