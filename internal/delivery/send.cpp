#include "internal/delivery/send.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/codec/pgzip.h"
#include "internal/remote/client.h"

namespace delivery {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr size_t kReadPiece = 64 * 1024;  // what post asks of the job reader at a time
constexpr int kBusyStatus = 503;

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The share host's reply, read by its own task while the body goes out.
struct replyState {
  explicit replyState(const asio::any_io_executor& ex) : ev(ex, asio::steady_timer::time_point::max()) {}
  http::response_parser<http::string_body> parser;
  beast::flat_buffer buf;
  error_code ec;
  bool done = false;
  asio::steady_timer ev;  // cancelled when done: wakes every waiter
};

asio::awaitable<void> waitReply(std::shared_ptr<replyState> rs) {
  while (!rs->done) {
    co_await rs->ev.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Reads the share host's reply into `rs`, and wakes its waiters.
asio::awaitable<void> readReply(std::shared_ptr<replyState> rs, remote::hostConn& sock) {
  auto [ec, n] = co_await http::async_read(sock, rs->buf, rs->parser, asio::as_tuple(asio::use_awaitable));
  rs->ec = ec;
  rs->done = true;
  rs->ev.cancel();
}

// Writes a whole buffer sequence, keeping `sent` up to date as it goes.
template <class Buffers>
asio::awaitable<error_code> writeCounted(remote::hostConn& s, const Buffers& bufs, size_t& sent) {
  auto [ec, n] = co_await asio::async_write(
      s, bufs,
      [&sent](const error_code& e, size_t soFar) -> size_t {
        sent = soFar;
        return e ? 0 : 1 << 20;
      },
      asio::as_tuple(asio::use_awaitable));
  sent = n;
  co_return ec;
}

// The status and the first line of a reply that is not a print result.
std::string replyError(int status, const std::string& body) {
  constexpr size_t kMaxLine = 200;
  std::string line = body.substr(0, body.find_first_of("\r\n"));
  if (line.size() > kMaxLine) {
    size_t cut = kMaxLine;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    line.resize(cut);
  }
  std::string text = remote::statusText(status);
  if (!line.empty()) text += ": " + line;
  return text;
}

// The request's head: the document's options, printer, name and sender in
// the query, the key and the delivery token in headers.
http::request<http::empty_body> requestHead(const sendTarget& to, const std::string& addr, const std::string& doc,
                                            const rprint::PDFOptions& options) {
  const rprint::Remote& R = to.r;
  const bool pdf = R.Mode == "pdf";
  base::Query q = pdf ? options.Values() : base::Query{};
  q.Add("printer", R.Printer);
  q.Add("doc", doc);
  q.Add("from", to.from);
  std::string target = std::string(pdf ? rprint::kPathPrintPDF : rprint::kPathPrint) + "?" + q.Encode();
  http::request<http::empty_body> req{http::verb::post, target, 11};
  req.set(http::field::host, remote::hostPort(addr, R.Port));
  req.set(http::field::content_type, pdf ? "application/pdf" : "application/octet-stream");
  if (!R.Key.empty()) req.set(rprint::kKeyHeader, R.Key);
  if (!to.job.empty()) req.set(rprint::kJobHeader, to.job);
  req.set(http::field::connection, "close");
  req.chunked(true);
  return req;
}

// One exchange with the share host: the request's head, its body as the
// document is read, and the reply, read beside them from the start.
class upload {
 public:
  upload(const sendTarget& to, remote::hostConn& sock, rprint::JobRecord& record, asio::any_io_executor ex)
      : to(to), sock(sock), record(record), ex(ex), rs(std::make_shared<replyState>(ex)), cw{sock, 0, to.sendIdle} {}

  asio::awaitable<sendOutcome> Run(http::request<http::empty_body>& req, JobReader& body) {
    startReading();
    co_await writeHead(req);
    if (!sendEc) co_await sendBody(body);
    if (bodyErr) {
      // The job could not be read: the request is cut off, so the share
      // host never takes a partial job for a whole one.
      closeConn();
      co_await waitReply(rs);
      record.Wire = cw.n;
      co_return failed(sendStage::bodyFailed, bodyErr->message());
    }
    co_return co_await answer();
  }

  void closeConn() {
    error_code ec;
    sock.socket().shutdown(tcp::socket::shutdown_both, ec);
    sock.socket().close(ec);
  }

 private:
  void startReading() {
    rs->parser.body_limit(remote::kMaxReplyBody);
    auto reading = readReply(rs, sock);
    // A reader that ended by an exception still wakes the job's waits.
    base::Spawn(ex, std::move(reading), base::TaskEnd("读共享端回复异常结束", [rs = rs] {
                  if (rs->done) return;
                  rs->done = true;
                  rs->ev.cancel();
                }));
  }

  asio::awaitable<void> writeHead(http::request<http::empty_body>& req) {
    http::request_serializer<http::empty_body> sr{req};
    auto r = co_await (http::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable)) ||
                       sleepFor(to.sendIdle));
    sendEc = r.index() == 1 ? error_code(asio::error::timed_out) : std::get<0>(std::get<0>(r));
  }

  // Sends `out` as one chunk; false when the body ends here (the share host
  // answered, or the connection failed: sendEc says).
  asio::awaitable<bool> sendChunk(const std::string& out) {
    auto w = co_await (cw.Write(out) || waitReply(rs));
    if (w.index() == 1) co_return false;
    sendEc = std::get<0>(w);
    co_return !sendEc;
  }

  // Compresses what the encoder holds and sends it.
  asio::awaitable<bool> flush() {
    std::string out;
    auto flushing = enc.Flush(out);
    if (auto st = co_await std::move(flushing); !st) {
      bodyErr = st.error();
      co_return false;
    }
    co_return co_await sendChunk(out);
  }

  // Waits for the document's data; while it pauses, what was compressed
  // goes out every flushEvery. False when the body ends here.
  asio::awaitable<bool> awaitData(JobReader& body, bool& pending) {
    while (!body.Ready()) {
      if (rs->done) co_return false;
      if (!pending) {
        auto r = co_await (body.WaitReady() || waitReply(rs));
        if (r.index() == 1) co_return false;
        continue;
      }
      auto r = co_await (body.WaitReady() || waitReply(rs) || sleepFor(to.flushEvery));
      if (r.index() == 1) co_return false;
      if (r.index() == 2) {
        pending = false;
        if (!co_await flush()) co_return false;
      }
    }
    co_return !rs->done;
  }

  // The document's end: the caller's last look, the rest of the stream and
  // the last chunk.
  asio::awaitable<void> endBody() {
    if (to.atEnd) {
      auto checking = to.atEnd();
      if (auto st = co_await std::move(checking); !st) {
        bodyErr = st.error();
        co_return;
      }
    }
    std::string out;
    auto fin = enc.Finish(out);
    if (auto st = co_await std::move(fin); !st) {
      bodyErr = st.error();
      co_return;
    }
    if (!co_await sendChunk(out)) co_return;
    size_t sent = 0;
    auto last = http::make_chunk_last();
    auto lw = co_await (writeCounted(sock, last, sent) || sleepFor(to.sendIdle));
    sendEc = lw.index() == 1 ? error_code(asio::error::timed_out) : std::get<0>(lw);
    bodySent = !sendEc;
  }

  // Reads the document, compresses it and sends it in chunks; stops as
  // soon as the reply is there. The stream's header goes out at once.
  asio::awaitable<void> sendBody(JobReader& body) {
    if (!co_await flush()) co_return;
    bool pending = false;  // data compressed since the last flush
    std::vector<char> buf(kReadPiece);
    for (;;) {
      if (!co_await awaitData(body, pending)) co_return;
      auto n = co_await body.Read(buf.data(), buf.size());
      if (!n) {
        bodyErr = n.error();
        co_return;
      }
      if (*n == 0) {
        co_await endBody();
        co_return;
      }
      record.Bytes += static_cast<int64_t>(*n);
      std::string out;
      auto wr = enc.Write(std::string_view(buf.data(), *n), out);
      if (auto st = co_await std::move(wr); !st) {
        bodyErr = st.error();
        co_return;
      }
      pending = true;
      if (!co_await sendChunk(out)) co_return;
    }
  }

  // Waits for the answer once the body ended and reads it.
  asio::awaitable<sendOutcome> answer() {
    if (sendEc == asio::error::timed_out) closeConn();  // the share host stopped taking data
    if (!rs->done) {
      // Sent in full (or the connection broke, which ends the read soon
      // too): wait for the answer.
      auto w = co_await (waitReply(rs) || sleepFor(to.replyWait));
      if (w.index() == 1) {
        closeConn();
        co_await waitReply(rs);
        record.Wire = cw.n;
        co_return failed(bodySent ? sendStage::sentWhole : sendStage::notSent, "等共享端回复超时");
      }
    }
    record.Wire = cw.n;
    closeConn();
    const sendStage lost = bodySent ? sendStage::sentWhole : sendStage::notSent;
    if (rs->ec) {
      if (sendEc) co_return failed(lost, sendEc == asio::error::timed_out ? "发送超时" : sendEc.message());
      co_return failed(lost, rs->ec.message());
    }
    sendOutcome o;
    o.status = static_cast<int>(rs->parser.get().result_int());
    auto res = rprint::Decode<rprint::PrintResult>(rs->parser.get().body());
    if (!res) {
      // Not the share host's answer (another device at its old address, a
      // proxy's page): the job was not delivered.
      o.stage = sendStage::notResult;
      o.result = base::Fail(replyError(o.status, rs->parser.get().body()));
      co_return o;
    }
    o.stage = sendStage::answered;
    if (!res->OK && res->Error.empty()) res->Error = remote::statusText(o.status);
    o.result = std::move(*res);
    co_return o;
  }

  sendOutcome failed(sendStage stage, const std::string& cause) const {
    sendOutcome o;
    o.stage = stage;
    o.result = std::unexpected(
        base::Error::WithCause("传给共享端「" + to.r.HostName + "」中断: " + cause, base::Error(cause)));
    return o;
  }

  const sendTarget& to;
  remote::hostConn& sock;
  rprint::JobRecord& record;
  asio::any_io_executor ex;
  std::shared_ptr<replyState> rs;
  countWriter cw;
  codec::ParallelGzipEncoder enc;
  std::optional<base::Error> bodyErr;
  error_code sendEc;
  bool bodySent = false;
};

}  // namespace

bool PassingRefusal(int status, std::string_view error) {
  if (status == 400) {
    // The upload broke or timed out on the share host's side (before the
    // stream's first bytes, some share hosts call it incomplete).
    if (error.starts_with("打印数据传输中断")) return true;
    return error.starts_with("打印数据不完整") && error.find("timeout") != std::string_view::npos;
  }
  // 501: the share host can't print PDFs at all.
  return status >= 500 && status != 501;
}

bool BusyRefusal(int status) { return status == kBusyStatus; }

Result<remote::hostConn> oneConn::Get() {
  if (!s) return base::Fail("连接已用过");
  remote::hostConn out = std::move(*s);
  s.reset();
  return out;
}

asio::awaitable<error_code> countWriter::Write(std::string_view data) {
  if (data.empty()) co_return error_code{};  // an empty chunk would end the body
  std::string head = fmt::format("{:x}\r\n", data.size());
  std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(data),
                                         asio::buffer("\r\n", 2)};
  size_t sent = 0;
  auto r = co_await (writeCounted(w, bufs, sent) || sleepFor(idle));
  size_t payload = sent > head.size() ? std::min(sent - head.size(), data.size()) : 0;
  n += static_cast<int64_t>(payload);
  if (r.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(r);
}

asio::awaitable<sendOutcome> post(const sendTarget& to, remote::hostConn conn, std::string addr, std::string doc,
                                  JobReader& body, rprint::PDFOptions options, rprint::JobRecord& record) {
  record.Bytes = 0;
  record.Wire = 0;
  // The client of this one exchange can use no other connection than conn.
  oneConn pool(std::move(conn));
  auto sockOr = pool.Get();
  remote::hostConn sock = std::move(*sockOr);
  upload up(to, sock, record, co_await asio::this_coro::executor);
  // A stop cuts the connection while the document is being sent.
  struct cutHook {
    std::function<void()>* slot;
    ~cutHook() {
      if (slot) *slot = nullptr;
    }
  } hook{to.cut};
  if (to.cut) *to.cut = [&up] { up.closeConn(); };

  sendOutcome refused;
  refused.stage = sendStage::notSent;
  if (auto st = remote::checkAddr(addr); !st) {
    up.closeConn();
    refused.result = std::unexpected(st.error());
    co_return refused;
  }
  if (auto st = remote::checkKey(to.r.Key); !st) {
    up.closeConn();
    refused.result = std::unexpected(st.error());
    co_return refused;
  }
  auto req = requestHead(to, addr, doc, options);
  co_return co_await up.Run(req, body);
}

}  // namespace delivery
