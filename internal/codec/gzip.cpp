/*
 * Runs zlib's streaming deflate and inflate over buffers the caller owns. The encoder appends what
 * deflate yields to the caller's string and needs a closing Finish, which writes the trailer. The
 * decoder keeps no copy of its input: Feed points zlib at the bytes, Read drains them across
 * member boundaries, and Finish then judges whether the input stopped at the end of a member.
 * GzipReader drives that cycle from a base::Reader, refilling its buffer once the decoder has used
 * it up.
 */
#include "internal/codec/gzip.h"

#include <zlib.h>

#include <cstring>

namespace codec {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr int kOSUnknown = 255;
constexpr size_t kOutStep = 64 * 1024;

std::string zmsg(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(rc);
}

}  // namespace

// Must stay at one address, since zlib keeps a pointer to header; holding it through a unique_ptr
// sees to that.
struct GzipEncoder::State {
  z_stream zs{};
  gz_header header{};
  bool ok = false;
  bool finished = false;
  std::string initErr;

  explicit State(int level) {
    int rc = deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      initErr = "gzip: " + zmsg(zs, rc);
      return;
    }
    ok = true;
    // No name, no time; the same operating-system byte on every platform.
    header.os = kOSUnknown;
    // Has to come before the first deflate call, which writes the header.
    deflateSetHeader(&zs, &header);
  }
  ~State() {
    if (ok) deflateEnd(&zs);
  }

  // Feeds one piece through deflate, growing out by kOutStep each round and trimming it to what
  // was produced: with 100 bytes already in out and 65,000 of the 65,536 new ones unused, it ends
  // at 636. With Z_FINISH the loop goes on until Z_STREAM_END, after which further calls fail.
  Result<void> run(std::string_view in, std::string& out, int flush) {
    if (!ok) return base::Fail(initErr);
    if (finished) return base::Fail("gzip: 压缩流已结束");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      size_t old = out.size();
      out.resize(old + kOutStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      zs.avail_out = static_cast<uInt>(kOutStep);
      int rc = deflate(&zs, flush);
      out.resize(old + (kOutStep - zs.avail_out));
      if (rc == Z_STREAM_END) {
        finished = true;
        return base::Ok();
      }
      // Z_BUF_ERROR means that deflate could make no progress this time, so it is not fatal.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail("gzip: " + zmsg(zs, rc));
      // All input taken and deflate had room to spare: nothing more now.
      if (zs.avail_in == 0 && zs.avail_out != 0 && flush == Z_NO_FLUSH) return base::Ok();
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && flush == Z_NO_FLUSH) return base::Ok();
    }
  }
};

GzipEncoder::GzipEncoder(int level) : s_(std::make_unique<State>(level)) {}
GzipEncoder::~GzipEncoder() = default;

Result<void> GzipEncoder::Write(std::string_view in, std::string& out) {
  // zlib counts input in 32 bits; hand very large inputs over in pieces.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  while (in.size() > kMaxPiece) {
    if (auto st = s_->run(in.substr(0, kMaxPiece), out, Z_NO_FLUSH); !st) return st;
    in.remove_prefix(kMaxPiece);
  }
  return s_->run(in, out, Z_NO_FLUSH);
}

Result<void> GzipEncoder::Finish(std::string& out) { return s_->run({}, out, Z_FINISH); }

struct GzipDecoder::State {
  z_stream zs{};
  gz_header header{};
  bool ok = false;
  std::string initErr;
  bool betweenMembers = false;  // a member ended; another may follow
  bool anyInput = false;
  // Latched, because header is cleared when a later member begins.
  bool firstHeaderDone = false;
  std::string_view pending;

  State() {
    int rc = inflateInit2(&zs, kGzipWindowBits);
    if (rc != Z_OK) {
      initErr = "gzip: " + zmsg(zs, rc);
      return;
    }
    ok = true;
    inflateGetHeader(&zs, &header);
  }
  ~State() {
    if (ok) inflateEnd(&zs);
  }
  bool headerDone() const { return firstHeaderDone || header.done == 1; }
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {}
GzipDecoder::~GzipDecoder() = default;

void GzipDecoder::Feed(std::string_view in) {
  if (!in.empty()) s_->anyInput = true;
  s_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s_->zs.avail_in = static_cast<uInt>(in.size());
}

bool GzipDecoder::NeedInput() const { return s_->zs.avail_in == 0; }

bool GzipDecoder::HeaderDone() const { return s_->headerDone(); }

Result<size_t> GzipDecoder::Read(char* buf, size_t n) {
  State& s = *s_;
  if (!s.ok) return base::Fail(s.initErr);
  if (n == 0) return size_t{0};
  if (n > (size_t{1} << 30)) n = size_t{1} << 30;
  size_t got = 0;
  while (got < n) {
    if (s.zs.avail_in == 0) break;
    if (s.betweenMembers) {
      // The next member begins: its header is checked like the first.
      if (!s.firstHeaderDone) s.firstHeaderDone = s.header.done == 1;
      // inflateReset also drops zlib's link to header, so it has to be registered again for
      // header.done to describe the new member.
      inflateReset(&s.zs);
      s.header = gz_header{};
      inflateGetHeader(&s.zs, &s.header);
      s.betweenMembers = false;
    }
    s.zs.next_out = reinterpret_cast<Bytef*>(buf + got);
    s.zs.avail_out = static_cast<uInt>(n - got);
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    got = n - s.zs.avail_out;
    if (rc == Z_STREAM_END) {
      s.firstHeaderDone = true;
      s.betweenMembers = true;
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      // Until the header is complete, a data error is the header's own; one found later, such as a
      // wrong checksum, keeps zlib's message.
      if (s.header.done != 1) return base::Fail("gzip: invalid header");
      return base::Fail("gzip: " + zmsg(s.zs, rc));
    }
    if (rc == Z_BUF_ERROR) break;  // needs more input
    if (rc != Z_OK) return base::Fail("gzip: " + zmsg(s.zs, rc));
  }
  return got;
}

Result<void> GzipDecoder::Finish() {
  State& s = *s_;
  if (!s.ok) return base::Fail(s.initErr);
  if (!s.anyInput) return base::Fail("EOF");
  // Looks at the state reached, not at unread input, so Read must have drained what was fed first.
  if (!s.betweenMembers) return base::Fail("unexpected EOF");
  return base::Ok();
}

GzipReader::GzipReader(base::Reader& src, size_t bufSize) : src_(src) { in_.resize(bufSize); }

Result<size_t> GzipReader::Read(char* buf, size_t n) {
  if (done_ || n == 0) return size_t{0};
  for (;;) {
    auto got = dec_.Read(buf, n);
    if (!got) return got;
    // Returns as soon as there is output, so a short count is no sign of the end; 0 for a nonzero
    // n is.
    if (*got > 0) return got;
    if (!dec_.NeedInput()) continue;
    if (srcEnd_) {
      if (auto st = dec_.Finish(); !st) return std::unexpected(st.error());
      done_ = true;
      return size_t{0};
    }
    auto r = src_.Read(in_.data(), in_.size());
    if (!r) return r;
    if (*r == 0) {
      srcEnd_ = true;
      continue;
    }
    // in_ may be refilled only when NeedInput is true, as zlib still points into it until then.
    dec_.Feed(std::string_view(in_.data(), *r));
  }
}

}  // namespace codec
