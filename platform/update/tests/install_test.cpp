#include "platform/update/install.hpp"

#include <gtest/gtest.h>

TEST(Install, Placeholder) { SUCCEED(); }
