/*
 * Pins down how filter text turns into yes-or-no answers, mostly through tables of a directive
 * string, a record and the expected result. The first tests parse directives and ask about records
 * with and without enclosing spans, then about text that must be refused. The last ones go through
 * build_log_filter(), which reads a process-wide environment variable, so a fixture clears it
 * after each test.
 */
#include "libs/log-setup/filter.hpp"
#include "libs/log-setup/log_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvia::log {
namespace {

struct FilterCase {
    const char* filter;
    Level level;
    const char* target;
    bool expected;
};

// The longest matching target wins whatever the order of the directives: with
// "gateway=trace,gateway::manager=warn" an info record of gateway::manager is refused while
// gateway::paths still falls under gateway. A parent matches only itself and names continuing with
// "::", which is why gatewayx gets the plain info. A number is not the value of the Level enum:
// "2" lets warn through and refuses info, though Level::info is 2.
TEST(FilterMatching, MostSpecificDirectiveDecides) {
    const FilterCase cases[] = {
        {"info", Level::info, "gateway", true},
        {"info", Level::debug, "gateway", false},
        {"info", Level::error, "gateway", true},
        {"WARN", Level::info, "gateway", false},
        {"gateway=trace,info", Level::trace, "gateway", true},
        {"gateway=trace,info", Level::trace, "gateway::manager", true},
        {"gateway=trace,info", Level::debug, "gatewayx", false},
        {"gateway=trace,info", Level::debug, "voice", false},
        {"gateway=trace,gateway::manager=warn", Level::info, "gateway::manager", false},
        {"gateway=trace,gateway::manager=warn", Level::info, "gateway::paths", true},
        {"gateway", Level::trace, "gateway", true},  // bare target: every level
        {"gateway", Level::error, "voice", false},   // nothing matches: not written
        {"debug,voice=off", Level::error, "voice", false},
        {"info,voice=debug,voice=error", Level::warn, "voice", false},  // later wins
        {"2", Level::warn, "x", true},
        {"2", Level::info, "x", false},
    };
    for (const FilterCase& c : cases) {
        auto filter = Filter::parse(c.filter);
        // Stops the whole test, not just this case, since the filter is dereferenced right below.
        ASSERT_TRUE(filter.ok()) << filter.error().message;
        // The level is cast for the failure text because its underlying type would print as a
        // character.
        EXPECT_EQ(filter->enabled(c.level, c.target, nullptr), c.expected)
            << c.filter << " / " << c.target << " / " << static_cast<int>(c.level);
    }
}

// A span directive raises the level only for records inside a matching span; without one, the
// plain info directive still refuses debug.
TEST(FilterSpans, SpanDirectivesApplyInsideMatchingSpans) {
    auto filter = Filter::parse("info,[setup_local_ai]=trace,gateway[run{attempt=3}]=debug");
    ASSERT_TRUE(filter.ok()) << filter.error().message;

    EXPECT_FALSE(filter->enabled(Level::debug, "orvia_lib", nullptr));
    {
        Span outer(Level::info, "orvia_lib::ext", "setup_local_ai");
        Span inner(Level::info, "orvia_lib", "download", {{"bytes", 10}});
        // Only the inner span is passed and its name matches nothing, so the answer has to come
        // from the outer span, reached through parent().
        EXPECT_TRUE(filter->enabled(Level::trace, "orvia_lib", &inner));
    }
    {
        Span attempt3(Level::info, "gateway", "run", {{"attempt", 3}});
        EXPECT_TRUE(filter->enabled(Level::debug, "gateway", &attempt3));
        // The span matches, but the directive also names the target gateway, and this record
        // belongs to voice.
        EXPECT_FALSE(filter->enabled(Level::debug, "voice", &attempt3));
    }
    // Made after the block above has closed, so attempt3 is not its parent and cannot satisfy the
    // directive for it.
    Span attempt4(Level::info, "gateway", "run", {{"attempt", 4}});
    EXPECT_FALSE(filter->enabled(Level::debug, "gateway", &attempt4));
}

// A string field is stored with its quotes, as "startup" in quotation marks, while the directive
// has the bare word; the two must still match.
TEST(FilterSpans, QuotedStringFieldsMatchTheirText) {
    auto filter = Filter::parse("[showing{trigger=startup}]=debug");
    ASSERT_TRUE(filter.ok()) << filter.error().message;
    Span span(Level::info, "windows", "showing", {{"trigger", "startup"}});
    EXPECT_TRUE(filter->enabled(Level::debug, "windows", &span));
}

// Two questions per case: whether the span itself is enabled, and whether a debug record inside it
// is. They can differ: under "info,[other]=debug" the info span is enabled, but no directive names
// it, so debug inside stays refused. A trace span under "[setup_local_ai]=debug" lies below its
// own directive, so it takes no part and lifts nothing for the records within.
TEST(FilterSpans, ASpanTakesPartWhenItsOwnLevelAndTargetAreEnabled) {
    struct Case {
        const char* filter;
        Level span_level;
        bool span_enabled;
        bool debug_inside;  // a DEBUG record of "orvia_lib" inside the span
    };
    const Case cases[] = {
        {"info", Level::info, true, false},
        {"warn", Level::info, false, false},
        {"info,orvia_lib::ext=warn", Level::info, false, false},
        {"info,orvia_lib=warn", Level::info, false, false},  // the span's target is a child
        {"warn,[setup_local_ai]=debug", Level::info, true, true},  // naming it enables it
        {"info,orvia_lib::ext=off,[setup_local_ai]=debug", Level::info, true, true},
        {"info,[setup_local_ai]=debug", Level::trace, false, false},  // below the directive
        {"info,[setup_local_ai]=debug", Level::debug, true, true},
        {"info,[other]=debug", Level::info, true, false},
    };
    for (const Case& c : cases) {
        auto filter = Filter::parse(c.filter);
        ASSERT_TRUE(filter.ok()) << filter.error().message;
        Span span(c.span_level, "orvia_lib::ext", "setup_local_ai");
        EXPECT_EQ(filter->span_enabled(span), c.span_enabled) << c.filter;
        EXPECT_EQ(filter->enabled(Level::debug, "orvia_lib", &span), c.debug_inside) << c.filter;
    }
}

// Empty text and a lone comma are refused rather than read as a filter that wants nothing;
// build_log_filter() relies on this to fall back to info when the variable is set but empty.
TEST(FilterParse, RejectsTextThatIsNoDirectiveList) {
    for (const char* text :
         {"gateway=loud", "=info", "a b=info", "[span", "x[s]y=info", "[s{f=1]=info", "", " , "}) {
        EXPECT_FALSE(Filter::parse(text).ok()) << '"' << text << '"';
    }
}

// The variable is read by build_log_filter; each case sets or clears it.
class BuildLogFilter : public ::testing::Test {
protected:
    // The variable outlives a test, so a value left behind would change the filter built by
    // whichever test runs next in this process.
    void TearDown() override { unsetenv(LOG_FILTER_ENV); }
    // Null removes the variable, which differs from setting it to an empty string; the table below
    // has a case for each.
    static void set(const char* value) {
        if (value) {
            setenv(LOG_FILTER_ENV, value, 1);
        } else {
            unsetenv(LOG_FILTER_ENV);
        }
    }
};

// Unset, empty, unparsable and non-UTF-8 values must all end in info. The cap cases use children
// such as audio_decode::mp3, so they also show that a cap reaches below the module it names: under
// "trace" its warn is refused and its error passes.
TEST_F(BuildLogFilter, FallsBackToInfoAndAlwaysCapsTheSixModules) {
    struct Case {
        const char* env;
        Level level;
        const char* target;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, Level::info, "orvia_lib", true},
        {nullptr, Level::warn, "orvia_lib", true},
        {nullptr, Level::error, "orvia_lib", true},
        {nullptr, Level::debug, "orvia_lib", false},
        {nullptr, Level::trace, "orvia_lib", false},
        {"debug", Level::debug, "gateway", true},
        {"debug", Level::trace, "gateway", false},
        {"gateway=loud", Level::info, "gateway", true},  // unparsable: info
        {"gateway=loud", Level::debug, "gateway", false},
        {"", Level::info, "gateway", true},          // empty: info, not silence
        {"\xff\xfe", Level::info, "gateway", true},  // not UTF-8: info
        {"orvia_lib=trace,info", Level::trace, "orvia_lib", true},
        {"orvia_lib=trace,info", Level::debug, "gateway", false},
        {"trace", Level::warn, "audio_decode::mp3", false},
        {"trace", Level::error, "audio_decode::mp3", true},
        {"audio_decode::core=trace", Level::info, "audio_decode::core", false},
    };
    // Each round sets or clears the variable before building, so no case inherits the value of the
    // one before.
    for (const Case& c : cases) {
        set(c.env);
        Filter filter = build_log_filter();
        EXPECT_EQ(filter.enabled(c.level, c.target, nullptr), c.expected)
            << (c.env ? c.env : "(unset)") << " / " << c.target << " / "
            << static_cast<int>(c.level);
    }
}

// Uses trace, the most permissive setting, so that a refused warn can only come from the cap; the
// error check shows the module is limited, not silenced.
TEST_F(BuildLogFilter, CapsEveryModuleAtError) {
    set("trace");
    Filter filter = build_log_filter();
    for (std::string_view target : DEFAULT_CAPPED_TARGETS) {
        EXPECT_FALSE(filter.enabled(Level::warn, target, nullptr)) << target;
        EXPECT_TRUE(filter.enabled(Level::error, target, nullptr)) << target;
    }
    // A longer name without "::" is no child of a capped module, so trace applies to it in full.
    EXPECT_TRUE(filter.enabled(Level::trace, "onnx_runtime_bindingx", nullptr));
}

}  // namespace
}  // namespace orvia::log
