#pragma once
// The "store" plugin: key-value stores in JSON files (pretty, two-space indentation) in the
// application-support folder. Commands (arguments -> result):
//   load {path, options?: {defaults?, autoSave?: bool | milliseconds, createNew?}} -> rid
//   get_store {path} -> rid | null
//   set {rid, key, value} -> null          get {rid, key} -> [value | null, exists]
//   has {rid, key} -> bool                 delete {rid, key} -> bool
//   clear {rid}, reset {rid}, reload {rid}, save {rid} -> null
//   keys {rid} -> [key]   values {rid} -> [value]   entries {rid} -> [[key, value]]   length {rid} -> n
// Changed stores are saved after 100 ms of quiet (within a second while changes keep coming)
// unless autoSave is false, and at exit; a store whose save failed is tried again then.

#include <memory>
#include <string_view>

#include "platform/shell/app.hpp"
#include "platform/shell/log_sink.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/shell/plugins/store/collection.hpp"

namespace orvia::shell::store {

std::unique_ptr<Plugin> init(LogSink log = {});

// The store at `path` (relative to the application-support folder), for native readers.
Result<std::shared_ptr<Store>> open_store(const AppHandle& app, std::string_view path);
// What the application holds at `path`, for native code that only reads: the open store with
// its unsaved changes, else the file read afresh and not kept open (StoreCollection::read).
Result<std::shared_ptr<const Store>> read_store(const AppHandle& app, std::string_view path);

}  // namespace orvia::shell::store
