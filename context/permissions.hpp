#pragma once
// The permission table: one manifest per command set that the interface reaches through a plugin.
// Read-only once the context is built.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvia::context {

// A scope entry is a structured value; every entry here is an object {"url"|"path": pattern}.
using ScopeEntry = nlohmann::json;

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<ScopeEntry>> allowed_scope;
    std::optional<std::vector<ScopeEntry>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // "<id>" of the same manifest, or "<set>:<id>"
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;

    const Permission* permission(const std::string& identifier) const {
        const auto it = permissions.find(identifier);
        return it == permissions.end() ? nullptr : &it->second;
    }
};

// Keyed by command-set name, in byte order ("core" before "core:app").
using PermissionTable = std::map<std::string, PermissionManifest, std::less<>>;

// From the generator's expanded JSON form.
PermissionTable permission_table_from_json(const nlohmann::json& table);

}  // namespace orvia::context
