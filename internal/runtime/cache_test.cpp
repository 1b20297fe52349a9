#include "internal/runtime/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/delivery/testing/forward_env.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// A print system whose listing blocks until the test lets it go.
struct SlowSpooler : rprint::Spooler {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 0;
  bool fail = false;
  std::string name = "first";

  Result<std::vector<rprint::PrinterInfo>> Printers() override {
    int n = ++calls;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return allowed >= n; });
    if (fail) return base::Fail("打印系统出错");
    return std::vector<rprint::PrinterInfo>{rprint::PrinterInfo{name}};
  }
  void Allow() {
    std::lock_guard lk(mu);
    allowed++;
    cv.notify_all();
  }
  Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&, const std::string&) override {
    return 7;
  }
  Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("none"); }
};

TEST(Cache, ServesTheKeptListWhileOneReloadRuns) {
  auto sp = std::make_shared<SlowSpooler>();
  auto c = std::make_shared<cachedSpool>(sp, 50ms);
  auto first = std::async(std::launch::async, [&] { return c->Printers(); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sp->calls == 1; }));
  sp->Allow();
  auto got = first.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "first");

  // A copy: changing it changes nothing for the next caller.
  (*got)[0].Name = "changed";
  std::this_thread::sleep_for(60ms);  // the list is now older than its lifetime
  sp->name = "second";
  auto stale = c->Printers();  // immediate, starts one reload
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)[0].Name, "first");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sp->calls == 2; }));
  EXPECT_EQ((*c->Printers())[0].Name, "first");  // no second reload while one runs
  EXPECT_EQ(sp->calls, 2);
  sp->Allow();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return (*c->Printers())[0].Name == "second"; }));

  // A failed later load keeps the last good list and reports no error.
  std::this_thread::sleep_for(60ms);
  sp->fail = true;
  (void)c->Printers();
  sp->Allow();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sp->calls == 3; }));
  std::this_thread::sleep_for(20ms);
  auto after = c->Printers();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].Name, "second");
  sp->Allow();
  sp->Allow();
}

TEST(Cache, FirstLoadFailsOrTakesTooLong) {
  auto failing = std::make_shared<SlowSpooler>();
  failing->fail = true;
  failing->Allow();
  auto c = std::make_shared<cachedSpool>(failing, 10s);
  auto r = c->Printers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "打印系统出错");

  auto slow = std::make_shared<SlowSpooler>();
  auto d = std::make_shared<cachedSpool>(slow, 10s, 100ms);
  auto empty = d->Printers();  // gives up waiting: an empty list, no error
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  slow->Allow();
}

TEST(Cache, OtherOperationsPassThroughAndWrapIsIdempotent) {
  auto sp = std::make_shared<SlowSpooler>();
  auto c = cachedSpool::Wrap(sp, 10s);
  EXPECT_EQ(cachedSpool::Wrap(c, 10s), c);
  struct noData : base::Reader {
    Result<size_t> Read(char*, size_t) override { return 0; }
  } data;
  EXPECT_EQ(c->PrintRaw("p", "doc", data, "").value(), 7);
  EXPECT_EQ(c->DriverPackage("d").error().message(), "none");
  sp->Allow();
}

}  // namespace
}  // namespace runtime
