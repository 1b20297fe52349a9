/*
 * Converts the share protocol's records to JSON and back, with one ToJSON and one FromJSON
 * overload for each record. ToJSON fills an object key by key; FromJSON reads the same keys
 * through a Reader, whose Done gives the outcome. HostInfo nests the PrinterInfo conversions for
 * its list of printers. The key strings are the wire names, so a key changed in one direction must
 * change in the other.
 */
#include "internal/rprint/proto.h"

namespace rprint {

using base::json::Reader;
using base::json::Value;

Value ToJSON(const PrinterInfo& p) {
  Value v = Value::object();
  v["name"] = p.Name;
  v["driver"] = p.Driver;
  v["port"] = p.Port;
  v["status"] = p.Status;
  v["online"] = p.Online;
  v["jobs"] = p.Jobs;
  v["default"] = p.Default;
  return v;
}

Value ToJSON(const HostInfo& h) {
  Value v = Value::object();
  v["name"] = h.Name;
  v["version"] = h.Version;
  v["needKey"] = h.NeedKey;
  v["authorized"] = h.Authorized;
  v["addrs"] = base::json::StringList(h.Addrs);
  // The lambda picks the overload; the bare name ToJSON would be ambiguous as a template argument.
  v["printers"] = base::json::ListValue(h.Printers, [](const PrinterInfo& p) { return ToJSON(p); });
  if (h.PDF) v["pdf"] = true;
  return v;
}

Value ToJSON(const PrinterCaps& c) {
  Value v = Value::object();
  v["duplex"] = c.Duplex;
  v["color"] = c.Color;
  v["media"] = base::json::StringList(c.Media);
  v["sources"] = base::json::StringList(c.Sources);
  return v;
}

Value ToJSON(const PrintResult& r) {
  Value v = Value::object();
  v["ok"] = r.OK;
  v["job"] = r.Job;
  if (!r.Error.empty()) v["error"] = r.Error;
  return v;
}

Value ToJSON(const JobStatus& s) {
  Value v = Value::object();
  v["state"] = s.State;
  v["pages"] = s.Pages;
  // Starting from an array makes empty Reasons go out as [] and not as null.
  Value reasons = Value::array();
  for (const auto& r : s.Reasons) reasons.push_back(r);
  v["reasons"] = std::move(reasons);
  v["message"] = s.Message;
  return v;
}

Result<void> FromJSON(const Value& j, PrinterInfo& p) {
  Reader r(j, "PrinterInfo");
  r.Field("name", p.Name);
  r.Field("driver", p.Driver);
  r.Field("port", p.Port);
  r.Field("status", p.Status);
  r.Field("online", p.Online);
  r.Field("jobs", p.Jobs);
  r.Field("default", p.Default);
  // The Field calls are not checked one by one; errors come out here, and Decode hands on the
  // record only when this succeeds.
  return r.Done();
}

Result<void> FromJSON(const Value& j, HostInfo& h) {
  Reader r(j, "HostInfo");
  r.Field("name", h.Name);
  r.Field("version", h.Version);
  r.Field("needKey", h.NeedKey);
  r.Field("authorized", h.Authorized);
  r.Field("addrs", h.Addrs);
  r.List("printers", h.Printers, [](const Value& e, PrinterInfo& p) { return FromJSON(e, p); });
  r.Field("pdf", h.PDF);
  return r.Done();
}

Result<void> FromJSON(const Value& j, PrinterCaps& c) {
  Reader r(j, "PrinterCaps");
  r.Field("duplex", c.Duplex);
  r.Field("color", c.Color);
  r.Field("media", c.Media);
  r.Field("sources", c.Sources);
  return r.Done();
}

Result<void> FromJSON(const Value& j, PrintResult& p) {
  Reader r(j, "PrintResult");
  r.Field("ok", p.OK);
  r.Field("job", p.Job);
  r.Field("error", p.Error);
  return r.Done();
}

Result<void> FromJSON(const Value& j, JobStatus& s) {
  Reader r(j, "JobStatus");
  r.Field("state", s.State);
  r.Field("pages", s.Pages);
  // Read through an optional, so that a list left unset becomes an empty vector: Reasons itself
  // has no "none" state.
  std::optional<std::vector<std::string>> reasons;
  r.Field("reasons", reasons);
  s.Reasons = reasons.value_or(std::vector<std::string>{});
  r.Field("message", s.Message);
  return r.Done();
}

}  // namespace rprint
