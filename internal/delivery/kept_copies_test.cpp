// The copies kept of followed documents: their life from delivery to the
// office printer's last word, across a restart, within their limits, and
// sending a failed one again.
#include "internal/delivery/kept_copies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/delivery/testing/forward_env.h"

namespace delivery {
namespace {

using testing::FakeHolder;
using testing::ListDir;
using base::testing::TempDir;
using Clock = std::chrono::system_clock;

std::string tokenOf(int i) { return fmt::format("{:032x}", i); }

struct Kept {
  TempDir dir;
  Clock::time_point now = Clock::now();
  std::string job = dir.path() + "/job-r1-copy";

  KeptCopies::Settings Settings() {
    KeptCopies::Settings s;
    s.Dir = dir.path();
    s.Floor = 0;
    s.Now = [this] { return now; };
    return s;
  }
  std::shared_ptr<KeptCopies> Open() { return KeptCopies::Open(Settings()); }

  // A job copy of two documents, "%PDF-one" and "%PDF-two!".
  void WriteJob() { ASSERT_TRUE(base::WriteFileAtomic(job, "%PDF-one%PDF-two!", 0600)); }

  static KeptCopy Doc(int i, Clock::time_point sent) {
    KeptCopy c;
    c.Token = tokenOf(i);
    c.Remote = "r1";
    c.Queue = "Viri_Office";
    c.Doc = "报告 " + std::to_string(i);
    c.User = "anna";
    c.Options.Copies = 2;
    c.Options.Sides = "two-sided-long-edge";
    c.Key = "2024-05-01 10:00:0" + std::to_string(i) + "\nOffice HP\n" + c.Doc;
    c.Bytes = 9;  // the second document
    c.Sent = sent;
    return c;
  }
  void Keep(KeptCopies& k, int i, Clock::time_point sent) {
    auto st = k.Keep(Doc(i, sent), job, 8, false);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::vector<std::string> Files() {
    auto all = ListDir(dir.path());
    std::erase(all, "job-r1-copy");
    return all;
  }
};

TEST(KeptCopies, KeptWhileFollowedAndUntilTheEndSaysSo) {
  static constexpr struct {
    const char* end;
    bool kept;
  } cases[] = {
      {"completed", false}, {"canceled", false}, {"", false},  // 404, given up, not followed
      {"aborted", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.end);
    Kept t;
    t.WriteJob();
    auto k = t.Open();
    t.Keep(*k, 1, t.now);
    // Followed: the copy is there, the page offers nothing yet.
    EXPECT_EQ(base::ReadFile(k->DataPath(*k->Find(tokenOf(1)))).value_or(""), "%PDF-two!");
    EXPECT_TRUE(k->Views().empty());
    k->Ended(tokenOf(1), tc.end);
    auto views = k->Views();
    if (tc.kept) {
      ASSERT_EQ(views.size(), 1u);
      EXPECT_EQ(views.begin()->first, Kept::Doc(1, t.now).Key);
      EXPECT_EQ(views.begin()->second.Token, tokenOf(1));
      EXPECT_FALSE(views.begin()->second.Reprinted);
      EXPECT_EQ(t.Files().size(), 2u);
    } else {
      EXPECT_TRUE(views.empty());
      EXPECT_TRUE(t.Files().empty());
    }
  }
}

TEST(KeptCopies, AFailedCopyGoesTheDayAfterItWentOut) {
  Kept t;
  t.WriteJob();
  auto k = t.Open();
  t.Keep(*k, 1, t.now);
  t.Keep(*k, 2, t.now - std::chrono::hours(23));
  k->Ended(tokenOf(1), "aborted");
  k->Ended(tokenOf(2), "aborted");
  EXPECT_EQ(k->Views().size(), 2u);
  t.now += std::chrono::hours(1);
  auto views = k->Views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views.begin()->second.Token, tokenOf(1));
  EXPECT_EQ(t.Files().size(), 2u);
  FakeHolder h;
  auto r = k->Reprint(tokenOf(2), "Viri_Office", h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoKeptCopy);
}

TEST(KeptCopies, SurviveARestart) {
  Kept t;
  t.WriteJob();
  {
    auto k = t.Open();
    t.Keep(*k, 1, t.now);  // still followed
    t.Keep(*k, 2, t.now);  // failed
    t.Keep(*k, 3, t.now);  // followed, but the follower forgot it
    t.Keep(*k, 4, t.now);  // failed meanwhile, the note not yet written
    k->Ended(tokenOf(2), "aborted");
  }
  // Data whose note never came, and a note whose data is gone.
  ASSERT_TRUE(base::WriteFileAtomic(t.dir.path() + "/kept-r1-" + tokenOf(9), "%PDF-x", 0600));
  // A note under another token's name.
  auto note1 = base::ReadFile(t.dir.path() + "/kept-r1-" + tokenOf(1) + ".meta");
  ASSERT_TRUE(note1);
  ASSERT_TRUE(base::WriteFileAtomic(t.dir.path() + "/kept-r1-" + tokenOf(8) + ".meta", *note1, 0600));
  auto k = t.Open();
  k->Reconcile([](const std::string& token) -> std::string {
    if (token == tokenOf(1)) return "following";
    if (token == tokenOf(4)) return "aborted";
    return "";
  });
  EXPECT_TRUE(k->Find(tokenOf(1)));
  EXPECT_FALSE(k->Find(tokenOf(3)));
  auto views = k->Views();
  ASSERT_EQ(views.size(), 2u);
  std::vector<std::string> tokens;
  for (const auto& [key, v] : views) tokens.push_back(v.Token);
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{tokenOf(2), tokenOf(4)}));
  auto files = t.Files();
  EXPECT_EQ(files.size(), 6u) << ::testing::PrintToString(files);  // 1, 2 and 4, data and note
  EXPECT_EQ(std::count(files.begin(), files.end(), "kept-r1-" + tokenOf(9)), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "kept-r1-" + tokenOf(8) + ".meta"), 0);
  // The options came back too.
  EXPECT_EQ(k->Find(tokenOf(2))->Options.Copies, 2);
  EXPECT_EQ(k->Find(tokenOf(2))->Options.Sides, "two-sided-long-edge");
}

TEST(KeptCopies, GiveWayFirstFollowedThenFailedOldestFirst) {
  Kept t;
  t.WriteJob();
  auto s = t.Settings();
  s.MaxCount = 3;
  s.MaxBytes = 9 * 3;
  auto k = KeptCopies::Open(s);
  t.Keep(*k, 1, t.now - std::chrono::minutes(4));  // failed, oldest
  t.Keep(*k, 2, t.now - std::chrono::minutes(3));
  t.Keep(*k, 3, t.now - std::chrono::minutes(2));
  k->Ended(tokenOf(1), "aborted");
  t.Keep(*k, 4, t.now);  // the count is full: the oldest followed (2) goes
  EXPECT_TRUE(k->Find(tokenOf(1)));
  EXPECT_FALSE(k->Find(tokenOf(2)));
  EXPECT_TRUE(k->Find(tokenOf(3)));
  // Over the bytes: one of 18 needs two places.
  auto big = Kept::Doc(5, t.now);
  big.Bytes = 17;
  ASSERT_TRUE(k->Keep(big, t.job, 0, true));
  EXPECT_FALSE(k->Find(tokenOf(3)));
  EXPECT_FALSE(k->Find(tokenOf(4)));
  EXPECT_TRUE(k->Find(tokenOf(1)));
  EXPECT_EQ(base::ReadFile(k->DataPath(big)).value_or(""), "%PDF-one%PDF-two!");
  // Too big for the limit at all: not kept, nothing else goes.
  auto huge = Kept::Doc(6, t.now);
  huge.Bytes = 9 * 3 + 1;
  EXPECT_FALSE(k->Keep(huge, t.job, 0, false));
  EXPECT_TRUE(k->Find(tokenOf(1)));
  EXPECT_TRUE(k->Find(tokenOf(5)));
}

TEST(KeptCopies, BelowTheDisksFloorEveryCopyGivesWay) {
  Kept t;
  t.WriteJob();
  auto k = t.Open();
  t.Keep(*k, 1, t.now);
  t.Keep(*k, 2, t.now);
  k->Ended(tokenOf(2), "aborted");
  k->MakeRoom();  // the floor is 0 here: nothing to do
  EXPECT_EQ(t.Files().size(), 4u);
  // A floor above what the disk has free: a new copy is not kept, and a
  // job starting makes room by dropping them all.
  auto s = t.Settings();
  s.Floor = ~uint64_t{0} / 2;
  auto tight = std::make_shared<KeptCopies>(s);
  EXPECT_FALSE(tight->Keep(Kept::Doc(3, t.now), t.job, 8, false));
  auto reopened = KeptCopies::Open(s);
  EXPECT_TRUE(reopened->Find(tokenOf(1)));
  reopened->MakeRoom();
  EXPECT_FALSE(reopened->Find(tokenOf(1)));
  EXPECT_FALSE(reopened->Find(tokenOf(2)));
  EXPECT_TRUE(t.Files().empty());
}

TEST(KeptCopies, AFailedCopyIsSentAgainOnceAsANewHeldJobReleasedAtOnce) {
  Kept t;
  t.WriteJob();
  auto k = t.Open();
  t.Keep(*k, 1, t.now);
  FakeHolder h;
  // Still followed: nothing to send again yet.
  auto early = k->Reprint(tokenOf(1), "Viri_Office", h);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), kNoKeptCopy);
  k->Ended(tokenOf(1), "aborted");

  auto id = k->Reprint(tokenOf(1), "Viri_Now", h);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(h.holds.size(), 1u);
  const rprint::HeldJobSpec& spec = h.holds[0];
  EXPECT_EQ(spec.Queue, "Viri_Now");
  EXPECT_EQ(h.data[0], "%PDF-two!");
  EXPECT_EQ(spec.Doc, "报告 1");
  EXPECT_EQ(spec.User, "anna");
  EXPECT_EQ(spec.Options.Copies, 2);
  EXPECT_EQ(spec.Options.Sides, "two-sided-long-edge");
  EXPECT_FALSE(spec.Raw);
  EXPECT_FALSE(spec.Token.empty());
  EXPECT_TRUE(rprint::ValidDeliveryToken(spec.Delivery));
  EXPECT_NE(spec.Delivery, tokenOf(1));
  EXPECT_EQ(h.releases, (std::vector<std::pair<std::string, int>>{{"Viri_Now", *id}}));
  // Consumed: the data is gone, the note says so, across a restart too.
  auto views = k->Views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views.begin()->second.Reprinted);
  EXPECT_EQ(t.Files(), (std::vector<std::string>{"kept-r1-" + tokenOf(1) + ".meta"}));
  for (auto kk : {k, t.Open()}) {
    auto again = kk->Reprint(tokenOf(1), "Viri_Now", h);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kReprintedAlready);
  }
  EXPECT_EQ(h.Holds(), 1u);
  EXPECT_EQ(h.Releases(), 1u);
  auto unknown = k->Reprint(tokenOf(7), "Viri_Now", h);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), kNoKeptCopy);
}

// Release fails, as when the print system stops answering between the two.
struct NoReleaseHolder : FakeHolder {
  Result<rprint::ReleaseOutcome> Release(const std::string&, int) override { return base::Fail("lp: 打印系统不在"); }
};

TEST(KeptCopies, AFailedTryKeepsTheCopyForTheNext) {
  Kept t;
  t.WriteJob();
  auto k = t.Open();
  t.Keep(*k, 1, t.now);
  t.Keep(*k, 2, t.now);
  k->Ended(tokenOf(1), "aborted");
  k->Ended(tokenOf(2), "aborted");

  FakeHolder noHold;
  noHold.failHold = true;
  auto r = k->Reprint(tokenOf(1), "Viri_Office", noHold);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "再打一次失败: 交回本机队列失败: lp: 打印系统不在");

  NoReleaseHolder noRelease;
  const std::string mark = k->Find(tokenOf(1))->Mark;
  r = k->Reprint(tokenOf(1), "Viri_Office", noRelease);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "再打一次失败: 放行作业失败: lp: 打印系统不在");
  // The held job it made is cancelled, not left in the queue.
  EXPECT_EQ(noRelease.cancels, (std::vector<std::pair<std::string, int>>{{"Viri_Office", 100}}));
  EXPECT_NE(k->Find(tokenOf(1))->Mark, mark);

  FakeHolder ok;
  ASSERT_TRUE(k->Reprint(tokenOf(1), "Viri_Office", ok));
  EXPECT_EQ(ok.data, (std::vector<std::string>{"%PDF-two!"}));

  // A copy deleted behind the service's back.
  ASSERT_EQ(::unlink(k->DataPath(*k->Find(tokenOf(2))).c_str()), 0);
  r = k->Reprint(tokenOf(2), "Viri_Office", ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kKeptCopyGone);
  EXPECT_FALSE(k->Find(tokenOf(2)));
  EXPECT_EQ(ok.Holds(), 1u);
}

}  // namespace
}  // namespace delivery
