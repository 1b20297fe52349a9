#include "internal/macprint/hold.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "internal/macprint/run.h"
#include "internal/macprint/spooler.h"

namespace macprint {


std::vector<std::string> holdArgs(const rprint::HeldJobSpec& job) {
  std::vector<std::string> a{"-d", job.Queue, "-H", "indefinite"};
  if (!job.Doc.empty()) {
    a.push_back("-t");
    a.push_back(job.Doc);
  }
  if (!job.User.empty()) {
    a.push_back("-U");
    a.push_back(job.User);
  }
  auto opt = [&a](const std::string& kv) {
    a.push_back("-o");
    a.push_back(kv);
  };
  // The copy is the device's data already: never filtered again, and never
  // copied by CUPS ("-n" on a raw job sends the data once per copy).
  opt("raw");
  if (!job.Raw) {
    const auto& o = job.Options;
    if (o.Copies > 1) opt(fmt::format("{}={}", kHeldCopiesAttr, o.Copies));
    if (!o.Sides.empty()) opt("sides=" + o.Sides);
    if (!o.Media.empty()) opt("media=" + o.Media);
    if (!o.Source.empty()) opt("InputSlot=Tray" + o.Source);
    if (!o.Color.empty()) opt("print-color-mode=" + o.Color);
  }
  if (!job.Token.empty()) opt(fmt::format("{}={}", kHeldTokenAttr, job.Token));
  // The token is ours (32 hex digits): it can't carry another option.
  if (rprint::ValidDeliveryToken(job.Delivery)) opt(fmt::format("{}={}", kHeldDeliveryAttr, job.Delivery));
  // The copy's path is ours and absolute: it can't pass for an option.
  a.push_back(job.Path);
  return a;
}

std::string heldTokenRequest(std::string_view queue, const std::string& user) {
  return jobsRequest(queue, user, "all", {"job-id", "job-state", "number-of-documents", kHeldTokenAttr});
}

Result<markedJobs> jobsWithToken(std::string_view body, const std::string& token) {
  return jobsWithMark(body, kHeldTokenAttr, token);
}

Result<markedJobs> jobsWithMark(std::string_view body, const std::string& attr, const std::string& token) {
  auto jobs = answerGroups(body, kTagJob);
  if (!jobs) return std::unexpected(jobs.error());
  markedJobs out;
  for (const auto& j : *jobs) {
    int64_t id = j.Int("job-id");
    if (j.get(attr) != token || id <= 0 || id > INT32_MAX) continue;
    // A job whose document never arrived whole (lp broke off after CUPS
    // created it) holds nothing to print.
    if (!j.get("number-of-documents").empty() && j.Int("number-of-documents") < 1) {
      int64_t state = j.Int("job-state");
      out.empty.push_back({static_cast<int>(id), state >= kJobCanceled});
      continue;
    }
    if (!out.whole) out.whole = static_cast<int>(id);
  }
  return out;
}

Result<bool> jobHasToken(std::string_view body, int id, const std::string& token) {
  auto jobs = answerGroups(body, kTagJob);
  if (!jobs) return std::unexpected(jobs.error());
  for (const auto& j : *jobs) {
    if (j.Int("job-id") == id) return j.get(kHeldTokenAttr) == token;
  }
  return false;
}

std::string heldMarkedRequest(std::string_view queue, const std::string& user) {
  return jobsRequest(queue, user, "not-completed",
                     {"job-id", "job-state", "job-name", "number-of-documents", kHeldTokenAttr, kHeldDeliveryAttr});
}

Result<std::vector<rprint::MarkedJob>> heldMarkedJobs(std::string_view body) {
  auto jobs = answerGroups(body, kTagJob);
  if (!jobs) return std::unexpected(jobs.error());
  std::vector<rprint::MarkedJob> out;
  for (const auto& j : *jobs) {
    int64_t id = j.Int("job-id");
    std::string token = j.get(kHeldTokenAttr);
    if (token.empty() || id <= 0 || id > INT32_MAX || j.Int("job-state") != kJobHeld) continue;
    if (!j.get("number-of-documents").empty() && j.Int("number-of-documents") < 1) continue;
    std::string delivery = j.get(kHeldDeliveryAttr);
    if (!rprint::ValidDeliveryToken(delivery)) delivery.clear();
    out.push_back({static_cast<int>(id), token, j.get("job-name"), delivery});
  }
  return out;
}

std::string sendingRequest(std::string_view queue, const std::string& user) {
  return jobsRequest(queue, user, "all", {"job-id", "job-state", "time-at-processing", "job-state-reasons"});
}

Result<rprint::LocalSend> jobSending(std::string_view body, int id, int64_t since) {
  auto jobs = answerGroups(body, kTagJob);
  if (!jobs) return std::unexpected(jobs.error());
  for (const auto& j : *jobs) {
    if (j.Int("job-id") != id) continue;
    int64_t state = j.Int("job-state");
    if (state == kJobCanceled || state == kJobCanceled + 1) return rprint::LocalSend::Cancelled;
    // Being stopped (cancelled, held or given up) while its sender still
    // runs: CUPS tells which once the sender has ended. The caller asks
    // again; the job must not go out meanwhile.
    if (state == kJobProcessing) {
      auto it = j.attrs.find("job-state-reasons");
      if (it != j.attrs.end() &&
          std::find(it->second.begin(), it->second.end(), "processing-to-stop-point") != it->second.end()) {
        return base::Fail("本机打印系统正在停下这个作业");
      }
    }
    // Still printing it since before the connection opened: that connection
    // carries it. Completed since: its sender ended after its last write
    // (it waits 90 s for the device, then reports success), the data came
    // whole. A completed job without a time it began printing has not run
    // since CUPS last started: CUPS counted it done when it stopped, with
    // its sender waiting for the device after its last write, and never
    // sends it again (CUPS keeps a job's attributes on disk only now and
    // then, and one that stops right after a job began may not have written
    // the time down). Anything else, or printing anew since: it restarted,
    // and sends the job again itself.
    const int64_t began = j.Int("time-at-processing");
    if (state == kJobProcessing && began <= since) return rprint::LocalSend::Sending;
    if (state == kJobCompleted && began <= since) return rprint::LocalSend::Sending;
    return rprint::LocalSend::Restarted;
  }
  return rprint::LocalSend::Sending;
}

Result<std::optional<int64_t>> jobState(std::string_view body, int id) {
  auto jobs = answerGroups(body, kTagJob);
  if (!jobs) return std::unexpected(jobs.error());
  for (const auto& j : *jobs) {
    if (j.Int("job-id") == id) return std::optional<int64_t>(j.Int("job-state"));
  }
  return std::optional<int64_t>();
}

Holder::Holder() : c_(std::make_shared<const ippClient>(DefaultIppClient())) {}

Holder::Holder(std::shared_ptr<const ippClient> client) : c_(std::move(client)) {}

int requestID(const std::string& out) {
  static constexpr std::string_view kLead = "request id is ";
  auto p = out.find(kLead);
  if (p == std::string::npos) return 0;
  p += kLead.size();
  auto end = out.find_first_of(" \n", p);
  std::string id = out.substr(p, end == std::string::npos ? std::string::npos : end - p);
  auto dash = id.rfind('-');
  if (dash == std::string::npos) return 0;
  int n = 0;
  auto [ptr, ec] = std::from_chars(id.data() + dash + 1, id.data() + id.size(), n);
  if (ec != std::errc() || ptr != id.data() + id.size() || n <= 0) return 0;
  return n;
}

Result<int> Holder::Hold(const rprint::HeldJobSpec& job) {
  // The same copy submitted before (the service ended before it noted the
  // job's number, or lp gave up after CUPS took the job): that job it is.
  // A cancelled or finished one counts too: the user or CUPS dealt with it.
  if (!job.Token.empty()) {
    auto body = c_->Do(printerPath(job.Queue), heldTokenRequest(job.Queue, c_->user));
    if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
    auto found = jobsWithToken(*body, job.Token);
    if (!found) return base::Fail(base::Error::Wrap("查本机队列失败", found.error()));
    if (found->whole) return *found->whole;
    // A submission that broke off left a job without its document: it goes,
    // and the copy is submitted again.
    for (const auto& e : found->empty) {
      if (e.ended) continue;
      if (auto st = Cancel(job.Queue, e.id); !st) {
        return base::Fail(base::Error::Wrap(fmt::format("取消没有数据的作业 {} 失败", e.id), st.error()));
      }
    }
  }
  auto r = run(kLpTimeout, kLp, holdArgs(job));
  if (!r.ok()) return std::unexpected(*r.error);
  int id = requestID(r.output);
  if (id == 0) return base::Fail(fmt::format("lp: 看不懂的回答: {}", r.output));
  return id;
}

namespace {

// Whether `queue` still has job `id` waiting or printing; an error when the
// print system can't tell.
Result<bool> listed(const std::string& queue, int id) {
  auto st = run(kLpstatTimeout, kLpstat, {"-W", "not-completed", "-o", queue});
  if (!st.ok()) return std::unexpected(*st.error);
  std::string name = fmt::format("{}-{} ", queue, id);
  return st.output.rfind(name, 0) == 0 || st.output.find("\n" + name) != std::string::npos;
}

}  // namespace

Result<void> Holder::Cancel(const std::string& queue, int id) {
  auto r = run(kLpTimeout, kCancel, {fmt::format("{}-{}", queue, id)});
  if (r.ok()) return base::Ok();
  // Already gone (printed or cancelled elsewhere) is what was wanted.
  auto still = listed(queue, id);
  if (still && !*still) return base::Ok();
  return std::unexpected(*r.error);
}

Result<rprint::ReleaseOutcome> Holder::Release(const std::string& queue, int id) {
  auto r = run(kLpTimeout, kLp, {"-i", std::to_string(id), "-H", "resume"});
  if (r.ok()) return rprint::ReleaseOutcome::Released;
  // A job that is gone (cancelled, or printed) can't be released: forget
  // it. Anything else (CUPS not running, ...) is tried again later.
  auto still = listed(queue, id);
  if (!still) return std::unexpected(*r.error);
  if (!*still) return rprint::ReleaseOutcome::Gone;
  return std::unexpected(*r.error);
}

namespace {

// Whether job `id` of `queue` is the one made from the copy marked `token`.
Result<bool> isMarked(const ippClient& c, const std::string& queue, int id, const std::string& token) {
  auto body = c.Do(printerPath(queue), heldTokenRequest(queue, c.user));
  if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
  auto marked = jobHasToken(*body, id, token);
  if (!marked) return base::Fail(base::Error::Wrap("查本机队列失败", marked.error()));
  return *marked;
}

}  // namespace

Result<rprint::ReleaseOutcome> Holder::ReleaseMarked(const std::string& queue, int id, const std::string& token) {
  if (!token.empty()) {
    auto marked = isMarked(*c_, queue, id, token);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) return rprint::ReleaseOutcome::Gone;
  }
  return Release(queue, id);
}

std::string printingAtRequest(std::string_view queue, const std::string& user) {
  return jobsRequest(queue, user, "all", {"job-id", "time-at-processing", "time-at-completed"});
}

Result<int> jobPrintingAt(std::string_view body, int64_t at) {
  auto jobs = answerGroups(body, kTagJob);
  if (!jobs) return std::unexpected(jobs.error());
  int best = 0;
  int64_t bestBegan = 0, bestEnded = 0;
  int endedThen = 0;  // jobs that ended in that very second
  for (const auto& j : *jobs) {
    const int64_t id = j.Int("job-id"), began = j.Int("time-at-processing"), ended = j.Int("time-at-completed");
    if (id <= 0 || id > INT32_MAX || began <= 0 || began > at || (ended > 0 && ended < at)) continue;
    if (ended == at) ++endedThen;
    if (began > bestBegan || (began == bestBegan && id > best)) {
      best = static_cast<int>(id);
      bestBegan = began;
      bestEnded = ended;
    }
  }
  // One ended and the next began in the same second: either may be it, and
  // taking the wrong one would give its name and token to the other's data
  // (whose own data would then count as printed).
  if (bestBegan == at && endedThen > (bestEnded == at ? 1 : 0)) return 0;
  return best;
}

Result<std::optional<rprint::PrintingJob>> Holder::PrintingAt(const std::string& queue,
                                                              std::chrono::system_clock::time_point at) {
  auto body = c_->Do(printerPath(queue), printingAtRequest(queue, c_->user));
  if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  auto id = jobPrintingAt(*body, secs);
  if (!id) return base::Fail(base::Error::Wrap("查本机队列失败", id.error()));
  if (*id == 0) return std::optional<rprint::PrintingJob>{};
  auto job = c_->jobAttributes(*id);
  if (!job) return base::Fail(base::Error::Wrap("查本机作业失败", job.error()));
  rprint::PrintingJob p;
  p.Job = *id;
  p.Doc = job->get("job-name");
  p.User = job->get("job-originating-user-name");
  p.Options = optionsFromJob(*job);
  if (rprint::ValidDeliveryToken(job->get(kHeldDeliveryAttr))) p.Delivery = job->get(kHeldDeliveryAttr);
  return p;
}

Result<rprint::LocalSend> Holder::Sending(const std::string& queue, int id,
                                          std::chrono::system_clock::time_point since) {
  auto body = c_->Do(printerPath(queue), sendingRequest(queue, c_->user));
  if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  return jobSending(*body, id, secs);
}

namespace {

// A waiting job that CUPS will start: it is among the jobs it has not
// finished. CUPS (2.4) restarted while it sent a job whose record it had
// not yet written down loads it as waiting but leaves it out of that list,
// and never starts it; holding and releasing it puts it back.
Result<rprint::CutJob> revivePending(const ippClient& ipp, const std::string& queue, int id) {
  auto unfinished = ipp.groups(printerPath(queue), jobsRequest(queue, ipp.user, "not-completed", {"job-id"}), kTagJob);
  if (!unfinished) return base::Fail(base::Error::Wrap("查本机队列失败", unfinished.error()));
  for (const auto& j : *unfinished) {
    if (j.Int("job-id") == id) return rprint::CutJob::Queued;
  }
  const std::string job = std::to_string(id);
  auto held = run(kLpTimeout, kLp, {"-i", job, "-H", "hold"});
  if (!held.ok()) return std::unexpected(*held.error);
  auto released = run(kLpTimeout, kLp, {"-i", job, "-H", "resume"});
  if (!released.ok()) return std::unexpected(*released.error);
  return rprint::CutJob::Restarted;
}

}  // namespace

Result<rprint::CutJob> Holder::RestartCut(const std::string& queue, int id) {
  auto body = c_->Do(printerPath(queue), sendingRequest(queue, c_->user));
  if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
  auto state = jobState(*body, id);
  if (!state) return base::Fail(base::Error::Wrap("查本机队列失败", state.error()));
  if (!*state) return rprint::CutJob::Gone;
  switch (**state) {
    case kJobPending:
      return revivePending(*c_, queue, id);
    case kJobHeld:
      return rprint::CutJob::Queued;
    case kJobProcessing:
    case kJobStopped:
      return rprint::CutJob::Running;
    case kJobAborted:
      break;
    default:  // cancelled or completed
      return rprint::CutJob::Gone;
  }
  // The job's files stay in the print system for a day after its end
  // (PreserveJobFiles), so it can start again.
  auto r = run(kLpTimeout, kLp, {"-i", std::to_string(id), "-H", "restart"});
  if (!r.ok()) return std::unexpected(*r.error);
  return rprint::CutJob::Restarted;
}

Result<std::vector<rprint::MarkedJob>> Holder::HeldMarked(const std::string& queue) {
  auto body = c_->Do(printerPath(queue), heldMarkedRequest(queue, c_->user));
  if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
  return heldMarkedJobs(*body);
}

Result<void> Holder::CancelMarked(const std::string& queue, int id, const std::string& token) {
  if (!token.empty()) {
    auto marked = isMarked(*c_, queue, id, token);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) return base::Ok();  // ours is gone already; that one is someone else's
  }
  return Cancel(queue, id);
}

Result<unfinishedJobs> UnfinishedJobs(const ippClient& ipp, const std::string& queue) {
  auto jobs = ipp.groups(printerPath(queue),
                         jobsRequest(queue, ipp.user, "not-completed", {"job-id", "job-state", kHeldTokenAttr}),
                         kTagJob);
  if (!jobs) return std::unexpected(jobs.error());
  unfinishedJobs out;
  out.count = static_cast<int>(jobs->size());
  for (const auto& j : *jobs) {
    if (auto mark = j.get(kHeldTokenAttr); !mark.empty()) out.marks.push_back(std::move(mark));
  }
  return out;
}

}  // namespace macprint
