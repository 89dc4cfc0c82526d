#pragma once
// The core behind an application handle, for the shell's own parts (the event plugin, the test
// driver); plugins and tests outside the shell use the handle's public API.

#include "platform/shell/app.hpp"

#include <memory>

namespace orvia::shell::detail {

struct CoreAccess {
    static const std::shared_ptr<AppCore>& of(const AppHandle& app) noexcept { return app.m_core; }
    static const std::shared_ptr<AppCore>& of(const App& app) noexcept { return app.m_core; }
};

inline const std::shared_ptr<AppCore>& core_of(const AppHandle& app) noexcept { return CoreAccess::of(app); }
inline const std::shared_ptr<AppCore>& core_of(const App& app) noexcept { return CoreAccess::of(app); }

}  // namespace orvia::shell::detail
