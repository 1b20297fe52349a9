/*
 * Captures what the logger writes by way of its sink and checks the prefix, line ending, blanked
 * control characters and concurrent calls; list formatting is checked on its own.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Log, EachLineHasTheLocalTimePrefixAndOneLineFeed) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetLogSink([&](const std::string& l) {
    std::lock_guard g(mu);
    lines.push_back(l);
  });
  Log("读设置失败: x");
  Log("already ends\n");
  Log("printer \"a\nb\r\x1b[2J\x7f\" added\n");
  Logf("远程打印机「{}」转发启动失败: {}", "办公室", "bind: Address already in use");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([i] { Logf("thread {}", i); });
  for (auto& t : ts) t.join();
  // The sink refers to this test's locals, so it must go before they do.
  SetLogSink({});

  ASSERT_EQ(lines.size(), 12u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << l;
  // The date and time take 19 characters and the blank after them one, so the text starts at 20.
  EXPECT_EQ(lines[0].substr(20), "读设置失败: x\n");
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
  EXPECT_EQ(lines[2].substr(20), "printer \"a b  [2J \" added\n");
  EXPECT_EQ(lines[3].substr(20), "远程打印机「办公室」转发启动失败: bind: Address already in use\n");
}

TEST(Log, ListText) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a", "b c"}), "[a b c]");
}

}  // namespace
}  // namespace base
