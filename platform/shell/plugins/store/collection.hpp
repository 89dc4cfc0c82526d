#pragma once
// The stores a process has open, each loaded once and shared: the interface refers to a store by
// a resource id, native code by its path. Paths are relative to the store folder (the
// application-support folder); a store that was changed is saved after a short quiet period
// when auto-save is on, and within a bound however often it changes. A store counts as saved
// only once a save of its latest change succeeded.

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/plugins/store/store_file.hpp"

namespace orvia::shell::store {

using ResourceId = uint64_t;

// The quiet period restarts at every change, so a steady stream of changes would never be
// written: the first unsaved change reaches the disk within this bound all the same.
inline constexpr std::chrono::milliseconds MAX_AUTO_SAVE_WAIT{1000};

// A store's count of changes, the count its file is known to hold, and its auto-save timing.
struct SaveState;

struct LoadOptions {
    Json defaults = Json::object();
    // Quiet period after the last change before the store is written; nullopt: only on save.
    std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
    // The longest the first unsaved change waits while changes keep coming; never shorter than
    // the quiet period itself.
    std::chrono::milliseconds auto_save_bound = MAX_AUTO_SAVE_WAIT;
    // Start from the defaults even when the file exists (the file is replaced on the next save).
    bool create_new = false;
};

class StoreCollection {
public:
    using WarningSink = std::function<void(const std::string&)>;

    StoreCollection(std::filesystem::path folder, boost::asio::any_io_executor saver, WarningSink warn);
    ~StoreCollection();

    // A path inside the store folder: relative, without "..", without NUL bytes, not empty.
    Result<std::filesystem::path> resolve(std::string_view path) const;

    // The store at `path`, loading it on first use and keeping it open.
    Result<std::shared_ptr<Store>> open(std::string_view path);
    // For native readers such as the sign-in server: the open store at `path` with its unsaved
    // changes, else the file read afresh and not kept open, so that a later load still applies
    // its own options.
    Result<std::shared_ptr<const Store>> read(std::string_view path) const;
    // Loads the store for the interface; a store already open keeps its entries and options.
    Result<ResourceId> load(std::string_view path, LoadOptions options = {});
    std::optional<ResourceId> get_store(std::string_view path) const;
    Result<std::shared_ptr<Store>> by_id(ResourceId id) const;
    // Tells the collection that the store changed, so auto-save can run.
    void changed(ResourceId id);
    // Writes every store with changes that no successful save has written yet (at exit).
    void save_all();

private:
    struct Entry {
        std::shared_ptr<Store> store;
        std::shared_ptr<SaveState> saving;
    };

    Result<std::shared_ptr<Store>> open_locked(const std::filesystem::path& file, const LoadOptions& options);

    std::filesystem::path m_folder;
    boost::asio::any_io_executor m_saver;
    WarningSink m_warn;
    mutable std::mutex m_mutex;
    std::map<std::filesystem::path, std::shared_ptr<Store>> m_by_path;
    std::map<ResourceId, Entry> m_by_id;
    ResourceId m_next_id = 1;
};

}  // namespace orvia::shell::store
