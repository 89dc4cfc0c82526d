#pragma once
// A plugin that reads scopes (the HTTP client's URL patterns, the opener's URL and path patterns)
// converts each scope into its own form once and keeps it: one slot per command-scope number and
// one per command set's global scope, made empty when the capability set is known and filled on
// first use, from any thread.
//
//   ScopeCache<UrlPatterns> cache(context->capabilities);
//   const UrlPatterns& patterns = cache.command_scope(3, [](const AccessScope& s) { return compile(s); });

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/capabilities.hpp"

namespace orvia::context {

template <class T>
class ScopeCache {
public:
    explicit ScopeCache(const CapabilitySet& set) : m_set(&set) {
        for (const auto& [number, scope] : set.command_scopes()) m_command.emplace(number, std::make_unique<Slot>());
        for (const auto& [name, scope] : set.global_scopes()) m_global.emplace(name, std::make_unique<Slot>());
    }

    // Null when the set has no such scope.
    template <class Convert>
    const T* command_scope(std::uint64_t number, Convert&& convert) const {
        const auto it = m_command.find(number);
        if (it == m_command.end()) return nullptr;
        return &fill(*it->second, m_set->command_scopes().at(number), convert);
    }

    template <class Convert>
    const T* global_scope(std::string_view command_set, Convert&& convert) const {
        const auto it = m_global.find(std::string(command_set));
        if (it == m_global.end()) return nullptr;
        return &fill(*it->second, m_set->global_scopes().find(command_set)->second, convert);
    }

private:
    struct Slot {
        std::once_flag once;
        std::optional<T> value;
    };

    template <class Convert>
    static const T& fill(Slot& slot, const AccessScope& scope, Convert& convert) {
        std::call_once(slot.once, [&] { slot.value.emplace(convert(scope)); });
        return *slot.value;
    }

    const CapabilitySet* m_set;
    std::map<std::uint64_t, std::unique_ptr<Slot>> m_command;
    std::map<std::string, std::unique_ptr<Slot>> m_global;
};

}  // namespace orvia::context
