/*
 * Cuts a job's byte stream into documents. pull appends job bytes to a buffer and shows the same
 * bytes to the splitter, whose reported offsets queue up in seams; Read hands out bytes only as
 * far as the first seam and gives 0 there until Next removes it.
 */
#include "internal/delivery/doc_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace delivery {

namespace asio = boost::asio;

namespace {

// What one pull takes from the job at most.
constexpr size_t kPull = 256 * 1024;

}  // namespace

int64_t docReader::limit() const {
  return seams.empty() ? std::numeric_limits<int64_t>::max() : seams.front();
}

int64_t docReader::servable() const {
  int64_t upto = haveEnd();
  // With at 100, 500 bytes buffered and a seam at 300, 200 bytes can be given; the rest belongs to
  // later documents.
  if (!seams.empty() && seams.front() <= upto) {
    upto = seams.front();
  } else if (!ended && splitting && (!split.Decided() || split.IsPDF())) {
    // The last bytes may yet turn out to begin the next document.
    upto = std::max(at, upto - static_cast<int64_t>(docSplitter::kHoldBack));
  }
  return upto - at;
}

// Also true at a document's end or after an error, where Read answers without waiting.
bool docReader::Ready() const {
  if (err || at >= limit() || servable() > 0) return true;
  return ended && at == haveEnd();
}

asio::awaitable<void> docReader::pull() {
  if (!job.Ready()) {
    co_await job.WaitReady();
    if (!job.Ready()) co_return;
  }
  // Moves the unread bytes to the front only when none are left or over half the buffer is spent,
  // so that not every pull pays for a copy.
  if (hpos > 0 && (hpos == hend || hpos > have.size() / 2)) {
    std::memmove(have.data(), have.data() + hpos, hend - hpos);
    hend -= hpos;
    hpos = 0;
  }
  // At least 1, since a read of zero bytes would return 0 and be taken for the job's end.
  size_t want = static_cast<size_t>(std::clamp<int64_t>(job.Available(), 1, kPull));
  if (have.size() < hend + want) have.resize(hend + want);
  const int64_t from = haveEnd();
  // The data is read into `have` before anything else can be awaited: a
  // cancelled wait loses none of it.
  auto got = co_await job.Read(have.data() + hend, want);
  if (!got) {
    err = got.error();
    co_return;
  }
  if (*got == 0) {
    ended = true;
    co_return;
  }
  hend += *got;
  if (splitting) {
    for (int64_t s : split.Feed(std::string_view(have.data() + hend - *got, *got), from)) seams.push_back(s);
  }
}

asio::awaitable<void> docReader::WaitReady() {
  while (!Ready()) co_await pull();
}

asio::awaitable<Result<size_t>> docReader::Read(char* out, size_t n) {
  co_await WaitReady();
  if (err) co_return std::unexpected(*err);
  int64_t k = std::min<int64_t>(static_cast<int64_t>(n), servable());
  if (k <= 0) co_return size_t{0};  // the document's end
  std::memcpy(out, have.data() + hpos, static_cast<size_t>(k));
  hpos += static_cast<size_t>(k);
  at += k;
  co_return static_cast<size_t>(k);
}

asio::awaitable<Result<void>> docReader::Skip() {
  std::vector<char> scratch(64 * 1024);
  for (;;) {
    auto n = co_await Read(scratch.data(), scratch.size());
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return base::Ok();
  }
}

asio::awaitable<Result<bool>> docReader::Next() {
  if (auto st = co_await Skip(); !st) co_return std::unexpected(st.error());
  // Skip stops at a seam or at the job's end; only a seam at this very offset means another
  // document follows.
  if (seams.empty() || at != seams.front()) co_return false;
  seams.pop_front();
  ++index;
  start = at;
  co_return true;
}

}  // namespace delivery
