#include "internal/remote/client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "internal/remote/testing/print_client.h"
#include "internal/remote/testing/share_standin.h"

#include "internal/base/task.h"

namespace remote {
namespace {

using namespace remote::testing;
using namespace std::chrono_literals;

// ASSERT_* leaves its function with a plain return, which a coroutine may not contain, so the
// tests await through this blocking call.
template <class T>
T runAwait(boost::asio::awaitable<T> a) {
  return base::RunToEnd(std::move(a));
}

TEST(Client, HostURL) {
  // Without the brackets the address's own colons could not be told from the one before the port.
  EXPECT_EQ(HostURL("fe80::1", 9640, "/v1/info"), "http://[fe80::1]:9640/v1/info");
  EXPECT_EQ(HostURL("192.168.1.20", 9640, "/v1/caps?printer=a+b"), "http://192.168.1.20:9640/v1/caps?printer=a+b");
  EXPECT_FALSE(checkAddr("10.0.0.1\r\nX-Evil: 1"));
  EXPECT_FALSE(checkAddr(""));
  // A link-local address needs its zone ("%en0") to say which interface it belongs to, so the
  // check has to let it through.
  EXPECT_TRUE(checkAddr("fe80::1%en0"));
}

TEST(Client, FetchInfo) {
  ShareStandin host;
  static const struct {
    const char* name;
    int status;
    const char* body;
    const char* key;
    const char* error;  // "" for success
  } cases[] = {
      {"info", 200,
       "{\"name\":\"办公室\",\"version\":\"1.0.0\",\"needKey\":true,\"authorized\":true,\"addrs\":[\"10.1.1.2\"],"
       "\"printers\":[{\"name\":\"HP\",\"online\":true}],\"pdf\":true}\n",
       "k1", ""},
      {"not a share host", 200, "<html>hello</html>", "", "对方不是 Dazozazu 共享端"},
      {"status", 500, "{\"error\":\"x\"}\n", "", "共享端返回 HTTP 500"},
  };
  for (const auto& c : cases) {
    host.SetGet("/v1/info", c.status, c.body);
    // The host lives through all the cases and its record grows, so the count before the call is
    // the index of this case's request.
    size_t before = host.Requests().size();
    auto r = runAwait(FetchInfo("127.0.0.1", host.Port(), c.key, 4000ms));
    auto req = host.Requests().at(before);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/info");
    EXPECT_EQ(req.hasKey, c.key[0] != '\0') << c.name;
    EXPECT_EQ(req.key, c.key);
    // Status 200 alone is not success: the HTML case has it too and must fail on its body.
    if (c.error[0] == '\0') {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Name, "办公室");
      EXPECT_TRUE(r->PDF);
      ASSERT_TRUE(r->Printers);
      EXPECT_EQ((*r->Printers)[0].Name, "HP");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(Client, FetchCaps) {
  ShareStandin host;
  static const struct {
    const char* name;
    int status;
    const char* body;
    const char* error;
  } cases[] = {
      {"caps", 200, "{\"duplex\":true,\"color\":false,\"media\":[\"A4\"],\"sources\":[]}\n", ""},
      {"host's own text", 404, "{\"ok\":false,\"job\":0,\"error\":\"共享端没有共享打印机「HP 1/2」\"}\n",
       "共享端没有共享打印机「HP 1/2」"},
      {"plain 404", 404, "404 page not found\n", "共享端返回 HTTP 404"},
  };
  for (const auto& c : cases) {
    host.SetGet("/v1/caps", c.status, c.body);
    size_t before = host.Requests().size();
    auto r = runAwait(FetchCaps("127.0.0.1", host.Port(), "", "HP 1/2", 4000ms));
    // Form encoding of "HP 1/2": the blank becomes "+" and the slash "%2F".
    EXPECT_EQ(host.Requests().at(before).target, "/v1/caps?printer=HP+1%2F2");
    if (c.error[0] == '\0') {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->Duplex);
      EXPECT_EQ(r->Media, (std::vector<std::string>{"A4"}));
    } else {
      ASSERT_FALSE(r);
      // Both failing cases are 404: an error text in a JSON body wins, and a body that is not JSON
      // falls back to the status.
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Nothing reaches the share host when the request could not be what it
// seems: a port that would wrap to another one, address text that the
// address parser would cut at a NUL byte, a key that would add a header line.
TEST(Client, RefusesWhatCouldNotGoOnTheWireAsIs) {
  ShareStandin host;
  host.SetGet("/v1/info", 200, "{\"name\":\"x\",\"version\":\"1.0.0\"}\n");
  auto wrapped = runAwait(FetchInfo("127.0.0.1", host.Port() + 65536, "", 2000ms));
  ASSERT_FALSE(wrapped);
  EXPECT_NE(wrapped.error().message().find("端口超出范围"), std::string::npos) << wrapped.error().message();

  auto keyed = runAwait(FetchInfo("127.0.0.1", host.Port(), "k\r\nX-Other: 1", 2000ms));
  ASSERT_FALSE(keyed);
  EXPECT_NE(keyed.error().message().find("访问口令里不能有换行"), std::string::npos) << keyed.error().message();

  // What a dial ends with: "connected" or the error's text.
  auto dial = [](std::string addr, int port) -> boost::asio::awaitable<std::string> {
    std::chrono::milliseconds limit = 2000ms;
    auto s = co_await dialTCP(addr, port, limit);
    co_return s ? std::string("connected") : s.error().message();
  };
  // The length is given (9 + 1 + 4 = 14) because the constructor would otherwise stop at the NUL
  // and pass a valid address.
  std::string nul = runAwait(dial(std::string("127.0.0.1\0junk", 14), host.Port()));
  EXPECT_TRUE(nul.starts_with("共享端地址无效")) << nul;
  EXPECT_EQ(runAwait(dial("127.0.0.1", -1)), "连接 127.0.0.1:-1 失败: 端口超出范围");

  EXPECT_TRUE(host.Requests().empty());
  EXPECT_FALSE(checkKey("a\nb"));
  EXPECT_FALSE(checkKey("a\rb"));
  EXPECT_TRUE(checkKey("key with blanks\t"));
}

TEST(Client, TransportErrorsAndTheTimeLimit) {
  auto refused = runAwait(FetchInfo("127.0.0.1", DeadPort(), "", 2000ms));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Connection refused"), std::string::npos) << refused.error().message();

  // A listener that never answers: the limit ends the whole exchange.
  boost::asio::io_context io;
  // The system completes connections to a listening socket before anyone accepts them, so the dial
  // succeeds and the time runs out waiting for the reply.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto start = std::chrono::steady_clock::now();
  auto r = runAwait(FetchInfo("127.0.0.1", silent.local_endpoint().port(), "", 300ms));
  ASSERT_FALSE(r);
  // Far above the 300 ms limit, so that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(r.error().message().find("超时"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace remote
