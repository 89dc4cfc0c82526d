/*
 * Runs default_application against small made-up desktops and compares the answer with the
 * expected desktop id. Each row of LAYOUTS lists the files of one desktop; the test writes them
 * under a temporary root, points the XDG variables there and builds a MimeLookup from that
 * environment. Where a row allows it, the real gio and xdg-mime tools are asked the same question
 * over the same files, which ties the expectations to what a desktop does. Those rows need the
 * tools to be installed.
 */
#include "platform/shell/plugins/deep-link/mime_defaults.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::deep_link {
namespace {

using stock::testing::spill;
using stock::testing::TempFolder;

struct Layout {
    // Becomes part of the googletest name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Several names may be joined by ":", as in "Openbox:GNOME", where the row expects
    // gnome-mimeapps.list to be read before the plain mimeapps.list.
    const char* current_desktop;                  // XDG_CURRENT_DESKTOP, or null
    // Paths must be relative: joining an absolute one to the root would replace the root and write
    // outside it.
    std::map<std::string, std::string> files;     // path below the private root -> text
    // The id as the list spells it, even where the file lies in a subfolder: "vendor-ours.desktop"
    // is expected for share/applications/vendor/ours.desktop. Empty when no handler should be
    // found.
    std::optional<std::string> expected;
    bool xdg_mime_agrees;  // xdg-mime reads only a file's first id, no spaces, and a cache's lines in any group
    // gio (what xdg-mime asks on GNOME) reads the associations too, from the entries themselves
    bool gio_agrees = false;
};

// A minimal entry that declares no MIME type, so a row using it can get its answer only from a
// list or a cache. These strings must stay above LAYOUTS: globals of one source file are
// initialised from top to bottom, and the table is built by joining them.
const std::string ENTRY = "[Desktop Entry]\nType=Application\nName=X\nExec=/bin/true %u\n";
const std::string TYPE = "x-scheme-handler/orvia";
// An entry that declares the type, as mimeinfo.cache then lists it.
const std::string TYPED_ENTRY = ENTRY + "MimeType=" + TYPE + ";\n";

// Each layout under a private root: config/ is the config home, etc/ the config folder,
// data/ the data home, share/ the data folder.
const Layout LAYOUTS[] = {
    {"nothing", nullptr, {}, std::nullopt, true},
    {"config_home", nullptr,
     {{"config/mimeapps.list", "[Default Applications]\n" + TYPE + "=ours.desktop\n"},
      {"data/applications/ours.desktop", ENTRY}},
     "ours.desktop", true},
    {"uninstalled_first_id_skipped", nullptr,
     {{"config/mimeapps.list", "[Default Applications]\n" + TYPE + "=gone.desktop;ours.desktop;\n"},
      {"data/applications/ours.desktop", ENTRY}},
     "ours.desktop", false},
    {"desktop_file_before_plain_file", "Openbox:GNOME",
     {{"config/gnome-mimeapps.list", "[Default Applications]\n" + TYPE + "=other.desktop\n"},
      {"config/mimeapps.list", "[Default Applications]\n" + TYPE + "=ours.desktop\n"},
      {"share/applications/other.desktop", ENTRY},
      {"data/applications/ours.desktop", ENTRY}},
     "other.desktop", true},
    {"config_home_before_data_home", nullptr,
     {{"config/mimeapps.list", "[Default Applications]\n" + TYPE + "=other.desktop\n"},
      {"data/applications/mimeapps.list", "[Default Applications]\n" + TYPE + "=ours.desktop\n"},
      {"share/applications/other.desktop", ENTRY},
      {"data/applications/ours.desktop", ENTRY}},
     "other.desktop", true},
    {"next_file_when_none_installed", nullptr,
     {{"config/mimeapps.list", "[Default Applications]\n" + TYPE + "=gone.desktop\n"},
      {"etc/mimeapps.list", "[Default Applications]\n" + TYPE + "=ours.desktop\n"},
      {"data/applications/ours.desktop", ENTRY}},
     "ours.desktop", true},
    {"data_folders_last", nullptr,
     {{"share/applications/mimeapps.list", "[Default Applications]\n" + TYPE + "=ours.desktop\n"},
      {"share/applications/ours.desktop", ENTRY}},
     "ours.desktop", true},
    {"only_other_groups_and_types", nullptr,
     {{"config/mimeapps.list", "[Other Group]\n" + TYPE + "=ours.desktop\n[Default Applications]\n" +
                                   TYPE + "-x=ours.desktop\ntext/plain=ours.desktop\n"},
      {"data/applications/ours.desktop", ENTRY}},
     std::nullopt, true},
    {"added_association_when_no_default", nullptr,
     {{"config/mimeapps.list", "[Added Associations]\n" + TYPE + "=gone.desktop;ours.desktop;\n"},
      {"data/applications/ours.desktop", ENTRY}},
     "ours.desktop", false, true},
    {"added_association_before_the_entries_own", nullptr,
     {{"config/mimeapps.list", "[Added Associations]\n" + TYPE + "=other.desktop\n"},
      {"data/applications/mimeinfo.cache", "[MIME Cache]\n" + TYPE + "=ours.desktop;\n"},
      {"data/applications/ours.desktop", TYPED_ENTRY},
      {"share/applications/other.desktop", ENTRY}},
     "other.desktop", false, true},
    {"default_before_any_association", nullptr,
     {{"config/mimeapps.list", "[Added Associations]\n" + TYPE + "=other.desktop\n"},
      {"share/applications/mimeapps.list", "[Default Applications]\n" + TYPE + "=ours.desktop\n"},
      {"share/applications/ours.desktop", ENTRY},
      {"share/applications/other.desktop", ENTRY}},
     "ours.desktop", false, true},
    {"removed_association_is_not_overruled", nullptr,
     {{"config/mimeapps.list", "[Removed Associations]\n" + TYPE + "=app.orvia.desktop;\n"},
      {"share/applications/mimeinfo.cache", "[MIME Cache]\n" + TYPE + "=app.orvia.desktop;\n"},
      {"share/applications/app.orvia.desktop", TYPED_ENTRY}},
     std::nullopt, false, true},
    {"removal_above_takes_a_lower_addition_away", nullptr,
     {{"config/mimeapps.list", "[Removed Associations]\n" + TYPE + "=ours.desktop\n"},
      {"data/applications/mimeapps.list", "[Added Associations]\n" + TYPE + "=ours.desktop;other.desktop\n"},
      {"data/applications/ours.desktop", ENTRY},
      {"share/applications/other.desktop", ENTRY}},
     "other.desktop", false, true},
    {"removal_below_leaves_a_higher_addition", nullptr,
     {{"config/mimeapps.list", "[Added Associations]\n" + TYPE + "=ours.desktop\n"},
      {"share/applications/mimeapps.list", "[Removed Associations]\n" + TYPE + "=ours.desktop\n"},
      {"data/applications/ours.desktop", ENTRY}},
     "ours.desktop", false, true},
    {"comments_and_spaces", nullptr,
     {{"config/mimeapps.list", "# kept by hand\n[Default Applications]\n  " + TYPE + " = ours.desktop ;\n"},
      {"data/applications/ours.desktop", ENTRY}},
     "ours.desktop", false},
    {"mime_cache_when_no_list_names_one", nullptr,
     {{"share/applications/mimeinfo.cache", "[MIME Cache]\n" + TYPE + "=app.orvia.desktop;\n"},
      {"share/applications/app.orvia.desktop", ENTRY}},
     "app.orvia.desktop", true},
    {"data_home_cache_first", nullptr,
     {{"data/applications/mimeinfo.cache", "[MIME Cache]\ntext/plain=x.desktop;\n" + TYPE + "=ours.desktop;\n"},
      {"share/applications/mimeinfo.cache", "[MIME Cache]\n" + TYPE + "=other.desktop;\n"},
      {"share/applications/other.desktop", ENTRY},
      {"data/applications/ours.desktop", ENTRY}},
     "ours.desktop", true},
    {"any_list_before_any_cache", nullptr,
     {{"data/applications/mimeinfo.cache", "[MIME Cache]\n" + TYPE + "=ours.desktop;\n"},
      {"share/applications/mimeapps.list", "[Default Applications]\n" + TYPE + "=other.desktop\n"},
      {"share/applications/other.desktop", ENTRY},
      {"data/applications/ours.desktop", ENTRY}},
     "other.desktop", true},
    {"uninstalled_cache_entry_skipped", nullptr,
     {{"data/applications/mimeinfo.cache", "[MIME Cache]\n" + TYPE + "=gone.desktop;\n"},
      {"share/applications/mimeinfo.cache", "[MIME Cache]\n" + TYPE + "=gone.desktop;ours.desktop;\n"},
      {"share/applications/ours.desktop", ENTRY}},
     "ours.desktop", false},
    {"cache_of_another_group_ignored", nullptr,
     {{"share/applications/mimeinfo.cache", "[Other]\n" + TYPE + "=ours.desktop;\n"},
      {"share/applications/ours.desktop", ENTRY}},
     std::nullopt, false},
    {"dashes_read_as_folders", nullptr,
     {{"config/mimeapps.list", "[Default Applications]\n" + TYPE + "=vendor-ours.desktop\n"},
      {"share/applications/vendor/ours.desktop", ENTRY}},
     "vendor-ours.desktop", false},
};

// googletest finds this by its name and argument type and prints the row's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const Layout& row, std::ostream* out) { *out << row.name; }

// Adds nothing to the fixture; the class exists to give the suite its name and its Layout
// parameter.
class MimeDefaults : public ::testing::TestWithParam<Layout> {};

// The steps depend on their order: files first, then the environment, then the lookup, which reads
// that environment. XDG_DATA_DIRS starts with "relative", an entry that is not an absolute path,
// so each row also runs with one that has to be passed over.
TEST_P(MimeDefaults, FirstInstalledDefaultInFileOrder) {
    const Layout& layout = GetParam();
    // A fresh root for each row, so no file of one layout can answer for another.
    TempFolder root;
    // The "nothing" row writes no files, so the lookup also meets folders that do not exist.
    for (const auto& [path, text] : layout.files) {
        std::filesystem::create_directories((root / path).parent_path());
        spill(root / path, text);
    }
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "etc").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ("relative:" + (root / "share").string()).c_str(), 1);
    // The variable has to be cleared when the row has none, or the value of the session running
    // the tests, or of an earlier row, would bring desktop-specific lists into play.
    if (layout.current_desktop)
        ::setenv("XDG_CURRENT_DESKTOP", layout.current_desktop, 1);
    else
        ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    ::unsetenv("KDE_FULL_SESSION");

    auto where = MimeLookup::from_environment();
    // HOME is set above, so a lookup must come back; going on without one would dereference an
    // empty value.
    ASSERT_TRUE(where);
    EXPECT_EQ(default_application(*where, TYPE), layout.expected);

    // gio is asked for rows about added and removed associations, which xdg-mime does not follow.
    if (layout.gio_agrees) {
        auto asked = stock::run_program({"gio", "mime", TYPE});
        ASSERT_TRUE(asked.ok());
        const std::string said = asked->out;
        // gio's wording is matched in two pieces, the start of the output and ": <id>" at the end
        // of a line, because what stands between them quotes the type. The newline keeps a longer
        // id from passing as the expected one.
        if (layout.expected)
            EXPECT_TRUE(said.rfind("Default application for", 0) == 0 &&
                        said.find(": " + *layout.expected + "\n") != std::string::npos)
                << said;
        else
            EXPECT_NE(said.find("No default applications for"), std::string::npos) << said;
    }
    // Rows with a current desktop are left out even if xdg_mime_agrees is true, since xdg-mime
    // then hands the question to that desktop's tools.
    if (!layout.xdg_mime_agrees || layout.current_desktop) return;  // xdg-mime asks GNOME's tools there
    auto asked = stock::run_program({"xdg-mime", "query", "default", TYPE});
    ASSERT_TRUE(asked.ok());
    // The tool ends its answer with a newline that the expected ids do not have, so it is stripped
    // before comparing.
    std::string answer = asked->out;
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    EXPECT_EQ(answer, layout.expected.value_or("")) << "xdg-mime reads the same files otherwise";
}

// Makes one test per row, named after it, so a single layout can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Layouts, MimeDefaults, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orvia::shell::deep_link
