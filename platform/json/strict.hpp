#pragma once
// Strict JSON reading of outside text: one value, nothing but whitespace after it, object keys
// given at most once, nesting limited, and (by default) no UTF-8 byte-order mark in front.
// Error texts name line and column, e.g.
//   "duplicate key `a` at line 1 column 12"
//   "nesting deeper than 127 levels at line 1 column 128"
//   "unexpected byte-order mark at line 1 column 1"
//   "syntax error while parsing value - invalid literal; last read: 'x' at line 1 column 1"

#include "platform/base/result.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvia::json {

enum class DuplicateKeys {
    Reject,    // a key given twice in one object is an error naming the key
    LastWins,  // the last value given for a key is kept
};

struct StrictOptions {
    // Levels of nested arrays and objects that are accepted; one more is an error.
    std::size_t max_depth = 127;
    bool reject_bom = true;  // false: a leading byte-order mark is skipped
    DuplicateKeys duplicate_keys = DuplicateKeys::Reject;
};

Result<nlohmann::json> parse_strict(std::string_view text, const StrictOptions& options = {});
// Keeps object keys in the order of the text.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text, const StrictOptions& options = {});

namespace detail {
// Last value wins, and the JSON pointer of every key that was given twice is collected, so that
// a reader can refuse duplicates of the keys it knows and ignore those of keys it skips.
Result<nlohmann::json> parse_collecting_duplicates(std::string_view text, const StrictOptions& options,
                                                   std::set<std::string>& duplicate_pointers);
}  // namespace detail

}  // namespace orvia::json
