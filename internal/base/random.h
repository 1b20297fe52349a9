// Random names from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// `bytes` random bytes as lower-case hex digits (twice as many); "" when
// the system's random source can't be read.
std::string RandomHex(size_t bytes);

}  // namespace base
