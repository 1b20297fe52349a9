// A zip archive of a directory tree, made piece by piece so that it can be
// sent while it is being made (libarchive, Deflate entries).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"

struct archive;

namespace codec {

class hostZip {
 public:
  // Walks the tree under `dir` depth first, the entries of each directory
  // in byte order of their names; every entry that is not a directory
  // becomes an archive entry named by its path relative to `dir`.
  static base::Result<std::unique_ptr<hostZip>> Open(const std::string& dir);
  ~hostZip();
  hostZip(const hostZip&) = delete;
  hostZip& operator=(const hostZip&) = delete;

  // Appends the next piece of the archive to `out` (it may be empty); true
  // once the archive, its central directory included, is complete.
  base::Result<bool> Next(std::string& out);

  // The relative names of the files, in archive order.
  const std::vector<std::string>& files() const { return files_; }

 private:
  hostZip() = default;
  base::Error archiveError(const std::string& what) const;
  static ssize_t writeCallback(struct archive*, void* self, const void* buf, size_t n);

  std::string dir_;
  std::vector<std::string> files_;
  size_t next_ = 0;
  struct archive* a_ = nullptr;
  base::Fd cur_;
  std::string curPath_;
  bool finished_ = false;
  std::string* sink_ = nullptr;
};

}  // namespace codec
