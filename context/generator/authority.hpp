#pragma once
// Build step of the command authority: the permission manifests, expanded by the naming rule and
// checked, and the capability set resolved from permissions into command grants. Any bad input
// fails the build with a message naming the file and the entry.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace orvia::context::gen {

// Reads every *.json manifest of `folder` and returns the permission table as JSON:
// { "<set>": { "default": {identifier, description, permissions: [...]},
//              "permissions": { "<id>": {identifier, commands: {allow, deny}, scope: {allow?, deny?}} },
//              "commands": [...] } }
Result<nlohmann::json> load_manifests(const std::filesystem::path& folder);

// The same for manifests given as parsed documents (name of the source, document).
Result<nlohmann::json> expand_manifests(const std::vector<std::pair<std::string, nlohmann::json>>& documents);

// Resolves capability documents against the table:
// { app_manifest, allowed: {key: [grant]}, denied: {key: [grant]},
//   command_scopes: [{number, allow, deny}], global_scopes: {set: {allow, deny}} }
Result<nlohmann::json> resolve_capabilities(const nlohmann::json& table,
                                            const std::vector<std::pair<std::string, nlohmann::json>>& capabilities);

// Reads <plugin>.txt command lists and checks each name against the plugin's manifest:
// a command that the plugin answers but its manifest does not name fails.
Result<std::map<std::string, std::vector<std::string>>> load_plugin_commands(const std::filesystem::path& folder,
                                                                             const nlohmann::json& table);

Result<nlohmann::json> read_json(const std::filesystem::path& path);

}  // namespace orvia::context::gen
