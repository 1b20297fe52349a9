// The job as the print system sends it to a forwarder, and what a stop of
// the service reaches of a running job. Used by the forwarder
// (forward.cpp); not part of the module's interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/remote/send.h"

namespace rprint {

// The job reader's buffer.
inline constexpr size_t kJobBufferSize = 256 * 1024;

// Shuts a connection down and closes it (the peer sees a normal end).
void closeNormally(boost::asio::ip::tcp::socket& s);

// A job's state that a stop reaches from outside, on the job's strand.
struct jobCtl {
  boost::asio::ip::tcp::socket* local = nullptr;
  postInfo* info = nullptr;
  bool stopping = false;  // the service stops: hand back now
  bool started = false;   // the job's first byte came
};

// The job as the print system sends it: each read waits at most `idle` for
// data (the idle reader), through a buffer of kJobBufferSize bytes, and
// every byte read also goes to the job's copy while there is one. The copy
// is written on the blocking pool, never on the network threads.
//
// While the job's questions are asked and the share host is dialled, the
// job is read ahead into its copy only (ReadAhead): the print system counts
// a job as delivered once it wrote it and the connection ends, even by a
// crash of this service, so its data must reach this computer's disk as
// soon as it comes. Read gives what was read ahead (from the copy) first.
class localJob : public JobReader {
 public:
  localJob(boost::asio::ip::tcp::socket& c, std::chrono::milliseconds idle, jobCtl& ctl)
      : c(c), idle(idle), ctl(ctl), buf(kJobBufferSize) {}
  ~localJob() override { DropCopy(); }

  // Starts a copy named `prefix` + a unique tail; an error leaves the job
  // without one.
  Result<void> StartCopy(const std::string& prefix);
  bool HasCopy() const { return !copyPath.empty() && !copyBroken; }
  bool CopyBroken() const { return copyBroken; }
  const std::string& CopyError() const { return copyErr; }
  const std::string& CopyPath() const { return copyPath; }
  bool Complete() const { return eof; }
  // Puts the copy's data on disk and closes its file, keeping the file.
  boost::asio::awaitable<Result<void>> CloseCopy();
  // Puts the copy's data so far on disk; the copy stays open.
  boost::asio::awaitable<Result<void>> SyncCopy();
  // Deletes the copy (and the marks beside it); the job goes on without one.
  void DropCopy();
  // Forgets the copy without deleting it.
  void KeepCopy();

  // Reads the job into its copy only, until StopAhead, the job's end, a
  // read error or a failing copy. At the job's end `whole` runs (the whole
  // job is in the copy, not yet on disk), unless the job brought no byte.
  // Without a copy it reads nothing.
  boost::asio::awaitable<void> ReadAhead(std::function<boost::asio::awaitable<void>()> whole);
  // Ends ReadAhead at its next step; a read it waits in gives up nothing.
  void StopAhead();

  // Waits for the first byte without consuming it: false when the job ended
  // (or failed) before it.
  boost::asio::awaitable<bool> Peek();
  boost::asio::awaitable<Result<size_t>> Read(char* out, size_t n) override;
  // Reads the rest of the job into the copy. Fails as soon as the copy
  // can't be written: the print system is still sending and keeps the job.
  boost::asio::awaitable<Result<void>> Drain();
  // Reads, without waiting, what the print system has sent already (into
  // the copy as always): the job is complete afterwards when its end was
  // among it. A read error leaves the job incomplete.
  boost::asio::awaitable<void> ReadBuffered();

  int64_t Total() const { return total; }

 private:
  boost::asio::awaitable<Result<size_t>> fill();
  // Gives up to `n` bytes of what was read ahead, from the copy.
  boost::asio::awaitable<Result<size_t>> replay(char* out, size_t n);
  boost::asio::awaitable<void> tee(size_t n);

  boost::asio::ip::tcp::socket& c;
  std::chrono::milliseconds idle;
  jobCtl& ctl;
  std::vector<char> buf;
  size_t pos = 0, end = 0;
  bool eof = false;
  std::optional<base::Error> err;
  int64_t total = 0;
  // The first `ahead` bytes of the job went only into the copy; the reader
  // has had `replayed` of them.
  int64_t ahead = 0, replayed = 0;
  bool stopAhead = false;
  base::Fd copy;
  std::string copyPath;
  bool copyBroken = false;
  std::string copyErr;
};

}  // namespace rprint
