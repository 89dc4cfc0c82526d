#pragma once
// One key-value store: a JSON object kept in memory and written to its file as pretty JSON with
// two-space indentation. Values are any JSON value; keys keep their insertion order.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace orvia::shell::store {

using Json = nlohmann::ordered_json;

// The file's text for `entries` (an object).
std::string serialize_store(const Json& entries);
// An object from the file's text; anything else is an error, so a damaged file is never
// replaced by an empty store on the next save.
Result<Json> parse_store(std::string_view text);

class Store {
public:
    // Opens the store at `file`: its entries when the file exists, else `defaults`.
    static Result<std::unique_ptr<Store>> open(std::filesystem::path file, Json defaults = Json::object());
    // A store holding `defaults` whatever the file holds; the next save replaces the file.
    static std::unique_ptr<Store> fresh(std::filesystem::path file, Json defaults = Json::object());

    const std::filesystem::path& path() const { return m_path; }

    void set(const std::string& key, Json value);
    std::optional<Json> get(const std::string& key) const;
    bool has(const std::string& key) const;
    bool erase(const std::string& key);
    void clear();
    // Back to the defaults given at open.
    void reset();
    std::vector<std::string> keys() const;
    std::vector<Json> values() const;
    std::vector<std::pair<std::string, Json>> entries() const;
    size_t length() const;

    // Reads the file again; a missing file leaves the entries as they are.
    [[nodiscard]] Result<void> reload();
    [[nodiscard]] Result<void> save() const;

private:
    Store(std::filesystem::path file, Json defaults, Json entries);

    std::filesystem::path m_path;
    Json m_defaults;
    mutable std::mutex m_mutex;
    // Held across a whole save, so two saves land in the order they were asked for.
    mutable std::mutex m_save_mutex;
    Json m_entries;
};

}  // namespace orvia::shell::store
