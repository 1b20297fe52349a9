// Sending one document to the share host over a connection already
// dialled: the request of the share protocol, its body compressed while the
// job is read, and the reply read while the body is still going out. Used
// by the forwarder (forward*.cpp); not part of the module's interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/remote/host_conn.h"
#include "internal/rprint/config.h"
#include "internal/rprint/joblog.h"
#include "internal/rprint/pdf.h"
#include "internal/rprint/proto.h"

namespace delivery {

using base::Result;

// The data to send, read from a coroutine.
class JobReader {
 public:
  virtual ~JobReader() = default;
  // Whether Read would not wait (data is there, or the end).
  virtual bool Ready() const = 0;
  // Waits until Ready. Consumes nothing and may be cancelled.
  virtual boost::asio::awaitable<void> WaitReady() = 0;
  // Up to n bytes into buf; 0 at the end.
  virtual boost::asio::awaitable<Result<size_t>> Read(char* buf, size_t n) = 0;
};

// Counts the bytes of the request body that the share host's connection
// took (compressed data, without the chunk framing).
struct countWriter {
  remote::hostConn& w;
  int64_t n = 0;
  std::chrono::steady_clock::duration idle;
  // Writes `data` as one chunk; n grows by what the connection took, also
  // on an error.
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data);
};

// Hands out its connection once; every later request fails with "连接已用过".
class oneConn {
 public:
  explicit oneConn(remote::hostConn s) : s(std::move(s)) {}
  explicit oneConn(boost::asio::ip::tcp::socket s) : s(remote::hostConn(std::move(s))) {}
  Result<remote::hostConn> Get();

 private:
  std::optional<remote::hostConn> s;
};

// How far a send got.
enum class sendStage {
  notSent,     // the request did not go out whole: the connection broke or stalled
  bodyFailed,  // reading the job failed (the print system broke off or stalled, or a stop): the request was cut off
  sentWhole,   // the whole request went out, and no answer came
  notResult,   // a whole reply came, but no print result
  answered,    // the share host answered with a print result
};

// What a send ended with.
struct sendOutcome {
  sendStage stage = sendStage::notSent;
  int status = 0;  // the HTTP status of the reply, when one came
  // The print result; an error on every stage but `answered`.
  Result<rprint::PrintResult> result = std::unexpected(base::Error("没有发送"));
};

// Where a document goes and how long each step may take.
struct sendTarget {
  const rprint::Remote& r;  // the share host's port and key, the printer, the mode
  std::string from;  // this computer's name, as the share host shows it
  std::chrono::milliseconds sendIdle;  // how long a send may make no progress
  std::chrono::milliseconds replyWait;  // how long the answer may take once the job went out
  std::string job;  // the document's delivery token; "" sends none
  // Called once the document's data has been read to its end, before the
  // end of the request goes out; an error abandons the document (the
  // request is cut off, as when the job could not be read). May be empty.
  std::function<boost::asio::awaitable<Result<void>>()> atEnd;
  // Where a stop of the service finds, while the document is being sent,
  // what cuts its connection to the share host. May be null.
  std::function<void()>* cut = nullptr;
  // While the job's data pauses this long, what was compressed so far goes out.
  std::chrono::milliseconds flushEvery;
};

// Whether a refusal by the share host is passing trouble over there (its
// print system restarting, its disk full, the upload broken or timed out on
// its side, too busy): the job is tried again later. The others (wrong
// key, printer not shared, too big, not a PDF, no PDF printing, data that
// is no gzip) are final.
bool PassingRefusal(int status, std::string_view error);
// Whether a refusal says the share host is too busy right now: no failure
// of the job's.
bool BusyRefusal(int status);

// Sends one document over `conn`, which reached the share host at `addr`
// (and, towards a remote with an identity, proved it in its TLS handshake
// before this is called: the key goes out in the first bytes); sets
// record.Bytes and record.Wire on every path.
boost::asio::awaitable<sendOutcome> post(const sendTarget& to, remote::hostConn conn, std::string addr, std::string doc,
                                         JobReader& body, rprint::PDFOptions options, rprint::JobRecord& record);

}  // namespace delivery
