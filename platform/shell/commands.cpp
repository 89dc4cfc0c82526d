/*
 * Routes calls to command bodies by name and sees that a call gets a single answer. The handler
 * looks the name up in a shared map; a synchronous body answers before the handler returns, an
 * asynchronous one is spawned on the runtime and answers when its coroutine ends. Both answer
 * through a Responder, whose state lets the first reply through.
 */
#include "platform/shell/commands.hpp"

#include "platform/shell/app.hpp"
#include "platform/shell/runtime.hpp"
#include "platform/shell/wire_names.hpp"

#include <atomic>
#include <unordered_map>

namespace orvia::shell {

namespace detail {
struct ReplyState {
    std::string command;
    ReplySink sink;
    std::atomic<bool> answered{false};

    void answer(CommandReply reply) {
        // The exchange lets one thread pass, so the sink below needs no lock.
        if (answered.exchange(true)) return;
        // Taken out before the call, so what the sink captured is freed once it returns, not when
        // the state goes.
        auto deliver = std::move(sink);
        sink = nullptr;
        if (deliver) deliver(std::move(reply));
    }
};
}  // namespace detail

Responder::Responder(std::string command, ReplySink sink)
    : m_state(std::make_shared<detail::ReplyState>()) {
    m_state->command = std::move(command);
    m_state->sink = std::move(sink);
}

// The state being replaced may still owe an answer, which a defaulted move would lose.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (m_state && !m_state->answered.load())
            m_state->answer(fail("command " + m_state->command + " was dropped without an answer"));
        m_state = std::move(other.m_state);
    }
    return *this;
}

Responder::~Responder() {
    // A moved-from Responder has no state and stays silent here.
    if (m_state && !m_state->answered.load())
        m_state->answer(fail("command " + m_state->command + " was dropped without an answer"));
}

void Responder::resolve(JsonValue value) { respond(CommandReply(std::move(value))); }
void Responder::reject(std::string error) { respond(fail(std::move(error))); }
void Responder::respond(CommandReply reply) {
    if (m_state) m_state->answer(std::move(reply));
}
bool Responder::answered() const noexcept { return m_state && m_state->answered.load(); }

CommandEntry sync_command(std::string name, SyncCommandBody body) {
    return CommandEntry{std::move(name), std::move(body)};
}

CommandEntry async_command(std::string name, AsyncCommandBody body) {
    return CommandEntry{std::move(name), std::move(body)};
}

InvokeHandler make_invoke_handler(CommandTable table) {
    // Copies of the returned handler share this one map.
    auto entries = std::make_shared<std::unordered_map<std::string, CommandEntry>>();
    for (auto& entry : table) {
        std::string name = entry.name;
        // Of two entries with one name, the later wins.
        entries->insert_or_assign(std::move(name), std::move(entry));
    }
    return [entries](AppHandle& app, CommandCall& call, Responder& responder) -> bool {
        auto it = entries->find(call.name);
        if (it == entries->end()) return false;
        if (auto* sync = std::get_if<SyncCommandBody>(&it->second.body)) {
            responder.respond((*sync)(app, call));
            return true;
        }
        const auto& body = std::get<AsyncCommandBody>(it->second.body);
        // From here the caller's call and responder are moved from. The body is copied, so the
        // task does not need the map to live on.
        app.runtime().spawn(
            [body, app, call = std::move(call), responder = std::move(responder)]() mutable
            -> asio::awaitable<void> {
                auto task = body(app, std::move(call));
                auto reply = co_await std::move(task);
                responder.respond(std::move(reply));
            });
        return true;
    };
}

std::string command_key(std::string_view plugin, std::string_view command) {
    std::string key(PLUGIN_PREFIX);
    key.append(plugin).append("|").append(command);
    return key;
}

std::string not_allowed_text(std::string_view full_name) {
    return "Command " + std::string(full_name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace orvia::shell
