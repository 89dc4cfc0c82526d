#pragma once
// The resolved capability set: which plugin commands the interface may call, from which windows
// and pages, with which scopes. The shell's command bridge checks every call against it:
//
//   auto granted = capabilities.authorize("plugin:misc|list_dir", origin);
//   if (!granted) return reply_error(granted.error().message);  // "Command ... not allowed by ACL"
//   plugin.invoke(command, args, granted->command_scope(), granted->global_scope);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/glob.hpp"
#include "context/permissions.hpp"
#include "platform/base/result.hpp"
#include "platform/shell/wire_names.hpp"

namespace orvia::context {

inline constexpr std::string_view PLUGIN_COMMAND_PREFIX = shell::PLUGIN_PREFIX;

struct GrantContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::optional<GlobPattern> remote_url;  // for Remote
};

struct CommandGrant {
    GrantContext context;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    std::optional<std::uint64_t> scope;
};

struct AccessScope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

// Who calls: decided by the shell from the engine (never from the page's own payload).
struct CallOrigin {
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_url;
    bool local = false;  // a page of the application's own interface
};

// What a call that passed the check hands to its plugin.
struct Authorization {
    std::vector<const CommandGrant*> grants;  // the grants that matched, in stored order
    std::vector<const ScopeEntry*> allow;     // command scope: entries of every matched grant's scope
    std::vector<const ScopeEntry*> deny;
    const AccessScope* global_scope = nullptr;  // of the command's set, if it has one
};

// "Command plugin:misc|get_cpu_arch not allowed by ACL"
std::string command_not_allowed(std::string_view full_name);
// "Command get_git_hash not found": the command without prefix and set.
std::string command_not_found(std::string_view command);

class CapabilitySet {
public:
    using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

    // From the generator's resolved JSON form; fails on a pattern that does not compile.
    [[nodiscard]] static Result<CapabilitySet> from_json(const nlohmann::json& resolved);

    // The whole check for a command name as the interface called it. Names without "plugin:" are the
    // application's own commands: with no application manifest they are not looked up, and they
    // answer to the application's own pages only.
    [[nodiscard]] Result<Authorization> authorize(std::string_view command_name, const CallOrigin& origin) const;

    // The same decision for a plugin command, without building the authorization.
    [[nodiscard]] Result<void> check(std::string_view command_set, std::string_view command,
                                     const CallOrigin& origin) const;

    bool application_manifest() const noexcept { return m_application_manifest; }
    const GrantMap& allowed() const noexcept { return m_allowed; }
    const GrantMap& denied() const noexcept { return m_denied; }
    const std::map<std::uint64_t, AccessScope>& command_scopes() const noexcept { return m_command_scopes; }
    const std::map<std::string, AccessScope, std::less<>>& global_scopes() const noexcept { return m_global_scopes; }

private:
    bool grant_matches(const CommandGrant& grant, const CallOrigin& origin) const noexcept;
    bool any_match(const GrantMap& map, std::string_view key, const CallOrigin& origin) const noexcept;
    bool allowed_for(std::string_view key, const CallOrigin& origin) const noexcept;

    bool m_application_manifest = false;
    GrantMap m_allowed;
    GrantMap m_denied;
    std::map<std::uint64_t, AccessScope> m_command_scopes;
    std::map<std::string, AccessScope, std::less<>> m_global_scopes;
};

}  // namespace orvia::context
