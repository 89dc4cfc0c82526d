// Reading the clipboard's file lists: the URI-list and copied-files forms, decoded by GLib.
#include "platform/shell/gtk/clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvia::shell::gtk {
namespace {

using ::testing::ElementsAreArray;

// Each row gives the text, the form it is read in and the exact paths expected, so a skipped line
// shows as a missing path, not as an error.
TEST(ClipboardFileList, OnlyLocalFileUrisBecomePaths) {
    struct Case {
        const char* name;
        std::string text;
        FileListForm form;
        std::vector<std::string> paths;
    };
    // Escapes are decoded to bytes: %20 becomes a space, %C3%A9 the two bytes of one UTF-8 letter,
    // and %23 a literal # in the file name. %FF stays the single byte 0xFF, so a path need not be
    // valid UTF-8. The copy or cut header adds no path in either form.
    const Case cases[] = {
        {"CRLF lines and comments", "# copied\r\nfile:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n", FileListForm::UriList,
         {"/tmp/a.txt", "/tmp/b.txt"}},
        {"no line end at the end", "file:///tmp/a.txt", FileListForm::UriList, {"/tmp/a.txt"}},
        {"percent escapes and UTF-8", "file:///tmp/My%20Files/caf%C3%A9%23.txt\n", FileListForm::UriList,
         {"/tmp/My Files/caf\xC3\xA9#.txt"}},
        {"bytes that are not UTF-8", "file:///tmp/%FF.bin\n", FileListForm::UriList, {"/tmp/\xFF.bin"}},
        {"localhost is local", "file://localhost/etc/hosts\r\n", FileListForm::UriList, {"/etc/hosts"}},
        {"another host is not", "file://otherhost/etc/hosts\r\nfile:///etc/passwd\r\n", FileListForm::UriList,
         {"/etc/passwd"}},
        {"other schemes are skipped", "http://example.invalid/a\r\nsmb://server/share\r\n", FileListForm::UriList, {}},
        {"plain paths are text, not URIs", "/etc/hostname\r\n", FileListForm::UriList, {}},
        {"relative or broken file URIs", "file:relative\r\nfile://\r\nfile:///%zz\r\n", FileListForm::UriList, {}},
        {"copied-files header", "copy\nfile:///tmp/a\nfile:///tmp/b", FileListForm::GnomeCopiedFiles,
         {"/tmp/a", "/tmp/b"}},
        {"cut header", "cut\nfile:///tmp/a\n", FileListForm::GnomeCopiedFiles, {"/tmp/a"}},
        {"copied files without header", "file:///tmp/a\n", FileListForm::GnomeCopiedFiles, {"/tmp/a"}},
        {"a header is a line like any other in a URI list", "copy\nfile:///tmp/a\n", FileListForm::UriList,
         {"/tmp/a"}},
        {"empty", "", FileListForm::UriList, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks order and count as well as content; with no expected paths, the result must be
        // empty.
        EXPECT_THAT(file_paths_from_list(c.text, c.form), ElementsAreArray(c.paths));
    }
}

}  // namespace
}  // namespace orvia::shell::gtk
