// A gzip compressor that spreads one stream over several cores.
//
// The job is cut into blocks; each block is deflated on a small shared
// pool of worker threads with the previous block's last 32 KiB as its
// dictionary and ends with a sync flush, the last one with the end of the
// stream. Joined in order under one header and one trailer (the blocks'
// CRC-32 values combined) they form a single gzip member at the default
// level, with the same header bytes as GzipEncoder: any gzip reader takes
// it as an ordinary stream.
//
// A job of under two blocks is compressed inline with GzipEncoder, without
// the pool. At most kPgzipInFlight blocks of one job are with the pool at a
// time; Write waits for the oldest when they are all busy, so memory does
// not grow with the job. The waiting coroutine is resumed on its own
// executor; no network thread ever blocks on the pool.
//
// Thread-safety: a ParallelGzipEncoder belongs to one coroutine (one job).
// GzipPool is thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/codec/gzip.h"

namespace base::detail {
class BlockingJobs;
}

namespace codec {

using base::Result;

inline constexpr size_t kPgzipBlockSize = 256 * 1024;  // input bytes per block
inline constexpr size_t kPgzipDictSize = 32 * 1024;    // deflate's window
inline constexpr size_t kPgzipInFlight = 8;            // blocks of one job with the pool
inline constexpr int kPgzipMaxThreads = 4;

class GzipPool {
 public:
  explicit GzipPool(int threads);
  // Waits for the blocks already handed over.
  ~GzipPool();
  GzipPool(const GzipPool&) = delete;
  GzipPool& operator=(const GzipPool&) = delete;

  // The process's pool: one thread per core, at most kPgzipMaxThreads.
  static GzipPool& Shared();

  int Threads() const { return threads_; }
  // For tests and diagnostics: blocks handed to the pool and not yet done
  // with (queued or running), blocks being compressed right now, blocks
  // that exist anywhere, and blocks compressed since the start.
  int Pending() const { return pending_.load(); }
  int Busy() const { return busy_.load(); }
  int Live() const { return live_.load(); }
  long Compressed() const { return compressed_.load(); }

 private:
  friend class ParallelGzipEncoder;
  friend struct pgzBlock;
  int threads_;
  boost::asio::thread_pool pool_;
  std::atomic<int> pending_{0};
  std::atomic<int> busy_{0};
  std::atomic<int> live_{0};
  std::atomic<long> compressed_{0};
};

struct pgzBlock;
struct pgzJob;

class ParallelGzipEncoder {
 public:
  explicit ParallelGzipEncoder(GzipPool& pool = GzipPool::Shared(), size_t blockSize = kPgzipBlockSize);
  // Blocks not yet started are dropped; one being compressed is left to
  // its worker, which frees it when done.
  ~ParallelGzipEncoder();
  ParallelGzipEncoder(const ParallelGzipEncoder&) = delete;
  ParallelGzipEncoder& operator=(const ParallelGzipEncoder&) = delete;

  // Takes `in` and appends the output that is ready to `out`. Waits only
  // when kPgzipInFlight blocks are already with the pool.
  boost::asio::awaitable<Result<void>> Write(std::string_view in, std::string& out);
  // Makes everything written so far readable at the other end: appends the
  // header when nothing went out yet, then what was written, compressed
  // and ended with a sync flush. A sender calls it at once (the receiver
  // sees the stream begin) and whenever its input pauses. From the first
  // flush on every block goes through the pool, a small job's too.
  boost::asio::awaitable<Result<void>> Flush(std::string& out);
  // Ends the stream: appends everything still to come and the trailer.
  // After Finish (or an error), Write and Finish fail.
  boost::asio::awaitable<Result<void>> Finish(std::string& out);

 private:
  boost::asio::awaitable<Result<void>> launch(std::shared_ptr<std::string> data, bool last,
                                              std::string& out);
  boost::asio::awaitable<void> waitFront();
  // Appends the header and readies the pool's use, once.
  boost::asio::awaitable<void> begin(std::string& out);
  Result<void> collect(std::string& out);

  GzipPool& pool_;
  size_t block_;
  std::shared_ptr<pgzJob> job_;
  base::detail::BlockingJobs* jobs_ = nullptr;  // of the coroutine's execution context
  std::shared_ptr<std::string> cur_;            // the block being filled
  std::deque<std::shared_ptr<std::string>> full_;  // full blocks not yet handed over
  std::shared_ptr<const std::string> prev_;     // the last block handed over: the next one's dictionary
  std::deque<std::shared_ptr<pgzBlock>> inFlight_;
  bool started_ = false;  // the pool is in use (the header is out)
  bool ended_ = false;    // finished or failed
  unsigned long crc_ = 0;
  unsigned long long total_ = 0;
};

}  // namespace codec
