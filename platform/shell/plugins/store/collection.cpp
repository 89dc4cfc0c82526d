/*
 * Keeps one shared Store per resolved file path and writes changed stores to disk in the
 * background. open and load both go through open_locked, so they hand out the same object for a
 * file; load also gives it a resource id and a SaveState. changed counts a change and starts a
 * timer on the saver executor, whose handler saves when save_is_due agrees, while save_all writes
 * what is still unsaved on the caller's thread. m_mutex guards the maps and each SaveState has its
 * own mutex; neither is held while a store is being saved.
 */
#include "platform/shell/plugins/store/collection.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "platform/shell/plugins/support/atomic_file.hpp"

namespace orvia::shell::store {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct SaveState {
    SaveState(std::optional<std::chrono::milliseconds> quiet, std::chrono::milliseconds longest)
        : delay(quiet), bound(quiet ? std::max(longest, *quiet) : longest) {}

    // Empty means no automatic saving; changes are still counted, so save_all can find them.
    const std::optional<std::chrono::milliseconds> delay;
    // Never shorter than the quiet delay: a delay of 500 ms with a bound of 100 ms gives a bound
    // of 500 ms.
    const std::chrono::milliseconds bound;
    std::mutex mutex;
    uint64_t generation = 0;  // changes counted by changed()
    uint64_t saved = 0;       // the count a successful save is known to have written
    // When the oldest change not yet on disk was made. Cleared once everything is saved, and
    // by a failed save: the bound then counts from the next change, not from the failure.
    std::optional<Clock::time_point> unsaved_since;
};

namespace {

// The count is taken before the store takes its snapshot, so it never claims a change the
// file lacks; a failed save records nothing, and the change stays for the next try.
void save_now(Store& store, SaveState& state, const StoreCollection::WarningSink& warn) {
    uint64_t target = 0;
    Clock::time_point started;
    {
        std::lock_guard lock(state.mutex);
        target = state.generation;
        // Changes that this save may miss are counted after this moment, so using it as their age
        // can make the next save early but not late.
        started = Clock::now();
    }
    auto saved = store.save();
    {
        std::lock_guard lock(state.mutex);
        if (!saved) {
            state.unsaved_since.reset();
        } else {
            // A timer's save and save_all may overlap and finish out of order; max keeps the one
            // with the older count from lowering the mark.
            state.saved = std::max(state.saved, target);
            if (state.saved == state.generation)
                state.unsaved_since.reset();
            else
                state.unsaved_since = started;
        }
    }
    if (!saved) warn(saved.error().message);
}

// A change's timer saves when no change came after it, or when the oldest unsaved change has
// waited its bound.
bool save_is_due(SaveState& state, uint64_t mine) {
    std::lock_guard lock(state.mutex);
    // An earlier save already covered this change.
    if (state.saved >= mine) return false;
    if (state.generation == mine) return true;
    return state.unsaved_since && Clock::now() >= *state.unsaved_since + state.bound;
}

}  // namespace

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
    // Normalising makes "a/./b.json" and "a/b.json" one key in the map. The check for ".." comes
    // first because normalising would fold such parts away.
    return (m_folder / relative).lexically_normal();
}

// The caller must hold m_mutex. For a file that is already open the options are ignored, defaults
// and create_new included. A failed open returns before the map is touched, so it can be tried
// again.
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
    // Loading a file again returns its first id and ignores the new options, auto_save among them.
    // A store known only through open() has no id yet and gets one below.
    for (const auto& [id, entry] : m_by_id)
        if (entry.store->path() == file) return id;
    auto store = ORVIA_TRY(open_locked(file, options));
    const ResourceId id = m_next_id++;
    m_by_id.emplace(id, Entry{store, std::make_shared<SaveState>(options.auto_save, options.auto_save_bound)});
    return id;
}

// A store reached only through open() has no id, so it gives nullopt just as a refused path does.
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

Result<std::shared_ptr<const Store>> StoreCollection::read(std::string_view path) const {
    const fs::path file = ORVIA_TRY(resolve(path));
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_by_path.find(file); found != m_by_path.end())
            return std::shared_ptr<const Store>(found->second);
    }
    // A file that is not open is read for this caller alone: the result is not entered in the map,
    // and m_mutex is free during the read.
    return std::shared_ptr<const Store>(ORVIA_TRY(Store::open(file)));
}

void StoreCollection::changed(ResourceId id) {
    std::unique_lock lock(m_mutex);
    auto found = m_by_id.find(id);
    if (found == m_by_id.end()) return;
    // The copy shares ownership of the store and its SaveState, so both stay valid once m_mutex is
    // released.
    const Entry entry = found->second;
    lock.unlock();
    SaveState& state = *entry.saving;
    uint64_t mine = 0;
    Clock::time_point due;
    {
        std::lock_guard state_lock(state.mutex);
        mine = ++state.generation;
        if (!state.delay) return;
        const auto now = Clock::now();
        if (!state.unsaved_since) state.unsaved_since = now;
        // With a delay of 100 ms and a bound of 250 ms, changes at 0, 80, 160 and 240 ms are due
        // at 100, 180, 250 and 250. The first two timers find newer changes and skip; at 250 the
        // bound has run out, one timer saves all four changes and the other has nothing left to
        // do.
        due = std::min(now + *state.delay, *state.unsaved_since + state.bound);
    }
    // Each change starts its own timer; see save_is_due for which of them saves.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_saver, due);
    // The handler owns its timer, which would otherwise be destroyed on return and cancel the
    // wait. It captures no this, so it does not depend on the collection still existing.
    timer->async_wait([timer, entry, mine, warn = m_warn](boost::system::error_code error) {
        if (error || !save_is_due(*entry.saving, mine)) return;
        save_now(*entry.store, *entry.saving, warn);
    });
}

void StoreCollection::save_all() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the saves below run without m_mutex and other calls are not held up by
        // the disk.
        for (const auto& [id, entry] : m_by_id) entries.push_back(entry);
    }
    for (const Entry& entry : entries) {
        bool unsaved = false;
        {
            std::lock_guard lock(entry.saving->mutex);
            unsaved = entry.saving->saved != entry.saving->generation;
        }
        if (unsaved) save_now(*entry.store, *entry.saving, m_warn);
    }
}

}  // namespace orvia::shell::store
