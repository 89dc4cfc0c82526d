/*
 * Answers a page's request for a local file with an open descriptor, a byte range and headers.
 * AssetScope::resolve first turns the configured patterns into compiled globs, each allow pattern
 * paired with a root folder. serve_asset then decodes and canonicalises the requested path, asks
 * root_of for the root that admits it, and opens the rest of the path below that root through
 * open_beneath. Only then does it read the size and apply the Range header, so type, size and body
 * all belong to the descriptor that was opened.
 */
#include "context/asset_protocol.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "context/mime.hpp"
#include "platform/fs/user_file.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/percent.hpp"

namespace orvia::context {

namespace {

AssetResponse status_only(int status) {
    AssetResponse r;
    r.status = status;
    return r;
}

// Returns -1 with errno set on failure, which open_file_beneath relies on to detect ENOSYS. The
// zeroed struct matters: openat2 rejects a nonzero mode when no file is being created.
int open_with(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// Without openat2 (kernels before 5.6, some sandboxes): one component at a time, none a link.
Result<FileHandle> open_walking(const std::string& root, std::string_view relative) {
    FileHandle dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail("cannot open " + root);
    for (;;) {
        // For "a/b.png" the first pass opens folder "a" and the second opens file "b.png" inside
        // it. O_NOFOLLOW guards only the final component of a path, so passing one name at a time
        // makes it cover them all. The caller has already refused "..", which this loop does not
        // check.
        const auto slash = relative.find('/');
        const std::string name(relative.substr(0, slash));
        if (slash == std::string_view::npos) {
            FileHandle file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!file) return fail("cannot open " + name);
            return file;
        }
        FileHandle next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail("cannot open " + name);
        dir = std::move(next);
        relative.remove_prefix(slash + 1);
    }
}

// Both ends are inclusive, as in the header: 0 to 99 is 100 bytes.
struct ByteRange {
    std::uint64_t first = 0, last = 0;
};

// One "bytes=" range. None: no usable range header (serve whole); first > last: unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
    // An unsatisfiable range is reported by this flag along with an empty result, so the caller
    // must test the flag first. A range that is returned has first <= last < size.
    unsatisfiable = false;
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return std::nullopt;
    const std::string_view ranges = header.substr(unit.size());
    if (ranges.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole file
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits, std::uint64_t& value) {
        // Nineteen digits stay below 2^64, so the sum cannot overflow; a longer number counts as
        // malformed.
        if (digits.empty() || digits.size() > 19) return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::uint64_t a = 0, b = 0;
    const std::string_view left = ranges.substr(0, dash), right = ranges.substr(dash + 1);
    if (left.empty()) {  // the last b bytes
        if (!number(right, b)) return std::nullopt;
        if (b == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        // With size 1000, "-200" gives 800 to 999, and "-5000" is clamped to 0 to 999.
        return ByteRange{b >= size ? 0 : size - b, size - 1};
    }
    if (!number(left, a)) return std::nullopt;
    // With size 1000, "500-" ends at 999. An empty file uses 0 so that size - 1 does not wrap, and
    // the check below then finds it unsatisfiable. A reversed range such as "9-5" is ignored, so
    // the whole file is served.
    if (right.empty()) b = size == 0 ? 0 : size - 1;
    else if (!number(right, b) || b < a) return std::nullopt;
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    // An end past the file is cut back: "900-5000" of 1000 bytes becomes 900 to 999.
    return ByteRange{a, std::min(b, size - 1)};
}

}  // namespace


namespace {

// The opening of the file itself, with or without openat2.
Result<FileHandle> open_file_beneath(const std::string& root, std::string_view relative) {
    // Refuses an empty path, a leading, trailing or doubled slash, and dot components. It must run
    // before either way of opening, since open_walking has no such check.
    for (std::string_view rest = relative;;) {
        const auto slash = rest.find('/');
        const auto name = rest.substr(0, slash);
        if (name.empty() || name == "." || name == "..") return fail("not a plain relative path");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    constexpr std::uint64_t no_links = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // Links are refused along the whole root path, so the root has to be canonical already;
    // resolve stores it that way.
    FileHandle dir(open_with(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, no_links));
    // Only a missing system call leads to the fallback. Other errors, such as ELOOP for a link,
    // must stay failures.
    if (!dir && errno == ENOSYS) return open_walking(root, relative);
    if (!dir) return fail("cannot open " + root);
    const std::string rest(relative);
    FileHandle file(open_with(dir.get(), rest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                              no_links | RESOLVE_BENEATH));
    if (!file) return fail("cannot open " + rest);
    return file;
}

}  // namespace

Result<FileHandle> open_beneath(const std::string& root, std::string_view relative) {
    // Opened without waiting: this runs on the main thread, and a FIFO in the temporary folder,
    // which any local user can make, would otherwise freeze the interface at its open.
    FileHandle file = ORVIA_TRY(open_file_beneath(root, relative));
    if (auto settled = files::settle_user_file(file.get(), relative); !settled) return fail(settled.error().text);
    return file;
}

Result<AssetScope> AssetScope::resolve(const AssetScopeSettings& settings, const FolderResolver& folders) {
    AssetScope scope;
    const GlobOptions options{.literal_separator = true,
                              .require_literal_leading_dot = settings.require_literal_leading_dot};
    auto build = [&](const std::string& pattern, std::vector<GlobPattern>& into,
                     std::vector<std::string>* roots) -> Result<void> {
        const auto slash = pattern.find('/');
        const std::string first = pattern.substr(0, slash);
        const std::string rest = slash == std::string::npos ? "" : pattern.substr(slash);
        std::string text = pattern;
        std::string root = "/";
        // Any other first component ("$APP") stays literal: a relative pattern no absolute path matches.
        if (FolderResolver::is_variable(first)) {
            const auto folder = folders.resolve(first);
            if (!folder) return {};  // unresolvable here: the pattern is dropped
            std::error_code ec;
            // Requests are matched in canonical form, so a folder reached through a link would
            // never match unless its own links were resolved here.
            const auto base = std::filesystem::weakly_canonical(*folder, ec);
            if (ec) return {};
            text = glob_escape(base.string()) + rest;
            root = base.string();
        }
        // Compiled before the root is stored: a failure returns first, and m_allow and m_roots
        // stay the same length, index for index.
        into.push_back(ORVIA_TRY(GlobPattern::compile(text, options)));
        if (roots) roots->push_back(std::move(root));
        return {};
    };
    for (const auto& p : settings.allow) ORVIA_TRY(build(p, scope.m_allow, &scope.m_roots));
    for (const auto& p : settings.deny) ORVIA_TRY(build(p, scope.m_deny, nullptr));
    return scope;
}

// A deny match wins over every allow pattern; after that the first matching allow pattern, in
// settings order, decides the root. The returned view points into m_roots, so it must not outlive
// the scope.
std::optional<std::string_view> AssetScope::root_of(std::string_view path) const noexcept {
    for (const auto& p : m_deny)
        if (p.matches(path)) return std::nullopt;
    for (std::size_t i = 0; i < m_allow.size(); ++i)
        if (m_allow[i].matches(path)) return std::string_view(m_roots[i]);
    return std::nullopt;
}

AssetResponse serve_asset(const AssetScope& scope, const AssetRequest& request) {
    if (!request.from_own_page) return status_only(403);
    // File names are bytes: no UTF-8 repair.
    const std::string path = text::percent_decode(request.path);
    const auto refuse = [&] {
        AssetResponse r = status_only(403);
        r.log_warning = "asset protocol not configured to allow the path: " + text::escape_control_chars(path);
        return r;
    };
    // An embedded NUL would end the path early at the system call, so the name checked and the
    // name opened could differ.
    if (path.find('\0') != std::string::npos || path.empty() || path.front() != '/') return refuse();

    std::error_code ec;
    // The part of the path that does not exist is only normalised, not rejected. A missing file
    // therefore still meets the scope: 403 outside it, 404 inside.
    const std::string canonical = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) return status_only(404);
    const auto root = scope.root_of(canonical);
    if (!root) return refuse();

    // The canonical path holds no link: one that appears now was put there since the check.
    std::string_view relative = std::string_view(canonical).substr(root->size());
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // Root "/home/me" and path "/home/me/a.png" leave "a.png"; nothing is left when the request
    // names the root folder itself.
    if (relative.empty()) return status_only(404);
    auto opened = open_beneath(std::string(*root), relative);
    if (!opened) return status_only(404);
    FileHandle file = std::move(opened).value();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return status_only(404);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    AssetResponse response;
    response.headers.emplace_back("Content-Type", std::string(mime_type_for(canonical)));
    response.headers.emplace_back("Accept-Ranges", "bytes");
    std::uint64_t first = 0, count = size;
    if (request.range) {
        bool unsatisfiable = false;
        const auto range = parse_range(*request.range, size, unsatisfiable);
        // Tested before the range, which is empty in this case too; otherwise the whole file would
        // be sent instead of a 416.
        if (unsatisfiable) {
            AssetResponse r = status_only(416);
            r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return r;
        }
        if (range) {
            response.status = 206;
            first = range->first;
            count = range->last - range->first + 1;
            response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                               std::to_string(range->last) + "/" + std::to_string(size));
        }
    }
    response.headers.emplace_back("Content-Length", std::to_string(count));
    // Ownership passes to the response, so the file stays open for the caller to stream exactly
    // the announced number of bytes.
    response.file = std::move(file);
    response.offset = first;
    response.length = count;
    return response;
}

}  // namespace orvia::context
