/*
 * Turns the configuration file's JSON into a `Config` and back, and fills in usable defaults on
 * the way. A load reads, parses and converts the text before `normalize` runs; a save normalises
 * first, so what reaches the disk has passed the same rules. Both hold `ConfigMutex` from start to
 * end, and since it is not recursive a caller must not already hold it. Absent lists stay
 * `nullopt` through both directions, and the accessors present them as empty.
 */
#include "internal/rprint/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/fold.h"

namespace rprint {

using base::json::Reader;
using base::json::Value;

namespace {

const std::vector<Remote>& emptyRemotes() {
  // One static vector, so that `RemoteList` can return a reference that outlives the call.
  static const std::vector<Remote> empty;
  return empty;
}

Value shareJSON(const ShareConfig& s) {
  Value v = Value::object();
  v["enabled"] = s.Enabled;
  v["port"] = s.Port;
  v["key"] = s.Key;
  v["printers"] = base::json::StringList(s.Printers);
  return v;
}

Result<void> readShare(const Value& v, ShareConfig& s) {
  Reader r(v, "ShareConfig");
  r.Field("enabled", s.Enabled);
  // Any integer is a port number that `normalize` may replace; one beyond
  // what an int holds is just as much out of range.
  int64_t port = s.Port;
  r.Field("port", port);
  // The range is checked in 64 bits before the cast: 4294976937 (2^32 + 9641) narrowed first could
  // pass as 9641. Here it becomes 0, which `normalize` turns into 9640.
  s.Port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
  r.Field("key", s.Key);
  r.Field("printers", s.Printers);
  return r.Done();
}

Value configJSON(const Config& c) {
  Value v = Value::object();
  v["share"] = shareJSON(c.Share);
  v["remotes"] = base::json::ListValue(c.Remotes, RemoteJSON);
  v["ztNetwork"] = c.ZTNetwork;
  return v;
}

Result<void> readConfig(const Value& v, Config& c) {
  Reader r(v, "Config");
  r.Object("share", c.Share, readShare);
  r.List("remotes", c.Remotes, ReadRemote);
  r.Field("ztNetwork", c.ZTNetwork);
  return r.Done();
}

}  // namespace

bool ShareConfig::Shared(std::string_view name) const {
  // A list that was never set shares nothing, just like an empty one.
  if (!Printers) return false;
  for (const auto& p : *Printers) {
    if (base::EqualFold(p, name)) return true;
  }
  return false;
}

std::string Remote::QueueName() const { return Queue.empty() ? LocalName : Queue; }

const std::vector<std::string>& Remote::AddrList() const {
  static const std::vector<std::string> empty;
  return Addrs ? *Addrs : empty;
}

const std::vector<Remote>& Config::RemoteList() const { return Remotes ? *Remotes : emptyRemotes(); }

void Config::normalize() {
  if (Share.Port < 1 || Share.Port > 65535) Share.Port = kDefaultSharePort;
  Share.Key = std::string(base::TrimSpace(Share.Key));
  if (Remotes) {
    for (auto& r : *Remotes) {
      // Unlike the share port, a remote's port has no upper check: 70000 stays as it is, while 0
      // and -1 become 9640.
      if (r.Port < 1) r.Port = kDefaultSharePort;
    }
  }
}

// Gathers the ports the remotes hold and takes the lowest gap: with 19640 and 19642 in use it
// gives 19641. It looks at the configuration only, not at what is bound on the machine, and fails
// once all 260 ports are taken.
Result<int> Config::FreeLocalPort() const {
  std::set<int> used;
  for (const auto& r : RemoteList()) used.insert(r.LocalPort);
  for (int p = kFirstLocalPort; p <= kLastLocalPort; ++p) {
    if (!used.count(p)) return p;
  }
  return base::Fail("远程打印机太多了，请先删掉不用的");
}

std::mutex& ConfigMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& ConfigEditMutex() {
  static std::mutex mu;
  return mu;
}

Value RemoteJSON(const Remote& r) {
  Value v = Value::object();
  v["id"] = r.ID;
  v["hostName"] = r.HostName;
  v["addrs"] = base::json::StringList(r.Addrs);
  v["port"] = r.Port;
  v["key"] = r.Key;
  v["printer"] = r.Printer;
  v["driver"] = r.Driver;
  v["localName"] = r.LocalName;
  v["localPort"] = r.LocalPort;
  v["addedAt"] = r.AddedAt;
  if (!r.Mode.empty()) v["mode"] = r.Mode;
  if (!r.Queue.empty()) v["queue"] = r.Queue;
  if (!r.Identity.empty()) v["identity"] = r.Identity;
  return v;
}

Result<void> ReadRemote(const Value& v, Remote& r) {
  Reader rd(v, "Remote");
  rd.Field("id", r.ID);
  rd.Field("hostName", r.HostName);
  rd.Field("addrs", r.Addrs);
  rd.Field("port", r.Port);
  rd.Field("key", r.Key);
  rd.Field("printer", r.Printer);
  rd.Field("driver", r.Driver);
  rd.Field("localName", r.LocalName);
  rd.Field("localPort", r.LocalPort);
  rd.Field("addedAt", r.AddedAt);
  rd.Field("mode", r.Mode);
  rd.Field("queue", r.Queue);
  rd.Field("identity", r.Identity);
  return rd.Done();
}

std::string ConfigText(const Config& cfg) { return base::json::Dump(configJSON(cfg), 2); }

Result<Config> LoadConfig(const std::string& path) {
  std::lock_guard lock(ConfigMutex());
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a file that does not exist means defaults. Any other failure is returned, so that a
    // later save cannot replace unreadable settings with empty ones.
    if (data.error().code() == ENOENT) {
      Config c;
      c.normalize();
      return c;
    }
    return std::unexpected(data.error());
  }
  auto v = base::json::Parse(*data);
  if (!v) return std::unexpected(v.error());
  Config c;
  if (auto st = readConfig(*v, c); !st) return std::unexpected(st.error());
  c.normalize();
  return c;
}

Result<void> SaveConfig(const std::string& path, Config& cfg) {
  std::lock_guard lock(ConfigMutex());
  // The caller's `cfg` stays normalised even when a step below fails.
  cfg.normalize();
  std::string text = ConfigText(cfg);
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return st;
  return base::WriteFileAtomic(path, text, 0600);
}

std::string NewID() {
  // Six random bytes give the 12 hexadecimal digits.
  std::string id = base::RandomHex(6);
  // The system's random source is missing: no identity can be made safely.
  if (id.empty()) std::abort();
  return id;
}

}  // namespace rprint
