// Where one document of a job ends and the next begins.
//
// The print system runs the queue's filters once per document but the
// device once per job: the documents of a job of several files come on one
// connection, one PDF right after the other, with nothing between them. A
// PDF ends with "%%EOF" and an optional line end; the next one begins with
// "%PDF-". docSplitter finds those seams in the bytes as they pass.
//
// A seam inside a document would need those bytes, in that order, inside a
// compressed stream: no PDF writer makes that, and the splitter asks
// besides that the data began as a PDF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace delivery {

class docSplitter {
 public:
  // How many bytes at the end of what was fed may still turn out to be the
  // start of the next document ("%PDF" without its "-"): hold them back
  // until more data or the job's end decides.
  static constexpr size_t kHoldBack = 4;

  // Takes the next bytes of the job (`at` is the offset of data[0] in the
  // job) and gives the offsets, in the job, at which a document after the
  // first begins, in order.
  std::vector<int64_t> Feed(std::string_view data, int64_t at);
  // Whether the job's first bytes were seen, and whether they began a PDF:
  // without that nothing is split.
  bool Decided() const { return known; }
  bool IsPDF() const { return pdf; }

 private:
  // The last bytes fed, enough to see a seam that spans two pieces.
  std::string tail;
  bool known = false;  // whether the job's first bytes were seen
  bool pdf = false;
};

// The delivery token of the document after the one with `token`: the
// documents of a job each carry their own, derived from the job's, so that
// a share host that remembers tokens tells them apart and a resend of the
// job gives each document the same token again.
std::string NextDocumentToken(const std::string& token);

}  // namespace delivery
