#include <gtest/gtest.h>

#include "installer/common.hpp"

TEST(JoinPath, Cleans) { EXPECT_EQ(orvane::installer::JoinPath({"/opt/x/", "bin"}), "/opt/x/bin"); }
