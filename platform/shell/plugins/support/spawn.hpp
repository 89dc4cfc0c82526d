#pragma once
// Starting the desktop's helper programs (xdg-open, xdg-mime, a relaunch of ourselves), found on
// PATH, through the one child-process layer (platform/process/child.hpp): descriptors 3 and up
// closed, default signal dispositions and an empty signal mask.

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/process/child.hpp"

namespace orvia::shell::stock {

// Starts `argv` in a session of its own with standard input, output and error on /dev/null and
// leaves it running. Dropping the returned handle leaves its exit status to the child-process
// layer's reaper; a caller may wait for it instead. The error text is the plain system error text.
Result<::orvia::process::Child> spawn_detached(const std::vector<std::string>& argv);

struct ProgramOutput {
    int exit_code = -1;  // -1 when ended by a signal
    std::string out;
};

// Runs `argv` to its end and collects its standard output; its whole process group is killed
// after `timeout`, or by end_helpers.
Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Kills the process group of every program run_program is running, and of every one it starts
// from now on: the application's exit calls it, so that no helper outlives the application.
void end_helpers() noexcept;

}  // namespace orvia::shell::stock
