/*
 * Tests the IPP client from the inside out: first the bytes it encodes, then the decoder on
 * hand-built and random answers, then whole exchanges against fake CUPS servers on a socket and on
 * TCP. The helpers build on each other: header, the group tags and IppAttr make up an answer, and
 * jobGroup packs one job for the activeJob tests. The Exchange fixture gives each test its own
 * directory, socket path and short timeout, and the requests recorded by the fakes show which
 * attempts were made and in what order.
 */
#include "internal/macprint/ipp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "internal/macprint/testing/fake_cups.h"
#include "internal/macprint/testing/ipp_bytes.h"
#include "internal/macprint/testing/ipp_golden.h"

namespace macprint {
namespace {

using namespace std::string_literals;
using macprint::testing::IppAttr;
using macprint::testing::IppInt32;
using macprint::testing::ExpectBytes;
using testing::FakeCups;
using testing::Reply;
using testing::SeenRequest;

// The queue name holds a slash, a blank and a character outside ASCII, whose three UTF-8 bytes are
// escaped one by one. That makes the URI 47 bytes long, 0x2f. The attribute names here are the
// ones CUPS is asked to return, so a name added to the request needs a new line with its length.
TEST(EncodeRequest, GetJobsGoldenBytes) {
  const std::string want =
      "\x02\x00"s              // version-number 2.0
      "\x00\x0a"s              // operation-id: Get-Jobs
      "\x00\x00\x00\x01"s      // request-id: 1
      "\x01"s                  // operation-attributes-tag
      "\x47"s                  // charset
      "\x00\x12"s "attributes-charset"
      "\x00\x05"s "utf-8"
      "\x48"s                  // naturalLanguage
      "\x00\x1b"s "attributes-natural-language"
      "\x00\x05"s "zh-cn"
      "\x45"s                  // uri; the queue's slash and blank escaped
      "\x00\x0b"s "printer-uri"
      "\x00\x2f"s "ipp://localhost/printers/Viri_A%2FB%20%E6%B5%8B"
      "\x42"s                  // nameWithoutLanguage
      "\x00\x14"s "requesting-user-name"
      "\x00\x04"s "root"
      "\x44"s                  // keyword
      "\x00\x0a"s "which-jobs"
      "\x00\x0d"s "not-completed"
      "\x44"s                  // keyword, first of 17 values
      "\x00\x14"s "requested-attributes"
      "\x00\x06"s "job-id"
      "\x44\x00\x00"s          // additional value: tag, empty name
      "\x00\x09"s "job-state"
      "\x44\x00\x00\x00\x08"s "job-name"
      "\x44\x00\x00\x00\x19"s "job-originating-user-name"
      "\x44\x00\x00\x00\x06"s "copies"
      "\x44\x00\x00\x00\x05"s "sides"
      "\x44\x00\x00\x00\x05"s "media"
      "\x44\x00\x00\x00\x0c"s "media-source"
      "\x44\x00\x00\x00\x10"s "print-color-mode"
      "\x44\x00\x00\x00\x06"s "Duplex"
      "\x44\x00\x00\x00\x08"s "PageSize"
      "\x44\x00\x00\x00\x09"s "InputSlot"
      "\x44\x00\x00\x00\x0a"s "ColorModel"
      "\x44\x00\x00\x00\x0a"s "rvz-copies"
      "\x44\x00\x00\x00\x08"s "job-uuid"
      "\x44\x00\x00\x00\x11"s "time-at-completed"
      "\x44\x00\x00\x00\x0c"s "rvz-delivery"
      "\x03"s;                 // end-of-attributes-tag
  ExpectBytes(getJobsRequest("Viri_A/B 测", "root"), want);
}

// Shows that an empty list and an empty value differ: "a" without values leaves no trace, while
// the second value of "t" is written as tag, name length 0 and value length 0. Operation and
// request id go out with the high byte first, 0x1234 as 12 34.
TEST(EncodeRequest, ValuesAndEmptyAttributes) {
  const std::string got = encodeRequest(0x1234, 0xA1B2C3D4,
                                        {{0x44, "a", {}},                 // no values: nothing written
                                         {0x21, "n", {"\x00\x00\x00\x07"s}},
                                         {0x41, "t", {"x", ""}}});
  const std::string want =
      "\x02\x00\x12\x34\xa1\xb2\xc3\xd4\x01"s
      "\x21\x00\x01n\x00\x04\x00\x00\x00\x07"s
      "\x41\x00\x01t\x00\x01x"s
      "\x41\x00\x00\x00\x00"s  // an empty additional value
      "\x03"s;
  ExpectBytes(got, want);
}

// The queue must stay one path segment, so a slash inside it is escaped, as are the question mark,
// the hash and the percent sign, which have a meaning of their own in a URL. Characters allowed in
// a segment, such as $ and @, stay as they are.
TEST(PrinterPath, EscapesOneSegment) {
  static constexpr struct {
    const char* queue;
    const char* path;
  } cases[] = {
      {"Viri_Office", "/printers/Viri_Office"},
      {"a/b c", "/printers/a%2Fb%20c"},
      {"-_.~$&+:=@", "/printers/-_.~$&+:=@"},
      {"?#%!", "/printers/%3F%23%25%21"},
      {"打", "/printers/%E6%89%93"},
  };
  for (const auto& c : cases) EXPECT_EQ(printerPath(c.queue), c.path) << c.queue;
}

// --- decoding ---------------------------------------------------------------

std::string header(uint16_t status) {
  // Makes the 8 bytes in front of the groups, with the status high byte first: header(0x0406)
  // gives 02 00 04 06 00 00 00 01.
  std::string h = "\x02\x00"s;
  h.push_back(static_cast<char>(status >> 8));
  h.push_back(static_cast<char>(status & 0xff));
  return h + "\x00\x00\x00\x01"s;
}

// These single bytes open a group or, for kEnd, finish the message. A job has no closing tag of
// its own: the next group tag or the end tag closes it.
const std::string kJob = "\x02"s;
const std::string kEnd = "\x03"s;
const std::string kOperation = "\x01"s;
const std::string kPrinterGroup = "\x04"s;

using Attrs = std::map<std::string, std::vector<std::string>>;

// One answer and what must come out of it. When error is set, jobs is not compared, but status
// still is.
struct DecodeCase {
  const char* name;
  std::string data;
  uint16_t status;
  std::vector<Attrs> jobs;
  const char* error;  // nullptr: none
};

// One table for the decoder's rules, each case named after its rule. A change to the decoder that
// is meant to alter a rule should change the matching row and no other.
TEST(DecodeJobs, Rules) {
  // Status 1 instead of 0, so that a status left at zero would be noticed. The cut-off cases
  // expect it too: the header has been read by the time an attribute turns out to be incomplete.
  const std::string ok = header(0x0001);
  // The collection case is the densest. The two 0x34 tags nest two deep and two 0x37 tags lead
  // back out; in between nothing is stored. The value "A5" after them has an empty name and still
  // joins "media", since the skipped media-col does not become the last name. Numbers must have
  // their exact size: an integer of 2 or 5 bytes gives an empty string, a boolean of 2 bytes gives
  // "false". A range joins its ends with a hyphen, so -2 and -1 read "-2--1".
  const DecodeCase cases[] = {
      {"shorter than 8 bytes", "\x02\x00\x00\x00\x00\x00\x00"s, 0, {}, "IPP 响应太短"},
      {"header only, no end tag", header(0x0406), 0x0406, {}, nullptr},
      {"operation group is not stored",
       ok + kOperation + IppAttr(0x47, "attributes-charset", "utf-8") + kJob + IppAttr(0x42, "job-name", "a") + kEnd,
       1, {{{"job-name", {"a"}}}}, nullptr},
      {"job groups in order, data after the end tag ignored",
       ok + kJob + IppAttr(0x21, "job-id", IppInt32(3)) + kJob + IppAttr(0x21, "job-id", IppInt32(4)) + kEnd + "\xff"s,
       1, {{{"job-id", {"3"}}}, {{"job-id", {"4"}}}}, nullptr},
      {"another group closes the job and its values are dropped",
       ok + kJob + IppAttr(0x42, "job-name", "a") + kPrinterGroup + IppAttr(0x42, "printer-name", "p") + kEnd,
       1, {{{"job-name", {"a"}}}}, nullptr},
      {"empty job group is still a job", ok + kJob + kEnd, 1, {Attrs{}}, nullptr},
      {"missing end tag after a complete attribute",
       ok + kJob + IppAttr(0x42, "job-name", "a"), 1, {{{"job-name", {"a"}}}}, nullptr},
      {"cut in name length", ok + kJob + "\x42\x00"s, 1, {}, "IPP 响应不完整"},
      {"cut in name", ok + kJob + "\x42\x00\x05job"s, 1, {}, "IPP 响应不完整"},
      {"cut in value length", ok + kJob + "\x42\x00\x01n\x00"s, 1, {}, "IPP 响应不完整"},
      {"cut in value", ok + kJob + "\x42\x00\x01n\x00\x09short"s, 1, {}, "IPP 响应不完整"},
      {"additional values",
       ok + kJob + IppAttr(0x44, "sides", "one-sided") + IppAttr(0x44, "", "two-sided-long-edge") + kEnd,
       1, {{{"sides", {"one-sided", "two-sided-long-edge"}}}}, nullptr},
      {"additional value with no attribute before it is dropped",
       ok + kJob + IppAttr(0x44, "", "lost") + IppAttr(0x44, "k", "v") + kEnd, 1, {{{"k", {"v"}}}}, nullptr},
      {"a group resets the last name",
       ok + kJob + IppAttr(0x44, "k", "v") + kJob + IppAttr(0x44, "", "lost") + kEnd,
       1, {{{"k", {"v"}}}, Attrs{}}, nullptr},
      {"collection members and the collection are not stored",
       ok + kJob + IppAttr(0x44, "media", "A4") + IppAttr(0x34, "media-col", "") + IppAttr(0x4A, "", "media-size") +
           IppAttr(0x34, "", "") + IppAttr(0x4A, "", "x-dimension") + IppAttr(0x21, "", IppInt32(21000)) + IppAttr(0x37, "", "") +
           IppAttr(0x37, "", "") + IppAttr(0x44, "", "A5") + IppAttr(0x42, "job-name", "n") + kEnd,
       1, {{{"media", {"A4", "A5"}}, {"job-name", {"n"}}}}, nullptr},
      {"surplus end of collection does not go below 0",
       ok + kJob + IppAttr(0x37, "", "") + IppAttr(0x42, "job-name", "n") + kEnd, 1, {{{"job-name", {"n"}}}}, nullptr},
      {"member name outside a collection is not stored",
       ok + kJob + IppAttr(0x4A, "m", "x") + kEnd, 1, {Attrs{}}, nullptr},
      {"integer and enum sizes",
       ok + kJob + IppAttr(0x21, "a", IppInt32(-7)) + IppAttr(0x23, "b", IppInt32(5)) + IppAttr(0x21, "c", "\x00\x05"s) +
           IppAttr(0x21, "d", "\x00\x00\x00\x00\x01"s) + kEnd,
       1, {{{"a", {"-7"}}, {"b", {"5"}}, {"c", {""}}, {"d", {""}}}}, nullptr},
      {"boolean sizes",
       ok + kJob + IppAttr(0x22, "t", "\x01"s) + IppAttr(0x22, "f", "\x00"s) + IppAttr(0x22, "two", "\x01\x01"s) +
           IppAttr(0x22, "none", "") + kEnd,
       1, {{{"t", {"true"}}, {"f", {"false"}}, {"two", {"false"}}, {"none", {"false"}}}}, nullptr},
      {"range",
       ok + kJob + IppAttr(0x33, "r", IppInt32(1) + IppInt32(5)) + IppAttr(0x33, "neg", IppInt32(-2) + IppInt32(-1)) +
           IppAttr(0x33, "short", IppInt32(1)) + kEnd,
       1, {{{"r", {"1-5"}}, {"neg", {"-2--1"}}, {"short", {""}}}}, nullptr},
      {"other tags keep their bytes, out-of-band included",
       ok + kJob + IppAttr(0x30, "o", "\x00\xff"s) + IppAttr(0x13, "oob", "") + IppAttr(0x41, "t", "文") + kEnd,
       1, {{{"o", {"\x00\xff"s}}, {"oob", {""}}, {"t", {"文"}}}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ippResponse r = decodeJobs(c.data);
    // Checked before the error branch, so it holds for failed answers as well. Less than a full
    // header leaves the status at 0.
    EXPECT_EQ(r.status, c.status);
    if (c.error != nullptr) {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->message(), c.error);
      continue;
    }
    // The message is streamed only when the check fails, that is, when there is an error to read
    // it from.
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    // Must stop the test on a mismatch, as the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(r.groups.size(), c.jobs.size());
    // Compares the whole map, so an attribute that should have been dropped fails the case just
    // like a missing one.
    for (size_t i = 0; i < c.jobs.size(); ++i) EXPECT_EQ(r.groups[i].attrs, c.jobs[i]) << "job " << i;
  }
}

// get gives the first value, or an empty string when the attribute is missing or has no values.
// Int reads that value as a whole number with an optional sign; trailing text, a lone sign or an
// overflow gives 0. A caller therefore can't tell a real 0 from a missing or malformed value.
TEST(IppJob, Accessors) {
  ippJob j;
  j.attrs = {{"job-id", {"12", "13"}}, {"neg", {"-4"}}, {"plus", {"+4"}}, {"text", {"12a"}}, {"empty", {}},
             {"blank", {""}}, {"sign", {"-"}}, {"huge", {"99999999999999999999"}}};
  EXPECT_EQ(j.get("job-id"), "12");
  EXPECT_EQ(j.get("missing"), "");
  EXPECT_EQ(j.get("empty"), "");
  static constexpr struct {
    const char* name;
    int64_t want;
  } cases[] = {{"job-id", 12}, {"neg", -4}, {"plus", 4}, {"text", 0}, {"empty", 0},
               {"blank", 0},   {"sign", 0}, {"huge", 0}, {"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(j.Int(c.name), c.want) << c.name;
}

// Random and mutated input never crashes the decoder, never reads outside
// the data and never gives an error other than the two it knows. Bounded in
// time so that it runs with every build (and under the sanitizers).
TEST(DecodeJobs, RandomInput) {
  // A valid answer that touches many branches: operation group, integer, enum, collection, range
  // and an additional value. Small edits to it get much deeper into the decoder than plain noise.
  const std::string seed = header(0) + kOperation + IppAttr(0x47, "attributes-charset", "utf-8") + kJob +
                           IppAttr(0x21, "job-id", IppInt32(9)) + IppAttr(0x23, "job-state", IppInt32(5)) +
                           IppAttr(0x34, "media-col", "") + IppAttr(0x4A, "", "x") + IppAttr(0x37, "", "") +
                           IppAttr(0x33, "r", IppInt32(1) + IppInt32(2)) + IppAttr(0x44, "", "more") + kEnd;
  // The fixed seed gives the same sequence of inputs on each run; only the number of rounds
  // depends on the speed of the machine.
  std::mt19937 rng(12345);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  for (; rounds < 200000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    std::string data;
    // One round in three uses 0 to 63 random bytes, which also covers inputs shorter than the
    // header.
    if (rounds % 3 == 0) {
      data.resize(rng() % 64);
      for (char& c : data) c = static_cast<char>(rng());
    } else {
      data = seed;
      // One to four edits, each of which overwrites a byte, cuts the data at a position or inserts
      // a byte.
      int edits = 1 + rng() % 4;
      for (int e = 0; e < edits; ++e) {
        size_t at = rng() % data.size();
        switch (rng() % 3) {
          case 0: data[at] = static_cast<char>(rng()); break;
          case 1: data.resize(at); break;
          default: data.insert(at, 1, static_cast<char>(rng())); break;
        }
        // A cut at position 0 leaves nothing, and the next edit would then take a remainder by
        // zero.
        if (data.empty()) break;
      }
    }
    // Exact-size copy so that the sanitizers catch any read past the end.
    std::unique_ptr<char[]> exact(new char[data.size() + 1]);
    memcpy(exact.get(), data.data(), data.size());
    ippResponse r = decodeJobs(std::string_view(exact.get(), data.size()));
    if (r.error) {
      const std::string& m = r.error->message();
      ASSERT_TRUE(m == "IPP 响应太短" || m == "IPP 响应不完整") << m;
      // Ties the message to its cause in both directions: under 8 bytes it must be "too short",
      // from 8 bytes on it must be "incomplete".
      ASSERT_EQ(m == "IPP 响应太短", data.size() < 8);
    } else {
      ASSERT_GE(data.size(), 8u);
    }
    // An empty name on the wire means a further value, so it must never end up as the name of an
    // attribute, however damaged the input is.
    for (const auto& j : r.groups) {
      for (const auto& [name, values] : j.attrs) ASSERT_FALSE(name.empty());
    }
  }
  // Guards the test itself: if the time limit ended the loop after a few rounds, passing would
  // mean little.
  EXPECT_GT(rounds, 1000);
}

// --- the exchange -------------------------------------------------------------

class Exchange : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialized in the order of
  // their declaration.
  std::string sock = dir.path() + "/cups.sock";

  // An empty socket path leaves TCP as the only way. The 300 ms hold for each attempt, not for the
  // whole call, which EachAttemptHasADeadline relies on.
  ippClient client(const std::string& socket, const std::string& tcp) {
    ippClient c;
    c.socket = socket;
    c.tcp = tcp;
    c.user = "root";
    c.attemptTimeout = std::chrono::milliseconds(300);
    return c;
  }
};

Reply okReply(const SeenRequest&) { return Reply{200, "answer"}; }

// The body ends in a zero byte, so the length of 4 and the last check show that it is sent by size
// and not as a C string. No Authorization header goes out over TCP.
TEST_F(Exchange, TcpOnlyWhenNoSocket) {
  auto tcp = FakeCups::OnTCP(okReply);
  auto r = client("", tcp->address()).Do("/printers/q", "REQ\x00"s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "answer");
  auto seen = tcp->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/printers/q");
  EXPECT_EQ(seen[0].host, "localhost");
  EXPECT_EQ(seen[0].contentType, "application/ipp");
  EXPECT_EQ(seen[0].contentLength, "4");
  EXPECT_EQ(seen[0].connection, "close");
  EXPECT_FALSE(seen[0].hasAuthorization);
  EXPECT_EQ(seen[0].body, "REQ\x00"s);
}

// A success on the first attempt ends the exchange: one request on the socket and none on TCP.
TEST_F(Exchange, SocketWithPeerCredFirst) {
  auto unix = FakeCups::OnSocket(sock, okReply);
  auto tcp = FakeCups::OnTCP(okReply);
  auto r = client(sock, tcp->address()).Do("/printers/q", "x");
  ASSERT_TRUE(r) << r.error().message();
  auto seen = unix->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "PeerCred root");
  EXPECT_TRUE(tcp->requests().empty());
}

// The fake refuses whatever carries an Authorization header. The 401 must lead to a second try on
// the same socket without the header, before TCP is considered.
TEST_F(Exchange, SocketWithoutAuthorizationSecond) {
  auto unix = FakeCups::OnSocket(sock, [](const SeenRequest& s) {
    return s.hasAuthorization ? Reply{401, "no"} : Reply{200, "plain"};
  });
  auto tcp = FakeCups::OnTCP(okReply);
  auto r = client(sock, tcp->address()).Do("/printers/q", "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "plain");
  auto seen = unix->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].hasAuthorization);
  EXPECT_FALSE(seen[1].hasAuthorization);
  EXPECT_TRUE(tcp->requests().empty());
}

TEST_F(Exchange, LastAttemptDecides) {
  // The socket refuses both attempts; TCP answers with an HTTP error,
  // which is all the caller sees.
  auto unix = FakeCups::OnSocket(sock, [](const SeenRequest&) { return Reply{401, ""}; });
  auto tcp = FakeCups::OnTCP([](const SeenRequest&) { return Reply{403, "denied"}; });
  auto r = client(sock, tcp->address()).Do("/printers/q", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CUPS 返回 HTTP 403");
  // Two socket attempts and one over TCP: the 401 answers are used up before TCP gets its turn.
  EXPECT_EQ(unix->requests().size(), 2u);
  EXPECT_EQ(tcp->requests().size(), 1u);

  // Nothing listens anywhere: the TCP connection's error.
  std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  // The socket file does not exist and the port is closed, so all attempts fail. The message must
  // contain the TCP address, which shows that it stems from the last one.
  auto none = client(dir.path() + "/missing.sock", closed).Do("/printers/q", "x");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find(closed), std::string::npos) << none.error().message();
}

TEST_F(Exchange, BodyCappedAt4MiB) {
  // Larger than the cap by 100000 bytes, so reading up to the end of the body would show in the
  // size.
  const std::string big(kIppMaxBody + 100000, 'b');
  // Both framings are needed: with a known length and with chunks the end of the body is found in
  // different ways, and the cap has to hold for each.
  for (bool chunked : {false, true}) {
    auto tcp = FakeCups::OnTCP([&](const SeenRequest&) { return Reply{200, big, chunked}; });
    auto r = client("", tcp->address()).Do("/", "x");
    // Too long a body is cut and handed on as a success, not reported as an error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), kIppMaxBody) << "chunked " << chunked;
  }
  // The counterpart below the cap: a chunked body of 70000 bytes must arrive complete and
  // unchanged.
  const std::string small(70000, 's');
  auto tcp = FakeCups::OnTCP([&](const SeenRequest&) { return Reply{200, small, true}; });
  auto r = client("", tcp->address()).Do("/", "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, small);
}

TEST_F(Exchange, EachAttemptHasADeadline) {
  // Neither server ever answers, so only the client's own timeout can end an attempt.
  auto unix = FakeCups::OnSocket(sock, [](const SeenRequest&) { return Reply{.hang = true}; });
  auto tcp = FakeCups::OnTCP([](const SeenRequest&) { return Reply{.hang = true}; });
  auto start = std::chrono::steady_clock::now();
  auto r = client(sock, tcp->address()).Do("/", "x");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
  EXPECT_EQ(unix->requests().size(), 2u);
  EXPECT_EQ(tcp->requests().size(), 1u);
  // Three attempts of 300 ms each, two on the socket and one over TCP, add up to at least 900 ms.
  // The upper bound is loose to allow for slow machines.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// --- the active job -----------------------------------------------------------

std::string jobGroup(int id, int state) {
  // Leaves the group open, so calls can be strung together; the caller appends kEnd or another
  // group.
  return kJob + IppAttr(0x21, "job-id", IppInt32(id)) + IppAttr(0x23, "job-state", IppInt32(state)) +
         IppAttr(0x42, "job-name", "doc" + std::to_string(id));
}

TEST_F(Exchange, ActiveJobPicksTheProcessingJobWithTheSmallestId) {
  // Each job rules out a wrong choice. Job 1 has the smallest id of those with a state but is in
  // state 3, job 12 is processing but comes before the smaller 9, and job 2 has no state at all,
  // which must not count as processing. That leaves job 9.
  const std::string body = header(0) + kOperation + IppAttr(0x47, "attributes-charset", "utf-8") +
                           jobGroup(1, 3) + jobGroup(12, 5) + jobGroup(9, 5) +
                           kJob + IppAttr(0x21, "job-id", IppInt32(2)) + kEnd;
  auto tcp = FakeCups::OnTCP([&](const SeenRequest&) { return Reply{200, body}; });
  auto c = client("", tcp->address());
  c.user = "alice";
  auto job = c.activeJob("Viri_A/B");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->get("job-name"), "doc9");
  auto seen = tcp->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/printers/Viri_A%2FB");
  // Shows that activeJob passes on the client's user and the unescaped queue name; the escaping
  // happens inside the request and in the path.
  EXPECT_EQ(seen[0].body, getJobsRequest("Viri_A/B", "alice"));
}

// Two rows mark the border between success and failure: 0x00ff still counts as success and goes on
// to the jobs, while 0x0100 is an error. Jobs in states 4 and 6 give the same message as an empty
// list, since neither is in state 5.
TEST_F(Exchange, ActiveJobFailures) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"IPP error status", header(0x0406) + kEnd, "CUPS 返回状态 0x0406"},
      {"status just above success", header(0x0100) + kEnd, "CUPS 返回状态 0x0100"},
      {"no processing job", header(0x00ff) + jobGroup(3, 4) + jobGroup(4, 6) + kEnd, "没有正在打印的作业"},
      {"no jobs at all", header(0) + kEnd, "没有正在打印的作业"},
      {"cut off", header(0) + kJob + "\x21\x00"s, "IPP 响应不完整"},
      {"too short", "\x02\x00"s, "IPP 响应太短"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case; its handler refers to the row, which outlives it within the
    // loop.
    auto tcp = FakeCups::OnTCP([&](const SeenRequest&) { return Reply{200, c.body}; });
    auto job = client("", tcp->address()).activeJob("q");
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), c.error);
  }
}

}  // namespace
}  // namespace macprint
