// The IPP client to the local CUPS daemon: one Get-Jobs request per call,
// carried over HTTP on the daemon's Unix-domain socket or on TCP, and the
// decoder of its answer.
//
// Thread-safety: an ippClient is read-only after start-up; any number of
// threads may call Do and activeJob at once. Every call opens and closes
// its own connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace macprint {

using base::Result;

// Operation and tags used on the wire.
inline constexpr uint16_t kIppGetJobs = 0x000A;
inline constexpr uint16_t kIppGetJobAttributes = 0x0009;
inline constexpr uint16_t kIppGetPrinterAttributes = 0x000B;
inline constexpr uint16_t kCupsGetPrinters = 0x4002;
inline constexpr uint8_t kTagOperation = 0x01;
inline constexpr uint8_t kTagJob = 0x02;
inline constexpr uint8_t kTagEnd = 0x03;
inline constexpr uint8_t kTagPrinter = 0x04;
inline constexpr uint8_t kTagInteger = 0x21;
inline constexpr uint8_t kTagBoolean = 0x22;
inline constexpr uint8_t kTagEnum = 0x23;
inline constexpr uint8_t kTagRange = 0x33;
inline constexpr uint8_t kTagBegCollection = 0x34;
inline constexpr uint8_t kTagEndCollection = 0x37;
inline constexpr uint8_t kTagKeyword = 0x44;
inline constexpr uint8_t kTagURI = 0x45;
inline constexpr uint8_t kTagCharset = 0x47;
inline constexpr uint8_t kTagLanguage = 0x48;
inline constexpr uint8_t kTagMemberName = 0x4A;
inline constexpr uint8_t kTagName = 0x42;

// The service's own attributes of a job it handed back on hold: its
// copies, which the print system must not make itself (it sends such a job
// to the device unchanged, and would send the data once per copy), the
// mark of the copy that the job was made from ...
inline constexpr const char* kHeldCopiesAttr = "rvz-copies";
inline constexpr const char* kHeldTokenAttr = "rvz-held-copy";
// ... and the delivery token of the job it came from, which goes with it.
inline constexpr const char* kHeldDeliveryAttr = "rvz-delivery";

// Status codes.
inline constexpr uint16_t kIppNotFound = 0x0406;  // client-error-not-found

// Job states.
inline constexpr int kJobPending = 3;
inline constexpr int kJobHeld = 4;
inline constexpr int kJobProcessing = 5;
inline constexpr int kJobStopped = 6;
inline constexpr int kJobCanceled = 7;  // then aborted (8) and completed (9): the job has ended
inline constexpr int kJobAborted = 8;
inline constexpr int kJobCompleted = 9;

// Limits of one exchange.
inline constexpr std::chrono::seconds kIppAttemptTimeout{5};
inline constexpr size_t kIppMaxBody = 4 << 20;  // 4 MiB; a longer body is cut here

// One attribute to send: value tag, name and its values (the first carries
// the name, the others are additional values).
struct ippAttr {
  uint8_t tag = 0;
  std::string name;
  std::vector<std::string> values;
};

// The attributes of one group of an answer (a job, or a printer), each
// value as text, in arrival order.
struct ippGroup {
  std::map<std::string, std::vector<std::string>> attrs;

  // The first value of `name`, or "" when absent.
  std::string get(const std::string& name) const;
  // The first value of `name` as a signed decimal integer; 0 when absent or
  // not such a number.
  int64_t Int(const std::string& name) const;
};
// The group of a job (Get-Jobs, Get-Job-Attributes) and of a printer
// (CUPS-Get-Printers, Get-Printer-Attributes).
using ippJob = ippGroup;
using ippPrinter = ippGroup;

// The IPP binary encoding of a request with one operation-attributes group.
std::string encodeRequest(uint16_t op, uint32_t requestId, const std::vector<ippAttr>& attrs);

struct ippResponse {
  uint16_t status = 0;
  std::vector<ippGroup> groups;
  std::optional<base::Error> error;  // status is still set on "IPP 响应不完整"
};

// Decodes a Get-Jobs answer into its status code and its job groups.
ippResponse decodeJobs(std::string_view body);
// The same walk for the groups opened by `groupTag` (kTagPrinter for the
// printer requests); the groups come back in `groups`.
ippResponse decodeGroups(std::string_view body, uint8_t groupTag);
// The groups that `groupTag` opens in an answer; an answer that does not
// decode, or an IPP error status, fails.
Result<std::vector<ippGroup>> answerGroups(std::string_view body, uint8_t groupTag);

// The printer path of a queue: "/printers/" and the name escaped as one
// URL path segment.
std::string printerPath(std::string_view queue);

// The Get-Jobs request for the jobs of a queue that `which` names
// ("not-completed", "all"), with the `requested` attributes.
std::string jobsRequest(std::string_view queue, const std::string& user, std::string_view which,
                        std::vector<std::string> requested);
// The Get-Jobs request for the jobs of a queue that are not completed.
std::string getJobsRequest(std::string_view queue, const std::string& user);
// The same asking only for the jobs' ids, states and state reasons.
std::string jobStatesRequest(std::string_view queue, const std::string& user);

// The CUPS-Get-Printers request for every local queue with the attributes
// that describe it to a share host's peers.
std::string getPrintersRequest(const std::string& user);
// The queues in an answer to that request. CUPS answers "not found"
// when it has no queue at all: that is an empty list, not an error.
Result<std::vector<ippPrinter>> printerList(std::string_view body);
// The Get-Printer-Attributes request for what a queue can do.
std::string printerAttributesRequest(std::string_view queue, const std::string& user);
// The Get-Job-Attributes request for all attributes of one job.
std::string jobAttributesRequest(int jobId, const std::string& user);

class ippClient {
 public:
  std::string socket;  // the daemon's Unix-domain socket; "" = TCP only
  std::string tcp;     // "host:port"
  std::string user;    // requesting user; also the socket's PeerCred user
  // The limit of each attempt. Tests shorten it; the service keeps the default.
  std::chrono::milliseconds attemptTimeout = kIppAttemptTimeout;

  // One IPP exchange: the socket with "PeerCred", the socket without, then
  // TCP. The first success gives the body; when all fail, the TCP error.
  Result<std::string> Do(const std::string& path, const std::string& request) const;
  // Do, and the answer's groups that `groupTag` opens (answerGroups).
  Result<std::vector<ippGroup>> groups(const std::string& path, const std::string& request, uint8_t groupTag) const;

  // The job the queue is printing now (the processing job with the
  // smallest id).
  Result<ippJob> activeJob(const std::string& queue) const;
  // The same, none when CUPS answered without one (an error status
  // included); an error only when CUPS did not answer.
  Result<std::optional<ippJob>> processingJob(const std::string& queue) const;
  // The queue's jobs that are not completed, in the daemon's order, with
  // their ids, states and state reasons.
  Result<std::vector<ippJob>> jobStates(const std::string& queue) const;

  // Every local queue, one group per queue, in the daemon's order; none
  // when CUPS has no queue.
  Result<std::vector<ippPrinter>> printers() const;
  // The names of every local queue, from one request.
  Result<std::vector<std::string>> queueNames() const;
  // The capabilities of one queue (media, sides, colour, sources).
  Result<ippPrinter> printerAttributes(const std::string& queue) const;
  // All attributes of one job.
  Result<ippJob> jobAttributes(int jobId) const;
};

// The client as the service builds it at start-up: the platform's CUPS
// socket, "localhost:631", user "root".
ippClient DefaultIppClient();

}  // namespace macprint
