/*
 * Exposes the shared store collection to the interface as commands and to native code as two
 * functions. Setup places one StoreCollection in the application's state, and both routes find it
 * there through collection(). The load command turns a path into a resource id; the per-store
 * commands send that id back, and on_store looks the store up, runs a body on it and reports a
 * successful change for auto-save. The exit event writes what is still unsaved.
 */
#include "platform/shell/plugins/store/lib.hpp"

#include "platform/json/args.hpp"
#include "platform/shell/command_args.hpp"

namespace orvia::shell::store {
namespace {

using shell::string_arg;
using shell::unsigned_arg;

Unexpected<Error> invalid_options(std::string_view reason) {
    return fail(json::invalid_args("options", "load", reason));
}

// Starts from the LoadOptions defaults and overrides only what the call gives, so an absent or
// null member keeps its default. The auto-save bound cannot be set here and stays at
// MAX_AUTO_SAVE_WAIT.
Result<LoadOptions> load_options(const CommandCall& call) {
    LoadOptions options;
    auto found = call.args.find("options");
    if (found == call.args.end() || found->is_null()) return options;
    if (!found->is_object()) return invalid_options("expected an object");
    if (auto defaults = found->find("defaults"); defaults != found->end() && !defaults->is_null()) {
        if (!defaults->is_object()) return invalid_options("defaults must be an object");
        options.defaults = Json(*defaults);
    }
    // For example, true keeps the 100 ms default, false gives nullopt, 250 gives 250 ms and 0 is
    // accepted, while -5, 1.5 or a string is an error.
    if (auto auto_save = found->find("autoSave"); auto_save != found->end() && !auto_save->is_null()) {
        if (auto_save->is_boolean())
            options.auto_save = auto_save->get<bool>() ? options.auto_save : std::nullopt;
        else if (auto_save->is_number_integer() && auto_save->get<int64_t>() >= 0)
            options.auto_save = std::chrono::milliseconds(auto_save->get<uint64_t>());
        else
            return invalid_options("autoSave must be a boolean or milliseconds");
    }
    if (auto create_new = found->find("createNew"); create_new != found->end() && create_new->is_boolean())
        options.create_new = create_new->get<bool>();
    return options;
}

// Without a home folder there is no store folder: the commands say so, the build goes on.
Result<StoreCollection*> collection(const AppHandle& app) {
    auto stores = app.try_state<StoreCollection>();
    if (!stores) return fail("the store folder cannot be determined (no home folder)");
    // The pointer is borrowed: the application's state owns the collection, so callers must not
    // delete it.
    return stores.get();
}

// The id travels with the store because changed() takes an id; the shared pointer keeps the store
// alive while a command body runs.
struct Target {
    ResourceId id;
    std::shared_ptr<Store> store;
};

// The first failure ends the command before its body runs: a bad rid, no store folder, or an id
// the collection does not know.
Result<Target> target(AppHandle& app, const CommandCall& call) {
    const ResourceId id = ORVIA_TRY(unsigned_arg(call, "rid"));
    StoreCollection* stores = ORVIA_TRY(collection(app));
    return Target{id, ORVIA_TRY(stores->by_id(id))};
}

JsonValue to_value(const Json& value) { return JsonValue(value); }

// A body that reads or changes one store; `changes` marks it for auto-save.
template <class F>
CommandEntry on_store(std::string name, bool changes, F body) {
    return sync_command(std::move(name), [changes, body](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
        auto found = ORVIA_TRY(target(app, call));
        Result<JsonValue> result = body(*found.store, call);
        // The mark follows the body, so the new entries are in place before auto-save is told.
        // Success is what counts, not a real difference: deleting an absent key returns false and
        // still marks the store.
        if (result && changes) ORVIA_TRY(collection(app))->changed(found.id);
        return result;
    });
}

// The flag given to on_store must be true for a body that alters entries, or neither auto-save nor
// the save at exit would learn of the change. reload passes false because it takes over what the
// file already holds.
CommandTable command_table() {
    return {
        sync_command("load",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         const std::string path = ORVIA_TRY(string_arg(call, "path"));
                         // The arguments are checked before the collection is fetched, so a
                         // malformed call reports its own error even without a store folder.
                         const LoadOptions options = ORVIA_TRY(load_options(call));
                         StoreCollection* stores = ORVIA_TRY(collection(app));
                         return JsonValue(ORVIA_TRY(stores->load(path, options)));
                     }),
        sync_command("get_store",
                     [](AppHandle& app, const CommandCall& call) -> Result<JsonValue> {
                         const std::string path = ORVIA_TRY(string_arg(call, "path"));
                         auto id = ORVIA_TRY(collection(app))->get_store(path);
                         return id ? JsonValue(*id) : JsonValue(nullptr);
                     }),
        on_store("set", true,
                 [](Store& store, const CommandCall& call) -> Result<JsonValue> {
                     const std::string key = ORVIA_TRY(string_arg(call, "key"));
                     store.set(key, Json(ORVIA_TRY(shell::json_arg(call, "value"))));
                     return JsonValue(nullptr);
                 }),
        on_store("get", false,
                 [](Store& store, const CommandCall& call) -> Result<JsonValue> {
                     const std::string key = ORVIA_TRY(string_arg(call, "key"));
                     auto value = store.get(key);
                     // The second element tells a stored null from a missing key: [null, true]
                     // against [null, false].
                     return JsonValue::array({value ? to_value(*value) : JsonValue(nullptr), value.has_value()});
                 }),
        on_store("has", false,
                 [](Store& store, const CommandCall& call) -> Result<JsonValue> {
                     return JsonValue(store.has(ORVIA_TRY(string_arg(call, "key"))));
                 }),
        on_store("delete", true,
                 [](Store& store, const CommandCall& call) -> Result<JsonValue> {
                     return JsonValue(store.erase(ORVIA_TRY(string_arg(call, "key"))));
                 }),
        on_store("clear", true,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> {
                     store.clear();
                     return JsonValue(nullptr);
                 }),
        on_store("reset", true,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> {
                     store.reset();
                     return JsonValue(nullptr);
                 }),
        on_store("keys", false,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> { return JsonValue(store.keys()); }),
        on_store("values", false,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> {
                     JsonValue values = JsonValue::array();
                     for (const Json& value : store.values()) values.push_back(to_value(value));
                     return values;
                 }),
        on_store("entries", false,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> {
                     JsonValue entries = JsonValue::array();
                     // Pairs in an array keep the store's key order without relying on how
                     // JsonValue orders the keys of an object.
                     for (const auto& [key, value] : store.entries())
                         entries.push_back(JsonValue::array({key, to_value(value)}));
                     return entries;
                 }),
        on_store("length", false,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> { return JsonValue(store.length()); }),
        on_store("reload", false,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> {
                     ORVIA_TRY(store.reload());
                     return JsonValue(nullptr);
                 }),
        on_store("save", false,
                 [](Store& store, const CommandCall&) -> Result<JsonValue> {
                     ORVIA_TRY(store.save());
                     return JsonValue(nullptr);
                 }),
    };
}

Result<void> setup(AppHandle& app, const LogSink& log) {
    auto folder = app.path().app_data_dir();
    if (!folder) {
        log_line(log, LogLevel::warning, "store", "No store folder: " + folder.error().message);
        return {};
    }
    // The sink is copied into the callback because the collection keeps calling it after setup has
    // returned.
    app.manage(std::make_shared<StoreCollection>(*folder, app.runtime().executor(), [log](const std::string& line) {
        log_line(log, LogLevel::warning, "store", line);
    }));
    return {};
}

}  // namespace

std::unique_ptr<Plugin> init(LogSink log) {
    return PluginBuilder("store")
        .setup([log = std::move(log)](AppHandle& app) { return setup(app, log); })
        .commands(command_table())
        .on_run_event([](AppHandle& app, const RunEvent& event) {
            // The collection is absent when setup found no folder. Saving here also covers stores
            // with auto-save off and changes still inside their quiet period.
            if (std::holds_alternative<ExitEvent>(event))
                if (auto stores = app.try_state<StoreCollection>()) stores->save_all();
        })
        .build();
}

// The caller shares the store with the interface. Store has no link to the collection, so a change
// made through this pointer starts no auto-save by itself; the caller can save the store directly.
Result<std::shared_ptr<Store>> open_store(const AppHandle& app, std::string_view path) {
    StoreCollection* stores = ORVIA_TRY(collection(app));
    return stores->open(path);
}

Result<std::shared_ptr<const Store>> read_store(const AppHandle& app, std::string_view path) {
    const StoreCollection* stores = ORVIA_TRY(collection(app));
    return stores->read(path);
}

}  // namespace orvia::shell::store
