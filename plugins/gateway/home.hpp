#pragma once
// The agent home ".orvia": its folders, the bundled configuration mirrored into it, retired
// presets removed by name, and the native host `orvia-host` deployed into its "bin" folder.
// Runs once, synchronously, in the plugin's setup before any agent starts; the mirror only adds
// and replaces files, it never deletes what the configuration folder lacks.

#include "plugins/gateway/error.hpp"
#include "platform/shell/paths.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvia::gateway {

// Skipped by the mirror at every level, files and folders alike.
inline constexpr std::array<std::string_view, 2> MIRROR_SKIPPED_NAMES{".DS_Store", ".keep"};

// Presets of earlier releases, relative to the home, removed in this order.
inline constexpr std::array<std::string_view, 20> RETIRED_PRESETS{
    "agents/avatar-agent/backend-engineer.toml",
    "agents/avatar-agent/career-coach.toml",
    "agents/avatar-agent/code-reviewer.toml",
    "agents/avatar-agent/data-analyst.toml",
    "agents/avatar-agent/finance-budget-coach.toml",
    "agents/avatar-agent/frontend-engineer.toml",
    "agents/avatar-agent/growth-operator.toml",
    "agents/avatar-agent/learning-coach.toml",
    "agents/avatar-agent/product-designer.toml",
    "agents/avatar-agent/product-manager.toml",
    "agents/avatar-agent/project-operator.toml",
    "agents/avatar-agent/qa-engineer.toml",
    "agents/avatar-agent/research-analyst.toml",
    "agents/avatar-agent/wellness-coach.toml",
    "agents/avatar-agent/writer-editor.toml",
    "agents/sub-agent/evidence-collector-subagent.toml",
    "agents/sub-agent/executor-subagent.toml",
    "agents/sub-agent/planner-subagent.toml",
    "agents/sub-agent/summarizer-subagent.toml",
    "agents/sub-agent/validator-subagent.toml",
};

inline constexpr std::string_view NATIVE_HOST_DIR = "agent";
inline constexpr std::string_view NATIVE_HOST_NAME = "orvia-host";

// Creates the folders, mirrors resources/config into the home, removes the retired presets and
// deploys the native host. A failed deployment is only a warning; the first other failure ends it.
GatewayResult<void> init_home_dir(const shell::PathResolver& paths);

// Mirrors `source` into `target`; the number of files (re)written, subfolders included.
GatewayResult<std::uint64_t> sync_resource_dir(const std::filesystem::path& source,
                                               const std::filesystem::path& target);
// True when `target` is missing or differs from `source` in size or any byte.
GatewayResult<bool> needs_copy(const std::filesystem::path& source, const std::filesystem::path& target);
GatewayResult<void> remove_retired_presets(const std::filesystem::path& home);
// Copies the bundled native host into `bin` when it differs (files::copy_atomically), then makes
// it 0755.
GatewayResult<void> deploy_native_host(const shell::PathResolver& paths, const std::filesystem::path& bin);
// The same from a known source file (what deploy_native_host does once it has found it).
GatewayResult<void> deploy_native_host_from(const std::filesystem::path& source, const std::filesystem::path& bin);

// "name.ext" -> "name.ext.<suffix>", "name" -> "name.copy.<suffix>", in the same folder: the fixed
// names older builds copied through, removed as left-overs.
std::filesystem::path deployment_sibling(const std::filesystem::path& target, std::string_view suffix);

}  // namespace orvia::gateway
