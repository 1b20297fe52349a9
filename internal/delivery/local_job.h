// The job as the print system sends it to a forwarder, and what a stop of
// the service reaches of a running job. Used by the forwarder
// (forward*.cpp); not part of the module's interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace delivery {

using base::Result;

// The job reader's buffer.
inline constexpr size_t kJobBufferSize = 256 * 1024;

// Shuts a connection down and closes it (the peer sees a normal end).
void closeNormally(boost::asio::ip::tcp::socket& s);

class localJob;

// A job's state that a stop reaches from outside, on the job's strand.
struct jobCtl {
  boost::asio::ip::tcp::socket* local = nullptr;
  localJob* job = nullptr;
  // Cuts the job's connection to the share host, while it has one.
  std::function<void()> cutHost;
  bool stopping = false;  // the service stops: hand back now
  bool started = false;   // the job's first byte came
};

// The job as the print system sends it.
//
// With a copy, the job is spooled into it as fast as the print system sends
// it (Spool), whatever the share host does meanwhile: the print system
// counts a job as delivered once it wrote it and the connection ends, even
// by a crash of this service, so its data must reach this computer's disk
// as soon as it comes. The reader (Read) then takes the job from the copy,
// behind the spooling. The copy is written on the blocking pool, never on
// the network threads.
//
// Without a copy (or once it could not take more) the reader reads the
// print system's connection itself, each read waiting at most `idle`.
//
// Everything of one job runs on the job's strand.
class localJob {
 public:
  localJob(boost::asio::ip::tcp::socket& c, std::chrono::milliseconds idle, jobCtl& ctl);
  ~localJob();
  localJob(const localJob&) = delete;
  localJob& operator=(const localJob&) = delete;

  // Starts a copy named `prefix` + a unique tail; an error leaves the job
  // without one.
  Result<void> StartCopy(const std::string& prefix);
  bool HasCopy() const { return copy && !copyBroken; }
  bool CopyBroken() const { return copyBroken; }
  const std::string& CopyError() const { return copyErr; }
  const std::string& CopyPath() const { return copyPath; }
  // The job's end came: every byte of it was read.
  bool Complete() const { return eof; }
  // Bytes read of the job so far.
  int64_t Total() const { return total; }
  // Puts the copy's data on disk and closes its file, keeping the file.
  boost::asio::awaitable<Result<void>> CloseCopy();
  // Puts the copy's data so far on disk; the copy stays open.
  boost::asio::awaitable<Result<void>> SyncCopy();
  // Deletes the copy (and the marks beside it); the job goes on without one.
  void DropCopy();
  // Forgets the copy without deleting it.
  void KeepCopy();

  // With a copy, this must run beside any reading: the reader waits for it.
  // Reads the job into its copy, until the job's end, a read error, a copy
  // that can't take more, a stop (StopSpool) or the end of the job's flow
  // (EndSpool). At the job's end `whole` runs (the whole job is in the
  // copy, not yet synced), unless the job brought no byte. Without a copy
  // it reads nothing.
  boost::asio::awaitable<void> Spool(std::function<boost::asio::awaitable<void>()> whole);
  // A stop of the service: the spooling takes what the print system has
  // sent already, without waiting for more, and ends.
  void StopSpool();
  // The job's flow ended: the spooling ends at once.
  void EndSpool();
  // Waits until the spooling ended (at once when none runs).
  boost::asio::awaitable<void> Spooled();

  // Bytes the reader can have now without waiting.
  int64_t Available() const {
    return (ahead - replayed) + (spooling ? 0 : static_cast<int64_t>(end - pos));
  }
  // Whether a read would not wait: data is there, or the job ended (whole
  // or not).
  bool Ready() const;
  // Waits until Ready. Consumes nothing and may be cancelled.
  boost::asio::awaitable<void> WaitReady();
  // Up to n bytes of the job into out; 0 at its end.
  boost::asio::awaitable<Result<size_t>> Read(char* out, size_t n);
  // Reads the rest of the job into the copy: waits for the spooling to
  // end. Fails when the copy could not take the whole job or the job broke
  // off: the print system is still sending (or failed) and keeps the job.
  boost::asio::awaitable<Result<void>> Drain();
  // Reads the rest of the job and drops it (the share host has answered).
  // Fails when the job broke off before its end.
  boost::asio::awaitable<Result<void>> ReadToEnd();

  // Once the job came whole, sends the print system a byte every `every`
  // while its connection stays open, so that it waits for the share host's
  // answer. Ends only when cancelled.
  boost::asio::awaitable<void> KeepAlive(std::chrono::milliseconds every);

  // Wakes whoever waits on the job (the reader, a drain, a marking).
  void Notify();
  // Waits for the next Notify; may be cancelled.
  boost::asio::awaitable<void> WaitNotify();

 private:
  boost::asio::awaitable<Result<size_t>> fill();
  // Gives up to `n` bytes of what was spooled, from the copy.
  boost::asio::awaitable<Result<size_t>> replay(char* out, size_t n);
  boost::asio::awaitable<void> tee(size_t n);
  // Reads, without waiting, what the print system has sent already.
  boost::asio::awaitable<void> readBuffered();
  // A copy waits for its spooling to begin: nothing is read before it.
  bool spoolPending() const { return HasCopy() && !spoolRan && !stopped; }
  // The job's data stopped before its end, and nothing more will be read.
  bool halted() const { return spoolRan && !spooling && stopped && !eof && !err; }

  boost::asio::ip::tcp::socket& c;
  std::chrono::milliseconds idle;
  jobCtl& ctl;
  std::vector<char> buf;
  size_t pos = 0, end = 0;
  bool eof = false;
  std::optional<base::Error> err;
  int64_t total = 0;
  // The first `ahead` bytes of the job are in the copy; the reader has had
  // `replayed` of them.
  int64_t ahead = 0, replayed = 0;
  bool spooling = false;
  bool spoolRan = false;
  bool stopped = false;  // the spooling was told to end (a stop, or the flow's end)
  bool stopTakes = false;  // ... and to take what was sent already
  // The copy's file, shared with a write still on the blocking pool.
  std::shared_ptr<base::Fd> copy;
  std::string copyPath;
  bool copyBroken = false;
  std::string copyErr;
  // Cancelled to wake the job's waiters; never expires by itself.
  boost::asio::steady_timer event;
};

}  // namespace delivery
