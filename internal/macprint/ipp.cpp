// IPP request encoding, response decoding and the choice of the active job.
// The HTTP exchange itself is in ipp_http.cpp.
#include "internal/macprint/ipp.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "internal/base/platform.h"

namespace macprint {

namespace {

// Turns queries about a queue's jobs into IPP bytes and the answers back into groups of text
// values. A request goes from jobsRequest through encodeRequest to ippClient::Do; the returned
// body goes through answerGroups, which runs decodeGroups and turns a decoding error or an error
// status into a failed Result. activeJob and processingJob then pick one job, reading numbers back
// out of the stored text with Int. Nothing is kept between calls, so they need no order.
constexpr const char* kRequestedAttrs[] = {
    "job-id",         "job-state", "job-name",         "job-originating-user-name",
    "copies",         "sides",     "media",            "media-source",
    "print-color-mode", "Duplex",  "PageSize",         "InputSlot",
    "ColorModel",     kHeldCopiesAttr, "job-uuid", "time-at-completed", kHeldDeliveryAttr,
};

// Writes the high byte first, as IPP requires, and keeps only the low 16 bits of v: 0x4002 becomes
// the bytes 40 02.
void put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// The caller must have checked that two bytes remain at `at`. The casts to uint8_t stop a byte of
// 0x80 or more from being sign-extended where char is signed.
uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

int32_t get32(std::string_view b, size_t at) {
  // Assembled as unsigned so that a top byte of 0x80 or more can be shifted by 24; the cast then
  // restores the sign, so FF FF FF FE gives -2.
  uint32_t v = (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
               (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  return static_cast<int32_t>(v);
}

// The text of one stored value.
std::string valueText(uint8_t tag, std::string_view v) {
  switch (tag) {
    case kTagInteger:
    case kTagEnum:
      // An integer of the wrong length becomes empty text, which Int later reads as 0.
      return v.size() == 4 ? std::to_string(get32(v, 0)) : std::string();
    case kTagBoolean:
      return v.size() == 1 && v[0] != 0 ? "true" : "false";
    case kTagRange:
      // A range is two 32-bit integers, lower bound first: 1 and 99 become "1-99".
      return v.size() == 8 ? fmt::format("{}-{}", get32(v, 0), get32(v, 4)) : std::string();
    default:
      return std::string(v);
  }
}

// Bytes of 0x80 and above are refused, so a UTF-8 queue name is escaped byte by byte. '/', '?' and
// '%' are refused too, which keeps the name within one path segment.
bool pathSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&':
    case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ippGroup::get(const std::string& name) const {
  auto it = attrs.find(name);
  if (it == attrs.end() || it->second.empty()) return "";
  return it->second.front();
}

int64_t ippGroup::Int(const std::string& name) const {
  std::string s = get(name);
  std::string_view v = s;
  bool neg = false;
  // from_chars accepts no sign for an unsigned type, so the sign is taken off here and the
  // magnitude is parsed alone.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be digits: "12x" gives 0, and so does a number too large for 64 bits.
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The smallest int64_t has a magnitude one above kMax and cannot be made by negating a
    // positive int64_t, so it gets its own case.
    if (n > kMax + 1) return 0;
    return n == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  return n > kMax ? 0 : static_cast<int64_t>(n);
}

std::string encodeRequest(uint16_t op, uint32_t requestId, const std::vector<ippAttr>& attrs) {
  std::string out;
  out.push_back(0x02);  // version 2.0
  out.push_back(0x00);
  put16(out, op);
  put32(out, requestId);
  out.push_back(static_cast<char>(kTagOperation));
  // Attributes go out in the order given; one with an empty value list writes nothing at all.
  for (const auto& a : attrs) {
    bool first = true;
    for (const auto& v : a.values) {
      out.push_back(static_cast<char>(a.tag));
      // A zero-length name marks a further value of the attribute before it. With values "a" and
      // "b", the name is written before "a" and a length of 0 before "b".
      const std::string_view name = first ? std::string_view(a.name) : std::string_view();
      put16(out, name.size());
      out.append(name);
      put16(out, v.size());
      out.append(v);
      first = false;
    }
  }
  out.push_back(static_cast<char>(kTagEnd));
  return out;
}

ippResponse decodeJobs(std::string_view b) { return decodeGroups(b, kTagJob); }

ippResponse decodeGroups(std::string_view b, uint8_t groupTag) {
  ippResponse r;
  // The fixed header takes 8 bytes: version (2), status (2) and request id (4). Attribute groups
  // start at offset 8.
  if (b.size() < 8) {
    r.error = base::Error("IPP 响应太短");
    return r;
  }
  r.status = get16(b, 2);

  // The group being read; `inGroup` tells whether one of the wanted kind is
  // open (an optional here draws a false maybe-uninitialized from g++ 12).
  ippGroup cur;
  bool inGroup = false;
  int depth = 0;
  std::string last;
  size_t i = 8;
  // Returns the status and the groups already closed; the group still open at the cut is left out.
  auto cutOff = [&r]() {
    r.error = base::Error("IPP 响应不完整");
    return r;
  };
  while (i < b.size()) {
    uint8_t tag = static_cast<uint8_t>(b[i++]);
    if (tag == kTagEnd) break;
    // Tags below 0x10 delimit groups. Each one closes the open group and starts another, so two
    // jobs in a row, both headed by 0x02, become two entries. Clearing `last` keeps a nameless
    // value from taking its name from the previous group.
    if (tag < 0x10) {
      if (inGroup) r.groups.push_back(std::move(cur));
      cur = ippGroup{};
      inGroup = tag == groupTag;
      last.clear();
      continue;
    }
    // Lengths are compared with the bytes that remain. i never passes b.size(), so the subtraction
    // cannot wrap.
    if (b.size() - i < 2) return cutOff();
    size_t nameLen = get16(b, i);
    i += 2;
    if (b.size() - i < nameLen) return cutOff();
    std::string_view name = b.substr(i, nameLen);
    i += nameLen;
    if (b.size() - i < 2) return cutOff();
    size_t valueLen = get16(b, i);
    i += 2;
    if (b.size() - i < valueLen) return cutOff();
    std::string_view value = b.substr(i, valueLen);
    i += valueLen;

    if (tag == kTagBegCollection) {
      // Collections may nest, so their depth is counted; values inside them are walked over but
      // not stored.
      ++depth;
      continue;
    }
    if (tag == kTagEndCollection) {
      if (depth > 0) --depth;
      continue;
    }
    if (depth != 0 || tag == kTagMemberName || !inGroup) continue;
    // A nameless value belongs to the attribute stored last: "sides" followed by an empty name
    // puts both values under "sides".
    std::string attr = name.empty() ? last : std::string(name);
    if (attr.empty()) continue;
    cur.attrs[attr].push_back(valueText(tag, value));
    last = std::move(attr);
  }
  // The last group has no delimiter of its own kind after it, so it is stored once the walk ends.
  if (inGroup) r.groups.push_back(std::move(cur));
  return r;
}

std::string printerPath(std::string_view queue) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/printers/";
  for (unsigned char c : queue) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: a space (0x20) becomes "%20", so "A B" gives
      // "/printers/A%20B".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string jobsRequest(std::string_view queue, const std::string& user, std::string_view which,
                        std::vector<std::string> requested) {
  // IPP wants the charset first and the language second, so keep this order. The request id can
  // stay 1 because each connection carries a single request.
  return encodeRequest(kIppGetJobs, 1,
                       {
                           {kTagCharset, "attributes-charset", {"utf-8"}},
                           {kTagLanguage, "attributes-natural-language", {"zh-cn"}},
                           {kTagURI, "printer-uri", {"ipp://localhost" + printerPath(queue)}},
                           {kTagName, "requesting-user-name", {user}},
                           {kTagKeyword, "which-jobs", {std::string(which)}},
                           {kTagKeyword, "requested-attributes", std::move(requested)},
                       });
}

Result<std::vector<ippGroup>> answerGroups(std::string_view body, uint8_t groupTag) {
  ippResponse resp = decodeGroups(body, groupTag);
  if (resp.error) return std::unexpected(*resp.error);
  // Codes below 0x0100 are IPP's success class, so an answer with a warning-like success status
  // still yields its groups.
  if (resp.status >= 0x0100) return base::Fail(fmt::format("CUPS 返回状态 0x{:04x}", resp.status));
  return std::move(resp.groups);
}

Result<std::vector<ippGroup>> ippClient::groups(const std::string& path, const std::string& request,
                                              uint8_t groupTag) const {
  auto body = Do(path, request);
  if (!body) return std::unexpected(body.error());
  return answerGroups(*body, groupTag);
}

std::string getJobsRequest(std::string_view queue, const std::string& user) {
  return jobsRequest(queue, user, "not-completed",
                     std::vector<std::string>(std::begin(kRequestedAttrs), std::end(kRequestedAttrs)));
}

std::string jobStatesRequest(std::string_view queue, const std::string& user) {
  return jobsRequest(queue, user, "not-completed", {"job-id", "job-state", "job-state-reasons", "job-name"});
}

Result<std::vector<ippJob>> ippClient::jobStates(const std::string& queue) const {
  return groups(printerPath(queue), jobStatesRequest(queue, user), kTagJob);
}

namespace {

// The processing job with the smallest id.
std::optional<ippJob> processing(const std::vector<ippJob>& list) {
  const ippJob* best = nullptr;
  for (const auto& j : list) {
    if (j.Int("job-state") != kJobProcessing) continue;
    // The strict comparison keeps the earlier job on a tie. `best` points into `list`, hence the
    // copy on return.
    if (best == nullptr || j.Int("job-id") < best->Int("job-id")) best = &j;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace

Result<std::optional<ippJob>> ippClient::processingJob(const std::string& queue) const {
  auto body = Do(printerPath(queue), getJobsRequest(queue, user));
  if (!body) return std::unexpected(body.error());
  // An answer that is an error (no such queue) has no job either.
  auto list = answerGroups(*body, kTagJob);
  // A body that does not decode also ends up here as "no job"; activeJob reports the same case as
  // an error.
  if (!list) return std::optional<ippJob>{};
  return processing(*list);
}

Result<ippJob> ippClient::activeJob(const std::string& queue) const {
  auto body = Do(printerPath(queue), getJobsRequest(queue, user));
  if (!body) return std::unexpected(body.error());
  auto list = answerGroups(*body, kTagJob);
  if (!list) return std::unexpected(list.error());
  auto job = processing(*list);
  if (!job) return base::Fail("没有正在打印的作业");
  return std::move(*job);
}

ippClient DefaultIppClient() {
  ippClient c;
  c.socket = base::platform::kCupsSocket;
  c.tcp = std::string(base::platform::kCupsTCPHost) + ":" + base::platform::kCupsTCPPort;
  c.user = "root";
  return c;
}

}  // namespace macprint
