// The printer-list cache in front of the share host's Spooler: keeps the
// print system's list of printers, loads it again in the background once it
// is older than its lifetime, and never lets a caller wait for the print
// system once a first list exists. Raw printing and driver packages pass
// through unchanged.
// Thread-safe. The cache lock is never held while the print system is asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/rprint/proto.h"

namespace runtime {

using base::Result;

// How long the supervisor's cache keeps a list.
inline constexpr std::chrono::seconds kPrinterListTTL{10};
// How long a caller waits for the very first list.
inline constexpr std::chrono::seconds kFirstListWait{25};

class cachedSpool : public rprint::Spooler, public std::enable_shared_from_this<cachedSpool> {
 public:
  // `firstWait` is a parameter for tests; the program uses kFirstListWait.
  cachedSpool(std::shared_ptr<rprint::Spooler> inner, std::chrono::milliseconds ttl,
              std::chrono::milliseconds firstWait = kFirstListWait);
  // Wraps `sp` unless it already is a cache.
  static std::shared_ptr<cachedSpool> Wrap(std::shared_ptr<rprint::Spooler> sp, std::chrono::milliseconds ttl);

  Result<std::vector<rprint::PrinterInfo>> Printers() override;
  Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data,
                           const std::string& mark) override;
  Result<rprint::DriverPkg> DriverPackage(const std::string& driver) override;
  // Starts a load now unless one is running; does not wait for it.
  void Refresh();

  const std::shared_ptr<rprint::Spooler>& inner() const { return wrapped; }

 private:
  void startRefreshNoLock();
  void refresh();

  std::shared_ptr<rprint::Spooler> wrapped;
  std::chrono::milliseconds ttl;
  std::chrono::milliseconds firstWait;
  std::mutex mu;
  std::condition_variable readyCv;
  std::vector<rprint::PrinterInfo> list;
  std::optional<base::Error> err;
  std::chrono::steady_clock::time_point at{};  // zero until the first load ends
  bool refreshing = false;
  bool ready = false;
};

}  // namespace runtime
