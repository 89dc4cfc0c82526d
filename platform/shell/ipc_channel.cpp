/*
 * Numbers the messages of a channel and passes them to its deliver function, turns a message into
 * page script, and parses the channel text a page sends.
 */
#include "platform/shell/ipc_channel.hpp"

#include <charconv>

namespace orvia::shell {

IpcChannel::IpcChannel(Deliver deliver) : m_state(std::make_shared<State>()) {
    m_state->deliver = std::move(deliver);
}

void IpcChannel::send(JsonValue message) const {
    if (!m_state || !m_state->deliver) return;
    // Concurrent sends may reach `deliver` out of order; the index keeps their place.
    const std::uint64_t index = m_state->next.fetch_add(1);
    m_state->deliver(index, std::move(message));
}

std::string channel_script(const ChannelMessage& message) {
    // Without the global function the && stops before the call; invalid UTF-8 is replaced, not
    // thrown on.
    return "globalThis.__ORVIA_CHANNEL__ && globalThis.__ORVIA_CHANNEL__(" + std::to_string(message.channel) + ", " +
           std::to_string(message.index) + ", " +
           message.message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

std::optional<ChannelRef> parse_channel_ref(std::string_view text) {
    constexpr std::uint64_t MAX_SAFE_INTEGER = (std::uint64_t{1} << 53) - 1;
    if (!text.starts_with(CHANNEL_PREFIX)) return std::nullopt;
    text.remove_prefix(CHANNEL_PREFIX.size());
    // 2^53 - 1 has 16 digits, so from_chars cannot overflow; "0" passes, "07" does not.
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || id > MAX_SAFE_INTEGER) return std::nullopt;
    return ChannelRef{id};
}

}  // namespace orvia::shell
