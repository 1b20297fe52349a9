// Every difference between macOS and Linux lives here.
#pragma once

#include <string>
#include <vector>

namespace base::platform {

// Data directory: $RVZ_DATA_DIR when set and not empty, else the platform's
// default ("/Library/Application Support/RovoVoriroZivar" on macOS).
std::string DataDir();
// DataDir() joined with `name`.
std::string DataPath(const std::string& name);
extern const char* const kDefaultDataDir;

// The CUPS daemon's Unix-domain socket.
extern const char* const kCupsSocket;
// CUPS over TCP, used when the socket fails.
inline constexpr const char* kCupsTCPHost = "localhost";
inline constexpr const char* kCupsTCPPort = "631";

// The command that tells the computer's user-visible name; empty where the
// platform has none (the host name is used then).
std::vector<std::string> ComputerNameCommand();

// Closes every descriptor from `lowest` up. Async-signal-safe: used in a
// forked child before exec.
void CloseFrom(int lowest);

}  // namespace base::platform
