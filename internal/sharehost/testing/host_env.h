// Test helpers for the share host: a Host on loopback port 0 with test
// doubles behind it, and a small blocking HTTP client. Header only; used by
// the host's tests.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "internal/base/testing/scratch.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/codec/gzip.h"
#include "internal/sharehost/host.h"
#include "internal/rprint/joblog.h"
#include "internal/rprint/testing/fake_pdf_printer.h"
#include "internal/rprint/testing/fake_spooler.h"
#include "internal/tlsid/identity.h"

namespace sharehost::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

using base::testing::TempDir;

inline std::string Gzip(std::string_view data) {
  codec::GzipEncoder enc;
  std::string out;
  EXPECT_TRUE(enc.Write(data, out).has_value());
  EXPECT_TRUE(enc.Finish(out).has_value());
  return out;
}

inline rprint::PrinterInfo Printer(std::string name, std::string driver = "Generic Driver") {
  rprint::PrinterInfo p;
  p.Name = std::move(name);
  p.Driver = std::move(driver);
  p.Port = "USB001";
  p.Status = "就绪";
  p.Online = true;
  return p;
}

// Waits until cond() holds, checking often; false after `limit`.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A share host on loopback with a fake spooler (and, on request, a fake
// PDF printer), served by two threads; stopped and cleaned up at the end.
struct HostFixture {
  TempDir dir;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<rprint::testing::FakeSpooler> spool = std::make_shared<rprint::testing::FakeSpooler>();
  std::shared_ptr<rprint::testing::FakePDFPrinter> pdf;
  std::shared_ptr<rprint::JobLog> log;
  std::shared_ptr<Host> host = std::make_shared<Host>();

  explicit HostFixture(bool withPDF = true) {
    if (withPDF) pdf = std::make_shared<rprint::testing::FakePDFPrinter>();
    log = std::make_shared<rprint::JobLog>(dir.path() + "/jobs.log", rprint::kJobLogMax);
    host->Spool = spool;
    host->Log = log;
    host->Name = "OFFICE-PC";
    host->Version = "1.0.0";
    host->TempDir = spoolDir();
    host->StateDir = dir.path();
    host->PDF = pdf;
    host->Executor = ioc.get_executor();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~HostFixture() {
    host->Stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  std::string spoolDir() const { return dir.path() + "/spool"; }

  // Gives the host the key pair kept in the fixture's folder (made on the
  // first call), as the service does when sharing is on.
  std::string UseIdentity() {
    auto id = tlsid::LoadOrCreateHostIdentity(dir.path());
    EXPECT_TRUE(id.has_value()) << id.error().message();
    if (!id) return {};
    host->Identity = std::make_shared<const tlsid::HostIdentity>(*id);
    return id->Identity;
  }

  void Start(rprint::ShareConfig cfg) {
    host->SetConfig(std::move(cfg));
    auto st = host->Start(0);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  int port() const { return host->Port(); }

  std::vector<rprint::JobRecord> Jobs() const { return rprint::readJobs(log->path()); }
  // Names in the spool directory (none once every request has ended).
  std::vector<std::string> SpoolFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(spoolDir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

inline rprint::ShareConfig Share(std::string key, std::vector<std::string> printers) {
  rprint::ShareConfig c;
  c.Enabled = true;
  c.Port = rprint::kDefaultSharePort;
  c.Key = std::move(key);
  c.Printers = std::move(printers);
  return c;
}

struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
  bool complete = false;  // the whole reply arrived
  std::string error;      // why it did not
};

// One reply read from `stream` (plain or TLS).
template <class Stream>
Reply ReadReply(Stream& stream, beast::flat_buffer& buf) {
  Reply r;
  http::response_parser<http::string_body> p;
  p.body_limit(1ull << 32);
  beast::error_code ec;
  http::read(stream, buf, p, ec);
  if (p.is_header_done()) {
    r.status = p.get().result_int();
    r.headers = p.get().base();
  }
  r.body = p.get().body();
  r.complete = !ec && p.is_done();
  if (ec) r.error = ec.message();
  return r;
}

// One request on `stream`, and its reply.
template <class Stream>
Reply DoRequest(Stream& stream, beast::flat_buffer& buf, http::verb method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::optional<std::string> body) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  if (body) {
    // Like the forwarders: a streamed body in chunked coding.
    req.body() = *body;
    req.chunked(true);
  }
  beast::error_code ec;
  http::write(stream, req, ec);
  // A refusal may come before the body has gone out.
  return ReadReply(stream, buf);
}

// A blocking connection to 127.0.0.1 with a receive time limit, so that a
// test fails rather than hangs.
struct Client {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buf;

  explicit Client(int port) {
    stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void SendRaw(std::string_view bytes) { asio::write(stream.socket(), asio::buffer(bytes)); }
  void HalfClose() { stream.socket().shutdown(tcp::socket::shutdown_send); }

  Reply Read() { return ReadReply(stream, buf); }

  Reply Do(http::verb method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           std::optional<std::string> body = std::nullopt) {
    return DoRequest(stream, buf, method, target, headers, std::move(body));
  }
};

// The same over TLS, as a client of this product connects: no CA, the
// host's identity read after the handshake. `handshakeError` says why
// there is no connection.
struct TLSClient {
  asio::io_context ioc;
  std::shared_ptr<asio::ssl::context> ctx = tlsid::ClientContext();
  asio::ssl::stream<tcp::socket> stream{ioc, *ctx};
  beast::flat_buffer buf;
  std::string handshakeError;

  explicit TLSClient(int port, const char* from = "127.0.0.1") {
    auto& s = stream.next_layer();
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) handshakeError = ec.message();
  }
  // The identity of the certificate the host showed.
  std::string Peer() { return tlsid::PeerIdentity(stream.native_handle()); }

  Reply Read() { return ReadReply(stream, buf); }
  Reply Do(http::verb method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           std::optional<std::string> body = std::nullopt) {
    return DoRequest(stream, buf, method, target, headers, std::move(body));
  }
};

inline Reply Get(int port, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Client c(port);
  return c.Do(http::verb::get, target, headers);
}

inline Reply Post(int port, const std::string& target, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Client c(port);
  return c.Do(http::verb::post, target, headers, std::move(body));
}

}  // namespace sharehost::testing
