// Channel messages from command bodies to the page that passed the channel: each send queues
// one job on the main thread (the sender never waits), and the jobs run in the order queued,
// so the page gets the messages in the order sent. A message for a webview that has gone, or
// sent after the loop has ended, is lost.

#include "platform/shell/core/app_core.hpp"

namespace orvia::shell::detail {

std::function<IpcChannel(ChannelRef)> AppCore::channel_opener(const std::string& webview) {
    std::weak_ptr<AppCore> weak = weak_from_this();
    return [weak, webview](ChannelRef ref) {
        return IpcChannel([weak, webview, id = ref.id](std::uint64_t index, JsonValue message) {
            auto self = weak.lock();
            if (!self) return;
            (void)self->m_main.run_or_queue(
                [weak, message = ChannelMessage{webview, id, index, std::move(message)}]() mutable {
                    auto core = weak.lock();
                    if (!core || !core->find_webview(message.webview)) return;
                    core->m_backend->deliver_channel_message(message);
                });
        });
    };
}

}  // namespace orvia::shell::detail
