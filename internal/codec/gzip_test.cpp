/*
 * Checks the gzip encoder, decoder and reader against one another and against fixed header bytes
 * and error texts. The round trips vary the piece sizes, since the streaming code must give the
 * same result wherever input or output happens to be cut. The failure cases feed damaged streams
 * and expect both the message and the header state.
 */
#include "internal/codec/gzip.h"
#include "internal/codec/testing/gzip_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace codec {
namespace {

// For empty data the loop makes no Write, and Finish alone yields a complete empty member.
std::string compress(std::string_view data, size_t piece = 1000) {
  GzipEncoder enc;
  std::string out;
  for (size_t i = 0; i < data.size(); i += piece) {
    EXPECT_TRUE(enc.Write(data.substr(i, piece), out));
  }
  EXPECT_TRUE(enc.Finish(out));
  return out;
}

using testing::Decompress;

// The fixed seed gives the same bytes on every run. Each round adds 44 bytes of text, which
// compress well, and 300 random ones, which hardly do.
std::string mixed(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) {
    s += "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n";
    for (int i = 0; i < 300; i++) s.push_back(static_cast<char>(rng()));
  }
  s.resize(n);
  return s;
}

TEST(Gzip, HeaderHasNoNameNoTimeAndFixedOS) {
  std::string gz = compress("hello");
  // magic, deflate, no flags, time 0, no extra flags, OS unknown.
  const unsigned char want[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  ASSERT_GE(gz.size(), sizeof want);
  EXPECT_EQ(gz.substr(0, sizeof want), std::string(reinterpret_cast<const char*>(want), sizeof want));
  // Same input, same bytes.
  EXPECT_EQ(gz, compress("hello"));
}

TEST(Gzip, RoundTripsInAnyPieceSizes) {
  std::string data = mixed(300 * 1024);
  std::string gz = compress(data, 4096);
  for (auto [in, out] : {std::pair<size_t, size_t>{1, 7}, {4096, 65536}, {1 << 20, 1}}) {
    auto got = Decompress(gz, in, out);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data) << in << "/" << out;
  }
}

TEST(Gzip, ReadsSeveralMembersAsOneStream) {
  // The empty member in the middle must neither end the stream nor add output.
  std::string gz = compress("first part, ") + compress("") + compress("second part");
  auto got = Decompress(gz, 5, 3);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "first part, second part");
}

TEST(Gzip, Failures) {
  std::string gz = compress(mixed(10000));
  std::string badCheck = gz;
  // The trailer is 4 CRC bytes followed by 4 length bytes, so size - 6 is the third CRC byte and
  // the length stays right.
  badCheck[badCheck.size() - 6] ^= 1;  // CRC-32 of the trailer
  static const struct {
    const char* name;
    std::string input;
    const char* error;
    bool headerDone;
  } cases[] = {
      {"not gzip", "%PDF-1.4 plain", "gzip: invalid header", false},
      {"empty", "", "EOF", false},
      {"cut in the header", gz.substr(0, 5), "unexpected EOF", false},
      {"cut in the data", gz.substr(0, gz.size() / 2), "unexpected EOF", true},
      {"bad checksum", badCheck, "gzip: incorrect data check", true},
      {"garbage after a member", gz + "garbage!!", "gzip: invalid header", true},
  };
  for (const auto& c : cases) {
    GzipDecoder dec;
    std::string buf(4096, '\0');
    dec.Feed(c.input);
    std::string err;
    for (;;) {
      auto n = dec.Read(buf.data(), buf.size());
      if (!n) {
        err = n.error().message();
        break;
      }
      if (*n == 0 && dec.NeedInput()) {
        auto st = dec.Finish();
        if (!st) err = st.error().message();
        break;
      }
    }
    EXPECT_EQ(err, c.error) << c.name;
    // Garbage after a member still expects true: the flag concerns the first header, even when a
    // later one is bad.
    EXPECT_EQ(dec.HeaderDone(), c.headerDone) << c.name;
  }
}

TEST(Gzip, OutputComesInTheCallersPieces) {
  // 64 MiB of zeros compress to about 64 KiB; one read never gives more
  // than asked, so a decompression bomb never has to fit in memory.
  GzipEncoder enc;
  std::string gz;
  std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 64; i++) ASSERT_TRUE(enc.Write(zeros, gz));
  ASSERT_TRUE(enc.Finish(gz));
  EXPECT_LT(gz.size(), 100u * 1024);
  GzipDecoder dec;
  dec.Feed(gz);
  char buf[1000];
  int64_t total = 0;
  for (;;) {
    auto n = dec.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    ASSERT_LE(*n, sizeof buf);
    // The entire stream was fed at once, so 0 here means that it has been read to its end.
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  EXPECT_TRUE(dec.Finish());
  EXPECT_EQ(total, int64_t{64} << 20);
}

struct StringReader : base::Reader {
  std::string data;
  size_t pos = 0, piece;
  StringReader(std::string d, size_t p) : data(std::move(d)), piece(p) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Gives 0 once data is used up, which GzipReader takes as the end of the source.
    size_t k = std::min({n, piece, data.size() - pos});
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
};

TEST(Gzip, ReaderDecompressesAllMembers) {
  // The reader asks for at most 100 bytes, fewer than 333, so the source gives up to 100 at a
  // time; the first piece holds the whole "abc" member and the start of the next.
  StringReader src(compress("abc") + compress(std::string(100000, 'x')), 333);
  GzipReader r(src, 100);
  std::string out;
  char buf[777];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "abc" + std::string(100000, 'x'));

  // Keeps the 10 header bytes and 5 bytes of deflate data, so the source ends inside the member.
  StringReader cut(compress("abcdef").substr(0, 15), 4);
  GzipReader r2(cut);
  Result<size_t> n = size_t{1};
  while (n && *n > 0) n = r2.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace codec
