// What following delivered jobs costs the share host: the requests for 100
// jobs sent at once to one share host, for jobs that take 10 s, 1 min and
// 10 min to print, and for one that never ends (given up after a day).
//
// First from the schedule itself (kFollowFirst doubling to kFollowMax),
// then measured: the real JobFollower with every time limit divided by
// 100 and a stand-in share host that counts the questions.
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/delivery/follow.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;

// Questions about one job that ends after `d`: the first at First, each
// next one twice as long after the last (at most Max); the first answer
// at or after `d` is the final one. A job that never ends is asked until
// GiveUp.
int64_t asksFor(milliseconds d, milliseconds first, milliseconds max, milliseconds giveUp) {
  int64_t n = 0;
  milliseconds t = first, wait = first;
  for (;;) {
    if (t >= giveUp) return n;
    ++n;
    if (t >= d) return n;
    wait = std::min(wait * 2, max);
    t += wait;
  }
}

struct measured {
  int jobs = 0;
  int infos = 0;
  int mostAtOnce = 0;
  milliseconds took{0};
};

measured measure(milliseconds printTime, int count) {
  constexpr int kScale = 100;
  char tmpl[] = "/tmp/follow-bench-XXXXXX";
  std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm/follow-bench-XXXXXX" : tmpl;
  std::vector<char> buf(dir.begin(), dir.end());
  buf.push_back('\0');
  dir = mkdtemp(buf.data());

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  auto asked = std::make_shared<std::atomic<int>>(0);
  auto infos = std::make_shared<std::atomic<int>>(0);
  auto inFlight = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  const auto start = steady_clock::now();
  const auto done = start + printTime / kScale;

  delivery::JobFollower::Settings s;
  s.Path = dir + "/" + delivery::kFollowFileName;
  s.Executor = ioc.get_executor();
  s.Reach = [](const std::string&) { return std::optional<delivery::FollowHost>(delivery::FollowHost{{"127.0.0.1"}, 1, "", ""}); };
  s.Job = [=](const delivery::FollowHost&, std::string) -> asio::awaitable<base::Result<std::optional<rprint::JobStatus>>> {
    ++*asked;
    int n = ++*inFlight;
    int m = most->load();
    while (n > m && !most->compare_exchange_weak(m, n)) {
    }
    rprint::JobStatus st;
    st.State = steady_clock::now() >= done ? "completed" : "processing";
    --*inFlight;
    co_return std::optional<rprint::JobStatus>(st);
  };
  s.Answers = [=](const delivery::FollowHost&) -> asio::awaitable<base::Result<bool>> {
    ++*infos;
    co_return true;
  };
  s.First = duration_cast<milliseconds>(delivery::kFollowFirst) / kScale;
  s.Max = duration_cast<milliseconds>(delivery::kFollowMax) / kScale;
  auto f = delivery::JobFollower::Open(s);
  rprint::Remote r;
  r.ID = "r1";
  r.HostName = "OFFICE-PC";
  r.Port = 9640;
  for (int i = 0; i < count; ++i) {
    rprint::JobRecord rec;
    rec.Time = "2025-03-07 09:00:00";
    rec.Printer = "Office";
    rec.Doc = fmt::format("{}.pdf", i);
    f->Delivered(r, rec, fmt::format("{:032x}", i + 1));
  }
  while (f->Following() > 0) std::this_thread::sleep_for(1ms);
  measured out;
  out.took = duration_cast<milliseconds>(steady_clock::now() - start) * kScale;
  out.jobs = asked->load();
  out.infos = infos->load();
  out.mostAtOnce = most->load();
  f->Close();
  work.reset();
  ioc.stop();
  runner.join();
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace

int main() {
  constexpr int kJobs = 100;
  const milliseconds first = delivery::kFollowFirst, max = delivery::kFollowMax, giveUp = delivery::kFollowGiveUp;
  fmt::print("following {} jobs sent at once to one share host (first question after {} s, doubling to {} s)\n",
             kJobs, first.count() / 1000, max.count() / 1000);
  fmt::print("{:>14} {:>16} {:>18} {:>22}\n", "print time", "asks per job", "requests in all", "measured at 1:100");
  for (auto d : {10s, 60s, 600s}) {
    const int64_t per = asksFor(d, first, max, giveUp);
    auto m = measure(d, kJobs);
    fmt::print("{:>12} s {:>16} {:>18} {:>14} (+{} info, at most {} at once)\n", d.count(), per, per * kJobs + 1,
               m.jobs, m.infos, m.mostAtOnce);
  }
  const int64_t stuck = asksFor(hours(48), first, max, giveUp);
  fmt::print("{:>14} {:>16} {:>18}\n", "never (1 day)", stuck, stuck * kJobs + 1);
  fmt::print("(+1: the share host's /v1/info, asked once an hour at most; a share host without\n"
             " X-VeziZadud-JobState gets that one request and nothing else)\n");
  return 0;
}
