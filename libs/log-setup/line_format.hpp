#pragma once
// One record as one line, in the full layout both layers share:
//   <time> <LEVEL> <span{fields}:...> <target>: [<file>:<line>: ]<message> <name=value ...>

#include "libs/log-setup/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace orvia::log {

struct Event {
    Level level;
    std::string_view target;
    const char* file;  // may be null
    int line;
    std::string_view message;
    const std::vector<Field>* fields;  // may be null
    const Span* scope;                 // innermost enclosing span, may be null
};

class Filter;

struct LineStyle {
    bool ansi = false;
    bool location = false;
    const Filter* filter = nullptr;  // the layer's: spans it does not enable are left out
};

void format_line(fmt::memory_buffer& out, const Event& event,
                 std::chrono::system_clock::time_point now, LineStyle style);

// Local wall-clock time as "%H:%M:%S%.3f", or "<unknown time>".
void format_local_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point now);

// The path of a source file from the repository top when it lies inside it.
std::string_view relative_source_path(const char* file) noexcept;

}  // namespace orvia::log
