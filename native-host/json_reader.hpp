#pragma once
// The host's JSON reader: nlohmann's parser with the guards the wire and the descriptor need.
// A byte-order mark is refused, nesting deeper than `max_depth` arrays and objects is refused,
// and a key given twice is refused when asked (otherwise its last value is kept).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace orvia::native_host {

struct JsonReadOptions {
    std::size_t max_depth = 127;
    bool reject_duplicate_keys = false;
};

// The error text names the line and column where the reader reports one.
Result<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace orvia::native_host
