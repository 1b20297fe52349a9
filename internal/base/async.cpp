#include "internal/base/async.h"

namespace base {

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(8);
  return pool;
}

}  // namespace base
