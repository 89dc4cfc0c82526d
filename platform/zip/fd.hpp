#pragma once
// An owned file descriptor, closed once: the program's one owner, from platform/fs.

#include "platform/fs/descriptor.hpp"

namespace orvia::zip {

using UniqueFd = files::Descriptor;

}  // namespace orvia::zip
