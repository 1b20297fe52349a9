#include "internal/delivery/doc_split.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace delivery {

namespace {

constexpr std::string_view kStart = "%PDF-";
constexpr std::string_view kEnd = "%%EOF";
// Line ends (and the padding some writers add) allowed between two documents.
constexpr size_t kMaxGap = 16;
// What the splitter keeps of the bytes fed: the longest seam that can
// span two pieces, and some.
constexpr size_t kTail = 32;

bool gapByte(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '\f' || c == '\0'; }

// Whether the bytes of `buf` before `p` end with "%%EOF" and a short gap.
bool endsADocument(std::string_view buf, size_t p) {
  size_t gap = 0;
  while (p > 0 && gap < kMaxGap && gapByte(buf[p - 1])) {
    --p;
    ++gap;
  }
  return p >= kEnd.size() && buf.substr(p - kEnd.size(), kEnd.size()) == kEnd;
}

}  // namespace

std::vector<int64_t> docSplitter::Feed(std::string_view data, int64_t at) {
  std::vector<int64_t> seams;
  if (data.empty()) return seams;
  std::string buf = tail;
  buf.append(data);
  const int64_t bufAt = at - static_cast<int64_t>(tail.size());
  // The job's first bytes say whether it is a PDF at all (the tail holds
  // them all until there are enough).
  if (!known && bufAt == 0 && buf.size() >= kStart.size()) {
    pdf = buf.compare(0, kStart.size(), kStart) == 0;
    known = true;
  }
  if (pdf) {
    // A start that completes in the new bytes begins at most 4 bytes back.
    size_t from = tail.size() >= kStart.size() - 1 ? tail.size() - (kStart.size() - 1) : 0;
    for (size_t p = buf.find(kStart, from); p != std::string::npos; p = buf.find(kStart, p + 1)) {
      if (bufAt + static_cast<int64_t>(p) == 0) continue;  // the first document
      if (endsADocument(buf, p)) seams.push_back(bufAt + static_cast<int64_t>(p));
    }
  }
  tail = buf.size() > kTail ? buf.substr(buf.size() - kTail) : buf;
  return seams;
}

std::string NextDocumentToken(const std::string& token) {
  const std::string in = "document after " + token;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 16) return "";
  std::string out;
  for (unsigned int i = 0; i < 16; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace delivery
