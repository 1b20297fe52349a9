// Thin RAII wrappers around zlib for gzip streams (RFC 1952).
//
// GzipEncoder compresses into one gzip member whose header carries no file
// name and no time, so the same input always gives the same bytes.
// GzipDecoder reads one or more gzip members one after the other as one
// stream, giving output in pieces of the caller's size so that a small
// input that expands enormously never has to fit in memory.
// Neither class is thread-safe; each belongs to one job.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace codec {

using base::Result;

// zlib's default compression level (6).
inline constexpr int kGzipDefaultLevel = -1;

class GzipEncoder {
 public:
  explicit GzipEncoder(int level = kGzipDefaultLevel);
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Compresses `in` and appends the output that is ready to `out`.
  Result<void> Write(std::string_view in, std::string& out);
  // Ends the stream: appends the remaining output and the trailer. After
  // Finish, Write and Finish fail.
  Result<void> Finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Hands over the next piece of input. The bytes must stay valid until
  // NeedInput() is true again.
  void Feed(std::string_view in);
  // Everything fed so far has been consumed.
  bool NeedInput() const;
  // Decompresses into buf, at most n bytes. 0 with NeedInput() true: feed
  // more input, or call Finish when there is none.
  Result<size_t> Read(char* buf, size_t n);
  // There is no more input: an error when the stream is empty or a member
  // was cut short.
  Result<void> Finish();
  // The first member's header has been read completely and was valid.
  bool HeaderDone() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A base::Reader that decompresses what it reads from `src` (all members).
class GzipReader : public base::Reader {
 public:
  explicit GzipReader(base::Reader& src, size_t bufSize = 64 * 1024);
  Result<size_t> Read(char* buf, size_t n) override;
  bool HeaderDone() const { return dec_.HeaderDone(); }

 private:
  base::Reader& src_;
  GzipDecoder dec_;
  std::string in_;
  bool srcEnd_ = false;
  bool done_ = false;
};

}  // namespace codec
