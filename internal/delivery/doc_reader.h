// The documents of a job, one after the other, as the forwarder sends
// them. Used by the forwarder; not part of the module's interface.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/delivery/doc_split.h"
#include "internal/delivery/local_job.h"
#include "internal/delivery/send.h"

namespace delivery {

using base::Result;

// Reads a job's documents one at a time: Read gives the current one's
// bytes and 0 at its end; Next moves on to the next one. A job that is not
// a PDF (a raw queue's data, or anything else) is one document.
class docReader : public JobReader {
 public:
  // `split`: the job may hold several PDFs (a PDF queue).
  docReader(localJob& job, bool split) : job(job), splitting(split) {}

  // The current document: its number on this connection (0 the first) and
  // the offset of its first byte in the job.
  int Index() const { return index; }
  int64_t Start() const { return start; }
  // The offset in the job of the next byte Read gives.
  int64_t Position() const { return at; }
  // Whether the current document, read to its end, ended with the job.
  bool EndsTheJob() const { return seams.empty() && ended && at == haveEnd(); }
  // Skips what is left of the current document and moves on to the next:
  // false when there is none.
  boost::asio::awaitable<Result<bool>> Next();
  // Reads the current document to its end, dropping what is left.
  boost::asio::awaitable<Result<void>> Skip();

  bool Ready() const override;
  boost::asio::awaitable<void> WaitReady() override;
  boost::asio::awaitable<Result<size_t>> Read(char* out, size_t n) override;

 private:
  int64_t haveEnd() const { return at + static_cast<int64_t>(hend - hpos); }
  // The end of the current document, as far as it is known.
  int64_t limit() const;
  // Bytes of the current document that can be given now.
  int64_t servable() const;
  // Takes the next bytes of the job, waiting for them when needed.
  boost::asio::awaitable<void> pull();

  localJob& job;
  const bool splitting;
  docSplitter split;
  std::vector<char> have;  // bytes read from the job, not given yet: [hpos, hend)
  size_t hpos = 0, hend = 0;
  int64_t at = 0;  // the job offset of have[hpos]
  std::deque<int64_t> seams;  // where the documents after the current one begin
  bool ended = false;  // the job's data ended
  std::optional<base::Error> err;
  int index = 0;
  int64_t start = 0;
};

}  // namespace delivery
