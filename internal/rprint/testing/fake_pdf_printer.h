// A PDFPrinter test double: tells the capabilities it is given, records
// each job with a copy of its file and its mark, finds jobs by their mark,
// tells the states it is given, and fails on demand. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/rprint/proto.h"

namespace rprint::testing {

class FakePDFPrinter : public PDFPrinter {
 public:
  struct Job {
    std::string printer;
    std::string doc;
    std::string path;
    std::string data;  // the file's contents when PrintPDF was called
    PDFOptions options;
    std::string mark;
    int64_t number = 0;  // the job's number in this print system
  };

  void SetCaps(const std::string& printer, PrinterCaps caps);
  // PrintPDF fails with `message` (none: it prints again).
  void FailPrint(std::optional<std::string> message);
  // PrintPDF takes the job and then fails with `message`, like a tool
  // killed by its deadline after the print system had taken the job.
  void FailAfterTaking(std::optional<std::string> message);
  // FindMarked can't tell, with `message` (none: it answers again).
  void FailFind(std::optional<std::string> message);
  // Runs at the start of each PrintPDF, on the caller's thread.
  void OnPrint(std::function<void()> f);
  // What JobStates tells of the job marked `mark` (none: the print system
  // no longer knows it). Without one, a job this double printed is
  // "pending" and any other unknown.
  void SetJobState(const std::string& mark, std::optional<JobStatus> state);
  // JobStates can't ask, with `message` (none: it answers again).
  void FailStates(std::optional<std::string> message);

  std::vector<Job> Jobs() const;
  int FindCalls() const;
  // Every job JobStates was asked about, in order.
  std::vector<HandedJob> StatesAsked() const;

  std::optional<PrinterCaps> Caps(const std::string& printer) override;
  Result<int64_t> PrintPDF(const std::string& printer, const std::string& doc, const std::string& path,
                           const PDFOptions& options, const std::string& mark) override;
  Result<std::optional<int64_t>> FindMarked(const std::string& printer, const std::string& mark) override;
  Result<std::vector<std::optional<JobStatus>>> JobStates(const std::vector<HandedJob>& jobs) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PrinterCaps> caps_;
  std::optional<std::string> printErr_;
  std::optional<std::string> takenErr_;
  std::optional<std::string> findErr_;
  int findCalls_ = 0;
  int64_t nextJob_ = 301;
  std::function<void()> onPrint_;
  std::vector<Job> jobs_;
  std::map<std::string, std::optional<JobStatus>> states_;
  std::optional<std::string> statesErr_;
  std::vector<HandedJob> asked_;
};

}  // namespace rprint::testing
