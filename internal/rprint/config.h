// The configuration file: the share-host settings and the remote printers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rprint {

using base::Result;

inline constexpr int kDefaultSharePort = 9640;
inline constexpr int kFirstLocalPort = 19640;
inline constexpr int kLastLocalPort = 19899;
inline constexpr const char* kConfigFileName = "config.json";

struct ShareConfig {
  bool Enabled = false;
  int Port = 0;
  std::string Key;
  std::optional<std::vector<std::string>> Printers;  // nullopt: never set

  // Whether the local printer `name` is shared (compared without regard to case).
  bool Shared(std::string_view name) const;
};

struct Remote {
  std::string ID;
  std::string HostName;
  std::optional<std::vector<std::string>> Addrs;
  int Port = 0;
  std::string Key;
  std::string Printer;
  std::string Driver;
  std::string LocalName;
  int LocalPort = 0;
  std::string AddedAt;
  std::string Mode;   // written only when not empty
  std::string Queue;  // written only when not empty
  // The share host's pinned identity ("sha256:" and 64 hex digits of its
  // certificate): every request to it goes over TLS and must prove it. Empty
  // for a share host that has none (plain HTTP). Written only when not empty.
  std::string Identity;

  // The local print queue's name: Queue, else LocalName.
  std::string QueueName() const;
  // The addresses, an empty list when never set.
  const std::vector<std::string>& AddrList() const;
};

struct Config {
  ShareConfig Share;
  std::optional<std::vector<Remote>> Remotes;
  std::string ZTNetwork;

  void normalize();
  // The first local port from 19640 to 19899 that no remote uses.
  Result<int> FreeLocalPort() const;
  const std::vector<Remote>& RemoteList() const;
};

// The process-wide configuration lock, held for each whole load and save.
std::mutex& ConfigMutex();
// The process-wide lock of every read-change-save of the file: each of the
// configuration's operations (internal/runtime/config_ops.h) holds it for
// its whole change. Taken before the runtime's locks and the configuration
// lock.
std::mutex& ConfigEditMutex();

Result<Config> LoadConfig(const std::string& path);
// Normalises `cfg` in place, then replaces the file whole (mode 0600).
Result<void> SaveConfig(const std::string& path, Config& cfg);
// 12 lower-case hexadecimal digits from the system's cryptographic source.
std::string NewID();

// The file's text for a configuration (indented, no trailing newline).
std::string ConfigText(const Config& cfg);
// JSON forms of the records, shared by the web UI.
base::json::Value RemoteJSON(const Remote& r);
Result<void> ReadRemote(const base::json::Value& v, Remote& r);

}  // namespace rprint
