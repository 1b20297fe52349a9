// A byte source read to its end.
#pragma once

#include <cstddef>

#include "internal/base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace base
