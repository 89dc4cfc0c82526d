/*
 * Converts the expanded permission JSON into typed manifests, one per command set. Required
 * members are read with `at`, which throws if one is absent, so a malformed table does not yield a
 * partial result.
 */
#include "context/permissions.hpp"

namespace orvia::context {

PermissionTable permission_table_from_json(const nlohmann::json& table) {
    PermissionTable out;
    for (const auto& [name, m] : table.items()) {
        PermissionManifest manifest;
        const auto& d = m.at("default");
        manifest.default_set = PermissionSet{d.at("identifier"), d.at("description"), d.at("permissions")};
        for (const auto& [id, p] : m.at("permissions").items()) {
            Permission permission{id, std::nullopt, p.at("commands").at("allow"), p.at("commands").at("deny"),
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt};
            const auto& scope = p.at("scope");
            // An absent list stays `nullopt`, distinct from an empty one. The `contains` test must
            // come first, because `[]` on a const object requires the key to exist.
            if (scope.contains("allow")) permission.allowed_scope = scope["allow"].get<std::vector<ScopeEntry>>();
            if (scope.contains("deny")) permission.denied_scope = scope["deny"].get<std::vector<ScopeEntry>>();
            manifest.permissions.emplace(id, std::move(permission));
        }
        out.emplace(name, std::move(manifest));
    }
    return out;
}

}  // namespace orvia::context
