#include <gtest/gtest.h>

#include "daemon.h"

namespace {

TEST(ComputerName, FallsBackToTheHostNameWithoutLocal) {
  std::string name = daemon_::computerName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find(".local"), std::string::npos);
}

}  // namespace
