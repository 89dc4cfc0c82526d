#pragma once
// AppExt: the application core's operations on the application handle.

#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"

namespace orvia_lib {

using namespace orvia;

// Prepares the local AI runtime; it has nothing to prepare in this build and succeeds at once.
shell::asio::awaitable<Result<void>> setup_local_ai(shell::AppHandle app);
// The detached task of the start-up hook; a failure is fatal.
shell::asio::awaitable<void> setup_local_ai_task(shell::AppHandle app);

}  // namespace orvia_lib
