#pragma once
// Permission cases need an ordinary user (the tests run as root, who passes every check):
// platform/fs's test helper runs a step in a child as user and group nobody.

#include "platform/fs/tests/temp_folder.hpp"

namespace orvia::misc::testing {

using files::testing::as_nobody;
using files::testing::NOBODY;

}  // namespace orvia::misc::testing
