#pragma once
// Values of the build itself, re-read at every build (not once at configure time).

#include <string_view>

namespace orvia::context {

struct BuildInfo {
    std::string_view version;  // the package version
    std::string_view commit;   // full git commit, or "unknown" outside a work tree
    std::string_view branch;   // "HEAD" when detached
    bool dirty;                // tracked files differ from the commit
};

const BuildInfo& build_info() noexcept;

}  // namespace orvia::context
