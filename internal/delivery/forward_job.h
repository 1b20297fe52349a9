// What the steps of one job of a forwarder share. Used by forward_job.cpp
// and forward_handback.cpp; not part of the module's interface.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "internal/delivery/forward.h"
#include "internal/delivery/local_job.h"

namespace delivery {

inline constexpr const char* kCancelledLocally = "作业已在本机打印系统中取消";
inline constexpr const char* kRestartedLocally = "本机打印系统重启了，作业由它重新发来";

struct Forwarder::oneJob {
  oneJob(boost::asio::ip::tcp::socket& s, localJob& data, jobCtl& ctl) : local(s), data(data), ctl(ctl) {}
  boost::asio::ip::tcp::socket& local;
  localJob& data;
  jobCtl& ctl;
  // When the print system's connection opened.
  const std::chrono::system_clock::time_point began = std::chrono::system_clock::now();

  // What the print system told of the job.
  rprint::CurrentDocInfo cur;
  rprint::PDFOptions opts;
  std::string name;  // the job's name
  bool asked = false;   // it answered (or gave up)
  bool toSend = false;  // ... and the job is to be sent on this connection
  // The released job this one is the return of.
  std::optional<HeldJob> prior;
  // The delivery token of the connection's first document, and that
  // document's number in its job.
  std::string delivery;
  int firstDoc = 1;

  // The document being delivered: its number in the job, where it begins
  // in the job's data, its token, its record and when it began.
  int docNo = 1;
  int64_t docStart = 0;
  std::string token;
  rprint::JobRecord rec;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Its whole body went out: from here on it may have printed.
  bool mayHavePrinted = false;
  // The share host's refusal of it for good, when it answered one.
  std::optional<std::string> answer;

  // The job's in-flight mark (see Forwarder::remark).
  int markWanted = 0;
  int markWritten = 0;
  bool marking = false;
  bool synced = false;  // the copy's data is on disk
  bool settled = false;  // the job is done with here: no more marks
  // Its connection was reset before the print system had sent all of it,
  // or the print system let go of it in a restart: followed up (NoteCut).
  bool cut = false;
  // Noted as underway until its connection ends (HeldJobs::NoteUnderway).
  bool underway = false;
  // The job as the notes of its answered documents name it, and how many
  // of its documents on this connection the share host answered before
  // the print system sent it again (HeldJobs::NoteAnswered).
  std::string sameJob;
  int answeredBefore = 0;
  // The print system's connection was reset: the print system keeps the
  // job, and may send it again.
  bool reset = false;
};

// Resets the print system's connection of `js`. A job whose data had not
// all come yet is cut (see HeldJobs::NoteCut).
inline void Forwarder::cutLocal(oneJob& js) {
  if (!js.data.Complete()) js.cut = true;
  js.reset = true;
  abort(js.local);
}

// How a document's sending ended.
enum class Forwarder::docEnd {
  Answered,  // the share host answered it (printed, or refused for good): on to the next
  Over,      // the job ends here: the rest was handed back, reset or abandoned
};

// How a hand-back ended.
enum class Forwarder::handedBack {
  Held,       // on hold in the local queue
  Waiting,    // its copy waits in the service: the hand-back is tried again at the next probe
  Reset,      // the print system's connection was reset: the print system keeps the job
  Cancelled,  // the print system cancelled the job meanwhile: it is dropped
};

}  // namespace delivery
