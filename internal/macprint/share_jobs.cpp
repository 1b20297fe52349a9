#include "internal/macprint/share_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <string_view>

#include "internal/macprint/hold.h"
#include "internal/macprint/run.h"

namespace macprint {

namespace {

// The printer's conditions a person can act on or should know of while a
// job waits (IPP printer-state-reasons, without their severity suffix).
constexpr std::string_view kPrinterReasons[] = {
    "media-empty",        "media-needed",        "media-low",
    "media-jam",          "door-open",           "cover-open",
    "interlock-open",     "input-tray-missing",  "output-tray-missing",
    "output-area-full",   "output-area-almost-full", "toner-empty",
    "toner-low",          "marker-supply-empty", "marker-supply-low",
    "marker-waste-full",  "marker-waste-almost-full", "developer-empty",
    "developer-low",      "fuser-over-temp",     "fuser-under-temp",
    "offline",            "shutdown",            "paused",
    "timed-out",          "spool-area-full",
};
// The job's own (IPP job-state-reasons): why it waits, or how it ended.
constexpr std::string_view kJobReasons[] = {
    "printer-stopped",          "printer-stopped-partly",   "job-hold-until-specified",
    "resources-are-not-ready",  "job-canceled-by-user",     "job-canceled-by-operator",
    "job-canceled-at-device",   "aborted-by-system",        "document-format-error",
    "document-unprintable-error", "document-access-error",  "job-completed-with-errors",
    "job-completed-with-warnings",
};
constexpr std::string_view kSeverities[] = {"-report", "-warning", "-error"};

// The names of IPP's job states, by their enum value (3 to 9); a job
// stopped while processing counts as processing.
constexpr struct {
  int value;
  const char* name;
} kJobStateNames[] = {
    {3, "pending"}, {4, "held"}, {5, "processing"}, {6, "processing"},
    {7, "canceled"}, {8, "aborted"}, {9, "completed"},
};

const std::vector<std::string>& valuesOf(const ippJob& a, const std::string& name) {
  static const std::vector<std::string> none;
  auto it = a.attrs.find(name);
  return it == a.attrs.end() ? none : it->second;
}

// A job by its number: its attributes; none when CUPS has no such job.
Result<std::optional<ippJob>> jobByNumber(const ippClient& c, int64_t id) {
  auto body = c.Do("/jobs/", jobStatusRequest(id, c.user));
  if (!body) return std::unexpected(body.error());
  ippResponse r = decodeJobs(*body);
  if (!r.error && r.status == kIppNotFound) return std::optional<ippJob>{};
  auto groups = answerGroups(*body, kTagJob);
  if (!groups) return std::unexpected(groups.error());
  if (groups->empty()) return std::optional<ippJob>{};
  return std::optional<ippJob>(std::move(groups->front()));
}

// A queue's state attributes; none when CUPS has no such queue.
Result<std::optional<ippJob>> queueState(const ippClient& c, const std::string& queue) {
  auto body = c.Do(printerPath(queue), printerStateRequest(queue, c.user));
  if (!body) return std::unexpected(body.error());
  ippResponse r = decodeGroups(*body, kTagPrinter);
  if (!r.error && r.status == kIppNotFound) return std::optional<ippJob>{};
  auto groups = answerGroups(*body, kTagPrinter);
  if (!groups) return std::unexpected(groups.error());
  if (groups->empty()) return std::optional<ippJob>{};
  return std::optional<ippJob>(std::move(groups->front()));
}

bool tokenText(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
}

}  // namespace

std::vector<std::string> deliveryArgs(const std::string& mark) {
  if (!tokenText(mark)) return {};
  return {"-o", fmt::format("{}={}", kDeliveryAttr, mark)};
}

std::string deliveryRequest(std::string_view queue, const std::string& user) {
  return jobsRequest(queue, user, "all", {"job-id", "job-state", "number-of-documents", kDeliveryAttr});
}

Result<std::optional<int64_t>> findDelivered(const ippClient& c, const std::string& queue, const std::string& mark,
                                             std::chrono::milliseconds cancelTimeout) {
  auto body = c.Do(printerPath(queue), deliveryRequest(queue, c.user));
  if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
  auto found = jobsWithMark(*body, kDeliveryAttr, mark);
  if (!found) return base::Fail(base::Error::Wrap("查本机队列失败", found.error()));
  if (found->whole) return std::optional<int64_t>(*found->whole);
  for (const auto& e : found->empty) {
    if (e.ended) continue;
    // The bare number: a queue name may look like an option.
    auto r = run(cancelTimeout, kCancel, {std::to_string(e.id)});
    if (!r.ok()) {
      return base::Fail(base::Error::Wrap(fmt::format("取消没有数据的作业 {} 失败", e.id), *r.error));
    }
  }
  return std::optional<int64_t>{};
}

std::string jobStatusRequest(int64_t id, const std::string& user) {
  return encodeRequest(kIppGetJobAttributes, 1,
                       {
                           {kTagCharset, "attributes-charset", {"utf-8"}},
                           {kTagLanguage, "attributes-natural-language", {"zh-cn"}},
                           {kTagURI, "job-uri", {fmt::format("ipp://localhost/jobs/{}", id)}},
                           {kTagName, "requesting-user-name", {user}},
                           {kTagKeyword,
                            "requested-attributes",
                            {"job-id", "job-state", "job-state-reasons", "job-impressions-completed",
                             "job-printer-state-message", "job-printer-state-reasons", kDeliveryAttr}},
                       });
}

std::string printerStateRequest(std::string_view queue, const std::string& user) {
  return encodeRequest(kIppGetPrinterAttributes, 1,
                       {
                           {kTagCharset, "attributes-charset", {"utf-8"}},
                           {kTagLanguage, "attributes-natural-language", {"zh-cn"}},
                           {kTagURI, "printer-uri", {"ipp://localhost" + printerPath(queue)}},
                           {kTagName, "requesting-user-name", {user}},
                           {kTagKeyword,
                            "requested-attributes",
                            {"printer-state", "printer-state-reasons", "printer-state-message"}},
                       });
}

void personReasons(const std::vector<std::string>& reasons, bool printer, std::vector<std::string>& out) {
  for (std::string_view r : reasons) {
    if (printer) {
      for (std::string_view sev : kSeverities) {
        if (r.size() > sev.size() && r.ends_with(sev)) {
          r.remove_suffix(sev.size());
          break;
        }
      }
    }
    const auto& known = printer ? std::span<const std::string_view>(kPrinterReasons)
                                : std::span<const std::string_view>(kJobReasons);
    if (std::find(known.begin(), known.end(), r) == known.end()) continue;
    if (std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.emplace_back(r);
  }
}

rprint::JobStatus jobStatusOf(const ippJob& job, const ippJob* queue) {
  rprint::JobStatus s;
  const int64_t state = job.Int("job-state");
  for (const auto& n : kJobStateNames) {
    if (n.value == state) s.State = n.name;
  }
  // A state IPP does not name (none of CUPS's) reads as waiting.
  if (s.State.empty()) s.State = "pending";
  s.Pages = std::max<int64_t>(0, job.Int("job-impressions-completed"));
  const bool ended = state >= kJobCanceled;
  // While the job waits or prints, its printer's conditions now; once it
  // has ended, those CUPS kept with the job.
  if (!ended && queue) {
    personReasons(valuesOf(*queue, "printer-state-reasons"), true, s.Reasons);
    s.Message = queue->get("printer-state-message");
  } else {
    personReasons(valuesOf(job, "job-printer-state-reasons"), true, s.Reasons);
    s.Message = job.get("job-printer-state-message");
  }
  personReasons(valuesOf(job, "job-state-reasons"), false, s.Reasons);
  return s;
}

Result<std::vector<std::optional<rprint::JobStatus>>> deliveredStates(const ippClient& c,
                                                                      const std::vector<rprint::HandedJob>& jobs) {
  std::vector<std::optional<rprint::JobStatus>> out;
  out.reserve(jobs.size());
  // Each queue is asked once, whatever the number of its jobs.
  std::map<std::string, std::optional<ippJob>> queues;
  for (const auto& h : jobs) {
    int64_t id = h.Job;
    if (id <= 0) {
      // "lp" did not say the number: the mark finds the job.
      auto body = c.Do(printerPath(h.Printer), deliveryRequest(h.Printer, c.user));
      if (!body) return base::Fail(base::Error::Wrap("查本机队列失败", body.error()));
      auto found = jobsWithMark(*body, kDeliveryAttr, h.Mark);
      if (!found) return base::Fail(base::Error::Wrap("查本机队列失败", found.error()));
      if (!found->whole) {
        out.emplace_back();
        continue;
      }
      id = *found->whole;
    }
    auto job = jobByNumber(c, id);
    if (!job) return base::Fail(base::Error::Wrap(fmt::format("查作业 {} 失败", id), job.error()));
    // A number CUPS gives out again (its job history lost) names another
    // job: the mark tells.
    if (!*job || (*job)->get(kDeliveryAttr) != h.Mark) {
      out.emplace_back();
      continue;
    }
    const ippJob* queue = nullptr;
    if ((*job)->Int("job-state") < kJobCanceled) {
      auto it = queues.find(h.Printer);
      if (it == queues.end()) {
        auto q = queueState(c, h.Printer);
        if (!q) return base::Fail(base::Error::Wrap("查本机队列失败", q.error()));
        it = queues.emplace(h.Printer, std::move(*q)).first;
      }
      if (it->second) queue = &*it->second;
    }
    out.emplace_back(jobStatusOf(**job, queue));
  }
  return out;
}

}  // namespace macprint
