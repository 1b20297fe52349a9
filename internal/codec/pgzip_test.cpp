// ctest: timeout=300
#include "internal/codec/pgzip.h"
#include "internal/codec/testing/gzip_read.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#if defined(__APPLE__)
#include <mach/mach.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "internal/base/task.h"
#include "internal/base/testing/scratch.h"

namespace codec {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::testing::TempDir;
using base::testing::WaitUntil;

constexpr size_t B = kPgzipBlockSize;
// The large job: 50 MiB, or 8 MiB (still 32 blocks, four times the blocks
// in flight) in the sanitizer build, where generating and comparing it is
// slow.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kLarge = 8u << 20;
#else
constexpr size_t kLarge = 50u << 20;
#endif

// Text operators mixed with incompressible runs, like a PDF with images.
std::string mixed(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 70000);
  while (s.size() < n) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 65536; i += 4) {
        uint32_t v = rng();
        s.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else {
      for (int i = 0; i < 800; i++) {
        s += "BT /F1 11 Tf 72 " + std::to_string(rng() % 700) + " Td (Line " + std::to_string(rng() % 1000) +
             " of the report) Tj ET\n";
      }
    }
  }
  s.resize(n);
  return s;
}

struct runResult {
  std::string out;
  std::string err;
};

asio::awaitable<void> compressAll(ParallelGzipEncoder* enc, std::string_view data, size_t piece,
                                  runResult* r) {
  for (size_t i = 0; i < data.size(); i += piece) {
    std::string_view p = data.substr(i, piece);
    auto op = enc->Write(p, r->out);
    auto st = co_await std::move(op);
    if (!st) {
      r->err = st.error().message();
      co_return;
    }
  }
  auto fin = enc->Finish(r->out);
  auto st = co_await std::move(fin);
  if (!st) r->err = st.error().message();
}

// Compresses `data`, handed over in pieces of `piece`, on an io_context of
// two threads.
std::string pcompress(GzipPool& pool, std::string_view data, size_t piece) {
  runResult r;
  {
    asio::io_context ioc;
    ParallelGzipEncoder enc(pool);
    auto task = compressAll(&enc, data, piece, &r);
    base::Spawn(ioc.get_executor(), std::move(task), base::TaskEnd("压缩测试任务出错"));
    std::thread other([&ioc] { ioc.run(); });
    ioc.run();
    other.join();
  }
  EXPECT_EQ(r.err, "");
  return r.out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Decompresses with the share host's decoder, in the pieces the host reads.
Result<std::string> hostDecode(std::string_view gz) { return testing::Decompress(gz, 16 * 1024, 64 * 1024); }

// Checks that `gz` is one gzip member holding exactly `data`, by three
// readers that share no code with each other.
void expectDecodes(const std::string& gz, const std::string& data, const std::string& what) {
  TempDir dir;
  std::string gzPath = dir.path() + "/in.gz", outPath = dir.path() + "/out";

  auto host = hostDecode(gz);
  ASSERT_TRUE(host) << what << ": " << host.error().message();
  EXPECT_TRUE(*host == data) << what << ": share host decoder gives other bytes (" << host->size() << ")";

  writeFile(gzPath, gz);
  std::string cmd = "gzip -dc '" + gzPath + "' > '" + outPath + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << what << ": " << cmd;
  EXPECT_TRUE(readFile(outPath) == data) << what << ": gzip -dc gives other bytes";

  // Python's zlib stops at the end of the first member: the whole input
  // must be that one member.
  std::filesystem::remove(outPath);
  cmd = "python3 -c 'import sys, zlib\n"
        "d = zlib.decompressobj(31)\n"
        "out = d.decompress(open(sys.argv[1], \"rb\").read()) + d.flush()\n"
        "assert d.eof and not d.unused_data, \"not exactly one member\"\n"
        "open(sys.argv[2], \"wb\").write(out)' '" +
        gzPath + "' '" + outPath + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << what << ": python zlib failed";
  EXPECT_TRUE(readFile(outPath) == data) << what << ": python zlib gives other bytes";
}

std::string singleThread(std::string_view data) {
  GzipEncoder enc;
  std::string out;
  EXPECT_TRUE(enc.Write(data, out));
  EXPECT_TRUE(enc.Finish(out));
  return out;
}

TEST(ParallelGzip, EveryReaderGetsTheInputBackAtEverySize) {
  GzipPool pool(2);
  static constexpr struct {
    const char* name;
    size_t size;
    bool usesPool;
  } cases[] = {
      {"empty", 0, false},
      {"one byte", 1, false},
      {"a block minus one", B - 1, false},
      {"a block", B, false},
      {"a block plus one", B + 1, false},
      {"two blocks minus one", 2 * B - 1, false},
      {"two blocks", 2 * B, true},
      {"two blocks plus one", 2 * B + 1, true},
      {"large", kLarge, true},
  };
  const std::string all = mixed(kLarge);
  const std::string header = singleThread("").substr(0, 10);
  for (const auto& c : cases) {
    std::string data = all.substr(0, c.size);
    long before = pool.Compressed();
    std::string gz = pcompress(pool, data, 64 * 1024);
    EXPECT_EQ(pool.Compressed() > before, c.usesPool) << c.name;
    ASSERT_GE(gz.size(), 18u) << c.name;
    EXPECT_EQ(gz.substr(0, 10), header) << c.name << ": header differs from the single-thread encoder's";
    expectDecodes(gz, data, c.name);
    if (!c.usesPool) {
      EXPECT_EQ(gz, singleThread(data)) << c.name;
    }
  }
}

TEST(ParallelGzip, SameBytesWhateverThePiecesAndThreads) {
  // Blocks finish in any order on the workers; the stream must not depend
  // on it, nor on how the job is handed over.
  const std::string data = mixed(5 * B + 7, 11);
  GzipPool two(2), four(4);
  const std::string want = pcompress(two, data, 64 * 1024);
  for (size_t piece : {size_t{1000}, B, 3 * B + 5, data.size()}) {
    EXPECT_EQ(pcompress(two, data, piece), want) << piece;
  }
  EXPECT_EQ(pcompress(four, data, 64 * 1024), want);
  // Within 1 % of one stream at the same level.
  double ratio = static_cast<double>(want.size()) / static_cast<double>(singleThread(data).size());
  EXPECT_LT(ratio, 1.01);
}

TEST(ParallelGzip, FailsAfterFinish) {
  GzipPool pool(1);
  runResult r;
  asio::io_context ioc;
  ParallelGzipEncoder enc(pool);
  auto first = compressAll(&enc, "abc", 10, &r);
  base::Spawn(ioc.get_executor(), std::move(first), base::TaskEnd("压缩测试任务出错"));
  ioc.run();
  ASSERT_EQ(r.err, "");
  ioc.restart();
  auto second = compressAll(&enc, "more", 10, &r);
  base::Spawn(ioc.get_executor(), std::move(second), base::TaskEnd("压缩测试任务出错"));
  ioc.run();
  EXPECT_EQ(r.err, "gzip: 压缩流已结束");
}

int threadCount() {
#if defined(__APPLE__)
  thread_act_array_t list = nullptr;
  mach_msg_type_number_t n = 0;
  if (::task_threads(::mach_task_self(), &list, &n) != KERN_SUCCESS) return -1;
  for (mach_msg_type_number_t i = 0; i < n; ++i) ::mach_port_deallocate(::mach_task_self(), list[i]);
  ::vm_deallocate(::mach_task_self(), reinterpret_cast<vm_address_t>(list), n * sizeof *list);
  return static_cast<int>(n);
#else
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
#endif
}

// Hands blocks to the encoder until `stopAfter` pieces (a reader error
// there), or forever (until cancelled or the context goes away).
asio::awaitable<void> feed(GzipPool* pool, const std::string* piece, int stopAfter, std::atomic<int>* given) {
  ParallelGzipEncoder enc(*pool);
  std::string out;
  for (int i = 0; stopAfter < 0 || i < stopAfter; i++) {
    out.clear();
    auto op = enc.Write(*piece, out);
    auto st = co_await std::move(op);
    if (!st) co_return;
    (*given)++;
  }
  // The job breaks off here, blocks still with the pool.
}

asio::awaitable<void> feedUntilCancelled(GzipPool* pool, const std::string* piece, std::atomic<int>* given) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
  try {
    auto job = feed(pool, piece, -1, given);
    auto tick = t.async_wait(asio::use_awaitable);
    auto either = std::move(job) || std::move(tick);
    co_await std::move(either);
  } catch (const std::exception&) {
  }
}

TEST(ParallelGzip, ABrokenOffJobLeavesNothingBehind) {
  GzipPool pool(2);
  const std::string piece = mixed(B, 3);
  enum class how { readerError, cancelled, contextDestroyed };
  for (how h : {how::readerError, how::cancelled, how::contextDestroyed}) {
    SCOPED_TRACE(static_cast<int>(h));
    std::atomic<int> given{0};
    int threadsBefore = 0;
    {
      asio::io_context ioc;
      auto guard = asio::make_work_guard(ioc);
      std::thread io([&ioc] { ioc.run(); });
      threadsBefore = threadCount();
      auto task = h == how::cancelled ? feedUntilCancelled(&pool, &piece, &given)
                  : h == how::readerError ? feed(&pool, &piece, static_cast<int>(kPgzipInFlight) + 3, &given)
                                          : feed(&pool, &piece, -1, &given);
      base::Spawn(ioc.get_executor(), std::move(task), base::TaskEnd("压缩测试任务出错"));
      // The job has filled its share of the pool, so it is waiting on a
      // block, or has just broken off with blocks in flight.
      ASSERT_TRUE(WaitUntil([&] { return given.load() > static_cast<int>(kPgzipInFlight); }));
      if (h == how::contextDestroyed) {
        ioc.stop();
      } else {
        guard.reset();
      }
      io.join();
      // contextDestroyed: the io_context goes away with the coroutine
      // still suspended in the encoder.
    }
    EXPECT_TRUE(WaitUntil([&] { return pool.Pending() == 0; })) << pool.Pending();
    EXPECT_EQ(pool.Busy(), 0);
    EXPECT_EQ(pool.Live(), 0);
    EXPECT_EQ(threadCount(), threadsBefore - 1);  // only the io thread has gone
  }
}

}  // namespace
}  // namespace codec
