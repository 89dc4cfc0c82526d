/*
 * Keeps one JSON object in memory behind a mutex and moves it to and from its file. Opening and
 * reloading go through read_store_file and parse_store, which tell a missing file from a damaged
 * one; saving takes a text snapshot and replaces the file atomically. Changes touch memory only,
 * so a caller has to save, or have the collection do it, before they reach the disk.
 */
#include "platform/shell/plugins/store/store_file.hpp"

#include <fmt/format.h>

#include "platform/shell/plugins/support/atomic_file.hpp"

namespace orvia::shell::store {
namespace fs = std::filesystem;

std::string serialize_store(const Json& entries) {
    // Text that cannot be written as UTF-8 is replaced rather than making the save throw.
    return entries.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_store(std::string_view text) {
    // The last argument turns exceptions off, so bad text, empty text included, comes back as a
    // discarded value. Text such as [1] parses but fails the object check.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return fail("the file is not valid JSON");
    if (!parsed.is_object()) return fail("the file does not hold a JSON object");
    return parsed;
}

namespace {

// nullopt when the file does not exist.
Result<std::optional<Json>> read_store_file(const fs::path& file) {
    auto text = stock::read_whole_file(file);
    if (!text) return fail(fmt::format("Failed to load store {}: {}", file.string(), text.error().message));
    // Only a missing file gives an empty optional; a file that cannot be read or parsed is an
    // error, so callers never mistake it for a new store.
    if (!text.value()) return std::optional<Json>{};
    auto parsed = parse_store(**text);
    if (!parsed)
        return fail(fmt::format("Failed to load store {}: {}", file.string(), parsed.error().message));
    return std::optional<Json>(std::move(parsed).value());
}

}  // namespace

Store::Store(fs::path file, Json defaults, Json entries)
    : m_path(std::move(file)), m_defaults(std::move(defaults)), m_entries(std::move(entries)) {}

Result<std::unique_ptr<Store>> Store::open(fs::path file, Json defaults) {
    if (!defaults.is_object()) return fail("store defaults must be a JSON object");
    auto loaded = ORVIA_TRY(read_store_file(file));
    // Defaults replace a missing file and are not merged into an existing one: a file with {"a":
    // 1} and defaults {"a": 0, "b": 2} give just {"a": 1}. They are copied here because reset()
    // needs them later.
    Json entries = loaded ? std::move(*loaded) : defaults;
    return std::unique_ptr<Store>(new Store(std::move(file), std::move(defaults), std::move(entries)));
}

std::unique_ptr<Store> Store::fresh(fs::path file, Json defaults) {
    Json entries = defaults;
    return std::unique_ptr<Store>(new Store(std::move(file), std::move(defaults), std::move(entries)));
}

void Store::set(const std::string& key, Json value) {
    std::lock_guard lock(m_mutex);
    // An existing key keeps its position and a new one goes to the end.
    m_entries[key] = std::move(value);
}

std::optional<Json> Store::get(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return std::nullopt;
    return *found;
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_entries.contains(key);
}

bool Store::erase(const std::string& key) {
    std::lock_guard lock(m_mutex);
    return m_entries.erase(key) > 0;
}

void Store::clear() {
    std::lock_guard lock(m_mutex);
    // An empty object, not a default Json: that would be null, which parse_store refuses when the
    // file is read again.
    m_entries = Json::object();
}

void Store::reset() {
    std::lock_guard lock(m_mutex);
    m_entries = m_defaults;
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> result;
    for (const auto& [key, value] : m_entries.items()) result.push_back(key);
    return result;
}

std::vector<Json> Store::values() const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> result;
    for (const auto& [key, value] : m_entries.items()) result.push_back(value);
    return result;
}

// Copies keys and values under one lock, so the pairs match; separate keys() and values() calls
// could straddle a change.
std::vector<std::pair<std::string, Json>> Store::entries() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<std::string, Json>> result;
    for (const auto& [key, value] : m_entries.items()) result.emplace_back(key, value);
    return result;
}

size_t Store::length() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

Result<void> Store::reload() {
    // The file is read before the lock is taken, so disk access does not hold up other callers,
    // and a failed read leaves the entries untouched.
    auto loaded = ORVIA_TRY(read_store_file(m_path));
    if (!loaded) return {};
    std::lock_guard lock(m_mutex);
    m_entries = std::move(*loaded);
    return {};
}

Result<void> Store::save() const {
    std::lock_guard save_lock(m_save_mutex);
    std::string text;
    {
        // The entry lock covers only the snapshot, so reads and changes go on during the write.
        // The save lock is taken first, so a waiting save takes its snapshot after the earlier
        // write has ended and cannot put older entries back.
        std::lock_guard lock(m_mutex);
        text = serialize_store(m_entries);
    }
    // Store files may hold sign-in tokens ("auth.json"): private file in a private folder.
    auto written = write_file_atomically(m_path, text, stock::SECRET_FILE);
    if (!written)
        return fail(fmt::format("Failed to save store {}: {}", m_path.string(), written.error().message));
    return {};
}

}  // namespace orvia::shell::store
