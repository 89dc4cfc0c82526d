#pragma once
// A GoogleTest program's async runtime. The program owns it and stops it (its workers joined)
// after the last test, before exit destroys the statics a worker's task may still use; the
// shell is handed a pointer that does not own it. The first call builds it, later calls (from
// any fixture of the program) find it.
//
//   ASSERT_TRUE(shell::testing::own_async_runtime(shell::RuntimeOptions{4}));

#include "platform/base/result.hpp"
#include "platform/shell/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace orvia::shell::testing {

namespace detail {

class RuntimeOwner : public ::testing::Environment {
public:
    explicit RuntimeOwner(std::shared_ptr<Runtime> runtime) : m_runtime(std::move(runtime)) {}
    void TearDown() override { m_runtime.reset(); }

private:
    std::shared_ptr<Runtime> m_runtime;
};

}  // namespace detail

inline Result<void> own_async_runtime(RuntimeOptions options = {}) {
    static const Result<void> built = [&]() -> Result<void> {
        if (has_async_runtime()) return {};
        auto runtime = Runtime::build(options);
        if (!runtime) return fail(std::move(runtime).error());
        set_async_runtime(std::shared_ptr<Runtime>(std::shared_ptr<void>(), runtime->get()));
        ::testing::AddGlobalTestEnvironment(new detail::RuntimeOwner(std::move(runtime).value()));
        return {};
    }();
    return built;
}

}  // namespace orvia::shell::testing
