// The spooler of a share host on this computer: the local CUPS queues that
// other computers may print to.
//
// Thread-safety: every operation may be called from any thread at once;
// the only shared state is the read-only ippClient.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/macprint/ipp.h"
#include "internal/macprint/run.h"
#include "internal/rprint/proto.h"

namespace macprint {

// The refusal of a driver download: the peers print through the PDF path.
inline constexpr const char* kNoDriverPackage = "本机打印机不提供驱动下载，请用 PDF 方式打印";

// Printer status texts.
inline constexpr const char* kStatusIdle = "就绪";
inline constexpr const char* kStatusPrinting = "正在打印";
inline constexpr const char* kStatusStopped = "已暂停";
inline constexpr const char* kStatusOffline = "脱机";

class ShareSpooler : public rprint::Spooler {
 public:
  explicit ShareSpooler(std::shared_ptr<const ippClient> client);

  // The local queues, without the service's own ("Viri_…") ones.
  Result<std::vector<rprint::PrinterInfo>> Printers() override;
  // The deadline of "lp". Tests shorten it; the service keeps the default.
  std::chrono::milliseconds lpTimeout = kLpTimeout;

  // Prints the data as it is (no filters) and gives the CUPS job number;
  // the job carries `mark` (see share_jobs.h).
  Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data,
                           const std::string& mark) override;
  Result<rprint::DriverPkg> DriverPackage(const std::string& driver) override;

 private:
  std::shared_ptr<const ippClient> c_;
};

// One queue of a CUPS-Get-Printers answer as a share host reports it.
rprint::PrinterInfo printerFromAttrs(const ippPrinter& attrs);

// The device URI's scheme and host (with its port), never its user or
// password: "socket://10.0.0.5:9100", "usb://Maker"; only the scheme when
// the URI names no host.
std::string devicePort(std::string_view uri);

// Whether the queue is one of this service's own (they forward to other
// share hosts; sharing them would loop).
bool ownQueue(std::string_view name);

// The CUPS job number in lp's answer ("request id is Office-12 (1 file(s))"),
// or 0.
int64_t lpJobNumber(std::string_view output);

}  // namespace macprint
