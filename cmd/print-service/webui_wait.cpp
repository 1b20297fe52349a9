// The jobs that wait in the local print system for their share host: their
// list in the state reply, and the user's release and cancel; and a job
// that failed at the office printer, sent again from its kept copy.
#include "cmd/print-service/webui.h"
#include "cmd/print-service/webui_messages.h"

#include "internal/base/timefmt.h"

namespace webui {

using base::json::Value;

namespace {

struct jobRequest {
  int job = 0;
};

base::Result<void> decode(const Request& r, jobRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    base::json::Reader rd(v, "request");
    rd.Field("job", out.job);
    return rd.Done();
  });
}

struct reprintRequest {
  std::string token;
};

base::Result<void> decode(const Request& r, reprintRequest& out) {
  return readJSONValue(r, [&](const Value& v) {
    base::json::Reader rd(v, "request");
    rd.Field("token", out.token);
    return rd.Done();
  });
}

}  // namespace

Value waitingJSON(const std::vector<rprint::WaitingJob>& jobs) {
  Value list = Value::array();
  for (const auto& j : jobs) {
    Value v = Value::object();
    v["job"] = j.Job;
    v["remote"] = j.Remote;
    v["localName"] = j.LocalName;
    v["doc"] = j.Doc;
    v["bytes"] = j.Bytes;
    v["since"] = base::FormatLocal(j.Since, base::kJobTimeFormat);
    v["state"] = j.State;
    v["attempts"] = j.Attempts;
    v["error"] = j.Error;
    list.push_back(std::move(v));
  }
  return list;
}

asio::awaitable<void> webUI::handleWaitAction(const Request& r, Response& w, bool release) {
  jobRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  // No number is no job. A job whose hand-back is still pending has a
  // negative number until the print system gives it one.
  if (req.job == 0) {
    writeErr(w, rprint::kNoWaitingJob);
    co_return;
  }
  // Without a running service nothing waits.
  if (!s_.waiting) {
    writeErr(w, rprint::kNoWaitingJob);
    co_return;
  }
  auto pending = release ? s_.waiting->release(req.job) : s_.waiting->cancel(req.job);
  auto done = co_await std::move(pending);
  if (!done) {
    writeErr(w, done.error().message());
    co_return;
  }
  Value v = Value::object();
  v["ok"] = true;
  writeJSON(w, v);
}

asio::awaitable<void> webUI::handleRelease(const Request& r, Response& w) {
  auto handled = handleWaitAction(r, w, true);
  co_await std::move(handled);
}

asio::awaitable<void> webUI::handleCancel(const Request& r, Response& w) {
  auto handled = handleWaitAction(r, w, false);
  co_await std::move(handled);
}

asio::awaitable<void> webUI::handleReprint(const Request& r, Response& w) {
  reprintRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  // Without a running service no copy is kept.
  if (!rprint::ValidDeliveryToken(req.token) || !s_.remoteJobs) {
    writeErr(w, delivery::kNoKeptCopy);
    co_return;
  }
  auto sending = s_.remoteJobs->reprint(req.token);
  auto done = co_await std::move(sending);
  if (!done) {
    writeErr(w, done.error().message());
    co_return;
  }
  Value v = Value::object();
  v["ok"] = true;
  writeJSON(w, v);
}

}  // namespace webui
