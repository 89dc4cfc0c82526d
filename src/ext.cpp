/*
 * Awaits the local AI setup and hands an error's message to fatal, because the task returns void
 * and has no other way to report it.
 */
#include "src/ext.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/base/fatal.hpp"

namespace orvia_lib {

shell::asio::awaitable<Result<void>> setup_local_ai(shell::AppHandle app) {
    (void)app;
    log::Span span(log::Level::info, "orvia_lib::ext", "setup_local_ai");
    co_return Result<void>{};
}

shell::asio::awaitable<void> setup_local_ai_task(shell::AppHandle app) {
    auto prepared = co_await setup_local_ai(std::move(app));
    if (!prepared) fatal("setup_local_ai failed: " + prepared.error().message);
}

}  // namespace orvia_lib
