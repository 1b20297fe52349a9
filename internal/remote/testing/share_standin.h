// A share host stand-in for tests and benchmarks: an HTTP server on
// 127.0.0.1 that speaks enough of the share protocol to receive jobs, and
// that can be told to accept, to refuse at any point of the upload, to
// stall, or to cut the connection. Given a TLS context it speaks TLS only
// (a share host with an identity, or an impostor with another one). It runs
// on a thread of its own; the destructor stops it and closes every
// connection.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/base/url.h"
#include "internal/codec/gzip.h"
#include "internal/rprint/proto.h"

namespace remote::testing {

namespace standin_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
}  // namespace standin_detail

// One request as the stand-in saw it.
struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  base::Query query;
  bool hasKey = false;
  std::string key;
  std::string contentType;
  std::string job;     // the delivery token header ("" when none came)
  bool chunked = false;
  std::string data;    // decompressed body (unless the behaviour keeps none)
  int64_t bytes = 0;   // decompressed bytes
  int64_t wire = 0;    // compressed bytes read
  bool complete = false;  // the whole body arrived and decompressed cleanly
  std::string gzipError;
};

struct Behaviour {
  enum Kind {
    Accept,  // read everything, answer 200 {"ok":true,"job":N}
    Reply,   // answer `status` with `body` once `after` body bytes were read
    Stall,   // stop reading once `after` body bytes were read; never answer
    Cut,     // reset the connection once `after` body bytes were read
    Pause,   // stop reading for `delay` once `after` body bytes were read, then as Accept
  } kind = Accept;
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  int64_t after = -1;  // compressed body bytes; -1: the whole body; 0: right after the headers
  bool keepData = true;
  std::string sinkPath;  // when set, the decompressed data is written there
  // How long to wait before answering (Accept and Reply), or to stop
  // reading (Pause).
  std::chrono::milliseconds delay{0};
};

class ShareStandin {
 public:
  // Listens on 127.0.0.1:port (0: any free port), or on `addr` (a test's
  // own network namespace: "0.0.0.0" follows the addresses it is given).
  explicit ShareStandin(int port = 0, const std::string& addr = "127.0.0.1",
                        std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : acc(ioc), tlsContext(std::move(tls)) {
    using namespace standin_detail;
    tcp::endpoint ep(asio::ip::make_address(addr), static_cast<unsigned short>(port));
    acc.open(ep.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    listenPort = acc.local_endpoint().port();
    auto accepting = acceptLoop();
    base::Spawn(ioc.get_executor(), std::move(accepting), base::TaskEnd("共享端替身接受连接出错"));
    thread = std::thread([this] { ioc.run(); });
  }
  ~ShareStandin() { Stop(); }
  ShareStandin(const ShareStandin&) = delete;
  ShareStandin& operator=(const ShareStandin&) = delete;

  int Port() const { return listenPort; }

  void Set(Behaviour b) {
    std::lock_guard lk(mu);
    behaviour = std::move(b);
  }
  // The behaviours of the next uploads, one each in order; then Set's.
  void Next(std::vector<Behaviour> list) {
    std::lock_guard lk(mu);
    next.insert(next.end(), list.begin(), list.end());
  }
  // The uploads begun so far (not counting GET requests).
  int Uploads() {
    std::lock_guard lk(mu);
    return uploads;
  }
  // Bytes decompressed so far, over every upload, while they come.
  int64_t DecodedNow() {
    std::lock_guard lk(mu);
    return decodedNow;
  }
  // The answer to a GET of `path` (info, caps).
  void SetGet(const std::string& path, int status, std::string body,
              std::string type = "application/json; charset=utf-8",
              std::map<std::string, std::string> headers = {}) {
    std::lock_guard lk(mu);
    gets[path] = {status, std::move(body), std::move(type), std::move(headers)};
  }

  std::vector<Received> Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
  int Connections() {
    std::lock_guard lk(mu);
    return connections;
  }
  // Every byte that came in on any connection before its request header
  // was read through (the request line and the headers, or whatever else
  // came): what a peer gave away, even when it was no request at all.
  std::string FirstBytes() {
    std::lock_guard lk(mu);
    return first;
  }
  // Connections whose TLS handshake failed (TLS only), and the ones that
  // ended without a whole request header.
  int Handshakes() {
    std::lock_guard lk(mu);
    return handshakes;
  }
  int Unfinished() {
    std::lock_guard lk(mu);
    return unfinished;
  }
  // Waits until `n` requests have ended (answered, stalled or cut).
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return requests.size() >= n; });
  }
  bool WaitConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return connections >= n; });
  }

  // Stops the server; every connection is closed.
  void Stop() {
    if (!thread.joinable()) return;
    ioc.stop();
    thread.join();
  }

 private:
  struct canned {
    int status;
    std::string body;
    std::string type;
    std::map<std::string, std::string> headers;
  };

  standin_detail::asio::awaitable<void> acceptLoop() {
    using namespace standin_detail;
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lk(mu);
        connections++;
      }
      cv.notify_all();
      if (tlsContext) {
        auto serving = serveTLS(std::move(s));
        base::Spawn(ioc.get_executor(), std::move(serving), base::TaskEnd("共享端替身连接出错"));
      } else {
        auto serving = servePlain(std::move(s));
        base::Spawn(ioc.get_executor(), std::move(serving), base::TaskEnd("共享端替身连接出错"));
      }
    }
  }

  standin_detail::asio::awaitable<void> servePlain(standin_detail::tcp::socket s) {
    co_await serve(s);
  }

  standin_detail::asio::awaitable<void> serveTLS(standin_detail::tcp::socket sock) {
    using namespace standin_detail;
    asio::ssl::stream<tcp::socket> s(std::move(sock), *tlsContext);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lk(mu);
      handshakes++;
      co_return;
    }
    co_await serve(s);
  }

  template <class Stream>
  standin_detail::asio::awaitable<void> serve(Stream& s) {
    using namespace standin_detail;
    Behaviour b;
    {
      std::lock_guard lk(mu);
      b = behaviour;
    }
    auto pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      if (d.count() <= 0) co_return;
      asio::steady_timer t(ioc, d);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    beast::flat_buffer fb;
    http::request_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    // The header comes in raw pieces first, so that every byte that came is
    // kept, a request or not (a TLS greeting to a plain server, say).
    for (;;) {
      std::string_view have(static_cast<const char*>(fb.cdata().data()), fb.size());
      if (have.find("\r\n\r\n") != std::string_view::npos) break;
      auto piece = fb.prepare(4096);
      auto [ec, n] = co_await s.async_read_some(piece, asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lk(mu);
        first.append(static_cast<const char*>(piece.data()), n);
      }
      fb.commit(n);
      if (ec || fb.size() > 65536) {
        std::lock_guard lk(mu);
        unfinished++;
        co_return;
      }
    }
    auto [hec, hn] = co_await http::async_read_header(s, fb, p, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    Received r;
    auto& req = p.get();
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = base::ParseQuery(r.target.substr(q + 1));
    if (auto it = req.find("X-VeziZadud-Key"); it != req.end()) {
      r.hasKey = true;
      r.key = std::string(it->value());
    }
    r.contentType = std::string(req[http::field::content_type]);
    r.job = std::string(req[rprint::kJobHeader]);
    r.chunked = req.chunked();

    if (r.method == "GET") {
      canned c{404, "404 page not found\n", "text/plain; charset=utf-8", {}};
      {
        std::lock_guard lk(mu);
        if (auto it = gets.find(r.path); it != gets.end()) c = it->second;
      }
      record(std::move(r));
      co_await answer(s, c.status, c.body, c.type, c.headers);
      co_return;
    }

    {
      std::lock_guard lk(mu);
      uploads++;
      if (!next.empty()) {
        b = next.front();
        next.erase(next.begin());
      }
    }
    codec::GzipDecoder dec;
    std::FILE* sink = b.sinkPath.empty() ? nullptr : std::fopen(b.sinkPath.c_str(), "wb");
    std::vector<char> in(64 * 1024), out(256 * 1024);
    bool acted = false;
    auto act = [&]() -> asio::awaitable<bool> {  // true: the connection is done
      acted = true;
      if (b.kind == Behaviour::Reply) {
        co_await pause(b.delay);
        co_await answer(s, b.status, b.body, b.contentType);
        co_return false;
      }
      if (b.kind == Behaviour::Cut) {
        boost::system::error_code ec;
        beast::get_lowest_layer(s).set_option(asio::socket_base::linger(true, 0), ec);
        beast::get_lowest_layer(s).close(ec);
        co_return true;
      }
      if (b.kind == Behaviour::Stall) {
        asio::steady_timer forever(ioc, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return true;
      }
      co_return false;
    };
    // Reads the whole body and answers it as Accept does.
    const bool takes = b.kind == Behaviour::Accept || b.kind == Behaviour::Pause;
    bool paused = false;
    bool bad = false;
    if (b.after == 0 && !takes) {
      record(r);  // seen; the body never comes in
      if (co_await act()) co_return;
    }
    while (!p.is_done()) {
      req.body().data = in.data();
      req.body().size = in.size();
      // A piece at a time, so that what came is decoded as it comes.
      auto [ec, n] = co_await http::async_read_some(s, fb, p, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      size_t got = in.size() - req.body().size;
      r.wire += static_cast<int64_t>(got);
      if (got > 0 && !bad && !acted) {
        dec.Feed(std::string_view(in.data(), got));
        for (;;) {
          auto k = dec.Read(out.data(), out.size());
          if (!k) {
            bad = true;
            r.gzipError = k.error().message();
            break;
          }
          if (*k == 0) break;
          r.bytes += static_cast<int64_t>(*k);
          {
            std::lock_guard lk(mu);
            decodedNow += static_cast<int64_t>(*k);
          }
          if (sink) std::fwrite(out.data(), 1, *k, sink);
          if (b.keepData) r.data.append(out.data(), *k);
        }
      }
      if (ec) break;
      if (b.kind == Behaviour::Pause && !paused && r.wire >= b.after) {
        paused = true;
        co_await pause(b.delay);
      }
      if (!acted && !takes && b.after > 0 && r.wire >= b.after) {
        record(r);
        if (co_await act()) {
          if (sink) std::fclose(sink);
          co_return;
        }
      }
    }
    if (sink) std::fclose(sink);
    if (!acted) {
      if (p.is_done() && !bad) {
        auto fin = dec.Finish();
        r.complete = fin.has_value();
        if (!fin) r.gzipError = fin.error().message();
      }
      int64_t no = 0;
      {
        std::lock_guard lk(mu);
        no = ++jobNo;
      }
      record(r);
      if (takes) {
        rprint::PrintResult res{true, no, ""};
        // Named: g++ 12 destroys temporaries of a co_await expression twice.
        std::string body = base::json::Dump(ToJSON(res)) + "\n";
        std::string type = "application/json; charset=utf-8";
        if (b.kind == Behaviour::Accept) co_await pause(b.delay);
        co_await answer(s, 200, body, type);
      } else if (p.is_done()) {
        co_await act();
      }
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_send, ec);
    // Let the client see the answer before the connection goes.
    char sinkBuf[4096];
    for (;;) {
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(sinkBuf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
  }

  template <class Stream>
  standin_detail::asio::awaitable<void> answer(Stream& s, int status,
                                               const std::string& body, const std::string& type,
                                               const std::map<std::string, std::string>& headers = {}) {
    using namespace standin_detail;
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (const auto& [k, v] : headers) res.set(k, v);
    if (!type.empty() && !body.empty()) res.set(http::field::content_type, type);
    res.set(http::field::connection, "close");
    res.body() = body;
    res.prepare_payload();
    co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
  }

  void record(Received r) {
    {
      std::lock_guard lk(mu);
      requests.push_back(std::move(r));
    }
    cv.notify_all();
  }

  standin_detail::asio::io_context ioc;
  standin_detail::tcp::acceptor acc;
  std::shared_ptr<boost::asio::ssl::context> tlsContext;
  std::string first;
  int handshakes = 0;
  int unfinished = 0;
  int listenPort = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  Behaviour behaviour;
  std::vector<Behaviour> next;
  int uploads = 0;
  int64_t decodedNow = 0;
  std::map<std::string, canned> gets;
  std::vector<Received> requests;
  int connections = 0;
  int64_t jobNo = 0;
};

}  // namespace remote::testing
