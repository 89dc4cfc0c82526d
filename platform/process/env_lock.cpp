/*
 * Keeps a mutex-guarded map of variable changes beside the process environment and builds child
 * environment blocks from both. Setting and unsetting write to the map; a read looks there first
 * and falls back to getenv. A block is merged in one constructor: the launch's own variables win
 * over the map, and the map wins over environ. Names and values are checked before they are stored
 * or merged, because an entry ends up as a plain NAME=value C string.
 */
#include "platform/process/env_lock.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

extern char** environ;

namespace orvia::process {
namespace {

// Name to value; an empty optional marks a variable removed for children and get_env.
using Overlay = std::map<std::string, std::optional<std::string>, std::less<>>;

struct OverlayStore {
    std::mutex mutex;
    Overlay values;
};

// Built on first use, so code that runs during static initialisation can already publish a
// variable; the language makes that first construction thread-safe.
OverlayStore& overlay_store() {
    static OverlayStore store;
    return store;
}

Result<void> check_name(std::string_view name) {
    if (name.empty()) return fail("environment variable name is empty");
    if (name.find('=') != std::string_view::npos)
        return fail(fmt::format("environment variable name contains \"=\": {}", name));
    if (name.find('\0') != std::string_view::npos)
        return fail("environment variable name contains a NUL byte");
    return {};
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The value an XDG folder variable may keep, or nothing when it must be left out. Single folders
// (XDG_*_HOME, XDG_*_DIR) must be absolute; in lists (XDG_*_DIRS) relative entries are dropped.
// Other XDG_* variables (XDG_CURRENT_DESKTOP, XDG_SESSION_TYPE, ...) are not folders.
std::optional<std::string> xdg_value_kept(std::string_view name, std::string_view value) {
    if (name.rfind("XDG_", 0) != 0) return std::string(value);
    if (ends_with(name, "_DIRS")) {
        std::string kept;
        // For "/a:rel:/b" the passes see "/a", "rel" and "/b" and keep "/a:/b". After the last
        // entry, end + 1 lies past the size and ends the loop.
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t end = value.find(':', start);
            if (end == std::string_view::npos) end = value.size();
            std::string_view entry = value.substr(start, end - start);
            if (!entry.empty() && entry.front() == '/') {
                if (!kept.empty()) kept += ':';
                kept += entry;
            }
            start = end + 1;
        }
        if (kept.empty()) return std::nullopt;
        return kept;
    }
    if (ends_with(name, "_HOME") || ends_with(name, "_DIR")) {
        if (value.empty() || value.front() != '/') return std::nullopt;
    }
    return std::string(value);
}

void add_entry(std::vector<std::string>& entries, std::string_view name, std::string_view value) {
    if (auto kept = xdg_value_kept(name, value)) entries.push_back(fmt::format("{}={}", name, *kept));
}

}  // namespace

Result<void> set_env(std::string_view name, std::string_view value) {
    ORVIA_TRY(check_name(name));
    if (value.find('\0') != std::string_view::npos)
        return fail(fmt::format("environment variable value for {} contains a NUL byte", name));
    auto& store = overlay_store();
    std::lock_guard lock(store.mutex);
    store.values.insert_or_assign(std::string(name), std::string(value));
    return {};
}

Result<void> unset_env(std::string_view name) {
    ORVIA_TRY(check_name(name));
    auto& store = overlay_store();
    std::lock_guard lock(store.mutex);
    // An empty optional is stored instead of erasing the entry: after an erase, the value in
    // environ would show through again.
    store.values.insert_or_assign(std::string(name), std::nullopt);
    return {};
}

std::optional<std::string> get_env(std::string_view name) {
    const std::string name_text(name);
    {
        auto& store = overlay_store();
        std::lock_guard lock(store.mutex);
        // For a removed variable this returns the stored empty optional, so getenv is not asked.
        if (auto found = store.values.find(name_text); found != store.values.end()) return found->second;
    }
    const char* value = std::getenv(name_text.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

ChildEnvironment::ChildEnvironment() : ChildEnvironment(Overrides{}) {}

Result<std::unique_ptr<ChildEnvironment>> ChildEnvironment::with(const Overrides& overrides) {
    for (const auto& [name, value] : overrides) {
        ORVIA_TRY(check_name(name));
        if (value.find('\0') != std::string::npos)
            return fail(fmt::format("environment variable value for {} contains a NUL byte", name));
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<ChildEnvironment>(new ChildEnvironment(overrides));
}

ChildEnvironment::ChildEnvironment(const Overrides& overrides) {
    std::map<std::string_view, std::string_view> own;  // the launch's variables, last one wins
    for (const auto& [name, value] : overrides) own.insert_or_assign(name, value);
    auto& store = overlay_store();
    // Held across both loops below. If another thread could set a variable between them, the name
    // might be copied from environ and then added again from the map.
    std::lock_guard lock(store.mutex);
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;  // not a variable; nothing reads it
        const std::string_view name = text.substr(0, equals);
        // A name the map marks as removed is skipped here too, and the next loop adds nothing for
        // it; that is how an unset reaches the child.
        if (store.values.find(name) != store.values.end() || own.count(name)) continue;
        add_entry(m_entries, name, text.substr(equals + 1));
    }
    for (const auto& [name, value] : store.values)
        if (value && !own.count(name)) add_entry(m_entries, name, *value);
    // These bypass the XDG filter, so a launch's own variables arrive exactly as given.
    for (const auto& [name, value] : own) m_entries.push_back(fmt::format("{}={}", name, value));
    m_pointers.reserve(m_entries.size() + 1);
    // Pointers are taken only when m_entries is complete: a further push_back could move the
    // strings, and a short string keeps its text inside the object.
    for (std::string& entry : m_entries) m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
}

}  // namespace orvia::process
