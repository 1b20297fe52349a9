// The share protocol: its paths, headers and content type, its JSON
// records, and the three interfaces through which the shared code reaches
// a print system.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/rprint/pdf.h"

namespace rprint {

using base::Result;

// The names on the wire, the same on both sides.
inline constexpr const char* kPathInfo = "/v1/info";
inline constexpr const char* kPathCaps = "/v1/caps";
inline constexpr const char* kPathDriver = "/v1/driver";
inline constexpr const char* kPathPrint = "/v1/print";
inline constexpr const char* kPathPrintPDF = "/v1/print-pdf";
// What became of a job the share host printed, by its delivery token
// ("token", 32 hex digits): a JobStatus.
inline constexpr const char* kPathJob = "/v1/job";
// Its 404 error: the share host keeps no such token (never had it, or has
// forgotten it), or its print system no longer knows the job.
inline constexpr const char* kJobUnknown = "共享端不知道这个作业";
inline constexpr const char* kKeyHeader = "X-VeziZadud-Key";
inline constexpr const char* kDriverHeader = "X-VeziZadud-Driver";
inline constexpr const char* kEnvHeader = "X-VeziZadud-Env";
inline constexpr const char* kInfHeader = "X-VeziZadud-Inf";
// A job's delivery token (32 hex digits): the same through every retry of
// the job, so that a share host that remembers the jobs it printed answers
// a repeat without printing it again. Peers that don't know it ignore it.
inline constexpr const char* kJobHeader = "X-VeziZadud-Job";
// In a "/v1/info" reply: "1" when the share host remembers delivery tokens.
inline constexpr const char* kDedupeHeader = "X-VeziZadud-Dedupe";
// In a "/v1/info" reply: "1" when the share host answers "/v1/job".
inline constexpr const char* kJobStateHeader = "X-VeziZadud-JobState";
// In every reply of a share host of this product: its identity, the
// SHA-256 of its certificate ("sha256:" and 64 lower-case hex digits), the
// same over plain HTTP and TLS. Peers that don't know it ignore it.
inline constexpr std::string_view kIdentityHeader = "X-VeziZadud-Identity";
inline constexpr const char* kJSONType = "application/json; charset=utf-8";

struct PrinterInfo {
  std::string Name;
  std::string Driver;
  std::string Port;
  std::string Status;
  bool Online = false;
  int Jobs = 0;
  bool Default = false;
};

struct HostInfo {
  std::string Name;
  std::string Version;
  bool NeedKey = false;
  bool Authorized = false;
  std::optional<std::vector<std::string>> Addrs;
  std::optional<std::vector<PrinterInfo>> Printers;
  bool PDF = false;  // "pdf" written only when true
};

struct PrinterCaps {
  bool Duplex = false;
  bool Color = false;
  std::optional<std::vector<std::string>> Media;
  std::optional<std::vector<std::string>> Sources;
};

struct PrintResult {
  bool OK = false;
  int64_t Job = 0;
  std::string Error;  // written only when not empty
};

// What became of a job a share host printed, as its print system tells
// ("/v1/job"). State is one of "pending", "held", "processing",
// "completed", "canceled", "aborted"; Pages counts the pages printed so far
// (0 when the print system does not count); Reasons are the printer's and
// the job's conditions that matter to a person, as IPP keywords (a
// printer's without the severity suffix "-report", "-warning" or "-error":
// "media-empty", "paused", "aborted-by-system"; never null on the wire);
// Message is the print system's own text, may be empty.
struct JobStatus {
  std::string State;
  int64_t Pages = 0;
  std::vector<std::string> Reasons;
  std::string Message;
};

// A job a share host handed to its print system: the printer, the print
// system's number for it (0 when it did not say), and the delivery token
// it was marked with.
struct HandedJob {
  std::string Printer;
  int64_t Job = 0;
  std::string Mark;
};

struct DriverPkg {
  std::string Name;
  std::string Dir;
  std::string Inf;
  bool Inbox = false;
  std::string Env;
};

base::json::Value ToJSON(const PrinterInfo& v);
base::json::Value ToJSON(const HostInfo& v);
base::json::Value ToJSON(const PrinterCaps& v);
base::json::Value ToJSON(const PrintResult& v);
base::json::Value ToJSON(const JobStatus& v);
Result<void> FromJSON(const base::json::Value& j, PrinterInfo& v);
Result<void> FromJSON(const base::json::Value& j, HostInfo& v);
Result<void> FromJSON(const base::json::Value& j, PrinterCaps& v);
Result<void> FromJSON(const base::json::Value& j, PrintResult& v);
Result<void> FromJSON(const base::json::Value& j, JobStatus& v);
// Parses JSON text into a record.
template <class T>
Result<T> Decode(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (auto st = FromJSON(*v, out); !st) return std::unexpected(st.error());
  return out;
}

// What a print system tells about the job a queue is printing now.
struct CurrentDocInfo {
  std::string Doc;
  std::string User;
  int Job = 0;  // the job's number in the print system; 0 when unknown
  // The print system's lasting name of the job (CUPS's "job-uuid", its 32
  // hex digits), the same when the print system sends the job again after
  // its own restart. Empty when unknown, and for a job its owner printed
  // again after it had completed: that is a new print.
  std::string Lasting;
  // The delivery token the job carries when it is a job this service handed
  // back (it keeps the token of the job it came from); empty otherwise,
  // and for such a job its owner printed again after it had completed.
  std::string Delivery;
  // The print system did not answer the question (it is stopping or
  // starting); an answer without a job leaves this false.
  bool Unanswered = false;
  // CUPS's "job-uuid" as well, but whatever became of the job before: also
  // for a job printed again after it completed or was given up. Empty when
  // unknown.
  std::string UUID;
};

// What a forwarder asks the local print system about the job it is
// sending: the job a queue is printing now. Implementations are
// thread-safe; the call may block.
class JobInfo {
 public:
  virtual ~JobInfo() = default;
  // All empty when the print system can't tell.
  virtual CurrentDocInfo CurrentDoc(const std::string& queue) = 0;
};

// The local print system as a share host uses it: the printers it offers,
// raw printing and driver packages. Implementations are thread-safe; every
// operation may block.
//
// A job a share host hands over carries a `mark`, the sender's delivery
// token ("" when it gave none): the print system keeps it with the job, so
// that PDFPrinter::FindMarked finds the job again after a hand-over whose
// outcome is unknown (a tool killed by its deadline after the print system
// had taken the job).
class Spooler {
 public:
  virtual ~Spooler() = default;
  virtual Result<std::vector<PrinterInfo>> Printers() = 0;
  // Prints raw printer data read from `data` to its end; the job number.
  virtual Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc,
                                   base::Reader& data, const std::string& mark) = 0;
  virtual Result<DriverPkg> DriverPackage(const std::string& driver) = 0;
};

// How a share host prints PDF files, and what it asks its print system
// about the jobs it handed over (raw ones too: the Spooler prints them into
// the same print system). Thread-safe; may block.
class PDFPrinter {
 public:
  virtual ~PDFPrinter() = default;
  virtual std::optional<PrinterCaps> Caps(const std::string& printer) = 0;
  // `mark`: see Spooler. The print system's number for the job; 0 when it
  // did not say.
  virtual Result<int64_t> PrintPDF(const std::string& printer, const std::string& doc,
                                   const std::string& path, const PDFOptions& options,
                                   const std::string& mark) = 0;
  // The number of the job on `printer` that carries `mark`, whatever became
  // of it since (printed, cancelled); none when the print system surely has
  // no such job that could still print; an error when it can't tell.
  virtual Result<std::optional<int64_t>> FindMarked(const std::string& printer, const std::string& mark) = 0;
  // The state of each job, in the order given; none for a job the print
  // system no longer knows (or knows under another mark). A job whose
  // number is 0 is looked for by its mark. An error when the print system
  // can't be asked.
  virtual Result<std::vector<std::optional<JobStatus>>> JobStates(const std::vector<HandedJob>& jobs) = 0;
};

// A queue's job options read from the print system, and whether they were found.
using JobOptionsFunc = std::function<std::pair<PDFOptions, bool>(const std::string& queue)>;

}  // namespace rprint
