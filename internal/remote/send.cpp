#include "internal/remote/send.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/codec/pgzip.h"
#include "internal/remote/client.h"

namespace rprint {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr size_t kReadPiece = 64 * 1024;  // what post asks of the job reader at a time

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

// Writes a whole buffer sequence, keeping `sent` up to date as it goes.
template <class Buffers>
asio::awaitable<error_code> writeCounted(hostConn& s, const Buffers& bufs, size_t& sent) {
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
  std::string text = statusText(status);
  if (!line.empty()) text += ": " + line;
  return text;
}

}  // namespace

bool PassingRefusal(int status, std::string_view error) {
  if (status == 400) return error.starts_with("打印数据传输中断");
  // 501: the share host can't print PDFs at all.
  return status >= 500 && status != 501;
}

Result<hostConn> oneConn::Get() {
  if (!s) return base::Fail("连接已用过");
  hostConn out = std::move(*s);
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

namespace {

// Reads the share host's reply into `rs`, and wakes its waiters.
asio::awaitable<void> readReply(std::shared_ptr<replyState> rs, hostConn& sock) {
  auto [ec, n] = co_await http::async_read(sock, rs->buf, rs->parser, asio::as_tuple(asio::use_awaitable));
  rs->ec = ec;
  rs->done = true;
  rs->ev.cancel();
}

}  // namespace

asio::awaitable<Result<PrintResult>> post(const sendTarget& to, hostConn conn, std::string addr,
                                          std::string doc, JobReader& body, PDFOptions options,
                                          JobRecord& record, postInfo* info) {
  const Remote& R = to.r;
  postInfo ignoredInfo;
  if (info == nullptr) info = &ignoredInfo;
  *info = {};
  record.Bytes = 0;
  record.Wire = 0;
  // The client of this one exchange can use no other connection than conn.
  oneConn pool(std::move(conn));
  auto broken = [&](const std::string& cause) {
    return base::Error::WithCause("传给共享端「" + R.HostName + "」中断: " + cause, base::Error(cause));
  };

  const bool pdf = R.Mode == "pdf";
  base::Query q = pdf ? options.Values() : base::Query{};
  q.Add("printer", R.Printer);
  q.Add("doc", doc);
  q.Add("from", to.from);
  std::string target = std::string(pdf ? kPathPrintPDF : kPathPrint) + "?" + q.Encode();

  auto sockOr = pool.Get();
  if (!sockOr) co_return std::unexpected(broken(sockOr.error().message()));
  hostConn sock = std::move(*sockOr);
  info->conn = &sock.socket();
  struct connGuard {
    postInfo* i;
    ~connGuard() { i->conn = nullptr; }
  } forget{info};
  auto closeConn = [&sock] {
    error_code ec;
    sock.socket().shutdown(tcp::socket::shutdown_both, ec);
    sock.socket().close(ec);
  };
  if (auto st = checkAddr(addr); !st) {
    closeConn();
    co_return std::unexpected(st.error());
  }
  if (auto st = checkKey(R.Key); !st) {
    closeConn();
    co_return std::unexpected(st.error());
  }

  http::request<http::empty_body> req{http::verb::post, target, 11};
  req.set(http::field::host, hostPort(addr, R.Port));
  req.set(http::field::content_type, pdf ? "application/pdf" : "application/octet-stream");
  if (!R.Key.empty()) req.set(kKeyHeader, R.Key);
  if (!to.job.empty()) req.set(kJobHeader, to.job);
  req.set(http::field::connection, "close");
  req.chunked(true);

  auto ex = co_await asio::this_coro::executor;
  auto rs = std::make_shared<replyState>(ex);
  rs->parser.body_limit(kMaxReplyBody);
  auto reading = readReply(rs, sock);
  // A reader that ended by an exception still wakes the job's waits.
  base::Spawn(ex, std::move(reading), base::TaskEnd("读共享端回复异常结束", [rs] {
                if (rs->done) return;
                rs->done = true;
                rs->ev.cancel();
              }));

  countWriter cw{sock, 0, to.sendIdle};
  // Upload: read the job, compress it, send it in chunks; stop as soon as
  // the reply is there.
  std::optional<base::Error> bodyErr;
  error_code sendEc;
  {
    http::request_serializer<http::empty_body> sr{req};
    auto r = co_await (http::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable)) ||
                       sleepFor(to.sendIdle));
    if (r.index() == 1) {
      sendEc = asio::error::timed_out;
    } else {
      sendEc = std::get<0>(std::get<0>(r));
    }
  }
  ParallelGzipEncoder enc;
  std::string out;
  std::vector<char> buf(kReadPiece);
  while (!sendEc) {
    if (rs->done) break;
    auto r = co_await (body.Read(buf.data(), buf.size()) || waitReply(rs));
    if (r.index() == 1) break;  // the share host answered first
    auto& n = std::get<0>(r);
    if (!n) {
      bodyErr = n.error();
      break;
    }
    out.clear();
    if (*n == 0) {
      if (to.atEnd) {
        auto checking = to.atEnd();
        if (auto st = co_await std::move(checking); !st) {
          bodyErr = st.error();
          break;
        }
      }
      auto fin = enc.Finish(out);
      if (auto st = co_await std::move(fin); !st) {
        bodyErr = st.error();
        break;
      }
    } else {
      record.Bytes += static_cast<int64_t>(*n);
      std::string_view piece(buf.data(), *n);
      auto wr = enc.Write(piece, out);
      if (auto st = co_await std::move(wr); !st) {
        bodyErr = st.error();
        break;
      }
    }
    auto w = co_await (cw.Write(out) || waitReply(rs));
    if (w.index() == 1) break;
    if ((sendEc = std::get<0>(w))) break;
    if (*n == 0) {
      size_t sent = 0;
      auto last = http::make_chunk_last();
      auto lw = co_await (writeCounted(sock, last, sent) || sleepFor(to.sendIdle));
      if (lw.index() == 1) {
        sendEc = asio::error::timed_out;
      } else {
        sendEc = std::get<0>(lw);
      }
      info->bodySent = !sendEc;
      break;
    }
  }

  if (bodyErr) {
    // The job could not be read: the request is cut off, so the share host
    // never takes a partial job for a whole one.
    info->bodyFailed = true;
    closeConn();
    co_await waitReply(rs);
    record.Wire = cw.n;
    co_return std::unexpected(broken(bodyErr->message()));
  }
  if (sendEc == asio::error::timed_out) closeConn();  // the share host stopped taking data
  if (!rs->done) {
    // Sent in full (or the connection broke, which ends the read soon too):
    // wait for the answer.
    auto w = co_await (waitReply(rs) || sleepFor(to.replyWait));
    if (w.index() == 1) {
      closeConn();
      co_await waitReply(rs);
      record.Wire = cw.n;
      co_return std::unexpected(broken("等共享端回复超时"));
    }
  }
  record.Wire = cw.n;
  if (rs->ec) {
    closeConn();
    if (sendEc) co_return std::unexpected(broken(sendEc == asio::error::timed_out ? "发送超时" : sendEc.message()));
    co_return std::unexpected(broken(rs->ec.message()));
  }
  closeConn();
  int status = static_cast<int>(rs->parser.get().result_int());
  info->status = status;
  auto res = Decode<PrintResult>(rs->parser.get().body());
  if (!res) {
    // Not the share host's answer (another device at its old address, a
    // proxy's page): the job was not delivered.
    info->notResult = true;
    co_return base::Fail(replyError(status, rs->parser.get().body()));
  }
  info->answered = true;
  if (!res->OK && res->Error.empty()) res->Error = statusText(status);
  co_return *res;
}

}  // namespace rprint
