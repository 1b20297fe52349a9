/*
 * Runs real Forwarders over loopback, with SendJob in the role of the print system and
 * ShareStandin as the share host. A test sets up the remote and the host's behaviour, sends a job,
 * and then compares how the local connection ended, what the host received and what was recorded.
 * The forwarder closes the local connection before it writes the record, so SendJob may return
 * first and WaitRecords has to come before any look at the records.
 */
#include "internal/rprint/forward.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/json.h"
#include "internal/rprint/testing/forward_env.h"
#include "internal/rprint/testing/share_standin.h"

namespace rprint {
namespace {

using namespace rprint::testing;

std::string okReply() { return "{\"ok\":true,\"job\":0}\n"; }

TEST(Forward, RawJobArrivesWholeAndIsRecorded) {
  ForwardEnv env;
  ShareStandin host;
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  std::string job = "%!PS raw bytes\n" + RandomBytes(300 * 1024);

  // Close is the ending of an orderly shutdown; the forwarder's abort() sets a zero linger and
  // would show up as a reset.
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  auto recs = env.WaitRecords(1);
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  // The query keys are in alphabetical order, a space is sent as +, and doc is present even when
  // it is empty.
  EXPECT_EQ(r.target, "/v1/print?doc=&from=Mac+mini&printer=HP+LaserJet");
  EXPECT_EQ(r.contentType, "application/octet-stream");
  EXPECT_FALSE(r.hasKey);
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.complete) << r.gzipError;
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 300 KiB of binary data.
  EXPECT_TRUE(r.data == job);

  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Dir, "out");
  EXPECT_EQ(recs[0].Printer, "Office HP");
  EXPECT_EQ(recs[0].Peer, "办公室");
  EXPECT_TRUE(recs[0].OK);
  EXPECT_EQ(recs[0].Error, "");
  EXPECT_EQ(recs[0].Bytes, static_cast<int64_t>(job.size()));
  EXPECT_EQ(recs[0].Wire, r.wire);
  // Nothing stays in the private spool directory but the (empty) list.
  for (auto& name : ListDir(env.heldDir())) EXPECT_EQ(name.rfind("job-", 0), std::string::npos) << name;
  EXPECT_EQ(env.holder->Holds(), 0u);
}

// Only CurrentDoc matters here; the other methods just satisfy the interface. The document name
// contains spaces and angle brackets so that the expected targets also check the escaping.
struct FakeSpooler : Spooler {
  Result<std::vector<PrinterInfo>> Printers() override { return std::vector<PrinterInfo>{}; }
  Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&) override {
    return base::Fail("no");
  }
  CurrentDocInfo CurrentDoc(const std::string& queue) override {
    asked = queue;
    return {"Report Q1 <draft>", "alice"};
  }
  Result<DriverPkg> DriverPackage(const std::string&) override { return base::Fail("no"); }
  std::string asked;
};

// The raw cases carry options too (3 copies, A3) to show that these never reach the query. Mode is
// matched exactly, so "PDF" in capitals takes the raw path just like an empty mode.
TEST(Forward, QueryKeysAndHeadersPerMode) {
  static const struct {
    const char* mode;
    const char* key;
    PDFOptions opts;
    const char* target;
    const char* type;
    bool optionsAsked;
  } cases[] = {
      {"pdf", "s3cret", PDFOptions{2, "two-sided-long-edge", "A4", "2", "monochrome", "1-3"},
       "/v1/print-pdf?color=monochrome&copies=2&doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&media=A4"
       "&pages=1-3&printer=HP+LaserJet&sides=two-sided-long-edge&source=2",
       "application/pdf", true},
      {"pdf", "", PDFOptions{},
       "/v1/print-pdf?doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&printer=HP+LaserJet", "application/pdf", true},
      {"", "k", PDFOptions{3, "", "A3", "", "", ""},
       "/v1/print?doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&printer=HP+LaserJet", "application/octet-stream",
       false},
      {"PDF", "", PDFOptions{3, "", "A3", "", "", ""},
       "/v1/print?doc=Report+Q1+%3Cdraft%3E&from=Mac+mini&printer=HP+LaserJet", "application/octet-stream",
       false},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    auto spool = std::make_shared<FakeSpooler>();
    auto r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
    r.Mode = c.mode;
    r.Key = c.key;
    r.Queue = "Viri_office";
    // Make leaves the forwarder unstarted: Spool and Options are read by the job handler without a
    // lock, so they must be set before Start.
    auto f = env.Make(r);
    f->Spool = spool;
    // Atomic because the forwarder calls Options through RunBlocking, away from the test's own
    // thread of control.
    std::atomic<int> asked{0};
    PDFOptions opts = c.opts;
    f->Options = [&asked, opts](const std::string& q) {
      EXPECT_EQ(q, "Viri_office");
      asked++;
      return std::pair{opts, true};
    };
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    EXPECT_EQ(SendJob(f->Port(), "%PDF-1.4 data"), Ending::Close) << c.mode;
    auto recs = env.WaitRecords(1);
    auto reqs = host.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target) << c.mode;
    EXPECT_EQ(reqs[0].contentType, c.type);
    // An empty key means that no key header is sent at all, not a header with an empty value.
    EXPECT_EQ(reqs[0].hasKey, c.key[0] != '\0') << c.mode;
    EXPECT_EQ(reqs[0].key, c.key);
    EXPECT_EQ(asked.load(), c.optionsAsked ? 1 : 0) << c.mode;
    EXPECT_EQ(spool->asked, "Viri_office");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Doc, "Report Q1 <draft>");
  }
}

// The error text comes from the JSON reply when it gives one. Otherwise, as with the reply lacking
// a reason, the plain text 403 and the empty 405, the record names the HTTP status instead.
TEST(Forward, HowEachAnswerEndsTheJob) {
  static const struct {
    const char* name;
    int status;
    const char* body;
    const char* type;
    bool ok;
    const char* error;
  } cases[] = {
      {"printed", 200, "{\"ok\":true,\"job\":0}\n", "application/json; charset=utf-8", true, ""},
      {"wrong key", 401, "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n",
       "application/json; charset=utf-8", false, "访问口令不对"},
      {"no reason", 500, "{\"ok\":false,\"job\":0}\n", "application/json; charset=utf-8", false,
       "共享端返回 HTTP 500"},
      {"peer refused", 403, "只接受 ZeroTier 或局域网内的连接\n", "text/plain; charset=utf-8", false,
       "共享端返回 HTTP 403"},
      {"method", 405, "", "", false, "共享端返回 HTTP 405"},
  };
  for (const auto& c : cases) {
    ForwardEnv env;
    ShareStandin host;
    Behaviour b;
    b.kind = Behaviour::Reply;
    b.status = c.status;
    b.body = c.body;
    b.contentType = c.type;
    host.Set(b);
    auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
    std::string job = RandomBytes(100 * 1024);
    // The print system sees a normal close: the share host decided.
    EXPECT_EQ(SendJob(f->Port(), job), Ending::Close) << c.name;
    auto recs = env.WaitRecords(1);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].OK, c.ok) << c.name;
    EXPECT_EQ(recs[0].Error, c.error) << c.name;
    // A refusal that arrives after the whole upload still counts the full 102400 bytes.
    EXPECT_EQ(recs[0].Bytes, static_cast<int64_t>(job.size())) << c.name;
    EXPECT_EQ(env.holder->Holds(), 0u) << c.name;  // a refusal is final
  }
}

TEST(Forward, EarlyRefusalStopsTheUpload) {
  ForwardEnv env;
  ShareStandin host;
  Behaviour b;
  b.kind = Behaviour::Reply;
  b.status = 401;
  b.body = "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n";
  // The host answers after 262144 bytes of a 67108864 byte job, so almost all of the upload is
  // still outstanding at that point.
  b.after = 256 * 1024;
  host.Set(b);
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port()));
  std::string job = RandomBytes(64 << 20);

  // After the early answer the forwarder still drains the rest of the job locally, so the print
  // system gets a normal close. Drained bytes are not added to the record, which is why Bytes can
  // stay below half the job.
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  auto recs = env.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].OK);
  EXPECT_EQ(recs[0].Error, "访问口令不对");
  // Bytes holds what was read until the answer came, Wire what was sent.
  EXPECT_GT(recs[0].Bytes, 0);
  EXPECT_LT(recs[0].Bytes, static_cast<int64_t>(job.size()) / 2);
  EXPECT_GE(recs[0].Wire, 256 * 1024);
  EXPECT_LT(recs[0].Wire, static_cast<int64_t>(job.size()) / 2);
  // Random data does not shrink when packed, so Wire may run slightly above Bytes; 64 KiB is the
  // slack allowed for that.
  EXPECT_LE(recs[0].Wire, recs[0].Bytes + 64 * 1024);
}

TEST(Forward, AddressFallBackAndLastGood) {
  ForwardEnv env;
  ShareStandin host;
  // A refuses (nothing listens there on that port), B accepts.
  auto f = env.Start(ForwardEnv::BaseRemote({"127.0.0.2", "127.0.0.1"}, host.Port()));
  // Before the first success there is no last good address, so the configured order stands.
  EXPECT_EQ(f->addrOrder(), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(SendJob(f->Port(), "job one"), Ending::Close);
  env.WaitRecords(1);
  // The next job tries B first.
  EXPECT_EQ(f->addrOrder(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(SendJob(f->Port(), "job two"), Ending::Close);
  auto recs = env.WaitRecords(2);
  EXPECT_TRUE(recs[0].OK && recs[1].OK);
  EXPECT_EQ(host.Requests().size(), 2u);

  // lastGood leads; its duplicates go, other duplicates stay.
  auto r = ForwardEnv::BaseRemote({"127.0.0.3", "127.0.0.1", "127.0.0.3", "127.0.0.1"}, host.Port());
  // The held list's file is named after the remote's ID, so a different ID keeps this forwarder's
  // list apart from the first one's.
  r.ID = "0000000000dd";
  auto g = env.Start(r);
  EXPECT_EQ(SendJob(g->Port(), "x"), Ending::Close);
  // Both forwarders record into the same env, so this job's record is the third.
  env.WaitRecords(3);
  EXPECT_EQ(g->addrOrder(), (std::vector<std::string>{"127.0.0.1", "127.0.0.3", "127.0.0.3"}));
}

}  // namespace
}  // namespace rprint
