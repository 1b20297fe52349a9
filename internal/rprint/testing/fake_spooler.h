// A Spooler test double: lists the printers it is given, records what it is
// asked to print, and fails on demand. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/rprint/proto.h"

namespace rprint::testing {

class FakeSpooler : public Spooler {
 public:
  struct RawJob {
    std::string printer;
    std::string doc;
    std::string data;
    std::string mark;
  };

  void SetPrinters(std::vector<PrinterInfo> list);
  // Printers() fails with `message` (none: it lists again).
  void FailPrinters(std::optional<std::string> message);
  // PrintRaw fails with `message` after reading the data.
  void FailPrint(std::optional<std::string> message);
  void SetDriver(const std::string& driver, DriverPkg pkg);
  // Runs before each PrintRaw and Printers call, on the caller's thread
  // (to hold a call, or to watch it).
  void OnPrint(std::function<void()> f);
  void OnPrinters(std::function<void()> f);
  std::vector<RawJob> Jobs() const;
  int PrintersCalls() const;

  Result<std::vector<PrinterInfo>> Printers() override;
  Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data,
                           const std::string& mark) override;
  Result<DriverPkg> DriverPackage(const std::string& driver) override;

 private:
  mutable std::mutex mu_;
  std::vector<PrinterInfo> printers_;
  std::optional<std::string> printersErr_;
  std::optional<std::string> printErr_;
  std::vector<std::pair<std::string, DriverPkg>> drivers_;
  std::function<void()> onPrint_;
  std::function<void()> onPrinters_;
  std::vector<RawJob> jobs_;
  int64_t nextJob_ = 41;
  int printersCalls_ = 0;
};

}  // namespace rprint::testing
