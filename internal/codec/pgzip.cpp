#include "internal/codec/pgzip.h"

#include <zlib.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/async.h"

namespace codec {

namespace asio = boost::asio;

namespace {

// The gzip header GzipEncoder writes: deflate, no flags, no time, no extra
// flags (default level), operating system unknown.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
constexpr int kRawWindowBits = -15;  // raw deflate, 32 KiB window
constexpr int kMemLevel = 8;

// One raw deflate stream per worker thread, reset for every block.
struct rawDeflate {
  z_stream zs{};
  bool ok = false;
  rawDeflate() {
    ok = deflateInit2(&zs, kGzipDefaultLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~rawDeflate() {
    if (ok) deflateEnd(&zs);
  }
};

void putLE32(std::string& out, unsigned long v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// One block of the job: its input, and what the worker made of it.
struct pgzBlock {
  explicit pgzBlock(GzipPool& p) : pool(p) { pool.live_++; }
  ~pgzBlock() { pool.live_--; }
  pgzBlock(const pgzBlock&) = delete;
  pgzBlock& operator=(const pgzBlock&) = delete;

  GzipPool& pool;
  std::shared_ptr<const std::string> data;
  std::shared_ptr<const std::string> dict;  // the previous block; may be empty
  bool last = false;
  // Written by the worker before done is set; read by the job after.
  std::string out;
  unsigned long crc = 0;
  std::optional<std::string> err;
  bool done = false;  // guarded by pgzJob::mu

  void compress() {
    thread_local rawDeflate d;
    crc = crc32(0L, reinterpret_cast<const Bytef*>(data->data()), static_cast<uInt>(data->size()));
    if (!d.ok) {
      err = "gzip: 压缩器无法初始化";
      return;
    }
    z_stream& zs = d.zs;
    deflateReset(&zs);
    if (dict && !dict->empty()) {
      size_t n = std::min(dict->size(), kPgzipDictSize);
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict->data() + dict->size() - n),
                           static_cast<uInt>(n));
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data->data()));
    zs.avail_in = static_cast<uInt>(data->size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    // deflateBound covers the data; the flush marker and trailer bits need a few bytes more.
    out.resize(deflateBound(&zs, data->size()) + 16);
    size_t used = 0;
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(out.size() - used);
      int rc = deflate(&zs, flush);
      used = out.size() - zs.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = std::string("gzip: ") + (zs.msg ? zs.msg : zError(rc));
        return;
      }
      // A sync flush is complete when deflate leaves room in the output.
      if (!last && zs.avail_in == 0 && zs.avail_out != 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(used);
  }
};

// What the job's coroutine and the workers share.
struct pgzJob {
  std::mutex mu;  // guards the blocks' done flags, abandoned and the waiter
  bool abandoned = false;
  const pgzBlock* waitFor = nullptr;
  // Resumes the waiting coroutine on its own executor; called outside mu.
  std::function<void()> waiter;
};

GzipPool::GzipPool(int threads) : threads_(std::max(threads, 1)), pool_(static_cast<size_t>(threads_)) {}

GzipPool::~GzipPool() { pool_.join(); }

GzipPool& GzipPool::Shared() {
  static GzipPool pool(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kPgzipMaxThreads));
  return pool;
}

ParallelGzipEncoder::ParallelGzipEncoder(GzipPool& pool, size_t blockSize)
    : pool_(pool), block_(std::max(blockSize, kPgzipDictSize)), job_(std::make_shared<pgzJob>()) {}

ParallelGzipEncoder::~ParallelGzipEncoder() {
  std::lock_guard lk(job_->mu);
  job_->abandoned = true;
}

asio::awaitable<void> ParallelGzipEncoder::waitFront() {
  std::shared_ptr<pgzBlock> b = inFlight_.front();
  std::shared_ptr<pgzJob> job = job_;
  // The initiation and the operation are named objects (the g++ 12 rule in
  // base/async.h).
  auto init = [b, job](auto handler) {
    std::unique_lock lk(job->mu);
    if (b->done) {
      lk.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
      return;
    }
    job->waitFor = b.get();
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    job->waiter = [h] {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, std::move(*h));
    };
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  co_await std::move(op);
}

// Takes the finished blocks at the front, in order, into `out`.
Result<void> ParallelGzipEncoder::collect(std::string& out) {
  while (!inFlight_.empty()) {
    std::shared_ptr<pgzBlock> b = inFlight_.front();
    {
      std::lock_guard lk(job_->mu);
      if (!b->done) break;
    }
    inFlight_.pop_front();
    if (b->err) {
      ended_ = true;
      return base::Fail(*b->err);
    }
    crc_ = crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->data->size()));
    total_ += b->data->size();
    if (out.empty()) {
      out.swap(b->out);  // no copy of the compressed bytes when nothing is waiting before them
    } else {
      out += b->out;
    }
  }
  return base::Ok();
}

asio::awaitable<void> ParallelGzipEncoder::begin(std::string& out) {
  if (started_) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto& ctx = asio::query(ex, asio::execution::context);
  jobs_ = &asio::use_service<base::detail::BlockingJobs>(ctx);
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  started_ = true;
}

asio::awaitable<Result<void>> ParallelGzipEncoder::launch(std::shared_ptr<std::string> data, bool last,
                                                          std::string& out) {
  while (inFlight_.size() >= kPgzipInFlight) {
    auto front = waitFront();
    co_await std::move(front);
    if (auto st = collect(out); !st) co_return st;
  }
  co_await begin(out);
  auto b = std::make_shared<pgzBlock>(pool_);
  b->data = data;
  b->dict = prev_;
  b->last = last;
  prev_ = std::move(data);
  inFlight_.push_back(b);

  // Every block keeps the coroutine's execution context alive until its
  // worker is done with it: the result is posted there.
  jobs_->Begin();
  pool_.pending_++;
  asio::post(pool_.pool_, [b = std::move(b), job = job_, jobs = jobs_, pool = &pool_]() mutable {
    {
      bool run;
      {
        std::lock_guard lk(job->mu);
        run = !job->abandoned;
      }
      std::function<void()> resume;
      if (run) {
        pool->busy_++;
        b->compress();
        pool->busy_--;
        pool->compressed_++;
      }
      {
        std::lock_guard lk(job->mu);
        b->done = true;
        if (job->waitFor == b.get()) {
          job->waitFor = nullptr;
          resume = std::move(job->waiter);
          job->waiter = nullptr;
        }
      }
      if (resume) resume();
      resume = nullptr;
      // The block, the job and the executor go here, while the context is
      // certainly still there.
      b.reset();
      job.reset();
    }
    pool->pending_--;
    jobs->End();
  });
  co_return base::Ok();
}

asio::awaitable<Result<void>> ParallelGzipEncoder::Write(std::string_view in, std::string& out) {
  if (ended_) co_return base::Fail("gzip: 压缩流已结束");
  while (!in.empty()) {
    if (!cur_) {
      cur_ = std::make_shared<std::string>();
      cur_->reserve(block_);
    }
    size_t take = std::min(block_ - cur_->size(), in.size());
    cur_->append(in.data(), take);
    in.remove_prefix(take);
    if (cur_->size() < block_) break;
    full_.push_back(std::move(cur_));
    cur_.reset();
    // The pool is worth it from two blocks on; until then the blocks wait
    // here in case the job ends first.
    if (!started_ && full_.size() < 2) continue;
    while (!full_.empty()) {
      auto data = std::move(full_.front());
      full_.pop_front();
      auto op = launch(std::move(data), false, out);
      if (auto st = co_await std::move(op); !st) co_return st;
    }
  }
  co_return collect(out);
}

asio::awaitable<Result<void>> ParallelGzipEncoder::Flush(std::string& out) {
  if (ended_) co_return base::Fail("gzip: 压缩流已结束");
  co_await begin(out);
  if (cur_ && !cur_->empty()) full_.push_back(std::move(cur_));
  cur_.reset();
  while (!full_.empty()) {
    auto data = std::move(full_.front());
    full_.pop_front();
    auto op = launch(std::move(data), false, out);
    if (auto st = co_await std::move(op); !st) co_return st;
  }
  while (!inFlight_.empty()) {
    auto front = waitFront();
    co_await std::move(front);
    if (auto st = collect(out); !st) co_return st;
  }
  co_return base::Ok();
}

asio::awaitable<Result<void>> ParallelGzipEncoder::Finish(std::string& out) {
  if (ended_) co_return base::Fail("gzip: 压缩流已结束");
  if (!started_) {
    // A small job: one stream, compressed here.
    ended_ = true;
    GzipEncoder enc;
    for (const auto& d : full_) {
      if (auto st = enc.Write(*d, out); !st) co_return st;
    }
    if (cur_) {
      if (auto st = enc.Write(*cur_, out); !st) co_return st;
    }
    full_.clear();
    cur_.reset();
    co_return enc.Finish(out);
  }
  // full_ is empty once the pool is in use; the rest (perhaps nothing)
  // is the last block.
  auto rest = cur_ ? std::move(cur_) : std::make_shared<std::string>();
  cur_.reset();
  auto op = launch(std::move(rest), true, out);
  if (auto st = co_await std::move(op); !st) co_return st;
  while (!inFlight_.empty()) {
    auto front = waitFront();
    co_await std::move(front);
    if (auto st = collect(out); !st) co_return st;
  }
  ended_ = true;
  putLE32(out, crc_);
  putLE32(out, static_cast<unsigned long>(total_ & 0xffffffffu));
  co_return base::Ok();
}

}  // namespace codec
