// The share-host half of the runtime supervisor.
#include "internal/rprint/runtime.h"

namespace rprint {

void Runtime::applyShare(const ShareConfig& share) {
  (void)share;
}

void Runtime::stopHostNoLock() {
  host.reset();
  hostPort = 0;
}

}  // namespace rprint
