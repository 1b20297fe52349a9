// What a cut or a crash leaves in the held folder, and how the prober
// follows it up: the sweep at the first start, the notes of jobs cut while
// the print system still sent them, of jobs underway and of the documents
// a share host answered, and the copies marked whole that the print system
// must confirm before they go back to it.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/delivery/held_files.h"
#include "internal/delivery/held_jobs.h"

namespace delivery {

namespace asio = boost::asio;

// The copies of this remote in the spool folder against its list, once per
// process: a complete copy that is not on the list (the service ended
// between the two) joins it, to be handed back at the next probe; an
// incomplete one goes, since its job stayed with the print system, and so
// does one whose job the list already has in the print system; a job on
// the list whose copy is gone can never be handed back and is dropped.
void HeldJobs::sweep() {
  const rprint::Remote& R = s.R;
  std::set<std::string> listed, inQueue;
  for (const auto& j : store->List()) {
    if (j.ID > 0) {
      if (!j.Token.empty()) inQueue.insert(j.Token);
      continue;
    }
    if (::access(j.Path.c_str(), R_OK) != 0) {
      base::Logf("远程打印 {}: 作业「{}」的副本 {} 不见了，无法交回本机队列", R.LocalName, j.Doc, j.Path);
      (void)store->Remove(j.ID);
      continue;
    }
    listed.insert(j.Path);
  }
  for (const auto& name : namesStartingWith(s.Dir, "job-" + R.ID + "-")) {
    std::string path = s.Dir + "/" + name;
    if (name.ends_with(".rest")) {
      ::unlink(path.c_str());  // cut for a hand-back that did not finish
      continue;
    }
    if (name.ends_with(".meta") || name.ends_with(".tmp") || name.ends_with(".inflight")) {
      std::string copy;
      if (name.ends_with(".meta")) copy = path.substr(0, path.size() - 5);
      if (name.ends_with(".inflight")) copy = path.substr(0, path.size() - 9);
      if (copy.empty() || ::access(copy.c_str(), F_OK) != 0) ::unlink(path.c_str());
      continue;
    }
    if (listed.count(path)) continue;
    auto text = base::ReadFile(path + ".meta");
    auto job = text ? ParseHeldJob(*text) : Result<HeldJob>(std::unexpected(text.error()));
    if (!job) {
      // The whole job was here when the service ended. On its way to the
      // share host, it may have printed, so the user decides (or, towards
      // a share host that never prints a repeat, it is sent again); not
      // yet sent, it is handed back as any held job.
      auto flying = base::ReadFile(inFlightPath(path));
      auto fj = flying ? ParseHeldJob(*flying) : Result<HeldJob>(std::unexpected(flying.error()));
      if (fj) {
        fj->ID = heldStore::PendingID();
        fj->Path = path;
        fj->Manual = false;
        if (fj->State == rprint::kStateHeld) {
          fj->Error = kNotSentError;
          base::Logf("远程打印 {}: 作业「{}」在服务中断时还没有发出，交回本机队列", R.LocalName, fj->Doc);
        } else {
          fj->State = rprint::kStateUncertain;
          fj->Error = kInFlightError;
          base::Logf("远程打印 {}: 作业「{}」在服务中断时已全部送出，可能已经打印，等用户确认", R.LocalName,
                     fj->Doc);
        }
        (void)store->Add(*fj);
        continue;
      }
    }
    if (!job) {
      base::Logf("远程打印 {}: 删除不完整的作业副本 {}", R.LocalName, name);
      ::unlink(path.c_str());
      ::unlink((path + ".meta").c_str());
      continue;
    }
    // Handed back, and noted, just before the service ended.
    if (!job->Token.empty() && inQueue.count(job->Token)) {
      dropCopyFiles(path);
      continue;
    }
    job->ID = heldStore::PendingID();
    job->Path = path;
    base::Logf("远程打印 {}: 找到未交回的作业「{}」，交回本机队列", R.LocalName, job->Doc);
    (void)store->Add(*job);
  }
  // The note of the answered documents of a job the print system never
  // sent again: after a week it counts for nothing.
  const time_t weekAgo = ::time(nullptr) - 7 * 24 * 3600;
  for (const auto& name : namesStartingWith(s.Dir, "sent-" + R.ID + "-")) {
    const std::string path = s.Dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtime < weekAgo) ::unlink(path.c_str());
  }
}

std::string HeldJobs::cutPrefix() const { return s.Dir + "/cut-" + s.R.ID + "-"; }

std::vector<int> HeldJobs::cutJobs() const {
  const std::string prefix = "cut-" + s.R.ID + "-";
  std::vector<int> out;
  for (const auto& name : namesStartingWith(s.Dir, prefix)) {
    std::string_view number(name);
    number.remove_prefix(prefix.size());
    int id = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (ec == std::errc() && end == number.data() + number.size() && id > 0) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

asio::awaitable<void> HeldJobs::NoteCut(int cupsJob) {
  if (!s.Holder || cupsJob <= 0) co_return;
  auto note = [path = cutPrefix() + std::to_string(cupsJob)] { return base::WriteFileAtomic(path, "", 0600); };
  if (auto st = co_await base::RunBlocking(std::move(note)); !st) {
    base::Logf("远程打印 {}: 记下传送中断的作业 {} 失败: {}", s.R.LocalName, cupsJob, st.error().message());
    co_return;
  }
  hasCuts = true;
  kick();
}

asio::awaitable<bool> HeldJobs::NoteUnderway(int cupsJob) {
  if (!s.Holder || cupsJob <= 0) co_return false;
  // Not yet asked about: the prober asks only after a start or a real cut.
  auto note = [path = cutPrefix() + std::to_string(cupsJob)] { return base::WriteFileAtomic(path, "", 0600); };
  co_return (co_await base::RunBlocking(std::move(note))).has_value();
}

void HeldJobs::EndUnderway(int cupsJob) {
  if (cupsJob > 0) ::unlink((cutPrefix() + std::to_string(cupsJob)).c_str());
}

std::string HeldJobs::answeredPath(int cupsJob) const {
  return s.Dir + "/sent-" + s.R.ID + "-" + std::to_string(cupsJob);
}

asio::awaitable<void> HeldJobs::NoteAnswered(int cupsJob, const std::string& job, int docs,
                                             const std::string& delivery) {
  if (!s.Holder || cupsJob <= 0 || job.empty() || !rprint::ValidDeliveryToken(delivery)) co_return;
  auto note = [path = answeredPath(cupsJob), text = fmt::format("{} {} {}\n", job, docs, delivery)] {
    return base::WriteFileAtomic(path, text, 0600);
  };
  if (auto st = co_await base::RunBlocking(std::move(note)); !st) {
    base::Logf("远程打印 {}: 记下作业 {} 已送到的文件失败: {}", s.R.LocalName, cupsJob, st.error().message());
  }
}

asio::awaitable<HeldJobs::Answered> HeldJobs::AnsweredBefore(int cupsJob, const std::string& job) {
  if (!s.Holder || cupsJob <= 0 || job.empty()) co_return Answered{};
  auto read = [path = answeredPath(cupsJob)] { return base::ReadFile(path); };
  auto text = co_await base::RunBlocking(std::move(read));
  if (!text) co_return Answered{};
  // "<the job's lasting name> <documents answered> <its first token>\n"
  std::string_view t = base::TrimSpace(*text);
  const size_t a = t.find(' '), b = a == std::string_view::npos ? a : t.find(' ', a + 1);
  if (b == std::string_view::npos || t.substr(0, a) != job) co_return Answered{};
  const std::string_view number = t.substr(a + 1, b - a - 1), delivery = t.substr(b + 1);
  Answered got;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), got.docs);
  if (ec != std::errc() || end != number.data() + number.size() || got.docs < 0 ||
      !rprint::ValidDeliveryToken(std::string(delivery))) {
    co_return Answered{};
  }
  got.delivery = std::string(delivery);
  co_return got;
}

void HeldJobs::EndAnswered(int cupsJob) {
  if (cupsJob > 0) ::unlink(answeredPath(cupsJob).c_str());
}

asio::awaitable<void> HeldJobs::checkCuts() {
  if (!hasCuts.load() || !s.Holder) co_return;
  bool left = false;
  for (int id : cutJobs()) {
    auto ask = [h = s.Holder, q = s.R.QueueName(), id] { return h->RestartCut(q, id); };
    auto got = co_await base::RunBlocking(std::move(ask));
    // Asked again at the next round: the print system did not answer, or
    // its sender has not noticed the cut yet, or the job waits in it to be
    // sent again (a kill of this service as that begins leaves no other
    // trace, and CUPS gives up such a job of several documents).
    if (!got || *got == rprint::CutJob::Running || *got == rprint::CutJob::Queued) {
      left = true;
      continue;
    }
    if (*got == rprint::CutJob::Restarted) {
      base::Logf("远程打印 {}: 本机打印系统放弃了传送中断的作业 {}，已让它从头重新打印", s.R.LocalName, id);
    }
    ::unlink((cutPrefix() + std::to_string(id)).c_str());
  }
  hasCuts = left;
}

asio::awaitable<bool> HeldJobs::confirmWhole(const HeldJob& j) {
  const rprint::Remote& R = s.R;
  auto asking = SendingLocally(j.CupsJob, j.Opened);
  auto r = co_await std::move(asking);
  if (!r) co_return false;  // asked again at the next probe
  if (*r == rprint::LocalSend::Sending) {
    HeldJob whole = j;
    whole.CupsJob = 0;
    whole.Opened = {};
    auto update = [st = store, whole] { return st->Update(whole); };
    (void)co_await base::RunBlocking(std::move(update));
    co_return true;
  }
  // Cancelled meanwhile, or cut short by a restart of the print system,
  // which sends the job again itself: the copy is not the job to print.
  if (*r == rprint::LocalSend::Cancelled) {
    base::Logf("远程打印 {}: 作业「{}」已在本机打印系统中取消，删除它的副本", R.LocalName, j.Doc);
  } else {
    base::Logf("远程打印 {}: 作业「{}」由本机打印系统重新发来，删除服务中断时留下的副本", R.LocalName, j.Doc);
  }
  // Followed up: CUPS may have brought it back without ever starting it.
  if (*r == rprint::LocalSend::Restarted) co_await NoteCut(j.CupsJob);
  auto forget = [st = store, id = j.ID, path = j.Path] {
    dropCopyFiles(path);
    return st->Remove(id);
  };
  (void)co_await base::RunBlocking(std::move(forget));
  co_return false;
}

asio::awaitable<bool> HeldJobs::identify(HeldJob& j) {
  auto ask = [h = s.Holder, q = j.Queue, at = j.Opened] { return h->PrintingAt(q, at); };
  auto got = co_await base::RunBlocking(std::move(ask));
  if (!got) co_return false;  // asked again at the next probe
  if (!*got) {
    // It can't tell: the copy goes back as it is, and is not asked about again.
    j.Opened = {};
    auto update = [st = store, j] { return st->Update(j); };
    (void)co_await base::RunBlocking(std::move(update));
    co_return true;
  }
  const rprint::PrintingJob& p = **got;
  j.CupsJob = p.Job;
  if (j.Doc.empty()) j.Doc = p.Doc;
  if (j.User.empty()) j.User = p.User;
  if (!j.Raw && j.Options == rprint::PDFOptions{}) j.Options = p.Options;
  if (j.Delivery.empty()) j.Delivery = p.Delivery;
  base::Logf("远程打印 {}: 服务中断时留下的作业副本是本机打印系统的作业 {}「{}」", s.R.LocalName, j.CupsJob, j.Doc);
  auto update = [st = store, j] { return st->Update(j); };
  (void)co_await base::RunBlocking(std::move(update));
  co_return true;
}

asio::awaitable<void> HeldJobs::submitPending() {
  for (auto j : store->List()) {
    if (closedNow()) co_return;
    if (j.ID > 0) continue;
    // Marked whole before the print system told which job it is.
    if (j.CupsJob == 0 && j.Opened != std::chrono::system_clock::time_point{}) {
      auto naming = identify(j);
      if (!co_await std::move(naming)) continue;
    }
    // Read whole before the print system was asked about its end.
    if (j.CupsJob > 0) {
      auto confirming = confirmWhole(j);
      if (!co_await std::move(confirming)) continue;
    }
    auto id = co_await Submit(j, false);
    if (id) base::Logf("远程打印 {}: 作业「{}」已交回本机队列（作业 {}）", s.R.LocalName, j.Doc, *id);
  }
}

}  // namespace delivery
