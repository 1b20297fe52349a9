// The share host's read-only endpoints: who it is, what a printer can do,
// and a printer's driver package.
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/async.h"
#include "internal/sharehost/host.h"
#include "internal/sharehost/host_http.h"
#include "internal/codec/zip.h"

namespace sharehost {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> Host::handleInfo(hostExchange& x) {
  const rprint::ShareConfig c = config();
  rprint::HostInfo info;
  info.Name = Name;
  info.Version = Version;
  info.NeedKey = !c.Key.empty();
  info.PDF = PDF != nullptr;
  if (Addrs) {
    auto listAddrs = [f = Addrs] { return f(); };
    auto addrs = co_await hostRun(std::move(listAddrs));
    if (!addrs.empty()) info.Addrs = std::move(addrs);
  }
  if (authorized(x)) {
    info.Authorized = true;
    auto listPrinters = [sp = Spool] { return sp->Printers(); };
    auto list = co_await hostRun(std::move(listPrinters));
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
  // This host remembers the jobs it printed (the JSON body stays as
  // every share host writes it).
  x.SetReplyHeader(rprint::kDedupeHeader, "1");
  // ... and, where it can ask its print system, tells what became of them.
  if (answersJobs()) x.SetReplyHeader(rprint::kJobStateHeader, "1");
  const base::json::Value v = ToJSON(info);
  co_await writeJSON(x, 200, v);
}

asio::awaitable<void> Host::handleCaps(hostExchange& x) {
  auto p = co_await sharedPrinter(x);
  if (!p) co_return;
  std::optional<rprint::PrinterCaps> caps;
  if (PDF) {
    auto askCaps = [pdf = PDF, name = p->Name] { return pdf->Caps(name); };
    caps = co_await hostRun(std::move(askCaps));
  }
  if (!caps) caps.emplace();
  if (!caps->Media) caps->Media.emplace();
  if (!caps->Sources) caps->Sources.emplace();
  const base::json::Value v = ToJSON(*caps);
  co_await writeJSON(x, 200, v);
}

asio::awaitable<void> Host::handleDriver(hostExchange& x) {
  auto p = co_await sharedPrinter(x);
  if (!p) co_return;
  auto findPackage = [sp = Spool, driver = p->Driver] { return sp->DriverPackage(driver); };
  auto pkg = co_await hostRun(std::move(findPackage));
  if (!pkg) {
    const hostRefusal failed{500, "读取驱动失败: " + pkg.error().message()};
    co_await writeFailure(x, failed);
    co_return;
  }
  if (pkg->Inbox) {
    http::response<http::string_body> res{http::status::no_content, 11};
    res.set(rprint::kDriverHeader, headerSafe(pkg->Name));
    res.set(rprint::kEnvHeader, headerSafe(pkg->Env));
    co_await x.Reply(std::move(res));
    co_return;
  }

  // The archive is made on the blocking pool piece by piece, and each
  // piece is sent before the next is made. Nothing goes out before the
  // first piece, so an early failure leaves the client with no reply at
  // all; a later one cuts the reply short.
  auto openZip = [dir = pkg->Dir] { return codec::hostZip::Open(dir); };
  auto zip = co_await hostRun(std::move(openZip));
  if (!zip) {
    x.Abort();
    co_return;
  }
  codec::hostZip* z = zip->get();
  bool started = false;
  for (;;) {
    std::string piece;
    auto nextPiece = [z, &piece] { return z->Next(piece); };
    auto done = co_await hostRun(std::move(nextPiece));
    if (!done) {
      x.Abort();
      co_return;
    }
    if (!piece.empty() && !started) {
      http::response<http::empty_body> res{http::status::ok, 11};
      res.set(rprint::kDriverHeader, headerSafe(pkg->Name));
      res.set(rprint::kEnvHeader, headerSafe(pkg->Env));
      res.set(rprint::kInfHeader, headerSafe(pkg->Inf));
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

}  // namespace sharehost
