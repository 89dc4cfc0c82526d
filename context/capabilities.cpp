/*
 * Decides whether a call from the interface may reach a command, and with which scopes. from_json
 * fills the two grant maps and the scope tables from the resolved JSON; the other methods only
 * read them. authorize and check both settle a plugin command through allowed_for, so they agree
 * on the same full name, but authorize also gathers the matching grants and their scope entries.
 * What it gathers are pointers into the set, so an Authorization must not outlive the
 * CapabilitySet it came from.
 */
#include "context/capabilities.hpp"

#include <array>
#include <cstring>

namespace orvia::context {

std::string command_not_allowed(std::string_view full_name) {
    return "Command " + std::string(full_name) + " not allowed by ACL";
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

namespace {

Result<std::vector<GlobPattern>> label_patterns(const nlohmann::json& list) {
    std::vector<GlobPattern> out;
    for (const auto& p : list) out.push_back(ORVIA_TRY(GlobPattern::compile(p.get<std::string>(), {.literal_separator = false})));
    return out;
}

// Grants keep their order from the JSON list, which is the order authorize later reports them in.
// Fields are read with at(), so a missing one throws a JSON exception instead of coming back as a
// failed Result.
Result<CapabilitySet::GrantMap> grant_map(const nlohmann::json& map) {
    CapabilitySet::GrantMap out;
    for (const auto& [key, grants] : map.items()) {
        auto& list = out[key];
        for (const auto& g : grants) {
            CommandGrant grant;
            // A local grant keeps the default kind and an empty remote_url, so its JSON may leave
            // "remote" out.
            if (!g.at("local").get<bool>()) {
                grant.context.kind = GrantContext::Kind::Remote;
                grant.context.remote_url = ORVIA_TRY(GlobPattern::compile(g.at("remote").get<std::string>(), {.literal_separator = false}));
            }
            grant.windows = ORVIA_TRY(label_patterns(g.at("windows")));
            grant.webviews = ORVIA_TRY(label_patterns(g.at("webviews")));
            // The field must be present even for an unscoped grant: null means no scope, a number
            // is a key into the command scopes.
            if (!g.at("scope").is_null()) grant.scope = g["scope"].get<std::uint64_t>();
            list.push_back(std::move(grant));
        }
    }
    return out;
}

// A side that is left out becomes an empty list.
AccessScope access_scope(const nlohmann::json& s) {
    return {s.value("allow", nlohmann::json::array()).get<std::vector<ScopeEntry>>(),
            s.value("deny", nlohmann::json::array()).get<std::vector<ScopeEntry>>()};
}

}  // namespace

Result<CapabilitySet> CapabilitySet::from_json(const nlohmann::json& resolved) {
    CapabilitySet set;
    set.m_application_manifest = resolved.at("app_manifest").get<bool>();
    set.m_allowed = ORVIA_TRY(grant_map(resolved.at("allowed")));
    set.m_denied = ORVIA_TRY(grant_map(resolved.at("denied")));
    for (const auto& s : resolved.at("command_scopes")) set.m_command_scopes[s.at("number").get<std::uint64_t>()] = access_scope(s);
    for (const auto& [name, s] : resolved.at("global_scopes").items()) set.m_global_scopes.emplace(name, access_scope(s));
    // authorize looks scopes up with at(), which would throw on an unknown number, so a dangling
    // reference is refused here at load. Denied grants are left out because their scope is never
    // read.
    for (const auto& [key, grants] : set.m_allowed)
        for (const auto& g : grants)
            if (g.scope && !set.m_command_scopes.count(*g.scope))
                return fail("capability set: " + key + " names scope " + std::to_string(*g.scope) + ", which does not exist");
    return set;
}

// The context must fit first, then one matching label is enough, be it the webview's or the
// window's. A grant with both lists empty matches nothing.
bool CapabilitySet::grant_matches(const CommandGrant& grant, const CallOrigin& origin) const noexcept {
    // The kinds do not overlap: a Remote grant never covers a local page, even if its pattern
    // would match the URL.
    const bool context_ok = grant.context.kind == GrantContext::Kind::Local
                                ? origin.local
                                : !origin.local && grant.context.remote_url && grant.context.remote_url->matches(origin.page_url);
    if (!context_ok) return false;
    for (const auto& p : grant.webviews)
        if (p.matches(origin.webview_label)) return true;
    for (const auto& p : grant.windows)
        if (p.matches(origin.window_label)) return true;
    return false;
}

bool CapabilitySet::any_match(const GrantMap& map, std::string_view key, const CallOrigin& origin) const noexcept {
    const auto it = map.find(key);
    if (it == map.end()) return false;
    for (const auto& g : it->second)
        if (grant_matches(g, origin)) return true;
    return false;
}

// Deny before allow: a matching deny entry refuses whatever the grants say.
bool CapabilitySet::allowed_for(std::string_view key, const CallOrigin& origin) const noexcept {
    return !any_match(m_denied, key, origin) && any_match(m_allowed, key, origin);
}

Result<Authorization> CapabilitySet::authorize(std::string_view command_name, const CallOrigin& origin) const {
    if (command_name.substr(0, PLUGIN_COMMAND_PREFIX.size()) != PLUGIN_COMMAND_PREFIX) {
        // The application's own command set: no manifest, so no lookup; but never for a foreign page.
        if (!m_application_manifest && origin.local) return Authorization{};
        // With an application manifest the key is the bare command name, without a prefix. The
        // authorization stays empty here, so scopes of the matching grants are not handed on.
        if (m_application_manifest && allowed_for(command_name, origin)) return Authorization{};
        return fail(command_not_allowed(command_name));
    }
    if (!allowed_for(command_name, origin)) return fail(command_not_allowed(command_name));

    Authorization out;
    // The lookup cannot miss: allowed_for has just found a matching grant under this same key.
    for (const auto& g : m_allowed.find(command_name)->second) {
        if (!grant_matches(g, origin)) continue;
        out.grants.push_back(&g);
        if (!g.scope) continue;
        const AccessScope& scope = m_command_scopes.at(*g.scope);
        for (const auto& e : scope.allow) out.allow.push_back(&e);
        for (const auto& e : scope.deny) out.deny.push_back(&e);
    }
    const std::string_view rest = command_name.substr(PLUGIN_COMMAND_PREFIX.size());
    // The set name is the text between the prefix and the bar: "plugin:misc|list_dir" leaves
    // "misc|list_dir", which gives "misc". Without a bar the whole rest is taken as the name.
    const auto global = m_global_scopes.find(rest.substr(0, rest.find('|')));
    if (global != m_global_scopes.end()) out.global_scope = &global->second;
    return out;
}

Result<void> CapabilitySet::check(std::string_view command_set, std::string_view command,
                                  const CallOrigin& origin) const {
    // The key is put together on the stack: the check of a granted call allocates nothing.
    std::array<char, 256> buffer;
    // The 1 is for the bar: "plugin:misc|list_dir" takes 7 + 4 + 1 + 8 = 20 bytes. The copies
    // below must write exactly this many, as there is no terminator and the view is built from
    // this size.
    const std::size_t size = PLUGIN_COMMAND_PREFIX.size() + command_set.size() + 1 + command.size();
    std::string heap;
    char* key = buffer.data();
    // A key of exactly 256 bytes still fits the stack buffer; from 257 on the string provides the
    // room.
    if (size > buffer.size()) {
        heap.resize(size);
        key = heap.data();
    }
    char* at = key;
    at = std::copy(PLUGIN_COMMAND_PREFIX.begin(), PLUGIN_COMMAND_PREFIX.end(), at);
    at = std::copy(command_set.begin(), command_set.end(), at);
    *at++ = '|';
    std::copy(command.begin(), command.end(), at);
    const std::string_view full(key, size);
    if (!allowed_for(full, origin)) return fail(command_not_allowed(full));
    return {};
}

}  // namespace orvia::context
