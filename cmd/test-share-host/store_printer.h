// The print system of the test share host: a list of printers given on the
// command line, and a printer that stores each job in a folder instead of
// printing it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/rprint/proto.h"

namespace testhost {

// Stores each job as DIR/job-NNNN.pdf (or .raw) with DIR/job-NNNN.json beside
// it: {"printer","doc","options":{...},"bytes"}, and "mark" for a job with a
// delivery mark. The JSON is written last, through a rename, so a reader
// that sees it sees the whole job; FindMarked reads the marks back from it,
// and JobStates tells every job stored with its mark as "completed".
class StorePrinter : public rprint::Spooler, public rprint::PDFPrinter {
 public:
  // Numbering goes on after the jobs already in `dir`, so a restarted host
  // never overwrites what an earlier run received.
  // With a `faultFile`, its "502" fault refuses every job (see fault.h).
  StorePrinter(std::string dir, std::vector<rprint::PrinterInfo> printers, rprint::PrinterCaps caps,
               std::string faultFile = "");

  rprint::Result<std::vector<rprint::PrinterInfo>> Printers() override { return printers_; }
  rprint::Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data,
                                   const std::string& mark) override;
  rprint::Result<rprint::DriverPkg> DriverPackage(const std::string& driver) override;

  std::optional<rprint::PrinterCaps> Caps(const std::string& printer) override;
  rprint::Result<int64_t> PrintPDF(const std::string& printer, const std::string& doc, const std::string& path,
                                   const rprint::PDFOptions& options, const std::string& mark) override;
  rprint::Result<std::optional<int64_t>> FindMarked(const std::string& printer, const std::string& mark) override;
  rprint::Result<std::vector<std::optional<rprint::JobStatus>>> JobStates(
      const std::vector<rprint::HandedJob>& jobs) override;

 private:
  rprint::Result<void> record(int64_t n, const std::string& printer, const std::string& doc,
                              const rprint::PDFOptions* options, int64_t bytes, const std::string& mark);
  int64_t next() { return ++count_; }

  // The print system's refusal while the "502" fault is on.
  std::optional<base::Error> refusal() const;

  std::string dir_;
  std::string faultFile_;
  std::vector<rprint::PrinterInfo> printers_;
  rprint::PrinterCaps caps_;
  std::atomic<int64_t> count_{0};
};

}  // namespace testhost
