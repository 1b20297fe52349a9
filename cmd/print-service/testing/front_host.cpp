#include "front_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <algorithm>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How much of an upload ResetUpload reads before it resets: enough that the
// client is well into sending its body.
constexpr size_t kResetAfter = 64 * 1024;
// The length of 19 is the 18 characters of the text plus its newline; change both together.
constexpr const char* kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
    "Connection: close\r\n\r\n404 page not found\n";

void resetAndClose(int fd) {
  // Lingering on with a zero timeout makes close drop unsent data and send a reset instead of an
  // orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Matches by prefix, so a query string or a longer path after "/v1/print" still counts as an
// upload.
bool isUpload(std::string_view target) { return target.rfind("/v1/print", 0) == 0; }

}  // namespace

FrontHost::FrontHost(std::string ip, int port, int backPort, Mode mode)
    : ip_(std::move(ip)), port_(port), backPort_(backPort), mode_(mode) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    // listenFd_ stays -1, so ok() is false and the destructor has nothing to stop.
    return;
  }
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FrontHost::~FrontHost() {
  stopping_ = true;
  // The shutdown wakes a blocked accept. The descriptor is closed after the join, so its number
  // cannot be reused while the acceptor still holds it.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, because each needs mu_ to take its descriptor off
    // the list.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

int FrontHost::Uploads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(uploads_.size());
}

std::vector<std::chrono::steady_clock::time_point> FrontHost::UploadTimes() {
  std::lock_guard lock(mu_);
  return uploads_;
}

void FrontHost::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void FrontHost::serve(int fd) {
  Mode mode = mode_.load();
  if (mode == Mode::Refuse) {
    {
      std::lock_guard lock(mu_);
      std::erase(openFds_, fd);
    }
    resetAndClose(fd);
    return;
  }
  asio::io_context io;
  tcp::socket client(io);
  client.assign(tcp::v4(), fd);
  auto finish = [&](bool reset) {
    {
      std::lock_guard lock(mu_);
      // Taken off the list before it is closed, so the destructor cannot shut down an unrelated
      // socket that got the same number.
      std::erase(openFds_, fd);
    }
    // release takes the descriptor from the Asio socket, which would otherwise close it a second
    // time.
    int native = client.release();
    if (reset) {
      resetAndClose(native);
    } else {
      ::shutdown(native, SHUT_WR);
      ::close(native);
    }
  };
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request_parser<http::buffer_body> head;
  head.body_limit(boost::none);
  http::read_header(client, buf, head, ec);
  if (ec) return finish(false);
  std::string target(head.get().target());
  bool upload = isUpload(target);
  if (upload) {
    std::lock_guard lock(mu_);
    uploads_.push_back(std::chrono::steady_clock::now());
  }
  if (mode == Mode::NotFound) {
    asio::write(client, asio::buffer(std::string(kNotFound)), ec);
    return finish(false);
  }

  // The body, read piece by piece as the mode says.
  std::string body;
  std::vector<char> chunk(64 * 1024);
  int64_t got = 0;
  bool misbehave = upload && (mode == Mode::ResetUpload || mode == Mode::SilentUpload);
  while (!head.is_done()) {
    head.get().body().data = chunk.data();
    head.get().body().size = chunk.size();
    http::read(client, buf, head, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    // Beast lowers size to the room left: 65536 with 60000 left means 5536 bytes arrived.
    // need_buffer only says that the chunk is full.
    size_t n = chunk.size() - head.get().body().size;
    got += static_cast<int64_t>(n);
    if (upload) uploadBytes_ += static_cast<int64_t>(n);
    if (!misbehave) body.append(chunk.data(), n);
    if (upload && mode == Mode::ResetUpload && got >= static_cast<int64_t>(kResetAfter)) return finish(true);
    // One 64 KiB chunk per 16 ms is at most 62.5 chunks, or about 3.9 MiB, a second.
    if (upload && mode == Mode::SlowUpload) std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  if (ec) return finish(true);
  // Reached by uploads shorter than kResetAfter, which are reset at their end.
  if (upload && mode == Mode::ResetUpload) return finish(true);
  if (upload && mode == Mode::SilentUpload) {
    // Never answer: wait until the client gives up or the test ends.
    char c;
    while (!stopping_ && ::recv(fd, &c, 1, 0) > 0) {
    }
    return finish(false);
  }

  // Pass the request on and the answer back.
  http::request<http::string_body> req(head.get().base());
  req.body() = std::move(body);
  req.set(http::field::connection, "close");
  // The body is held whole by now, so it goes on with a Content-Length instead of in chunks.
  req.erase(http::field::transfer_encoding);
  req.prepare_payload();
  tcp::socket back(io);
  back.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backPort_)), ec);
  if (!ec) http::write(back, req, ec);
  beast::flat_buffer backBuf;
  http::response_parser<http::string_body> res;
  res.body_limit(boost::none);
  if (!ec) http::read(back, backBuf, res, ec);
  // A share host that cannot be reached or breaks off looks like a reset to the client, not like
  // an HTTP error.
  if (ec) return finish(true);
  auto r = res.release();
  r.keep_alive(false);
  if (hideDedupe_.load()) r.erase("X-VeziZadud-Dedupe");
  http::write(client, r, ec);
  finish(false);
}

}  // namespace testing_support
