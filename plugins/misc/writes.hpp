#pragma once
// File writes: write_text_file (the shared atomic writer), write_base64_file (a plain
// truncating write after strict decoding) and append_text_file (append mode).

#include "plugins/misc/command_set.hpp"

namespace orvia::misc {

Commands writes_commands();

}  // namespace orvia::misc
