// Bytes of IPP answers for tests and benchmarks: one attribute, and a
// 32-bit integer value.
#pragma once

#include <cstdint>
#include <string>

namespace macprint::testing {

// One attribute: tag, name length and name, value length and value.
inline std::string IppAttr(uint8_t tag, const std::string& name, const std::string& value) {
  std::string s(1, static_cast<char>(tag));
  s.push_back(static_cast<char>(name.size() >> 8));
  s.push_back(static_cast<char>(name.size() & 0xff));
  s += name;
  s.push_back(static_cast<char>(value.size() >> 8));
  s.push_back(static_cast<char>(value.size() & 0xff));
  return s + value;
}

// A signed 32-bit integer in network byte order.
inline std::string IppInt32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
}

}  // namespace macprint::testing
