// The pinned transport against real TLS and plain servers on 127.0.0.1: what
// each kind of host at a remote's address gets to see.
#include "internal/remote/host_conn.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <thread>

#include "internal/base/task.h"
#include "internal/base/testing/scratch.h"
#include "internal/remote/client.h"
#include "internal/remote/testing/print_client.h"
#include "internal/remote/testing/share_standin.h"
#include "internal/tlsid/identity.h"

namespace remote {
namespace {

using namespace remote::testing;
using namespace std::chrono_literals;

template <class T>
T runAwait(boost::asio::awaitable<T> a) {
  return base::RunToEnd(std::move(a));
}

constexpr const char* kInfo =
    "{\"name\":\"办公室\",\"version\":\"1.0.0\",\"authorized\":true,\"printers\":[{\"name\":\"HP\",\"online\":true}],"
    "\"pdf\":true}\n";
constexpr const char* kSecret = "office-key-1234";

// A key pair and certificate of its own, as a share host keeps them.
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

// A host that answers /v1/info, with its identity in the header as the
// share host does.
std::unique_ptr<ShareStandin> infoHost(const std::shared_ptr<boost::asio::ssl::context>& tls,
                                       const std::string& claim) {
  auto h = std::make_unique<ShareStandin>(0, "127.0.0.1", tls);
  std::map<std::string, std::string> headers;
  if (!claim.empty()) headers[std::string(rprint::kIdentityHeader)] = claim;
  h->SetGet("/v1/info", 200, kInfo, "application/json; charset=utf-8", headers);
  return h;
}

TEST(PinnedTransport, WhoGetsTheKey) {
  Identity office, other;
  ASSERT_NE(office.id.Identity, other.id.Identity);
  auto real = infoHost(office.ctx, office.id.Identity);
  // Another computer of this product at the address: its own certificate,
  // and it claims to be the office computer in its header.
  auto impostor = infoHost(other.ctx, office.id.Identity);
  auto plain = infoHost(nullptr, office.id.Identity);

  const std::string pinned = office.id.Identity;
  const std::string any(kAnyIdentity);
  static const struct {
    const char* name;
    int host;         // 0 real, 1 impostor, 2 plain
    bool anyCert;     // kAnyIdentity instead of the pin
    bool delivered;   // the request (and the key) reached the host
    int shown;        // identity reported: 0 office, 1 other, 2 none
  } cases[] = {
      {"real host, pinned", 0, false, true, 0},
      {"real host, any certificate", 0, true, true, 0},
      {"impostor with its own certificate", 1, false, false, 1},
      {"impostor, any certificate (adding it)", 1, true, true, 1},
      {"plain-only host", 2, false, false, 2},
  };
  ShareStandin* hosts[] = {real.get(), impostor.get(), plain.get()};
  const std::string ids[] = {office.id.Identity, other.id.Identity, ""};
  for (const auto& c : cases) {
    ShareStandin& h = *hosts[c.host];
    size_t before = h.Requests().size();
    std::string firstBefore = h.FirstBytes();
    auto r = runAwait(FetchInfoReply("127.0.0.1", h.Port(), kSecret, c.anyCert ? any : pinned, 1500ms));
    if (c.delivered) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Shown, ids[c.shown]) << c.name;
      EXPECT_EQ(r->Identity, office.id.Identity) << c.name << ": the header's claim is reported as such";
      EXPECT_EQ(r->Info.Name, "办公室");
      ASSERT_EQ(h.Requests().size(), before + 1) << c.name;
      EXPECT_EQ(h.Requests().back().key, kSecret) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(IdentityChanged(r.error())) << c.name << ": " << r.error().message();
    EXPECT_EQ(IdentityShown(r.error()), ids[c.shown]) << c.name;
    // Neither the key nor the request left this computer: the host got no
    // request, and of the bytes it did get none carries the key.
    EXPECT_EQ(h.Requests().size(), before) << c.name;
    std::string got = h.FirstBytes().substr(firstBefore.size());
    EXPECT_EQ(got.find(kSecret), std::string::npos) << c.name;
    EXPECT_EQ(got.find(rprint::kKeyHeader), std::string::npos) << c.name;
    EXPECT_EQ(got.find("/v1/info"), std::string::npos) << c.name;
    // The message names both identities in their short form.
    EXPECT_NE(r.error().message().find(tlsid::ShortIdentity(pinned)), std::string::npos) << r.error().message();
    if (c.shown == 1) {
      EXPECT_NE(r.error().message().find(tlsid::ShortIdentity(other.id.Identity)), std::string::npos)
          << r.error().message();
    }
  }
  // Over TLS to the impostor, not even a request line was decrypted.
  EXPECT_TRUE(impostor->WaitConnections(2));
  EXPECT_EQ(impostor->Requests().size(), 1u);  // the "any certificate" case only
}

// A plain-only host that takes the connection and never answers the TLS
// greeting is given no more time than the limit, and is no error of the
// network: the host there did not prove the identity.
TEST(PinnedTransport, SilentPlainHostWithinTheLimit) {
  Identity office;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto start = std::chrono::steady_clock::now();
  auto r = runAwait(FetchInfoReply("127.0.0.1", silent.local_endpoint().port(), kSecret, office.id.Identity, 300ms));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(IdentityChanged(r.error())) << r.error().message();
  EXPECT_EQ(IdentityShown(r.error()), "");

  // Nobody listening is not an identity question.
  auto refused = runAwait(FetchInfoReply("127.0.0.1", DeadPort(), kSecret, office.id.Identity, 1000ms));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IdentityChanged(refused.error())) << refused.error().message();
}

// The first contact of an add decides alone whether the remote is pinned:
// never on the header's claim, never with the key in clear towards a host
// that can take it over TLS.
TEST(PinnedTransport, FirstContactDecidesThePin) {
  const std::string claimed = "sha256:" + std::string(64, 'c');
  const std::string proved = "sha256:" + std::string(64, 'b');
  static const struct {
    const char* name;
    bool hasIdentity;  // the host's replies name one
    const char* key;
    const char* wantCalls;  // key and pin of each question
    bool pinned;
  } cases[] = {
      {"host with an identity, with a key", true, "k", "key= pin=|key=k pin=*|", true},
      {"host with an identity, no key", true, "", "key= pin=|key= pin=*|", true},
      {"another edition, with a key", false, "k", "key= pin=|key=k pin=|", false},
      {"another edition, no key", false, "", "key= pin=|", false},
  };
  for (const auto& c : cases) {
    std::string calls;
    InfoReplyFunc fake = [&](std::string, int, std::string key, std::string pin,
                             std::chrono::milliseconds) -> boost::asio::awaitable<Result<InfoReply>> {
      calls += "key=" + key + " pin=" + pin + "|";
      InfoReply r;
      r.Info.Name = "办公室";
      if (c.hasIdentity) r.Identity = claimed;
      if (pin == kAnyIdentity) r.Shown = proved;
      co_return r;
    };
    auto r = runAwait(FetchInfoToPin("10.0.0.9", 9640, c.key, 1000ms, fake));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(r->Shown, c.pinned ? proved : "") << c.name;
  }

  // A TLS answer that proved nothing is not pinned, and nothing is added.
  InfoReplyFunc unproved = [&](std::string, int, std::string, std::string,
                               std::chrono::milliseconds) -> boost::asio::awaitable<Result<InfoReply>> {
    InfoReply r;
    r.Identity = claimed;
    co_return r;
  };
  EXPECT_FALSE(runAwait(FetchInfoToPin("10.0.0.9", 9640, "k", 1000ms, unproved)));
}

// A plain-only host that claims an identity in its header is not added as
// a plain one, and never sees the key: the claim asks for TLS, which it
// can't give.
TEST(PinnedTransport, PlainHostClaimingAnIdentityGetsNoKey) {
  Identity office;
  auto plain = infoHost(nullptr, office.id.Identity);
  auto r = runAwait(FetchInfoToPin("127.0.0.1", plain->Port(), kSecret, 500ms));
  ASSERT_FALSE(r);
  ASSERT_EQ(plain->Requests().size(), 1u);
  EXPECT_FALSE(plain->Requests()[0].hasKey);
  EXPECT_EQ(plain->FirstBytes().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace remote
