// AppHandle::clipboard_file_paths: the toolkit's clipboard lives on the main thread, so the
// request goes there and the caller waits for the answer, with a bound.

#include "platform/shell/app.hpp"
#include "platform/shell/core/app_core.hpp"

#include <future>

namespace orvia::shell {

std::vector<std::string> AppHandle::clipboard_file_paths(std::chrono::milliseconds timeout) const {
    if (is_main_thread()) return {};
    // Shared: the answer may come after this call gave up waiting.
    auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = answer->get_future();
    std::weak_ptr<detail::AppCore> weak = m_core;
    auto asked = run_on_main_thread([weak, answer]() mutable {
        auto core = weak.lock();
        if (!core) return;
        auto once = std::make_shared<std::once_flag>();
        core->backend().request_clipboard_files([answer, once](std::vector<std::string> paths) {
            std::call_once(*once, [&] { answer->set_value(std::move(paths)); });
        });
    });
    if (!asked) return {};
    if (future.wait_for(timeout) != std::future_status::ready) return {};
    try {
        return future.get();
    } catch (const std::future_error&) {
        return {};  // the loop ended before it answered
    }
}

}  // namespace orvia::shell
