// One job being received and printed by the share host, shared by its
// reception (host_receive.cpp) and its printing (host_print.cpp).
#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/rprint/joblog.h"
#include "internal/rprint/proto.h"
#include "internal/sharehost/delivered.h"
#include "internal/sharehost/host.h"

namespace sharehost {

// A passing refusal: the sender holds the job and tries again. It is no
// job of the history.
inline constexpr const char* kBusy = "共享端正忙，请稍后再试";
inline const hostRefusal kHostBusy{503, kBusy};

// One job being received. Its spool file is closed and deleted by
// cleanup(), and in any case when the job goes away; so are its places
// among the jobs at once and the spool's bytes, and its claim on its
// delivery token (a token still claimed then is free again).
struct incomingJob {
  rprint::PrinterInfo p;
  base::Fd f;
  std::string path;
  std::string doc;
  std::string peer;
  rprint::JobRecord rec;
  std::chrono::steady_clock::time_point start;
  // The sender's delivery token ("" without one), and the claim on it
  // while this job prints.
  std::string token;
  std::shared_ptr<DeliveredJobs> claim;
  // The host's count of spool bytes, and this job's part of it.
  std::atomic<uint64_t>* counted = nullptr;
  uint64_t held = 0;
  // The host's count of jobs at once, when this job is one of them.
  std::atomic<int>* taken = nullptr;
  // Raw printer data ("/v1/print"): its answer carries the job's number.
  bool raw = false;

  void cleanup() {
    f.reset();
    if (!path.empty()) {
      ::unlink(path.c_str());
      path.clear();
    }
    if (counted && held) counted->fetch_sub(held);
    held = 0;
  }
  ~incomingJob() {
    cleanup();
    if (taken) taken->fetch_sub(1);
    if (claim) claim->Abandon(token);
  }
};

class hostExchange;

// A job that printed before, sent again: the first answer, nothing printed.
boost::asio::awaitable<void> answerAgain(hostExchange& x, const incomingJob& job, const DeliveredJobs::Answer& a);

}  // namespace sharehost
