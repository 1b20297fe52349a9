#include <gtest/gtest.h>

#include "daemon.h"

namespace {

TEST(ComputerName, FallsBackToTheHostNameWithoutLocal) {
  std::string name = daemon_::computerName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find(".local"), std::string::npos);
}

TEST(ComputerName, TakesOnlyTheToolsStandardOutput) {
  EXPECT_EQ(daemon_::computerName({"/bin/sh", "-c", "echo 'note: cache stale' >&2; echo 'Office Mac'"}),
            "Office Mac");
  // A tool that prints nothing useful leaves the host name.
  EXPECT_EQ(daemon_::computerName({"/bin/sh", "-c", "echo 'no name' >&2"}), daemon_::computerName({}));
}

}  // namespace
