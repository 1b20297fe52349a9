/*
 * Checks docSplitter and NextDocumentToken against small hand-made PDFs. Each case joins documents
 * into one job, feeds it to a fresh splitter in pieces of several sizes and compares the collected
 * offsets with sums of the documents' sizes. The token test walks a chain of tokens, each derived
 * from the one before.
 */
#include "internal/delivery/doc_split.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace delivery {
namespace {

using namespace std::string_literals;

// A small PDF as the print system's filters end one.
std::string pdf(const std::string& body, const std::string& end = "%%EOF\n") {
  // The body goes in unescaped, so a case can plant "%PDF-" or "%%EOF" inside a document.
  return "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Body (" + body + ") >>\nendobj\nstartxref\n9\n" + end;
}

// Feeds `data` in pieces of `piece` bytes and collects the seams.
std::vector<int64_t> seamsOf(const std::string& data, size_t piece) {
  // One splitter must see the whole job in order, as it carries the tail from piece to piece.
  docSplitter s;
  std::vector<int64_t> out;
  for (size_t at = 0; at < data.size(); at += piece) {
    auto got = s.Feed(std::string_view(data).substr(at, piece), static_cast<int64_t>(at));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(DocSplit, FindsWhereEachDocumentOfAJobBegins) {
  const std::string a = pdf("one"), b = pdf("two", "%%EOF\r\n"), c = pdf("three", "%%EOF");
  const int64_t ab = static_cast<int64_t>(a.size()), abc = ab + static_cast<int64_t>(b.size());
  // The s suffix keeps the zero byte, which would otherwise end the text. The \x01 after it is no
  // gap byte, so the "%PDF-" that follows does not count as coming right after "%%EOF".
  static const std::string binary = "stream\n%PDF-%%EOF\n\x00\x01%PDF-\nendstream\n"s;
  const struct {
    const char* what;
    std::string data;
    std::vector<int64_t> want;
  } cases[] = {
      {"one document", a, {}},
      {"two", a + b, {ab}},
      {"three, the last without a line end", a + b + c, {ab, abc}},
      {"the same file twice", a + a, {ab}},
      {"no line end between", pdf("x", "%%EOF") + a, {static_cast<int64_t>(pdf("x", "%%EOF").size())}},
      {"blank lines and padding between", pdf("x", "%%EOF\n\n \t\x00"s) + a,
       {static_cast<int64_t>(pdf("x", "%%EOF\n\n \t\x00"s).size())}},
      {"a start inside a document is no seam", pdf("%PDF-1.4 inside" + binary), {}},
      {"an end inside a document is no seam either", pdf("a %%EOF b"), {}},
      {"something else between two documents", pdf("x", "%%EOF\nxref\n") + a, {}},
      {"too long a gap", pdf("x", "%%EOF" + std::string(17, '\n')) + a, {}},
      {"not a PDF: never split", "\x1b%-12345X@PJL\n%%EOF\n%PDF-1.4\n"s + a, {}},
  };
  // The gap case has 17 line ends: the splitter steps back over at most 16 and then meets a line
  // end where "%%EOF" should stand.
  for (const auto& c : cases) {
    // Whole, and in pieces that cut every seam somewhere.
    for (size_t piece : {c.data.size(), size_t{1}, size_t{3}, size_t{7}, size_t{64}}) {
      // The offsets must not depend on the piece size; with pieces of 1 byte, markers are
      // recognised only through the tail.
      EXPECT_EQ(seamsOf(c.data, piece), c.want) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(DocSplit, EachDocumentHasATokenOfItsOwnDerivedFromTheJobs) {
  const std::string job = "0123456789abcdef0123456789abcdef";
  // Starting with the job's own token makes the loop also catch a derived token that equals it.
  std::set<std::string> seen{job};
  std::string t = job;
  for (int i = 0; i < 5; ++i) {
    t = NextDocumentToken(t);
    // 16 digest bytes at two hex digits each; an empty token from a failed digest stops the test
    // here.
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second) << "token repeats: " << t;
  }
  // The same job gives its documents the same tokens every time it is sent,
  // in this version and the next.
  EXPECT_EQ(NextDocumentToken(job), "93571e43f96ec1ebf4c15ca98865e6ff");
}

}  // namespace
}  // namespace delivery
