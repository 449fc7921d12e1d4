#include "base/app_error.hpp"

#include <gtest/gtest.h>

namespace quelt {
namespace {
TEST(AppErrorSmoke, Builds) { EXPECT_EQ(AppError::io("x").display(), "IO error: x"); }
}  // namespace
}  // namespace quelt
