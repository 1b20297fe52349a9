// A remote with an identity: its jobs go only to the computer that proves
// it. Another computer at its address (one with its own certificate, or one
// that answers plain only) gets neither the key nor the job; the job waits,
// and goes out once the real one is back or the user trusts the new one.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing/scratch.h"
#include "internal/remote/client.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/remote/testing/share_standin.h"
#include "internal/tlsid/identity.h"

namespace delivery {
namespace {

using namespace delivery::testing;
using namespace remote::testing;
using namespace std::chrono_literals;

constexpr const char* kSecret = "office-key-1234";

struct Identity {
  base::testing::TempDir dir;
  tlsid::HostIdentity id;
  std::shared_ptr<boost::asio::ssl::context> ctx;
  Identity() {
    auto made = tlsid::LoadOrCreateHostIdentity(dir.path());
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    id = *made;
    auto c = tlsid::ServerContext(id);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    ctx = *c;
  }
};

// What an impostor must never have seen.
void expectNothingGot(ShareStandin& h, const std::string& job, const char* who) {
  EXPECT_TRUE(h.Requests().empty()) << who;
  std::string got = h.FirstBytes();
  EXPECT_EQ(got.find(kSecret), std::string::npos) << who;
  EXPECT_EQ(got.find(rprint::kKeyHeader), std::string::npos) << who;
  EXPECT_EQ(got.find(job), std::string::npos) << who;
  EXPECT_EQ(got.find("/v1/print"), std::string::npos) << who;
}

rprint::Remote pinnedRemote(int port, const std::string& identity) {
  rprint::Remote r = ForwardEnv::BaseRemote({"127.0.0.1"}, port);
  r.Key = kSecret;
  r.Mode = "pdf";
  r.Identity = identity;
  return r;
}

TEST(ForwardIdentity, ImpostorsGetNothingAndTheJobPrintsOnceTheHostIsBack) {
  Identity office, other;
  ForwardEnv env;
  const int port = DeadPort();
  auto impostor = std::make_unique<ShareStandin>(port, "127.0.0.1", other.ctx);
  auto f = env.Make(pinnedRemote(port, office.id.Identity));
  f->BackoffStart = 200ms;
  f->DialTimeout = 1000ms;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  env.holder->replayPort = f->Port();

  const std::string job = "%PDF-1.4 the quarterly report";
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  auto recs = env.WaitRecords(1);
  EXPECT_EQ(recs[0].Error, kIdentityChangedText);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
  auto waiting = f->Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].State, "held");
  EXPECT_EQ(waiting[0].Error, kIdentityChangedText);
  EXPECT_EQ(waiting[0].Attempts, 0);  // not a failed delivery: it never went out
  // One log line with both identities' short forms.
  auto lines = env.logs.With("身份变了");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(tlsid::ShortIdentity(office.id.Identity)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(tlsid::ShortIdentity(other.id.Identity)), std::string::npos) << lines[0];
  auto loss = f->IdentityLost();
  EXPECT_TRUE(loss.lost);
  EXPECT_EQ(loss.shown, other.id.Identity);

  // The prober keeps dialling the impostor: nothing is released to it.
  ASSERT_TRUE(impostor->WaitConnections(3));
  EXPECT_EQ(env.holder->Releases(), 0u);
  expectNothingGot(*impostor, job, "impostor with its own certificate");
  impostor.reset();

  // A plain-only host at the address: the same.
  auto plain = std::make_unique<ShareStandin>(port, "127.0.0.1");
  ASSERT_TRUE(plain->WaitConnections(2));
  EXPECT_EQ(env.holder->Releases(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return f->IdentityLost().shown.empty(); }));
  EXPECT_TRUE(f->IdentityLost().lost);
  expectNothingGot(*plain, job, "plain-only host");
  plain.reset();

  // The office computer is back: the held job goes out, once.
  ShareStandin real(port, "127.0.0.1", office.ctx);
  ASSERT_TRUE(real.WaitRequests(1));
  auto reqs = real.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].key, kSecret);
  EXPECT_EQ(reqs[0].data, job);
  recs = env.WaitRecords(2);
  EXPECT_TRUE(recs.back().OK) << recs.back().Error;
  EXPECT_FALSE(f->IdentityLost().lost);
  ASSERT_TRUE(WaitUntil([&] { return f->Waiting().empty(); }));
  std::this_thread::sleep_for(500ms);  // a second delivery would have come by now
  EXPECT_EQ(real.Requests().size(), 1u);
}

TEST(ForwardIdentity, TrustingTheNewIdentitySendsTheJobThere) {
  Identity office, replaced;
  ForwardEnv env;
  // The office computer was set up again: a new key pair.
  ShareStandin host(0, "127.0.0.1", replaced.ctx);
  auto f = env.Make(pinnedRemote(host.Port(), office.id.Identity));
  f->BackoffStart = std::chrono::hours(1);  // only the trust releases it
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  env.holder->replayPort = f->Port();

  const std::string job = "%PDF-1.4 minutes";
  EXPECT_EQ(SendJob(f->Port(), job), Ending::Close);
  ASSERT_TRUE(WaitUntil([&] { return env.holder->Holds() == 1; }));
  EXPECT_EQ(f->IdentityLost().shown, replaced.id.Identity);
  expectNothingGot(host, job, "before the trust");

  // What the runtime does when the file has the trusted identity.
  f->SetIdentity(replaced.id.Identity);
  EXPECT_FALSE(f->IdentityLost().lost);
  f->ReleaseNow();
  ASSERT_TRUE(host.WaitRequests(1));
  EXPECT_EQ(host.Requests()[0].key, kSecret);
  EXPECT_EQ(host.Requests()[0].data, job);
  auto recs = env.WaitRecords(2);
  EXPECT_TRUE(recs.back().OK) << recs.back().Error;
}

// A remote without an identity (a share host of another edition) is asked
// in plain HTTP as before, key and all.
TEST(ForwardIdentity, RemoteWithoutIdentityStaysPlain) {
  ForwardEnv env;
  ShareStandin host;
  rprint::Remote r = ForwardEnv::BaseRemote({"127.0.0.1"}, host.Port());
  r.Key = kSecret;
  auto f = env.Start(r);
  EXPECT_EQ(SendJob(f->Port(), "raw job"), Ending::Close);
  ASSERT_TRUE(host.WaitRequests(1));
  EXPECT_EQ(host.Requests()[0].key, kSecret);
  EXPECT_TRUE(host.FirstBytes().starts_with("POST /v1/print?")) << host.FirstBytes().substr(0, 40);
  EXPECT_TRUE(env.WaitRecords(1)[0].OK);
}

}  // namespace
}  // namespace delivery
