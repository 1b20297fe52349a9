// Every difference between macOS and Linux lives here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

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

// The highest soft limit of open files (RLIMIT_NOFILE) the system lets
// this process set under the hard limit `hard` (RLIM_INFINITY: none).
// macOS refuses a soft limit over OPEN_MAX (10,240) or the kernel's
// kern.maxfilesperproc, whatever the hard limit; Linux takes the hard
// limit, which its kernel keeps within fs.nr_open.
std::uint64_t OpenFilesCeiling(std::uint64_t hard);

// Closes every descriptor from `lowest` up. Async-signal-safe: used in a
// forked child before exec.
void CloseFrom(int lowest);

// The bytes of an IP address or mask from the interface table (getifaddrs):
// 4 for IPv4, 16 for IPv6, none for anything else or a null pointer. `family`
// is the family of the address (AF_INET or AF_INET6); a mask is read in its
// address's family, because BSD systems hand out masks with a shortened
// length and at times no family at all.
std::vector<std::uint8_t> SockaddrIP(const struct sockaddr* sa, int family);

// The command that opens `url` in the default browser (macOS "/usr/bin/open";
// elsewhere xdg-open when it is installed); empty when there is none.
std::vector<std::string> OpenURLCommand(const std::string& url);
// The command that shows a warning dialog with one button and returns once
// it is dismissed (macOS osascript; elsewhere zenity when a desktop session
// and the tool exist); empty when there is none, and the caller then writes
// the message to standard error.
std::vector<std::string> DialogCommand(const std::string& title, const std::string& message,
                                       const std::string& button);
// The AppleScript statement of that dialog: "display dialog" with the
// message, the title, the one (default) button and the caution icon.
std::string AppleScriptDialog(const std::string& title, const std::string& message, const std::string& button);
// `s` as an AppleScript string literal: in double quotes, with backslash,
// double quote, line feed, carriage return and tab escaped.
std::string AppleScriptString(const std::string& s);
// The full path of an executable named `name` in $PATH, or empty.
std::string LookPath(const std::string& name);

}  // namespace base::platform
