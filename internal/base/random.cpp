/*
 * Reads the requested number of bytes from /dev/urandom and spells them in hex, all or nothing: a
 * short read is continued, an error or end of file gives "".
 */
#include "internal/base/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/file.h"

namespace base {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  size_t got = 0;
  while (fd && got < b.size()) {
    ssize_t n = ::read(fd.get(), b.data() + got, b.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < b.size()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : b) {
    // High half first: 0xAF gives "a", then "f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace base
