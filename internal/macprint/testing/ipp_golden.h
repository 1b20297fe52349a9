// Comparing an encoded IPP message with its golden bytes: on a mismatch the
// test fails with the first differing offset and both messages in hex.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace macprint::testing {

// The bytes as offset-labelled lines of 16 bytes in hex.
inline std::string HexDump(const std::string& s) {
  std::string out;
  char buf[32];
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(buf, sizeof buf, "\n%04zx:", i);
      out += buf;
    }
    std::snprintf(buf, sizeof buf, " %02x", static_cast<unsigned char>(s[i]));
    out += buf;
  }
  return out;
}

inline void ExpectBytes(const std::string& got, const std::string& want) {
  if (got == want) return;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  ADD_FAILURE() << "first difference at byte " << at << "\ngot:" << HexDump(got) << "\nwant:" << HexDump(want);
}

}  // namespace macprint::testing
