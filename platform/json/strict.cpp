/*
 * Turns JSON text into nlohmann DOM values by running the library's SAX parser over a handler that
 * builds the tree itself, so that depth and repeated keys are checked while the tokens arrive. The
 * entry points go through parse_with, which runs the parser and has the builder wrap the outcome
 * in a Result. The iterator and the builder share one pointer to the last byte read, from which
 * the builder works out line and column. A handler that returns false stops the parse, and its
 * stored message becomes the error.
 */
#include "platform/json/strict.hpp"

#include "platform/text/escape.hpp"

#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orvia::json {

namespace {

// Input iterator that remembers the last byte the lexer read, so that errors raised by our
// own checks (which the SAX interface gives no position for) can name line and column.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* at, const char** last_read) : m_at(at), m_last_read(last_read) {}

    // Writes through m_last_read although it is const, so a default-constructed iterator, whose
    // pointer is null, must not be dereferenced.
    reference operator*() const {
        *m_last_read = m_at;
        return *m_at;
    }
    TrackingIterator& operator++() {
        ++m_at;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto copy = *this;
        ++m_at;
        return copy;
    }
    bool operator==(const TrackingIterator& other) const { return m_at == other.m_at; }

private:
    const char* m_at = nullptr;
    const char** m_last_read = nullptr;
};

std::string position_text(std::string_view text, std::size_t index) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("line {} column {}", line, index - line_start + 1);
}

// nlohmann writes "[json.exception.parse_error.101] parse error at line 1, column 2: <what>";
// we keep <what> and put the position behind it, the way our own errors read.
std::string syntax_error_text(const std::string& raw) {
    std::string_view what = raw;
    if (const auto bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
    unsigned long line = 0;
    unsigned long column = 0;
    // %n is not counted in sscanf's result, so a result of 2 does not prove that the ": " after
    // the column matched; consumed stays 0 if it did not.
    int consumed = 0;
    const std::string copy(what);
    // The "last read" part quotes the input as it is: escape it, so that the text is valid UTF-8
    // (it may be sent on as JSON) and holds no control characters (it may be logged).
    if (std::sscanf(copy.c_str(), "parse error at line %lu, column %lu: %n", &line, &column, &consumed) == 2 &&
        consumed > 0)
        return fmt::format("{} at line {} column {}",
                           text::escape_control_chars(std::string_view(copy).substr(static_cast<std::size_t>(consumed))),
                           line, column);
    if (what.starts_with("parse error: ")) what.remove_prefix(13);
    return text::escape_control_chars(what);
}

template <class Json>
class DomBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DomBuilder(std::string_view text, const char* const* last_read, const StrictOptions& options,
               std::set<std::string>* duplicates)
        : m_text(text), m_last_read(last_read), m_options(options), m_duplicates(duplicates) {}

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return place(Json(value)) != nullptr; }
    bool string(string_t& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(binary_t&) { return fail_here("unexpected binary value"); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The first value for a key is already in the object when the key comes again, so contains()
    // finds the repeat. With a duplicates set the repeat is recorded and the duplicate_keys option
    // is not consulted.
    bool key(string_t& key) {
        Json& object = *m_stack.back();
        if (object.contains(key)) {
            if (m_duplicates) {
                m_duplicates->insert(pointer_to(key));
            } else if (m_options.duplicate_keys == DuplicateKeys::Reject) {
                return fail_here(fmt::format("duplicate key `{}`", text::escape_control_chars(key)));
            }
        }
        m_key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        m_error = syntax_error_text(error.what());
        return false;
    }

    Result<Json> finish(bool parsed) {
        if (!parsed) return fail(m_error.empty() ? std::string("invalid JSON") : m_error);
        return std::move(m_root);
    }

private:
    // Stores a value as the root, at the end of the open array or under m_key, and returns where
    // it now lives. Growing an array can move its elements, but a container takes values only
    // while it is on top of the stack, when none of its children are stacked, so the stacked
    // pointers stay valid.
    Json* place(Json value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& container = *m_stack.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        // operator[] finds the existing slot of a repeated key, so the assignment makes the last
        // value win.
        Json& slot = container[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool open(typename Json::value_t kind) {
        // Checked before the push: with max_depth 127 the 127th container still opens and the
        // 128th fails. A limit of 0 accepts scalars only.
        if (m_stack.size() >= m_options.max_depth)
            return fail_here(fmt::format("nesting deeper than {} levels", m_options.max_depth));
        std::string token;
        // Taken before place() adds the container, since the array's size is then the new index:
        // in an array of two elements the token is "2".
        if (m_duplicates && !m_stack.empty())
            token = m_stack.back()->is_array() ? std::to_string(m_stack.back()->size()) : m_key;
        m_stack.push_back(place(Json(kind)));
        m_tokens.push_back(std::move(token));
        return true;
    }

    bool close() {
        m_stack.pop_back();
        m_tokens.pop_back();
        return true;
    }

    std::string pointer_to(const std::string& key) const {
        nlohmann::json::json_pointer pointer;
        // Token 0 belongs to the root, which has no parent, so it is skipped. For
        // {"items":[{"a":1,"a":2}]} the tokens "items" and "0" plus the key give "/items/0/a".
        for (std::size_t i = 1; i < m_tokens.size(); ++i) pointer.push_back(m_tokens[i]);
        pointer.push_back(key);
        return pointer.to_string();
    }

    bool fail_here(std::string what) {
        // The pointer is null until a byte has been read. In {"a": 1, "a": 2} the repeated key is
        // reported at its closing quote, index 11, hence column 12.
        const std::size_t index = *m_last_read ? static_cast<std::size_t>(*m_last_read - m_text.data()) : 0;
        m_error = fmt::format("{} at {}", what, position_text(m_text, index));
        return false;
    }

    std::string_view m_text;
    const char* const* m_last_read;
    const StrictOptions& m_options;
    std::set<std::string>* m_duplicates;
    Json m_root;
    std::vector<Json*> m_stack;
    std::vector<std::string> m_tokens;  // how each open container is reached from its parent
    string_t m_key;
    std::string m_error;
};

constexpr std::string_view BOM = "\xEF\xBB\xBF";

template <class Json>
Result<Json> parse_with(std::string_view text, const StrictOptions& options, std::set<std::string>* duplicates) {
    // nlohmann skips a leading byte-order mark by itself, so it has to be refused before the
    // parser runs.
    if (options.reject_bom && text.starts_with(BOM)) return fail("unexpected byte-order mark at line 1 column 1");
    const char* last_read = nullptr;
    DomBuilder<Json> builder(text, &last_read, options, duplicates);
    const bool parsed = Json::sax_parse(TrackingIterator(text.data(), &last_read),
                                        TrackingIterator(text.data() + text.size(), &last_read), &builder);
    return builder.finish(parsed);
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, const StrictOptions& options) {
    return parse_with<nlohmann::json>(text, options, nullptr);
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text, const StrictOptions& options) {
    return parse_with<nlohmann::ordered_json>(text, options, nullptr);
}

namespace detail {
// Pointers are added to the caller's set as repeats are met, so a parse that fails later can still
// leave some in it.
Result<nlohmann::json> parse_collecting_duplicates(std::string_view text, const StrictOptions& options,
                                                   std::set<std::string>& duplicate_pointers) {
    return parse_with<nlohmann::json>(text, options, &duplicate_pointers);
}
}  // namespace detail

}  // namespace orvia::json
