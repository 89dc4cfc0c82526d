#pragma once
// A channel of the command bridge: the page creates it (api.js `Channel`) and passes it in place
// of an argument value; the command body sends JSON messages on it while it runs, and the page
// receives them in the order they were sent, apart from the command's single reply.
//
//   struct DownloadArgs { std::string url; shell::ChannelRef on_progress; };
//   ORVIA_JSON_RECORD(DownloadArgs, url, on_progress)
//   shell::IpcChannel progress = call.channel(args.on_progress);
//   progress.send({{"downloaded", n}});   // never waits; lost when the page has gone
//
// On the wire a channel is the text "__CHANNEL__:<id>", the id being the page's own number.

#include "platform/json/args.hpp"
#include "platform/shell/json.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::shell {

inline constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// What the page passed: the id of a channel it listens on.
struct ChannelRef {
    std::uint64_t id = 0;
    bool operator==(const ChannelRef&) const = default;
};

// Copyable; copies send on the same channel and share its message count. Safe from any thread.
class IpcChannel {
public:
    // Hands one message, with its position in the channel (0, 1, ...), towards the page. It must
    // not wait for the page.
    using Deliver = std::function<void(std::uint64_t index, JsonValue message)>;

    IpcChannel() = default;  // delivers nowhere: every message is lost
    explicit IpcChannel(Deliver deliver);

    void send(JsonValue message) const;

private:
    struct State {
        Deliver deliver;
        std::atomic<std::uint64_t> next{0};
    };
    std::shared_ptr<State> m_state;
};

// One message on its way to the page, as the shell hands it to a backend.
struct ChannelMessage {
    std::string webview;     // label of the webview whose page made the channel
    std::uint64_t channel = 0;
    std::uint64_t index = 0;  // position in the channel: the page delivers in this order
    JsonValue message;
    bool operator==(const ChannelMessage&) const = default;
};

// The script that hands the message to api.js in the page; a page without the channel (a page
// loaded since, which numbers its channels afresh) ignores it.
std::string channel_script(const ChannelMessage& message);

// Parses "__CHANNEL__:<id>" (decimal, at most 2^53 - 1, the page's safe integers).
std::optional<ChannelRef> parse_channel_ref(std::string_view text);

}  // namespace orvia::shell

namespace orvia::json {

template <>
struct ValueReader<shell::ChannelRef> {
    static std::string expected() { return "a channel"; }
    static Result<void> read(const nlohmann::json& value, shell::ChannelRef& out, ReadContext&) {
        if (value.is_string())
            if (auto ref = shell::parse_channel_ref(value.get_ref<const std::string&>())) {
                out = *ref;
                return {};
            }
        return fail(invalid_type(value, expected()));
    }
};

}  // namespace orvia::json
