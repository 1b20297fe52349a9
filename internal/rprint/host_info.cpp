// The share host's read-only endpoints: who it is, what a printer can do,
// and a printer's driver package.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/async.h"
#include "internal/rprint/host.h"
#include "internal/rprint/host_http.h"
#include "internal/rprint/host_zip.h"

namespace rprint {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> Host::handleInfo(hostExchange& x) {
  const ShareConfig c = config();
  HostInfo info;
  info.Name = Name;
  info.Version = Version;
  info.NeedKey = !c.Key.empty();
  info.PDF = PDF != nullptr;
  if (Addrs) {
    auto addrs = co_await base::RunBlocking([f = Addrs] { return f(); });
    if (!addrs.empty()) info.Addrs = std::move(addrs);
  }
  if (authorized(x)) {
    info.Authorized = true;
    auto list = co_await base::RunBlocking([sp = Spool] { return sp->Printers(); });
    if (!list) {
      base::json::Value err = base::json::Value::object();
      err["error"] = list.error().message();
      co_await writeJSON(x, 500, err);
      co_return;
    }
    info.Printers.emplace();
    for (auto& p : *list) {
      if (c.Shared(p.Name)) info.Printers->push_back(std::move(p));
    }
  }
  co_await writeJSON(x, 200, ToJSON(info));
}

asio::awaitable<void> Host::handleCaps(hostExchange& x) {
  auto p = co_await sharedPrinter(x);
  if (!p) co_return;
  std::optional<PrinterCaps> caps;
  if (PDF) {
    caps = co_await base::RunBlocking([pdf = PDF, name = p->Name] { return pdf->Caps(name); });
  }
  if (!caps) caps.emplace();
  if (!caps->Media) caps->Media.emplace();
  if (!caps->Sources) caps->Sources.emplace();
  co_await writeJSON(x, 200, ToJSON(*caps));
}

asio::awaitable<void> Host::handleDriver(hostExchange& x) {
  auto p = co_await sharedPrinter(x);
  if (!p) co_return;
  auto pkg = co_await base::RunBlocking(
      [sp = Spool, driver = p->Driver] { return sp->DriverPackage(driver); });
  if (!pkg) {
    co_await writeJSON(x, 500, ToJSON(PrintResult{false, 0, "读取驱动失败: " + pkg.error().message()}));
    co_return;
  }
  if (pkg->Inbox) {
    http::response<http::string_body> res{http::status::no_content, 11};
    res.set(kDriverHeader, headerSafe(pkg->Name));
    res.set(kEnvHeader, headerSafe(pkg->Env));
    co_await x.Reply(std::move(res));
    co_return;
  }

  // The archive is made on the blocking pool piece by piece, and each
  // piece is sent before the next is made. Nothing goes out before the
  // first piece, so an early failure leaves the client with no reply at
  // all; a later one cuts the reply short.
  auto zip = co_await base::RunBlocking([dir = pkg->Dir] { return hostZip::Open(dir); });
  if (!zip) {
    x.Abort();
    co_return;
  }
  hostZip* z = zip->get();
  bool started = false;
  for (;;) {
    std::string piece;
    auto done = co_await base::RunBlocking([z, &piece] { return z->Next(piece); });
    if (!done) {
      x.Abort();
      co_return;
    }
    if (!piece.empty() && !started) {
      http::response<http::empty_body> res{http::status::ok, 11};
      res.set(kDriverHeader, headerSafe(pkg->Name));
      res.set(kEnvHeader, headerSafe(pkg->Env));
      res.set(kInfHeader, headerSafe(pkg->Inf));
      res.set(http::field::content_type, "application/zip");
      if (auto st = co_await x.StartChunked(std::move(res)); !st) co_return;
      started = true;
    }
    if (!piece.empty()) {
      if (auto st = co_await x.WriteChunk(piece); !st) co_return;
    }
    if (*done) break;
  }
  co_await x.EndChunked();
}

}  // namespace rprint
