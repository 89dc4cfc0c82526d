#pragma once
// The lexical path parts live in platform/fs; this name keeps the stock plugins' includes.

#include "platform/fs/path_parts.hpp"

namespace orvia::shell::stock {

using files::path_file_name;
using files::path_join;
using files::path_parent;

}  // namespace orvia::shell::stock
