// A job between two computers running this product prints once, also when
// the share host's answer is lost after it printed: the forwarder sends it
// again with the same delivery token, and the share host answers the repeat
// without printing it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/delivery/forward.h"
#include "internal/delivery/testing/forward_env.h"
#include "internal/sharehost/testing/host_env.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP relay in front of the share host that loses the answer to one
// print request (the first, unless told otherwise): the share host prints,
// its answer never arrives. It can also hold back the answer to another
// one for a while, as a loaded machine does.
class LossyRelay {
 public:
  explicit LossyRelay(int upstream, int loseAt = 0, int slowAt = -1,
                      std::chrono::milliseconds slowBy = std::chrono::milliseconds(0))
      : up(upstream), loseAt(loseAt), slowAt(slowAt), slowBy(slowBy) {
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
  static void copy(const sock& from, const sock& to, bool discard,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    char buf[64 * 1024];
    for (;;) {
      boost::system::error_code ec;
      size_t n = from->read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      if (delay.count() > 0) std::this_thread::sleep_for(std::exchange(delay, std::chrono::milliseconds(0)));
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
      const int post = n == 4 && std::string(first, 4) == "POST" ? posts++ : -1;
      const bool lose = post >= 0 && post == loseAt;
      const auto delay = post >= 0 && post == slowAt ? slowBy : std::chrono::milliseconds(0);
      if (lose) swallowed++;
      std::lock_guard lk(mu);
      socks.push_back(c);
      socks.push_back(u);
      pipes.emplace_back([c, u] { copy(c, u, false); });
      pipes.emplace_back([c, u, lose, delay] { copy(u, c, lose, delay); });
    }
  }

  asio::io_context io;
  tcp::acceptor acc{io};
  int up;
  const int loseAt, slowAt;
  const std::chrono::milliseconds slowBy;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> posts{0};
  std::atomic<int> swallowed{0};
  std::thread loop;
  std::mutex mu;
  std::vector<sock> socks;
  std::vector<std::thread> pipes;
};

struct officeAndMac {
  sharehost::testing::HostFixture office;
  delivery::testing::ForwardEnv env;
  std::unique_ptr<LossyRelay> relay;
  std::shared_ptr<delivery::Forwarder> f;

  explicit officeAndMac(std::function<std::unique_ptr<LossyRelay>(int)> makeRelay) {
    office.spool->SetPrinters({sharehost::testing::Printer("HP LaserJet")});
    office.pdf->SetCaps("HP LaserJet", rprint::PrinterCaps{});
    rprint::ShareConfig share;
    share.Enabled = true;
    share.Printers = std::vector<std::string>{"HP LaserJet"};
    office.Start(share);
    relay = makeRelay(office.port());
    f = env.Make(delivery::testing::ForwardEnv::BaseRemote({"127.0.0.1"}, relay->Port()));
    f->ProbeInterval = 20ms;
    f->BackoffStart = 20ms;
    f->ReplyWait = 1s;
  }
  void Start() {
    ASSERT_TRUE(f->Start());
    env.started.push_back(f);
    env.holder->replayPort = f->Port();
  }
  // The job's end: a record that it printed, nothing waiting.
  bool Done() {
    auto r = env.Records();
    return !r.empty() && r.back().OK && f->Waiting().empty();
  }
};

// The answer to a printed job is lost; the forwarder sends the job again
// with its token, and the share host answers the repeat without printing.
// A repeat whose answer is slow too (a loaded machine: longer than the
// forwarder waits) is sent once more, and still prints nothing.
TEST(Delivery, AnAnswerLostAfterPrintingPrintsOnceInAll) {
  for (auto slowSecond : {0ms, 1500ms}) {
    SCOPED_TRACE(slowSecond.count());
    officeAndMac t([slowSecond](int up) { return std::make_unique<LossyRelay>(up, 0, 1, slowSecond); });
    t.Start();
    std::string job = remote::testing::RandomBytes(256 * 1024, 17);
    EXPECT_EQ(remote::testing::SendJob(t.f->Port(), job), remote::testing::Ending::Close);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return t.Done(); }, 30s)) << "records: " << t.env.Records().size();
    EXPECT_EQ(t.relay->Swallowed(), 1);
    auto recs = t.env.Records();
    EXPECT_FALSE(recs[0].OK);
    EXPECT_EQ(recs.size(), slowSecond.count() > 0 ? 3u : 2u);
    // The repeat is answered before a byte of it went: its line still
    // names the job's size.
    EXPECT_EQ(recs.back().Bytes, static_cast<int64_t>(job.size()));
    auto printed = t.office.spool->Jobs();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].data == job);
  }
}

// A job of three documents to this product's share host, the answer to the
// second lost after it printed: the second and the third go again, the
// share host prints only the third; each document printed once, in order.
TEST(Delivery, TheDocumentsOfAJobPrintOnceEachThoughAnAnswerIsLost) {
  officeAndMac t([](int up) { return std::make_unique<LossyRelay>(up, 1); });
  t.f->R.Mode = "pdf";
  t.Start();
  auto pdf = [](const std::string& body) {
    return "%PDF-1.7\n1 0 obj\n<< /Body (" + body + ") >>\nendobj\n" + remote::testing::RandomBytes(30000, body.size()) +
           "\nstartxref\n9\n%%EOF\n";
  };
  const std::vector<std::string> docs{pdf("one"), pdf("two!"), pdf("three")};
  EXPECT_EQ(remote::testing::SendJob(t.f->Port(), docs[0] + docs[1] + docs[2]), remote::testing::Ending::Close);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return t.Done() && t.env.Records().size() >= 4; }, 30s))
      << "records: " << t.env.Records().size();
  auto printed = t.office.pdf->Jobs();
  ASSERT_EQ(printed.size(), 3u);
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_TRUE(printed[i].data == docs[i]) << "document " << i;
}

}  // namespace
}  // namespace runtime
