// Putting files and directories on the disk itself, so that what a crash or
// a power cut must not lose survives them.
//
// On Linux fsync(2) does that. On macOS fsync(2) only hands the data to the
// drive, which may keep it in its own cache and write it later, in any
// order; fcntl(F_FULLFSYNC) makes the drive write it. Some file systems
// (network and FUSE ones, some external drives) refuse F_FULLFSYNC: there
// the plain fsync is the most there is.
//
// A file created, or renamed into place, is found after a crash only once
// its directory has been synced too: SyncDir after the create or rename.
// One directory sync covers every entry made in that directory before it.
//
// Every sync that a promise across a crash rests on goes through here.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace base {

// Puts the data and the metadata of the open file `fd` on the disk.
// `path` names the file in the error.
Result<void> SyncFile(int fd, const std::string& path);

// Puts the entries of the directory `dir` on the disk (the files created,
// renamed or removed in it). A file system that can't sync a directory at
// all (EINVAL) counts as done: it has nothing more to give.
Result<void> SyncDir(const std::string& dir);

}  // namespace base
