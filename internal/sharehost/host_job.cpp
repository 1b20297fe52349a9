// "/v1/job": what became of a job this share host printed, asked by its
// sender with the job's delivery token. The answer is the print system's
// own, read when asked: the job's state, the pages printed so far, the
// printer's and the job's conditions that hold it up, and the print
// system's message.
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.h"
#include "internal/sharehost/delivered.h"
#include "internal/sharehost/host.h"
#include "internal/sharehost/host_http.h"

namespace sharehost {

namespace asio = boost::asio;

namespace {

const hostRefusal kWrongKey{401, "访问口令不对"};
const hostRefusal kBadToken{400, "作业令牌格式不对"};
const hostRefusal kUnknownJob{404, rprint::kJobUnknown};

}  // namespace

asio::awaitable<void> Host::handleJob(hostExchange& x) {
  if (!authorized(x)) {
    co_await writeFailure(x, kWrongKey);
    co_return;
  }
  const std::string token = x.query().Get("token");
  if (!ValidJobToken(token)) {
    co_await writeFailure(x, kBadToken);
    co_return;
  }
  std::optional<rprint::HandedJob> handed;
  if (delivered_) handed = delivered_->Handed(token);
  if (!handed) {
    co_await writeFailure(x, kUnknownJob);
    co_return;
  }
  auto ask = [pdf = PDF, job = *handed] { return pdf->JobStates({job}); };
  auto states = co_await hostRun(std::move(ask));
  if (!states) {
    const hostRefusal failed{500, "读取作业状态失败: " + states.error().message()};
    co_await writeFailure(x, failed);
    co_return;
  }
  // The print system no longer knows the job: no more to tell than for
  // a token never seen.
  if (states->size() != 1 || !states->front()) {
    co_await writeFailure(x, kUnknownJob);
    co_return;
  }
  const base::json::Value v = ToJSON(*states->front());
  co_await writeJSON(x, 200, v);
}

}  // namespace sharehost
