/*
 * Parses JSON text into a value through nlohmann's event interface, so that limits are checked
 * while the value is being built rather than afterwards. The parser sends each event to
 * GuardedSax, which checks it and passes it on to the library's own DOM builder; a false return
 * stops the parse at once. The reason is kept in the handler, and read_json fetches it when the
 * parse reports failure. A partly built value is never returned.
 */
#include "native-host/json_reader.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "native-host/text_guard.hpp"

namespace orvia::native_host {
namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM reader and stops at the first guard it trips.
class GuardedSax {
public:
    GuardedSax(json& root, const JsonReadOptions& options) : m_dom(root, false), m_options(options) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(json::number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(json::number_float_t value, const std::string& text) {
        return m_dom.number_float(value, text);
    }
    bool string(std::string& value) { return m_dom.string(value); }
    bool binary(json::binary_t& value) { return m_dom.binary(value); }

    bool start_object(std::size_t count) {
        if (!enter()) return false;
        // Each open object has its own set of keys, so {"a":{"a":1}} passes while {"a":1,"a":2} is
        // refused. The sets are pushed and popped in step with the objects, which keeps back() the
        // innermost one.
        if (m_options.reject_duplicate_keys) m_keys.emplace_back();
        return m_dom.start_object(count);
    }
    bool key(std::string& name) {
        if (m_options.reject_duplicate_keys && !m_keys.back().insert(name).second) {
            m_error = fmt::format("duplicate field `{}`", name);
            return false;
        }
        return m_dom.key(name);
    }
    bool end_object() {
        --m_depth;
        if (m_options.reject_duplicate_keys) m_keys.pop_back();
        return m_dom.end_object();
    }
    // Arrays share the depth count with objects but have no keys to track.
    bool start_array(std::size_t count) { return enter() && m_dom.start_array(count); }
    bool end_array() {
        --m_depth;
        return m_dom.end_array();
    }

    // Called for syntax errors only. When a guard returns false the parser stops without coming
    // here, so the guard's own text stays in m_error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // The reader quotes the bytes it stopped at, which may be half a character: the text
        // goes into replies, so it must stay valid UTF-8.
        m_error = to_utf8_lossy(without_prefix(error.what()));
        return false;
    }

    const std::string& error() const { return m_error; }

private:
    bool enter() {
        // The level is counted before the test: with max_depth 127 the 127th nested level passes
        // and the 128th is refused.
        if (++m_depth > m_options.max_depth) {
            m_error = fmt::format("recursion limit exceeded: more than {} nested arrays and objects",
                                  m_options.max_depth);
            return false;
        }
        return true;
    }

    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." loses its tag.
    static std::string without_prefix(std::string text) {
        if (text.starts_with("[json.exception.")) {
            const auto end = text.find("] ");
            if (end != std::string::npos) text.erase(0, end + 2);
        }
        return text;
    }

    nlohmann::detail::json_sax_dom_parser<json> m_dom;
    // Held by reference, so the options must outlive the parse; in read_json they last for the
    // whole call.
    const JsonReadOptions& m_options;
    std::vector<std::set<std::string>> m_keys;
    std::size_t m_depth = 0;
    std::string m_error;
};

}  // namespace

Result<json> read_json(std::string_view text, const JsonReadOptions& options) {
    // nlohmann's lexer skips a leading byte-order mark by itself, so it has to be refused before
    // parsing starts.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("unexpected byte-order mark at line 1 column 1");
    }
    json root;
    GuardedSax sax(root, options);
    // The final true makes the parser demand the end of the input after the value: "{} x" is an
    // error, while trailing white space is accepted.
    const bool parsed = json::sax_parse(text.begin(), text.end(), &sax,
                                        nlohmann::detail::input_format_t::json, true);
    if (!parsed) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return root;
}

}  // namespace orvia::native_host
