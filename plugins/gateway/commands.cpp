#include "plugins/gateway/commands.hpp"

#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/workspace.hpp"

#include "platform/json/args.hpp"
#include "platform/shell/app.hpp"

#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace orvia::gateway {

namespace {

using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;
using Reply = shell::asio::awaitable<Result<JsonValue>>;
using Manager = std::shared_ptr<GatewayManager>;

struct NoArgs {};
inline auto orvia_json_fields(std::type_identity<NoArgs>) { return json::record<NoArgs>("NoArgs"); }

struct ApplyArgs {
    std::string directory;
};
ORVIA_JSON_RECORD(ApplyArgs, directory)

template <class T>
std::string argument_type() {
    static_assert(std::is_same_v<T, std::string>, "give the catalogue a name for this argument type");
    return "string";
}

template <class Args>
std::vector<ArgumentSignature> arguments_of() {
    std::vector<ArgumentSignature> arguments;
    std::apply(
        [&](const auto&... fields) {
            (arguments.push_back(
                 {fields.key(), argument_type<typename std::remove_cvref_t<decltype(fields)>::value_type>()}),
             ...);
        },
        orvia_json_fields(std::type_identity<Args>{}).fields);
    return arguments;
}

struct Command {
    shell::CommandEntry entry;
    CommandSignature signature;
};

// The manager is looked up and the arguments decoded before the body runs, so a call without the
// managed state or with a bad argument waits for no lock.
template <class Args>
Command command(std::string name, std::string result, std::string documentation, Reply (*body)(Manager, Args)) {
    auto entry = shell::async_command(name, [body](AppHandle app, CommandCall call) -> Reply {
        auto manager = app.try_state<GatewayManager>();
        if (!manager) co_return fail("state not managed for field `state` on command `" + call.name + "`");
        auto args = json::read_args<Args>(call.args, call.name);
        if (!args) co_return fail(args.error());
        co_return co_await body(std::move(manager), std::move(args).value());
    });
    return {std::move(entry), {std::move(name), true, arguments_of<Args>(), std::move(result), std::move(documentation)}};
}

Result<JsonValue> answer(const GatewayResult<void>& done) {
    if (!done) return fail(done.error().display());
    return JsonValue(nullptr);
}

Reply get_gateway_info(Manager manager, NoArgs) { co_return manager->snapshot().to_json(); }

Reply gateway_start(Manager manager, NoArgs) { co_return answer(co_await manager->start()); }

Reply gateway_stop(Manager manager, NoArgs) {
    co_await manager->stop();
    co_return JsonValue(nullptr);
}

Reply gateway_restart(Manager manager, NoArgs) { co_return answer(co_await manager->restart()); }

// The workspace commands hold the lifecycle lock for the whole operation, so they never overlap
// an agent start, stop or restart.
Reply workspace_apply_directory(Manager manager, ApplyArgs args) {
    auto held = co_await manager->lifecycle_lock().lock();
    auto applied = apply_workspace_directory(manager->app().path(), args.directory);
    if (!applied) co_return fail(applied.error().display());
    co_return JsonValue(to_json(*applied));
}

Reply workspace_clear_override(Manager manager, NoArgs) {
    auto held = co_await manager->lifecycle_lock().lock();
    auto cleared = clear_workspace_override(manager->app().path());
    if (!cleared) co_return fail(cleared.error().display());
    co_return JsonValue(to_json(WorkspaceClearResult{*cleared}));
}

const std::vector<Command>& commands() {
    static const std::vector<Command> list{
        command("get_gateway_info", "GatewayInfo", " 获取 Gateway 当前状态快照（不执行健康检查，立即返回）。",
                get_gateway_info),
        command("gateway_start", "null", "", gateway_start),
        command("gateway_stop", "null", "", gateway_stop),
        command("gateway_restart", "null", "", gateway_restart),
        command("workspace_apply_directory", "WorkspaceApplyResult", "", workspace_apply_directory),
        command("workspace_clear_override", "WorkspaceClearResult", "", workspace_clear_override),
    };
    return list;
}

}  // namespace

std::vector<CommandSignature> command_catalogue() {
    std::vector<CommandSignature> catalogue;
    for (const auto& entry : commands()) catalogue.push_back(entry.signature);
    return catalogue;
}

std::vector<NamedType> type_catalogue() {
    std::vector<std::string> statuses;
    for (auto status : {GatewayStatus::Stopped, GatewayStatus::Starting, GatewayStatus::Running, GatewayStatus::Error})
        statuses.emplace_back(wire_name(status));
    return {
        {"GatewayInfo",
         {{"status", "GatewayStatus"},
          {"port", "u16"},
          {"pid", "u32 | null"},
          {"token", "string"},
          {"uptime_secs", "u64 | null"},
          {"home_dir", "string"},
          {"skills_dir", "string"},
          {"workspace_dir", "string"},
          {"error", "string | null"}},
         {},
         " 统一的 Gateway 信息结构，包含运行状态、连接参数、路径配置"},
        {"GatewayStatus", {}, std::move(statuses), ""},
        {"WorkspaceApplyResult", {{"workspaceDir", "string"}, {"copiedFiles", "usize"}}, {}, ""},
        {"WorkspaceClearResult", {{"workspaceDir", "string"}}, {}, ""},
    };
}

shell::CommandTable command_table() {
    shell::CommandTable table;
    for (const auto& entry : commands()) table.push_back(entry.entry);
    return table;
}

}  // namespace orvia::gateway
