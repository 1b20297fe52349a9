// A share host of another edition, the real test share host's program: a
// job to it is asked nothing beyond "/v1/info", shows no "remote" key in
// the state reply, and leaves no copy behind. Every request it gets passes
// a relay that notes the first line of each connection.
// ctest: labels=netns timeout=180 wrap=scripts/sandbox.sh needs=rvz-test-share-host
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "cmd/print-service/testing/child.h"
#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/delivery/follow.h"
#include "internal/delivery/forward.h"
#include "internal/delivery/kept_copies.h"
#include "internal/delivery/testing/forward_env.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Passes every connection on to 127.0.0.1:target and notes the first line
// the client sent on each (one request per connection: the client side
// keeps no connection alive).
class CountingRelay {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The thread
  // starts last, once the socket and the port are set.
  explicit CountingRelay(int target) : target(target) {
    ln = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(ln, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    accepter = std::thread([this] { acceptLoop(); });
  }
  // The order matters: shutdown wakes the blocked accept, and joining the accepter ensures that no
  // further pumps are added. The pumps are then moved out under the lock but joined without it,
  // because each pump takes the same lock before it ends.
  ~CountingRelay() {
    ::shutdown(ln, SHUT_RDWR);
    accepter.join();
    ::close(ln);
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu);
      all.swap(pumps);
    }
    for (auto& t : all) t.join();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu);
    return lines;
  }
  int port = 0;

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(ln, nullptr, nullptr);
      // The destructor's shutdown makes accept fail, which is how this loop ends.
      if (c < 0) return;
      int h = remote::testing::ConnectLoopback(target);
      std::lock_guard lk(mu);
      // One thread for each direction, so that a reply can flow while the request is still being
      // sent.
      pumps.emplace_back([this, c, h] { pump(c, h, true); });
      pumps.emplace_back([this, c, h] { pump(h, c, false); });
    }
  }
  // Copies from `from` to `to` until its end; the client's side notes its
  // first line, and closes both once both directions are done.
  void pump(int from, int to, bool client) {
    // The first line may come in several reads, so the bytes are gathered until a line end shows
    // up. The host's side starts out as noted and records nothing.
    std::string first;
    bool noted = !client;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (!noted) {
        first.append(buf, static_cast<size_t>(n));
        if (auto eol = first.find("\r\n"); eol != std::string::npos) {
          std::lock_guard lk(mu);
          // The line is noted before its bytes are passed on, so a request is already in the list
          // when its answer comes back.
          lines.push_back(first.substr(0, eol));
          noted = true;
        }
      }
      if (to < 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    // Only the writing half is closed: the other end sees the end of the data but can still send
    // its reply the other way.
    if (to >= 0) ::shutdown(to, SHUT_WR);
    std::lock_guard lk(mu);
    if (++ended[from < to ? std::pair{from, to} : std::pair{to, from}] == 2) {
      ::close(from);
      if (to >= 0) ::close(to);
    }
  }

  int target;
  int ln = -1;
  std::thread accepter;
  // Guards pumps, lines and ended, which the accepter, the pumps and the test's own thread share.
  std::mutex mu;
  std::vector<std::thread> pumps;
  std::vector<std::string> lines;
  std::map<std::pair<int, int>, int> ended;
};

// The service as the page sees it: what the follower learnt and the kept copies.
class Service : public webui::Networks, public webui::RemoteJobs {
 public:
  Service(std::shared_ptr<delivery::JobFollower> f, std::shared_ptr<delivery::KeptCopies> k)
      : follow(std::move(f)), kept(std::move(k)) {}
  // The network answers are fixed, so the page's state doesn't depend on the machine running the
  // test.
  std::vector<std::string> ztAddrs() override { return {}; }
  std::vector<std::string> lanAddrs() override { return {}; }
  bool ztInstalled() override { return false; }
  std::map<std::string, rprint::JobStatus> remoteJobs() override { return follow->States(); }
  std::map<std::string, delivery::KeptView> reprints() override { return kept->Views(); }
  std::shared_ptr<delivery::JobFollower> follow;
  std::shared_ptr<delivery::KeptCopies> kept;
};

// Just the outline of a PDF, with no cross-reference table. The body text makes the two jobs
// differ.
std::string pdf(const std::string& body) {
  return "%PDF-1.7\n1 0 obj\n<< /Body (" + body + ") >>\nendobj\nstartxref\n9\n%%EOF\n";
}

std::vector<std::string> keptFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : delivery::testing::ListDir(dir)) {
    if (n.starts_with("kept-")) out.push_back(n);
  }
  return out;
}

TEST(OtherEdition, TheTestShareHostIsAskedOnlyForItsInformation) {
  ASSERT_EQ(std::getenv("RVZ_IN_SANDBOX"), std::string("1")) << "run through scripts/sandbox.sh";
  delivery::testing::ForwardEnv env;
  const std::string bin = std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host";
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  // The host picks a free port itself, and the test reads the number from its output below.
  testing_support::Child office(
      {bin, "-dir", env.dir.path() + "/office", "-printer", "Office Laser", "-port", "0", "-name", "OFFICE-PC"});
  int hostPort = 0;
  ASSERT_TRUE(office.WaitReady([&] {
    std::smatch m;
    // The output needs a variable of its own, because the match refers to positions inside this
    // string.
    std::string out = office.Stdout();
    if (!std::regex_search(out, m, std::regex("listening on ([0-9]+)"))) return false;
    hostPort = std::stoi(m[1]);
    return true;
  })) << office.Stderr();
  CountingRelay relay(hostPort);

  // The printer's port is the relay's, not the host's, so both the jobs and the follower's
  // questions pass through the relay and get counted.
  auto r = delivery::testing::ForwardEnv::BaseRemote({"127.0.0.1"}, relay.port);
  r.Printer = "Office Laser";
  r.Mode = "pdf";
  auto f = env.Make(r);
  delivery::JobFollower::Settings fs;
  fs.Path = env.dir.path() + "/" + delivery::kFollowFileName;
  fs.Executor = env.io.executor();
  // The forwarder will own the follower through f->Follow, so a strong pointer in the follower's
  // callback would keep both alive for good.
  std::weak_ptr<delivery::Forwarder> weak = f;
  fs.Reach = [weak](const std::string& id) -> std::optional<delivery::FollowHost> {
    auto fw = weak.lock();
    // No host is given for an id other than this forwarder's, or once the forwarder is gone.
    if (!fw || id != fw->R.ID) return std::nullopt;
    return delivery::FollowHost{fw->addrOrder(), fw->R.Port, fw->R.Key, fw->Identity()};
  };
  fs.First = 10ms;
  fs.Max = 40ms;
  auto kept = delivery::KeptCopies::Open({.Dir = env.heldDir(), .Floor = 0});
  fs.Ended = [kept](const std::string& token, const std::string& end) { kept->Ended(token, end); };
  auto follow = delivery::JobFollower::Open(fs);
  // Both are attached before Start, so that the very first job is already followed.
  f->Follow = follow;
  f->Kept = kept;
  ASSERT_TRUE(f->Start());
  env.started.push_back(f);

  // The first job: the follower asks whether the host tells, and hears no.
  ASSERT_EQ(remote::testing::SendJob(f->Port(), pdf("one")), remote::testing::Ending::Close);
  auto recs = env.WaitRecords(1);
  ASSERT_TRUE(recs[0].OK) << recs[0].Error;
  // Both conditions are needed: the relay notes the question before the host has answered it, so
  // two requests alone don't show that the follower has finished.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay.Requests().size() == 2 && follow->Following() == 0; }))
      << ::testing::PrintToString(relay.Requests());
  // The second: nothing more is asked.
  ASSERT_EQ(remote::testing::SendJob(f->Port(), pdf("two")), remote::testing::Ending::Close);
  env.WaitRecords(2);
  EXPECT_EQ(follow->Following(), 0);
  auto asked = relay.Requests();
  // Two jobs and a single question between them: the answer to the first was remembered, so the
  // second job caused none.
  ASSERT_EQ(asked.size(), 3u) << ::testing::PrintToString(asked);
  EXPECT_TRUE(asked[0].starts_with("POST /v1/print-pdf?")) << asked[0];
  EXPECT_EQ(asked[1], "GET /v1/info HTTP/1.1");
  EXPECT_TRUE(asked[2].starts_with("POST /v1/print-pdf?")) << asked[2];
  EXPECT_TRUE(keptFiles(env.heldDir()).empty()) << ::testing::PrintToString(keptFiles(env.heldDir()));

  webui::Settings s;
  s.cfgPath = env.dir.path() + "/config.json";
  // The page reads the job log that the forwarder wrote, so it lists both jobs.
  s.jobsPath = env.jobLog->path();
  webui_test::Use(s, std::make_shared<Service>(follow, kept));
  webui_test::Server ui(std::move(s));
  auto state = webui_test::Send(ui.port(), "GET", "/api/state");
  size_t lines = 0;
  for (size_t at = state.body.find("\"dir\":\"out\""); at != std::string::npos;
       at = state.body.find("\"dir\":\"out\"", at + 1)) {
    ++lines;
  }
  // Finding both jobs gives the next checks their meaning: the keys are missing from real entries,
  // not from an empty list.
  EXPECT_EQ(lines, 2u) << state.body;
  EXPECT_EQ(state.body.find("\"remote\":"), std::string::npos) << state.body;
  // The closing quote is left out on purpose, so that any key beginning with "reprint" is caught.
  EXPECT_EQ(state.body.find("\"reprint"), std::string::npos) << state.body;
  follow->Close();
}

}  // namespace
