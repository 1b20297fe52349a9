#include "internal/macprint/share_jobs.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/macprint/hold.h"
#include "internal/macprint/run.h"

namespace macprint {

namespace {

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

}  // namespace macprint
