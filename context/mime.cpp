/*
 * Picks a MIME type from the text after the last dot of a path's final component, ignoring ASCII
 * case. Nothing is allocated, and the returned view refers to a string literal, so it never
 * expires. Unknown or missing extensions fall back to a generic binary type.
 */
#include "context/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvia::context {

namespace {

// Names must be lower case and at most eight characters to be found. Keep the array size equal to
// the number of entries: a spare empty entry would match "name.".
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> TYPES{{
    {"aac", "audio/aac"},          {"avif", "image/avif"},      {"bmp", "image/bmp"},
    {"css", "text/css"},           {"csv", "text/csv"},         {"gif", "image/gif"},
    {"htm", "text/html"},          {"html", "text/html"},       {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},        {"jpg", "image/jpeg"},       {"js", "text/javascript"},
    {"json", "application/json"},  {"map", "application/json"}, {"md", "text/markdown"},
    {"mjs", "text/javascript"},    {"mp3", "audio/mpeg"},       {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},          {"otf", "font/otf"},         {"pdf", "application/pdf"},
    {"png", "image/png"},          {"svg", "image/svg+xml"},    {"ttf", "font/ttf"},
    {"txt", "text/plain"},         {"wasm", "application/wasm"}, {"wav", "audio/wav"},
    {"webp", "image/webp"},        {"woff", "font/woff"},       {"woff2", "font/woff2"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // In "dir.v1/readme" the last dot belongs to a folder, so the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    const std::string_view ext = path.substr(dot + 1);
    // Keeps the copy below within `lower`.
    if (ext.size() > 8) return "application/octet-stream";
    char lower[8];
    std::transform(ext.begin(), ext.end(), lower,
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const std::string_view key(lower, ext.size());
    for (const auto& [name, type] : TYPES)
        if (name == key) return type;
    return "application/octet-stream";
}

}  // namespace orvia::context
