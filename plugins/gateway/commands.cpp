/*
 * Binds the gateway's commands and its two events to the shell. A call passes through the wrapper
 * made by `command`, which resolves the managed GatewayManager and hands it, with the decoded
 * arguments, to a plain coroutine body. The body runs one operation of the manager or of the
 * workspace module and turns a GatewayError into its display text. `command_set` and `events` both
 * read the one declaration built in `declared`, so the event handles used for emitting come from
 * the same set as the commands.
 */
#include "plugins/gateway/commands.hpp"

#include "plugins/gateway/exit.hpp"
#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/workspace.hpp"

#include "platform/shell/app.hpp"

#include <memory>
#include <string_view>

namespace orvia::gateway {

shell::TypeDocs orvia_type_docs(std::type_identity<GatewayInfo>) {
    return {" 统一的 Gateway 信息结构，包含运行状态、连接参数、路径配置", {}};
}

namespace {

using shell::AppHandle;
using shell::NoArgs;
using Manager = std::shared_ptr<GatewayManager>;
template <class T>
using Reply = shell::asio::awaitable<Result<T>>;

struct ApplyArgs {
    std::string directory;
};
ORVIA_JSON_RECORD(ApplyArgs, directory)

// The manager is looked up and the arguments decoded before the body runs, so a call without the
// managed state or with a bad argument waits for no lock.
template <class Args, class T>
shell::Command command(std::string name, std::string documentation, Reply<T> (*body)(Manager, Args)) {
    // `call` is a reference and is read only before the co_await. The manager and the arguments
    // are moved into the body's by-value parameters, so they live in its coroutine frame across
    // its suspensions.
    return shell::task<Args>(std::move(name), std::move(documentation),
                             [body](AppHandle app, Args args, const shell::CommandCall& call) -> Reply<T> {
                                 auto manager = app.try_state<GatewayManager>();
                                 if (!manager)
                                     co_return fail("state not managed for field `state` on command `" + call.name + "`");
                                 co_return co_await body(std::move(manager), std::move(args));
                             });
}

// Narrows a GatewayError to the plain text error that a Reply carries; the error's kind survives
// only as the prefix that display() adds.
Result<void> answer(const GatewayResult<void>& done) {
    if (!done) return fail(done.error().display());
    return {};
}

Reply<GatewayInfo> get_gateway_info(Manager manager, NoArgs) { co_return manager->snapshot(); }

Reply<void> gateway_start(Manager manager, NoArgs) { co_return answer(co_await manager->start()); }

Reply<void> gateway_stop(Manager manager, NoArgs) {
    // stop() yields nothing to check, so the command answers success once it has finished.
    co_await manager->stop();
    co_return Result<void>{};
}

Reply<void> gateway_restart(Manager manager, NoArgs) { co_return answer(co_await manager->restart()); }

// The workspace commands hold the lifecycle lock for the whole operation, so they never overlap
// an agent start, stop or restart.
Reply<WorkspaceApplyResult> workspace_apply_directory(Manager manager, ApplyArgs args) {
    // `held` must stay a named local: a discarded temporary would give the lock up before the
    // directory is applied.
    auto held = co_await manager->lifecycle_lock().lock();
    auto applied = apply_workspace_directory(manager->app().path(), args.directory);
    if (!applied) co_return fail(applied.error().display());
    co_return *applied;
}

Reply<WorkspaceClearResult> workspace_clear_override(Manager manager, NoArgs) {
    auto held = co_await manager->lifecycle_lock().lock();
    auto cleared = clear_workspace_override(manager->app().path());
    if (!cleared) co_return fail(cleared.error().display());
    co_return WorkspaceClearResult{*cleared};
}

shell::CommandSet build_command_set() {
    shell::CommandSet set{std::string(PLUGIN_NAME)};
    set.add(command("get_gateway_info", " 获取 Gateway 当前状态快照（不执行健康检查，立即返回）。", get_gateway_info));
    set.add(command("gateway_start", "", gateway_start));
    set.add(command("gateway_stop", "", gateway_stop));
    set.add(command("gateway_restart", "", gateway_restart));
    set.add(command("workspace_apply_directory", "", workspace_apply_directory));
    set.add(command("workspace_clear_override", "", workspace_clear_override));
    return set;
}

const shell::DeclaredSet<GatewayEvents>& declared() {
    // The braces are evaluated left to right, so the status event is declared before the exit
    // event. The exit event carries no data, hence the nullptr_t payload, which matches the
    // nullptr emitted by shutdown_gateway.
    return shell::declared_once<GatewayEvents>(build_command_set, [](shell::CommandSet& set) {
        return GatewayEvents{
            set.event<GatewayInfo>(STATUS_CHANGED_EVENT, "", false),
            set.event<std::nullptr_t>(EXIT_STARTED_EVENT, "The application is exiting: the agent is being stopped.", false),
        };
    });
}

}  // namespace

const shell::CommandSet& command_set() { return declared().set; }
const GatewayEvents& events() { return declared().events; }

}  // namespace orvia::gateway
