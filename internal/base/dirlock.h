// One process per data directory: the service holds an exclusive lock on a
// file in it for as long as it runs, so that a second service started on
// the same directory refuses to start instead of overwriting the first
// one's files. The lock goes with the process (also when it is killed).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace base {

inline constexpr const char* kDirLockName = "service.lock";

// Locks `dir`; keep the descriptor open for as long as the lock must hold.
// Fails with a message that names the directory when another process holds
// it.
Result<Fd> LockDir(const std::string& dir);

}  // namespace base
