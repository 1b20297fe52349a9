/*
 * Adds a remote printer in one coroutine that fills a NewRemote step by step and hands it to
 * AddRemote at the end. The input is checked first, then the host's information is fetched, then
 * the printer's capabilities, using the identity learnt in between as the pin. Any refusal before
 * the last step leaves the configuration untouched.
 */
#include "cmd/print-service/webui_remotes.h"

#include <chrono>
#include <optional>

#include "cmd/print-service/webui_messages.h"
#include "internal/base/async.h"
#include "internal/base/fold.h"
#include "internal/base/ipaddr.h"
#include "internal/base/log.h"
#include "internal/remote/client.h"

namespace webui {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kAddInfoLimit{8};
constexpr std::chrono::seconds kAddCapsLimit{15};

}  // namespace

// hosts and changes are held by reference across the awaits, so they must outlive the coroutine;
// req is taken by value and lives in its frame.
asio::awaitable<base::Result<std::string>> addPrinter(ShareHosts& hosts, runtime::ConfigOps& changes, int sharePort,
                                                      AddRequest req) {
  // Only a literal IP address is accepted; a host name is refused before any request goes out.
  if (!base::IsIPLiteral(req.addr) || req.printer.empty()) co_return base::Fail(kBadRequest);
  runtime::NewRemote n;
  n.Addr = req.addr;
  n.Port = sharePort;
  n.Key = std::string(base::TrimSpace(req.key));
  n.LocalName = req.name;
  if (auto st = remote::checkKey(n.Key); !st) co_return base::Fail(st.error().message());

  // Whether the new remote is pinned, and to which identity, is decided by
  // FetchInfoToPin alone: the identity its TLS handshake showed.
  remote::InfoReplyFunc ask = [&hosts](std::string addr, int port, std::string key, std::string pin,
                                       std::chrono::milliseconds limit) {
    return hosts.fetchInfo(std::move(addr), port, std::move(key), std::move(pin), limit);
  };
  auto asking = remote::FetchInfoToPin(req.addr, sharePort, n.Key,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kAddInfoLimit), ask);
  auto reply = co_await std::move(asking);
  if (!reply) co_return base::Fail("连不上对方电脑：" + reply.error().message());
  // The identity shown here becomes the pin of the capabilities request below, so both answers
  // must come from the same host.
  n.Identity = reply->Shown;
  n.Host = std::move(reply->Info);
  if (!n.Host.Authorized) co_return base::Fail("访问口令不对");
  if (!n.Host.PDF) co_return base::Fail(kOldHost);
  std::optional<rprint::PrinterInfo> found;
  if (n.Host.Printers) {
    for (const auto& p : *n.Host.Printers) {
      // The name must match exactly; if the host lists it twice, the last entry wins.
      if (p.Name == req.printer) found = p;
    }
  }
  if (!found) co_return base::Fail("对方没有共享打印机「" + req.printer + "」");
  n.Printer = std::move(*found);
  auto fetched = co_await hosts.fetchCaps(req.addr, sharePort, n.Key, n.Identity, req.printer,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kAddCapsLimit));
  // Missing capabilities do not stop the adding: n.Caps keeps its default and the failure is only
  // logged.
  if (fetched) {
    n.Caps = std::move(*fetched);
  } else {
    base::Logf("读打印机能力失败（用常见选项）: {}", fetched.error().message());
  }
  // The print system and the file block: the operation runs on the
  // blocking pool, so that no lock is held across an await.
  auto commit = [&changes, &n] { return changes.AddRemote(n); };
  // The lambda refers to n in this coroutine's frame, which stays alive while it is suspended
  // here.
  co_return co_await base::RunBlocking(std::move(commit));
}

}  // namespace webui
