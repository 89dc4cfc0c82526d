/*
 * Splits a path into byte ranges of its own text, without asking the file system. File name and
 * parent are then cut from the original text by these ranges, so separators inside the parent stay
 * as written.
 */
#include "platform/fs/path_parts.hpp"

#include <vector>

namespace orvia::files {
namespace {

struct Component {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool root = false;
};

std::vector<Component> components(std::string_view path) {
    std::vector<Component> parts;
    std::size_t at = 0;
    if (!path.empty() && path.front() == '/') {
        parts.push_back({0, 1, true});
        at = 1;
    }
    while (at < path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        // A "." is kept only at the very start: "./a" has the parent ".", while "a/./b" has the
        // parent "a".
        const bool leading_dot = part == "." && at == 0;
        if (!part.empty() && (part != "." || leading_dot)) parts.push_back({at, slash, false});
        at = slash + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
    auto parts = components(path);
    if (parts.empty() || parts.back().root) return std::nullopt;
    std::string_view last = path.substr(parts.back().begin, parts.back().end - parts.back().begin);
    if (last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

std::optional<std::string> path_parent(std::string_view path) {
    auto parts = components(path);
    if (parts.empty() || parts.back().root) return std::nullopt;
    if (parts.size() == 1) return std::string();
    // Ending at the previous component drops the separators between the two: "a//b/" gives "a".
    // For "/a" that component is the root, which gives "/".
    return std::string(path.substr(0, parts[parts.size() - 2].end));
}

std::string path_join(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined.append(name);
    return joined;
}

}  // namespace orvia::files
