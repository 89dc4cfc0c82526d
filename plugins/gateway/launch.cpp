// The agent's launch: executable, working folder, pipes, process group and environment.

#include "plugins/gateway/launch.hpp"
#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/paths.hpp"

#include "context/build_info.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/log-setup/log.hpp"
#include "libs/utils/system_info.hpp"
#include "platform/process/env_lock.hpp"
#include "platform/text/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#ifndef ORVIA_SERVICE_ORIGIN
#error "ORVIA_SERVICE_ORIGIN must be set by the build"
#endif

namespace orvia::gateway {

namespace {

// The same log target as in manager.cpp, so launch lines appear among the manager's own.
constexpr const char* LOG_TARGET = "gateway::manager";

bool status_ok(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// The build's commit as 12 lower-case hex digits; zeros outside a work tree.
std::string commit_id() {
    std::string commit(context::build_info().commit);
    // The length is tested first, which keeps begin() + 12 inside the string. "3F2A9C0D1E4B77"
    // passes and ends as "3f2a9c0d1e4b"; "3F2A" is too short and gives the zeros. The cast matters
    // because isxdigit is undefined for negative char values.
    const bool hex = commit.size() >= 12 &&
                     std::all_of(commit.begin(), commit.begin() + 12, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex) return "000000000000";
    commit.resize(12);
    std::transform(commit.begin(), commit.end(), commit.begin(), [](unsigned char c) { return std::tolower(c); });
    return commit;
}

// A path that is not valid UTF-8 becomes an empty value, not one with replaced characters, which
// would name a different folder.
std::string strict_text(const fs::path& path) {
    return text::is_valid_utf8(path.native()) ? path.native() : std::string();
}

}  // namespace

std::string prepend_tool_folders(std::string current, const RuntimeTools& tools) {
    for (const auto& [name, executable] : tools) {
        const fs::path folder = executable.parent_path();
        // An executable given without a folder has an empty parent and adds nothing.
        if (folder.empty() || !text::is_valid_utf8(folder.native())) continue;
        bool present = false;
        // For "/a:/b" the entries start at 0 and 3, and the next start, 6, is past the size of 5
        // and ends the loop. The <= also visits the empty entry after a trailing colon.
        for (std::size_t start = 0; start <= current.size();) {
            std::size_t end = current.find(':', start);
            if (end == std::string::npos) end = current.size();
            if (std::string_view(current).substr(start, end - start) == folder.native()) present = true;
            start = end + 1;
        }
        // A later tool lands in front of an earlier one: "/usr/bin" with "/n/node" and then
        // "/u/uv" becomes "/u:/n:/usr/bin". Because the grown text is searched for the next tool,
        // two tools in one folder add it once.
        if (!present) current = folder.native() + ":" + current;
    }
    return current;
}

std::string runtime_tools_json(const RuntimeTools& tools) {
    std::map<std::string, std::string> members;  // byte order of the keys
    // If a name occurs twice, the later path wins. The lossy text also keeps dump() from throwing,
    // as nlohmann's default handling does on invalid UTF-8.
    for (const auto& [name, executable] : tools) members[name + "_path"] = path_text_lossy(executable);
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return object.dump();
}

shell::asio::awaitable<GatewayResult<void>> GatewayManager::spawn_process(std::uint16_t port) {
    auto agent = resource_binary(m_app.path(), "agent", "orvia-agent");
    if (!agent) co_return fail(agent.error());
    const fs::path cwd = agent->parent_path();
    if (cwd.empty()) co_return fail(GatewayError::path("Agent binary has no parent directory"));
    ORVIA_INFO(LOG_TARGET, "[Gateway] Resolved agent launch paths: agent_exists={}, cwd_exists={}", status_ok(*agent),
               status_ok(cwd));
    process::Launch launch;
    launch.program = agent->native();
    launch.cwd = cwd;
    launch.stdin_mode = process::Stdio::Inherit;
    launch.stdout_mode = process::Stdio::Pipe;
    launch.stderr_mode = process::Stdio::Pipe;
    // In a group of its own, the agent and the children that stay in it can be signalled together
    // without the signal reaching the application.
    launch.group = process::ProcessGroup::NewGroup;
    inject_env(launch);
    co_return m_process.spawn(launch, port);
}

void GatewayManager::inject_env(process::Launch& launch) {
    const auto& paths = m_app.path();
    std::string current = process::get_env("PATH").value_or("");
    // A PATH that is not valid UTF-8 is dropped as a whole, leaving just the tool folders.
    if (!text::is_valid_utf8(current)) current.clear();
    RuntimeTools tools;
    // A tool that does not resolve is left out of both PATH and the sealed tool list; the launch
    // goes on without it.
    for (const auto& [name, resolver] : {std::pair<const char*, ToolResolver>{"node", ResourcePaths::node_binary},
                                         {"uv", ResourcePaths::uv_binary},
                                         {"python", ResourcePaths::python_binary}})
        if (auto tool = resolve_runtime_tool(paths, name, resolver)) tools.push_back(std::move(*tool));
    // Added before the home is resolved, so the agent gets this PATH even when the early return
    // below leaves out the other variables.
    launch.env.emplace_back("PATH", prepend_tool_folders(std::move(current), tools));

    auto home = HomePaths::resolve_for_app(paths);
    if (!home) {
        ORVIA_WARN(LOG_TARGET, "[Gateway] Failed to resolve the gateway runtime paths: {}", home.error().display());
        return;
    }
    // Taken from m_port, not from spawn_process's argument. Whoever switches ports must therefore
    // store the new one in m_port before the launch, as start_inner and resolve_start_port do.
    const std::string port = std::to_string(m_port.get());
    const std::string os_version = utils::SystemInfo::current().long_os_version;
    const std::string origin = ORVIA_SERVICE_ORIGIN;

    // ORVIA_HOME does more than configure the agent: GatewayManager::foreign_reason later reads it
    // from the running process to tell this profile's agent from another's.
    std::vector<std::pair<std::string, std::string>> variables{
        {"ORVIA_HOME", strict_text(home->home)},
        {"ORVIA_WORKSPACE_DIR", strict_text(home->workspace)},
        {"ORVIA_WS_PORT", port},
        {"ORVIA_HTTP_ENDPOINT", origin},
        {"ORVIAAPP_API_BASE_URL", origin + "/api/v1"},
        {"ORVIA_APP_VERSION", m_app.package_info().version},
        {"ORVIA_APP_COMMIT", commit_id()},
        {"ORVIA_OS_VERSION", os_version},
        {"PYTHONIOENCODING", "utf-8"},
        {"PYTHONUTF8", "1"},
    };
    if (auto auth_file = paths.auth_file()) variables.emplace_back("ORVIA_AUTH_FILE", path_text_lossy(*auth_file));
    if (auto sealed = crypto::encrypt(runtime_tools_json(tools)))
        variables.emplace_back("ORVIA_RUNTIME", std::move(*sealed));
    else
        ORVIA_WARN(LOG_TARGET, "[Gateway] Failed to encrypt ORVIA_RUNTIME: {}", sealed.error().display());

    // The names are joined here because the loop below moves the strings out of `variables`.
    std::string keys;
    for (const auto& [name, value] : variables) {
        if (!keys.empty()) keys += ", ";
        keys += name;
    }
    const std::size_t count = variables.size();
    for (auto& variable : variables) launch.env.push_back(std::move(variable));
    // Only the names: the values include the sealed tool list and the sign-in file's place.
    ORVIA_INFO(LOG_TARGET, "[Gateway] Injected agent environment variables: count={}, keys=[{}]", count, keys);
}

}  // namespace orvia::gateway
