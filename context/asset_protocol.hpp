#pragma once
// The "asset" protocol: local files for the application's own pages, within the asset-protocol
// scope. Paths are resolved (symbolic links, "..") before the scope is consulted, and folder
// names are matched literally, whatever glob characters they hold. The file is then opened below
// the matched scope folder without following any link, so a folder swapped for a link between
// the check and the open does not lead out. A response is an open file and a byte range, never
// the bytes themselves: the caller streams it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/folders.hpp"
#include "context/glob.hpp"
#include "platform/base/result.hpp"
#include "platform/fs/descriptor.hpp"

namespace orvia::context {

struct AssetScopeSettings {
    std::vector<std::string> allow;  // "$HOME/**", ...
    std::vector<std::string> deny;
    bool require_literal_leading_dot = false;
};

class AssetScope {
public:
    // A pattern whose folder variable cannot be resolved is dropped; one that does not compile fails.
    [[nodiscard]] static Result<AssetScope> resolve(const AssetScopeSettings& settings, const FolderResolver& folders);

    // `path` must already be canonical.
    bool allows(std::string_view path) const noexcept { return root_of(path).has_value(); }
    // The folder of the allow pattern that admits `path` ("/" for a pattern without a folder
    // variable); none when the scope does not admit it.
    std::optional<std::string_view> root_of(std::string_view path) const noexcept;

    const std::vector<GlobPattern>& allowed() const noexcept { return m_allow; }

private:
    std::vector<GlobPattern> m_allow;
    std::vector<std::string> m_roots;  // one per allow pattern
    std::vector<GlobPattern> m_deny;
};

// An owned file descriptor.
using FileHandle = files::Descriptor;

// Opens `relative` (no "..", no empty components) below the folder `root` for reading, refusing
// any symbolic link on the way, the last component included, and anything but a regular file;
// a FIFO there is refused at once, never waited on.
[[nodiscard]] Result<FileHandle> open_beneath(const std::string& root, std::string_view relative);

struct AssetRequest {
    std::string_view path;          // the URL path, still percent-encoded: "/home/me/a%20b.png"
    bool from_own_page = false;     // the calling page is one of the application's own
    std::optional<std::string_view> range;  // the Range header, if any
};

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    FileHandle file;  // open for 200 and 206: `length` bytes from `offset` are the body
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::string> log_warning;  // for the shell's log
};

AssetResponse serve_asset(const AssetScope& scope, const AssetRequest& request);

}  // namespace orvia::context
