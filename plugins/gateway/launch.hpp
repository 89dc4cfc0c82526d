#pragma once
// Pieces of the agent's launch that are plain functions of their inputs.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvia::gateway {

using RuntimeTools = std::vector<std::pair<std::string, std::filesystem::path>>;  // (name, executable)

// PATH for the agent: each tool's folder put in front of `current` in list order, unless one
// of current's ":"-separated entries is exactly that folder already.
std::string prepend_tool_folders(std::string current, const RuntimeTools& tools);

// {"node_path":..,"python_path":..,"uv_path":..}: one member per tool, keys in byte order, compact.
std::string runtime_tools_json(const RuntimeTools& tools);

}  // namespace orvia::gateway
