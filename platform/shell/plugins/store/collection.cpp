#include "platform/shell/plugins/store/collection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "platform/shell/plugins/support/atomic_file.hpp"

namespace orvia::shell::store {
namespace fs = std::filesystem;

StoreCollection::StoreCollection(fs::path folder, boost::asio::any_io_executor saver, WarningSink warn)
    : m_folder(std::move(folder)), m_saver(std::move(saver)), m_warn(std::move(warn)) {}

StoreCollection::~StoreCollection() = default;

Result<fs::path> StoreCollection::resolve(std::string_view path) const {
    ORVIA_TRY(stock::check_path_text(path));
    const fs::path relative(path);
    if (path.empty() || relative.is_absolute())
        return fail(fmt::format("store path must be relative to the store folder: \"{}\"", path));
    for (const fs::path& part : relative)
        if (part == "..") return fail(fmt::format("store path must stay inside the store folder: \"{}\"", path));
    return (m_folder / relative).lexically_normal();
}

Result<std::shared_ptr<Store>> StoreCollection::open_locked(const fs::path& file, const LoadOptions& options) {
    if (auto found = m_by_path.find(file); found != m_by_path.end()) return found->second;
    if (!options.defaults.is_object()) return fail("store defaults must be a JSON object");
    std::shared_ptr<Store> shared;
    if (options.create_new)
        shared = Store::fresh(file, options.defaults);
    else
        shared = ORVIA_TRY(Store::open(file, options.defaults));
    m_by_path.emplace(file, shared);
    return shared;
}

Result<std::shared_ptr<Store>> StoreCollection::open(std::string_view path) {
    const fs::path file = ORVIA_TRY(resolve(path));
    std::lock_guard lock(m_mutex);
    return open_locked(file, LoadOptions{});
}

Result<ResourceId> StoreCollection::load(std::string_view path, LoadOptions options) {
    const fs::path file = ORVIA_TRY(resolve(path));
    std::lock_guard lock(m_mutex);
    for (const auto& [id, entry] : m_by_id)
        if (entry.store->path() == file) return id;
    auto store = ORVIA_TRY(open_locked(file, options));
    const ResourceId id = m_next_id++;
    m_by_id.emplace(id, Entry{store, options.auto_save});
    return id;
}

std::optional<ResourceId> StoreCollection::get_store(std::string_view path) const {
    auto file = resolve(path);
    if (!file) return std::nullopt;
    std::lock_guard lock(m_mutex);
    for (const auto& [id, entry] : m_by_id)
        if (entry.store->path() == *file) return id;
    return std::nullopt;
}

Result<std::shared_ptr<Store>> StoreCollection::by_id(ResourceId id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_by_id.find(id);
    if (found == m_by_id.end()) return fail(fmt::format("no store is open with resource id {}", id));
    return found->second.store;
}

void StoreCollection::changed(ResourceId id) {
    std::unique_lock lock(m_mutex);
    auto found = m_by_id.find(id);
    if (found == m_by_id.end()) return;
    const Entry entry = found->second;
    lock.unlock();
    const uint64_t mine = ++*entry.generation;
    if (!entry.auto_save) return;
    // Each change starts its own timer; only the timer of the latest change saves.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_saver, *entry.auto_save);
    timer->async_wait([timer, entry, mine, warn = m_warn](boost::system::error_code error) {
        if (error || entry.generation->load() != mine) return;
        entry.saved->store(mine);
        if (auto saved = entry.store->save(); !saved) warn(saved.error().message);
    });
}

void StoreCollection::save_all() {
    std::vector<std::shared_ptr<Store>> stores;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, entry] : m_by_id) {
            const uint64_t now = entry.generation->load();
            if (entry.saved->exchange(now) != now) stores.push_back(entry.store);
        }
    }
    for (const auto& store : stores)
        if (auto saved = store->save(); !saved) m_warn(saved.error().message);
}

}  // namespace orvia::shell::store
