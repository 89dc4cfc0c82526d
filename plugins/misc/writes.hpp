#pragma once
// File writes: write_text_file (the shared atomic writer), write_base64_file (a plain
// truncating write after strict decoding) and append_text_file (append mode).

#include <string>

#include "platform/shell/command_set.hpp"

namespace orvia::misc {

struct WriteArgs {
    std::string path;
    std::string content;
};
ORVIA_JSON_RECORD(WriteArgs, path, content)

struct Base64Args {
    std::string path;
    std::string base64_content;
};
ORVIA_JSON_RECORD(Base64Args, path, base64_content)

// The command bodies (commands.cpp declares them), each a job on the blocking pool.
namespace commands {
Result<void> write_text_file(shell::AppHandle&, const WriteArgs& args);
Result<void> write_base64_file(shell::AppHandle&, const Base64Args& args);
Result<void> append_text_file(shell::AppHandle&, const WriteArgs& args);
}  // namespace commands

}  // namespace orvia::misc
