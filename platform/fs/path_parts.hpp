#pragma once
// Lexical path parts as the file commands use them, which std::filesystem does not
// give ("a/b/" has the file name "b" here, "" there). Components split at "/"; repeated "/", a
// trailing "/" and "." components are ignored, except a leading ".".
//
//   path_file_name("a/b/") == "b"      path_file_name("a/..") == nullopt
//   path_parent("a") == ""             path_parent("/") == nullopt
//   path_join("out/", "a.txt") == "out/a.txt"

#include <optional>
#include <string>
#include <string_view>

namespace orvia::files {

// The last component when it is a plain name (not "..", ".", the root or nothing).
std::optional<std::string> path_file_name(std::string_view path);
// The path without its last component, as a prefix of the text; none for the root and "".
std::optional<std::string> path_parent(std::string_view path);
// One "/" between the two, unless `folder` is empty or already ends with "/".
std::string path_join(std::string_view folder, std::string_view name);

}  // namespace orvia::files
