#pragma once
// Starting the desktop's helper programs (xdg-open, xdg-mime): descriptors 3 and up closed,
// default signal dispositions and an empty signal mask, found on PATH.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::shell::stock {

// Starts `argv` in a session of its own with standard input, output and error on /dev/null.
// The caller reaps the returned pid. The error text is the plain system error text.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

struct ProgramOutput {
    int exit_code = -1;  // -1 when ended by a signal
    std::string out;
};

// Runs `argv` to its end and collects its standard output; killed after `timeout`.
Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace orvia::shell::stock
