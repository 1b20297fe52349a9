// The share-host part of the runtime supervisor: one share host, started,
// reconfigured or stopped as the configuration file says.
#include <memory>

#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/winsys/iface.h"
#include "internal/sharehost/host.h"
#include "internal/runtime/runtime.h"
#include "internal/tlsid/identity.h"

namespace runtime {

void Runtime::applyShare(const rprint::ShareConfig& share) {
  if (!share.Enabled) {
    if (host) {
      stopHost();
      base::Log("共享已关闭");
    }
    return;
  }
  // A new port needs a new host.
  if (host && hostPort != share.Port) stopHost();
  if (host) {
    // The key and the shared printers apply to the next request.
    host->SetConfig(share);
    return;
  }

  auto h = std::make_shared<sharehost::Host>();
  h->Spool = Spool;
  h->Log = Log;
  h->Name = Name;
  h->Version = Version;
  h->PDF = PDF;
  h->Addrs = [] { return winsys::LocalAddrs(); };
  h->Executor = Executor;
  h->Limits = ShareLimits;
  // The host's key pair, made the first time sharing is switched on and
  // kept after. Without it the host still shares, over plain HTTP only:
  // peers of the other editions and clients without a pin go on as before,
  // and a client that keeps a pin refuses a host that can't show it.
  if (auto id = tlsid::LoadOrCreateHostIdentity(base::platform::DataDir())) {
    h->Identity = std::make_shared<const tlsid::HostIdentity>(std::move(*id));
  } else {
    base::Logf("共享端证书不可用，只接受明文连接: {}", id.error().message());
  }
  h->SetConfig(share);
  if (auto st = h->Start(share.Port); !st) {
    base::Logf("共享端启动失败: {}", st.error().message());
    return;
  }
  host = std::move(h);
  hostPort = share.Port;
  base::Logf("共享端已在端口 {} 监听，共享 {}", hostPort,
             base::ListText(share.Printers.value_or(std::vector<std::string>{})));
}

void Runtime::stopHost() {
  if (!host) return;
  host->Stop();
  host.reset();
}

}  // namespace runtime
