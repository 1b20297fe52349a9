// A job between two computers running this product prints once, also when
// the share host's answer is lost after it printed: the forwarder sends it
// again with the same delivery token, and the share host answers the repeat
// without printing it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/remote/forward.h"
#include "internal/remote/testing/forward_env.h"
#include "internal/sharehost/testing/host_env.h"

namespace rprint {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP relay in front of the share host that loses the answer to the
// first print request: the share host prints, its answer never arrives.
class LossyRelay {
 public:
  explicit LossyRelay(int upstream) : up(upstream) {
    acc.open(tcp::v4());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc.listen();
    port = acc.local_endpoint().port();
    loop = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stopping = true;
    {
      // Wake the accept.
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    }
    loop.join();
    {
      std::lock_guard lk(mu);
      for (auto& s : socks) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : pipes) t.join();
  }
  int Port() const { return port; }
  int Swallowed() const { return swallowed.load(); }

 private:
  using sock = std::shared_ptr<tcp::socket>;
  static void copy(const sock& from, const sock& to, bool discard) {
    char buf[64 * 1024];
    for (;;) {
      boost::system::error_code ec;
      size_t n = from->read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      if (!discard) asio::write(*to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    if (!discard) ::shutdown(to->native_handle(), SHUT_WR);
  }
  void run() {
    for (;;) {
      auto c = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acc.accept(*c, ec);
      if (ec || stopping) return;
      auto u = std::make_shared<tcp::socket>(io);
      u->connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(up)), ec);
      if (ec) continue;
      char first[4];
      size_t n = asio::read(*c, asio::buffer(first), ec);
      asio::write(*u, asio::buffer(first, n), ec);
      bool lose = n == 4 && std::string(first, 4) == "POST" && posts++ == 0;
      if (lose) swallowed++;
      std::lock_guard lk(mu);
      socks.push_back(c);
      socks.push_back(u);
      pipes.emplace_back([c, u] { copy(c, u, false); });
      pipes.emplace_back([c, u, lose] { copy(u, c, lose); });
    }
  }

  asio::io_context io;
  tcp::acceptor acc{io};
  int up;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> posts{0};
  std::atomic<int> swallowed{0};
  std::thread loop;
  std::mutex mu;
  std::vector<sock> socks;
  std::vector<std::thread> pipes;
};

TEST(Delivery, AnAnswerLostAfterPrintingPrintsOnceInAll) {
  hosttest::HostFixture office;
  office.spool->SetPrinters({hosttest::Printer("HP LaserJet")});
  ShareConfig share;
  share.Enabled = true;
  share.Printers = std::vector<std::string>{"HP LaserJet"};
  office.Start(share);
  LossyRelay relay(office.port());

  testing::ForwardEnv env;
  auto f = env.Make(testing::ForwardEnv::BaseRemote({"127.0.0.1"}, relay.Port()));
  f->ProbeInterval = 20ms;
  f->BackoffStart = 20ms;
  f->ReplyWait = 1s;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);
  env.holder->replayPort = f->Port();

  std::string job = testing::RandomBytes(256 * 1024, 17);
  EXPECT_EQ(testing::SendJob(f->Port(), job), testing::Ending::Close);
  // Lost once, then sent again by itself and answered as the first time.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = env.Records();
    return r.size() == 2 && r[1].OK;
  }, 20s)) << "records: " << env.Records().size();
  EXPECT_EQ(relay.Swallowed(), 1);
  EXPECT_FALSE(env.Records()[0].OK);
  EXPECT_EQ(env.holder->Releases(), 1u);
  std::this_thread::sleep_for(200ms);
  auto printed = office.spool->Jobs();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].data == job);
  EXPECT_TRUE(f->Waiting().empty());
}

}  // namespace
}  // namespace rprint
