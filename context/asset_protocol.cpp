#include "context/asset_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "context/mime.hpp"
#include "context/serving.hpp"
#include "platform/text/escape.hpp"

namespace orvia::context {

namespace {

AssetResponse status_only(int status) { return {status, {}, {}, std::nullopt}; }

struct ByteRange {
    std::uint64_t first = 0, last = 0;
};

// One "bytes=" range. None: no usable range header (serve whole); first > last: unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
    unsatisfiable = false;
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return std::nullopt;
    const std::string_view ranges = header.substr(unit.size());
    if (ranges.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole file
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits, std::uint64_t& value) {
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
        return ByteRange{b >= size ? 0 : size - b, size - 1};
    }
    if (!number(left, a)) return std::nullopt;
    if (right.empty()) b = size == 0 ? 0 : size - 1;
    else if (!number(right, b) || b < a) return std::nullopt;
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    return ByteRange{a, std::min(b, size - 1)};
}

}  // namespace

Result<AssetScope> AssetScope::resolve(const AssetScopeSettings& settings, const FolderResolver& folders) {
    AssetScope scope;
    const GlobOptions options{.literal_separator = true,
                              .require_literal_leading_dot = settings.require_literal_leading_dot};
    auto build = [&](const std::string& pattern, std::vector<GlobPattern>& into) -> Result<void> {
        const auto slash = pattern.find('/');
        const std::string first = pattern.substr(0, slash);
        const std::string rest = slash == std::string::npos ? "" : pattern.substr(slash);
        std::string text = pattern;
        // Any other first component ("$APP") stays literal: a relative pattern no absolute path matches.
        if (FolderResolver::is_variable(first)) {
            const auto folder = folders.resolve(first);
            if (!folder) return {};  // unresolvable here: the pattern is dropped
            std::error_code ec;
            const auto base = std::filesystem::weakly_canonical(*folder, ec);
            if (ec) return {};
            text = glob_escape(base.string()) + rest;
        }
        into.push_back(ORVIA_TRY(GlobPattern::compile(text, options)));
        return {};
    };
    for (const auto& p : settings.allow) ORVIA_TRY(build(p, scope.m_allow));
    for (const auto& p : settings.deny) ORVIA_TRY(build(p, scope.m_deny));
    return scope;
}

bool AssetScope::allows(std::string_view path) const noexcept {
    for (const auto& p : m_deny)
        if (p.matches(path)) return false;
    for (const auto& p : m_allow)
        if (p.matches(path)) return true;
    return false;
}

AssetResponse serve_asset(const AssetScope& scope, const AssetRequest& request) {
    if (!request.from_own_page) return status_only(403);
    const std::string path = percent_decode_bytes(request.path);
    const auto refuse = [&] {
        AssetResponse r = status_only(403);
        r.log_warning = "asset protocol not configured to allow the path: " + text::escape_control_chars(path);
        return r;
    };
    if (path.find('\0') != std::string::npos || path.empty() || path.front() != '/') return refuse();

    std::error_code ec;
    const std::string canonical = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) return status_only(404);
    if (!scope.allows(canonical)) return refuse();

    const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return status_only(404);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return status_only(404);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    AssetResponse response;
    response.headers.emplace_back("Content-Type", std::string(mime_type_for(canonical)));
    response.headers.emplace_back("Accept-Ranges", "bytes");
    std::uint64_t first = 0, count = size;
    if (request.range) {
        bool unsatisfiable = false;
        const auto range = parse_range(*request.range, size, unsatisfiable);
        if (unsatisfiable) {
            ::close(fd);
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
    response.body.resize(count);
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, response.body.data() + done, count - done, static_cast<off_t>(first + done));
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (done != count) return status_only(404);  // the file shrank under us
    response.headers.emplace_back("Content-Length", std::to_string(count));
    return response;
}

}  // namespace orvia::context
