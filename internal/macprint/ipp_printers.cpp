// The printer requests of the IPP client: the list of local queues, one
// queue's capabilities, and one job's attributes. They serve the share host,
// which offers this computer's queues to other computers.
#include <fmt/format.h>

#include <iterator>

#include "internal/macprint/ipp.h"

namespace macprint {

namespace {

// Asks the daemon for its queues, for one queue's capabilities and for one job, and unpacks the
// answers. Each client method builds its request with a free function, sends it through Do or
// groups and takes what it needs from the decoded groups; queueNames works on the result of
// printers. A missing group is an error when one queue or job was asked for, but an empty list
// when all queues were.
constexpr const char* kPrinterListAttrs[] = {
    "printer-name",  "printer-make-and-model",     "device-uri",       "printer-state",
    "printer-state-reasons", "printer-is-accepting-jobs", "queued-job-count", "printer-type",
};

constexpr const char* kCapsAttrs[] = {
    "media-supported",
    "sides-supported",
    "print-color-mode-supported",
    "media-source-supported",
};

// Copies a constant array of names into the strings that ippAttr holds; the array type is deduced,
// so its length need not be passed.
std::vector<std::string> list(const auto& names) { return {std::begin(names), std::end(names)}; }

}  // namespace

std::string getPrintersRequest(const std::string& user) {
  return encodeRequest(kCupsGetPrinters, 1,
                       {
                           {kTagCharset, "attributes-charset", {"utf-8"}},
                           {kTagLanguage, "attributes-natural-language", {"zh-cn"}},
                           {kTagName, "requesting-user-name", {user}},
                           {kTagKeyword, "requested-attributes", list(kPrinterListAttrs)},
                       });
}

std::string printerAttributesRequest(std::string_view queue, const std::string& user) {
  return encodeRequest(kIppGetPrinterAttributes, 1,
                       {
                           {kTagCharset, "attributes-charset", {"utf-8"}},
                           {kTagLanguage, "attributes-natural-language", {"zh-cn"}},
                           {kTagURI, "printer-uri", {"ipp://localhost" + printerPath(queue)}},
                           {kTagName, "requesting-user-name", {user}},
                           {kTagKeyword, "requested-attributes", list(kCapsAttrs)},
                       });
}

std::string jobAttributesRequest(int jobId, const std::string& user) {
  return encodeRequest(kIppGetJobAttributes, 1,
                       {
                           {kTagCharset, "attributes-charset", {"utf-8"}},
                           {kTagLanguage, "attributes-natural-language", {"zh-cn"}},
                           {kTagURI, "job-uri", {fmt::format("ipp://localhost/jobs/{}", jobId)}},
                           {kTagName, "requesting-user-name", {user}},
                           {kTagKeyword, "requested-attributes", {"all"}},
                       });
}

Result<std::vector<ippPrinter>> printerList(std::string_view body) {
  ippResponse resp = decodeGroups(body, kTagPrinter);
  // This test must come before answerGroups, which would turn 0x0406 into an error. A truncated
  // answer with that status is not taken as an empty list, since resp.error is set.
  if (!resp.error && resp.status == kIppNotFound) return std::vector<ippPrinter>{};
  return answerGroups(body, kTagPrinter);
}

Result<std::vector<ippPrinter>> ippClient::printers() const {
  // The request concerns no single queue, so it is posted to the root path.
  auto body = Do("/", getPrintersRequest(user));
  if (!body) return std::unexpected(body.error());
  return printerList(*body);
}

Result<std::vector<std::string>> ippClient::queueNames() const {
  auto list = printers();
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> names;
  names.reserve(list->size());
  for (const auto& q : *list) {
    // A group without a name is skipped, so the result can be shorter than the list from printers.
    if (auto name = q.get("printer-name"); !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Result<ippPrinter> ippClient::printerAttributes(const std::string& queue) const {
  auto g = groups(printerPath(queue), printerAttributesRequest(queue, user), kTagPrinter);
  if (!g) return std::unexpected(g.error());
  // A success status does not guarantee a printer group; without this check front() would be
  // called on an empty vector.
  if (g->empty()) return base::Fail(fmt::format("CUPS 没有打印机 {}", queue));
  return std::move(g->front());
}

Result<ippJob> ippClient::jobAttributes(int jobId) const {
  // The path carries no id; the daemon learns which job is meant from the job-uri inside the
  // request.
  auto g = groups("/jobs/", jobAttributesRequest(jobId, user), kTagJob);
  if (!g) return std::unexpected(g.error());
  if (g->empty()) return base::Fail(fmt::format("CUPS 没有作业 {}", jobId));
  return std::move(g->front());
}

}  // namespace macprint
