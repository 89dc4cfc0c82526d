#pragma once
// The stores a process has open, each loaded once and shared: the interface refers to a store by
// a resource id, native code by its path. Paths are relative to the store folder (the
// application-support folder); a store that was changed is saved after a short quiet period
// when auto-save is on.

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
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

struct LoadOptions {
    Json defaults = Json::object();
    // Quiet period after the last change before the store is written; nullopt: only on save.
    std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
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

    // The store at `path`, loading it on first use (for native readers such as the sign-in server).
    Result<std::shared_ptr<Store>> open(std::string_view path);
    // Loads the store for the interface; a store already open keeps its entries and options.
    Result<ResourceId> load(std::string_view path, LoadOptions options = {});
    std::optional<ResourceId> get_store(std::string_view path) const;
    Result<std::shared_ptr<Store>> by_id(ResourceId id) const;
    // Tells the collection that the store changed, so auto-save can run.
    void changed(ResourceId id);
    // Writes every store changed since it was last written (at exit).
    void save_all();

private:
    struct Entry {
        std::shared_ptr<Store> store;
        std::optional<std::chrono::milliseconds> auto_save;
        // Changes counted by changed(), and the count last written.
        std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
        std::shared_ptr<std::atomic<uint64_t>> saved = std::make_shared<std::atomic<uint64_t>>(0);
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
