// Every difference between macOS and Linux lives here. The product is
// written for macOS and runs its tests on Linux; what the two systems do
// differently, and where it is handled:
//
// Files
// - The data directory: "/Library/Application Support/RovoVoriroZivar" on
//   macOS, "/var/lib/rovovorirozivar" on Linux (DataDir).
// - CUPS's socket: "/private/var/run/cupsd" on macOS, "/run/cups/cups.sock"
//   on Linux (kCupsSocket). CUPS's tools have the same paths on both
//   (internal/macprint/run.h).
// - A file's modification time in struct stat: st_mtimespec on macOS,
//   st_mtim on Linux (ModTime).
// - Free space of a file system: macOS's statvfs counts blocks in 32 bits,
//   so there statfs answers; statvfs on Linux (FreeBytes).
// - Putting a file on the disk: fsync on Linux; on macOS fsync leaves the
//   data in the drive's cache and fcntl(F_FULLFSYNC) writes it
//   (internal/base/durable.*).
//
// Processes
// - Open files: macOS refuses a soft RLIMIT_NOFILE over OPEN_MAX (10,240)
//   or kern.maxfilesperproc, whatever the hard limit; Linux takes the hard
//   limit, within /proc/sys/fs/nr_open (OpenFilesCeiling). A LaunchDaemon
//   starts with 256.
// - Closing inherited descriptors before exec: closefrom on Linux; macOS
//   has none, so a loop up to getdtablesize() (CloseFrom).
// - The host name's longest length: MAXHOSTNAMELEN on macOS, HOST_NAME_MAX
//   on Linux (HostName).
// - The computer's own name: "/usr/sbin/scutil --get ComputerName" on
//   macOS; Linux has none and the host name serves (ComputerNameCommand).
// - Opening the page and the launcher's dialog: "/usr/bin/open" and
//   "/usr/bin/osascript" on macOS; xdg-open and zenity on Linux, when a
//   desktop has them (OpenURLCommand, DialogCommand).
// - The environment handed to CUPS's tools: `environ`, which no macOS header
//   declares; internal/macprint/run.cpp declares it, which is valid in an
//   executable on both (a macOS dynamic library would need _NSGetEnviron).
//
// Sockets
// - Close-on-exec and no SIGPIPE for the few sockets made without Asio:
//   SOCK_CLOEXEC, accept4 and MSG_NOSIGNAL on Linux; fcntl(FD_CLOEXEC) and
//   SO_NOSIGPIPE on macOS (OpenSocket, AcceptSocket, SendSome). Asio does
//   the same for its own sockets, and waits on epoll on Linux, kqueue on
//   macOS.
// - The interface table: BSD's getifaddrs gives masks a shortened sa_len
//   and at times no family (SockaddrIP). ZeroTier's interfaces are named
//   feth… on macOS and zt… on Linux, and its tool lies in "/Library/
//   Application Support/ZeroTier/One" on macOS (internal/winsys/iface.*).
// - SO_REUSEADDR (every listener sets it, internal/base/server.cpp): on
//   macOS, as on BSD, a bind to 127.0.0.1:P beside another program's
//   listener on *:P succeeds (for root always), where Linux refuses with
//   EADDRINUSE. So on a Mac the page's server or a forwarder starts, taking
//   the loopback connections of that port, where on Linux it waits for the
//   port to become free.
//
// Not used by the product at all, so nothing to port: /proc, /sys, epoll
// and netlink directly, pipe2, dup3, O_DIRECT, posix_fallocate, inotify,
// eventfd, prctl. tools/check_platform.py fails when a Linux-only call,
// flag or file, or a test of __APPLE__ or __linux__, appears in the
// program's code outside the platform files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;
struct stat;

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

// This computer's host name (gethostname), empty when it has none.
std::string HostName();

// The modification time that `st` holds, to the nanosecond.
std::chrono::system_clock::time_point ModTime(const struct stat& st);

// The bytes that a process without root's reserve may still write on the
// file system of `path`, or of the open file `fd`; none when the system
// does not tell.
std::optional<std::uint64_t> FreeBytes(const std::string& path);
std::optional<std::uint64_t> FreeBytes(int fd);

// A socket (socket(2): `domain`, `type`) that is closed on exec and never
// raises SIGPIPE; -1 with errno set when it fails.
int OpenSocket(int domain, int type);
// accept(2) on `listener`, the connection made the same way; -1 with errno.
int AcceptSocket(int listener);
// send(2) of up to `size` bytes that never raises SIGPIPE (on macOS the
// socket must come from OpenSocket or AcceptSocket). As send: the bytes
// sent, or -1 with errno.
ssize_t SendSome(int fd, const void* data, std::size_t size);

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
