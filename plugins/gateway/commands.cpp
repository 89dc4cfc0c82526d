#include "plugins/gateway/commands.hpp"

#include "plugins/gateway/manager.hpp"
#include "plugins/gateway/workspace.hpp"

#include "context/commands.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/not_yet_available.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace orvia::gateway {

namespace {

using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;
using Reply = shell::asio::awaitable<Result<JsonValue>>;

std::shared_ptr<GatewayManager> state_of(const AppHandle& app, const CommandCall&) {
    return app.try_state<GatewayManager>();
}

Result<JsonValue> state_missing(const CommandCall& call) {
    return fail("state not managed for field `state` on command `" + call.name + "`");
}

Result<JsonValue> answer(const GatewayResult<void>& done) {
    if (!done) return fail(done.error().display());
    return JsonValue(nullptr);
}

Reply get_gateway_info(AppHandle app, CommandCall call) {
    auto manager = state_of(app, call);
    if (!manager) co_return state_missing(call);
    co_return manager->snapshot().to_json();
}

Reply gateway_start(AppHandle app, CommandCall call) {
    auto manager = state_of(app, call);
    if (!manager) co_return state_missing(call);
    co_return answer(co_await manager->start());
}

Reply gateway_stop(AppHandle app, CommandCall call) {
    auto manager = state_of(app, call);
    if (!manager) co_return state_missing(call);
    co_await manager->stop();
    co_return JsonValue(nullptr);
}

Reply gateway_restart(AppHandle app, CommandCall call) {
    auto manager = state_of(app, call);
    if (!manager) co_return state_missing(call);
    co_return answer(co_await manager->restart());
}

}  // namespace

shell::CommandTable command_table() {
    shell::CommandTable table{
        shell::async_command("get_gateway_info", get_gateway_info),
        shell::async_command("gateway_start", gateway_start),
        shell::async_command("gateway_stop", gateway_stop),
        shell::async_command("gateway_restart", gateway_restart),
    };
    for (auto& entry : workspace_commands()) table.push_back(std::move(entry));
    std::vector<std::string_view> missing;
    for (auto name : context::commands::gateway)
        if (std::none_of(table.begin(), table.end(), [name](const auto& entry) { return entry.name == name; }))
            missing.push_back(name);
    auto rest = shell::not_yet_available_table(missing);
    std::move(rest.begin(), rest.end(), std::back_inserter(table));
    return table;
}

}  // namespace orvia::gateway
