/*
 * Printers answers from a kept list, which refresh replaces on a detached thread. `mu` guards the
 * list, its error, its time and both flags. `refreshing` is set before the thread starts and
 * cleared when its result is in, so loads never overlap.
 */
#include "internal/runtime/cache.h"

#include <thread>

namespace runtime {

cachedSpool::cachedSpool(std::shared_ptr<rprint::Spooler> inner, std::chrono::milliseconds ttl,
                         std::chrono::milliseconds firstWait)
    : wrapped(std::move(inner)), ttl(ttl), firstWait(firstWait) {}

std::shared_ptr<cachedSpool> cachedSpool::Wrap(std::shared_ptr<rprint::Spooler> sp, std::chrono::milliseconds ttl) {
  // A cache passed in keeps its own lifetime; `ttl` is ignored then.
  if (auto c = std::dynamic_pointer_cast<cachedSpool>(sp)) return c;
  return std::make_shared<cachedSpool>(std::move(sp), ttl);
}

// The caller holds `mu`. The thread's shared_ptr keeps the cache alive until the load ends, so a
// shared_ptr must already own this object.
void cachedSpool::startRefreshNoLock() {
  refreshing = true;
  // A thread of its own: callers may be waiting on the blocking pool.
  std::thread([self = shared_from_this()] { self->refresh(); }).detach();
}

Result<std::vector<rprint::PrinterInfo>> cachedSpool::Printers() {
  std::unique_lock lk(mu);
  auto now = std::chrono::steady_clock::now();
  bool never = at == std::chrono::steady_clock::time_point{};
  // With a ttl of 10 s, a list 12 s old starts a load and is still what this call returns.
  if (!refreshing && (never || now - at > ttl)) startRefreshNoLock();
  // Immediate once the first load has ended.
  readyCv.wait_for(lk, firstWait, [this] { return ready; });
  std::vector<rprint::PrinterInfo> copy = list;
  if (err) return std::unexpected(*err);
  return copy;
}

void cachedSpool::refresh() {
  auto got = wrapped->Printers();
  std::lock_guard lk(mu);
  bool first = at == std::chrono::steady_clock::time_point{};
  // A later failure changes neither list nor error, so a failed first load's error stays until a
  // load succeeds.
  if (got || first) {
    if (got) {
      list = std::move(*got);
      err.reset();
    } else {
      list.clear();
      err = got.error();
    }
  }
  // Set after a failure too: Printers then tries again only once the ttl has passed, not at every
  // call.
  at = std::chrono::steady_clock::now();
  refreshing = false;
  if (first) {
    ready = true;
    readyCv.notify_all();
  }
}

void cachedSpool::Refresh() {
  std::lock_guard lk(mu);
  if (!refreshing) startRefreshNoLock();
}

Result<int64_t> cachedSpool::PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data,
                                      const std::string& mark) {
  return wrapped->PrintRaw(printer, doc, data, mark);
}

Result<rprint::DriverPkg> cachedSpool::DriverPackage(const std::string& driver) {
  return wrapped->DriverPackage(driver);
}

}  // namespace runtime
