#pragma once
// Commands from the interface. A call names a command, carries a JSON argument object and says
// who called; the handler answers through a Responder, exactly once, from any thread.
//
//   CommandTable table{
//       sync_command("ping", [](AppHandle&, const CommandCall& call) -> Result<JsonValue> {
//           return JsonValue("pong");
//       }),
//       async_command("fetch", [](AppHandle app, CommandCall call) -> asio::awaitable<Result<JsonValue>> {
//           auto body = co_await shell::spawn_blocking([] { return read_file(); });
//           co_return JsonValue(body);
//       }),
//   };

#include "platform/base/result.hpp"
#include "platform/shell/asio.hpp"
#include "platform/shell/ipc_channel.hpp"
#include "platform/shell/json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvia::shell {

class AppHandle;

struct Caller {
    std::string window;   // label of the calling window
    std::string webview;  // label of the calling webview
    std::string url;      // the calling page's URL
    bool local = false;   // the page is one of the application's own
};

struct CommandCall {
    std::string plugin;    // command set ("gateway"); empty for the application's own commands
    std::string name;      // command name within the set ("gateway_start")
    nlohmann::json args = nlohmann::json::object();
    Caller caller;
    // Set by the shell for calls from a page: a sender for a channel that page passed.
    std::function<IpcChannel(ChannelRef)> open_channel;

    // A channel of the calling page (an argument read as ChannelRef). Without a page to deliver
    // to, every message is lost.
    IpcChannel channel(ChannelRef ref) const { return open_channel ? open_channel(ref) : IpcChannel(); }
};

using CommandReply = Result<JsonValue>;
using ReplySink = std::function<void(CommandReply)>;

namespace detail {
struct ReplyState;
}

// Movable to any thread. The first answer wins; later ones are ignored. A Responder dropped
// without an answer answers with an error, so a caller never waits forever.
class Responder {
public:
    Responder() = default;
    Responder(std::string command, ReplySink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(JsonValue value);
    void reject(std::string error);
    void respond(CommandReply reply);
    bool answered() const noexcept;
    explicit operator bool() const noexcept { return m_state != nullptr; }

private:
    std::shared_ptr<detail::ReplyState> m_state;
};

// An invoke handler returns false when it has no command of that name (the caller then gets
// "Command <name> not found"); it must leave the responder untouched in that case.
using InvokeHandler = std::function<bool(AppHandle&, CommandCall&, Responder&)>;

using SyncCommandBody = std::function<Result<JsonValue>(AppHandle&, const CommandCall&)>;
using AsyncCommandBody = std::function<asio::awaitable<Result<JsonValue>>(AppHandle, CommandCall)>;

struct CommandEntry {
    std::string name;
    std::variant<SyncCommandBody, AsyncCommandBody> body;
};
using CommandTable = std::vector<CommandEntry>;

// A synchronous body runs inline in the invoke handler.
CommandEntry sync_command(std::string name, SyncCommandBody body);
// An asynchronous body runs as a task on the runtime; it gets its own copies of the handle and
// the call, so it may keep them across co_await.
CommandEntry async_command(std::string name, AsyncCommandBody body);
InvokeHandler make_invoke_handler(CommandTable table);

// What the capability check is asked. It returns the error text to give the caller.
struct CapabilityQuery {
    std::string_view plugin;   // command set
    std::string_view command;  // command name
    std::string_view window;
    std::string_view webview;
    std::string_view url;
    bool local = false;
};
using CapabilityCheck = std::function<Result<void>(const CapabilityQuery&)>;

// "plugin:<set>|<command>"
std::string command_key(std::string_view plugin, std::string_view command);
std::string not_allowed_text(std::string_view full_name);  // "Command <full> not allowed by ACL"
std::string not_found_text(std::string_view name);         // "Command <name> not found"

}  // namespace orvia::shell
