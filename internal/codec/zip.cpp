/*
 * Makes a zip of a directory tree in small steps. Open lists the file names and prepares
 * libarchive; after that each Next call does one thing: starts an entry, copies one read's worth
 * of data, ends an entry, or closes the archive. What libarchive emits reaches writeCallback,
 * which appends it to the string sink_ points at, so sink_ must be valid whenever a libarchive
 * call can write. The list is fixed in Open, while sizes and contents are read as each entry's
 * turn comes.
 */
#include "internal/codec/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace codec {

namespace {

constexpr size_t kZipReadSize = 64 * 1024;

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a + "/" + b;
}

// Collects the files under root/rel, depth first, names in byte order.
base::Result<void> walk(const std::string& root, const std::string& rel,
                        std::vector<std::string>& out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(base::Error::Sys("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  // Saved first, because closedir may overwrite errno. Closing before the recursion also keeps one
  // directory descriptor open at a time, however deep the tree.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::Error::Sys("readdirent", path, err));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string r = join(rel, n);
    struct stat st {};
    const std::string full = root + "/" + r;
    // lstat does not follow links, so a link to a directory is listed as a file and never
    // descended into. Next opens it through the link and fails with EISDIR.
    if (::lstat(full.c_str(), &st) != 0) return base::Fail(base::Error::Sys("lstat", full, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto w = walk(root, r, out); !w) return w;
    } else {
      out.push_back(r);
    }
  }
  return base::Ok();
}

// Little-endian: bytes 34 12 (hex) give 0x1234. The unsigned casts keep a byte of 0x80 or more
// from being sign-extended.
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// The archive library records every entry as made on Unix, with the file's
// mode in the external attributes. An entry of a driver archive carries no
// attributes: in each central directory record that starts at or after
// `from`, "version made by" becomes 2.0 on MS-DOS and the external
// attributes 0. Lengths and offsets stay as they are.
void plainAttributes(std::string& zip, size_t from) {
  constexpr size_t kFixed = 46;  // the record up to its file name
  size_t at = from;
  while (at + kFixed <= zip.size() && zip.compare(at, 4, "PK\x01\x02") == 0) {
    zip[at + 4] = 20;  // version 2.0
    zip[at + 5] = 0;   // MS-DOS
    for (size_t i = 38; i < 42; ++i) zip[at + i] = 0;
    // The lengths of name, extra field and comment follow one another at 28, 30 and 32. With 5, 24
    // and 0 the next record starts 46 + 29 = 75 bytes on. The loop ends at the first place without
    // the record signature.
    at += kFixed + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  }
}

}  // namespace

base::Result<std::unique_ptr<hostZip>> hostZip::Open(const std::string& dir) {
  std::unique_ptr<hostZip> z(new hostZip());
  z->dir_ = dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::Error::Sys("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::Sys("open", dir, ENOTDIR));
  if (auto w = walk(dir, "", z->files_); !w) return base::Fail(w.error());

  z->a_ = archive_write_new();
  if (z->a_ == nullptr) return base::Fail("zip: out of memory");
  // A block size of 0 makes libarchive hand its output on without collecting it into blocks. Next
  // relies on this: entry data still held back would come out ahead of the central directory and
  // shift its start.
  if (archive_write_set_format_zip(z->a_) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(z->a_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(z->a_, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(z->a_, 1) != ARCHIVE_OK) {
    return base::Fail(z->archiveError("zip"));
  }
  std::string ignored;
  z->sink_ = &ignored;
  // libarchive keeps this raw pointer for its callbacks, so the object must stay at one address,
  // which the unique_ptr ensures.
  if (archive_write_open2(z->a_, z.get(), nullptr, &hostZip::writeCallback, nullptr, nullptr) !=
      ARCHIVE_OK) {
    return base::Fail(z->archiveError("zip"));
  }
  z->sink_ = nullptr;
  return z;
}

hostZip::~hostZip() {
  if (a_ != nullptr) {
    std::string ignored;
    // Freeing an archive that is still open closes it, which can write. After a failed open sink_
    // still points at that call's dead local, hence the new target.
    sink_ = &ignored;
    archive_write_free(a_);
  }
}

ssize_t hostZip::writeCallback(struct archive*, void* self, const void* buf, size_t n) {
  auto* z = static_cast<hostZip*>(self);
  if (z->sink_ != nullptr) z->sink_->append(static_cast<const char*>(buf), n);
  // Claims the whole buffer even with no sink; a smaller count would read as a short write.
  return static_cast<ssize_t>(n);
}

base::Error hostZip::archiveError(const std::string& what) const {
  const char* msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
  return base::Error(what + ": " + (msg != nullptr ? msg : "archive error"));
}

base::Result<bool> hostZip::Next(std::string& out) {
  if (finished_) return true;
  sink_ = &out;
  // Clears sink_ on every return path, errors included, so that it never outlives the caller's
  // string.
  struct Unsink {
    hostZip* z;
    ~Unsink() { z->sink_ = nullptr; }
  } unsink{this};

  if (!cur_) {
    if (next_ == files_.size()) {
      // `out` may already hold earlier pieces, so the patching starts where this call's bytes
      // begin.
      const size_t central = out.size();
      if (archive_write_close(a_) != ARCHIVE_OK) return base::Fail(archiveError("zip"));
      plainAttributes(out, central);
      finished_ = true;
      return true;
    }
    const std::string& rel = files_[next_];
    curPath_ = dir_ + "/" + rel;
    base::Fd fd(::open(curPath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::Fail(base::Error::Sys("open", curPath_, errno));
    struct stat st {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that will
    // be read.
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Sys("stat", curPath_, errno));
    if (S_ISDIR(st.st_mode)) return base::Fail(base::Error::Sys("read", curPath_, EISDIR));
    struct archive_entry* e = archive_entry_new();
    if (e == nullptr) return base::Fail("zip: out of memory");
    archive_entry_set_pathname_utf8(e, rel.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, st.st_size);
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return base::Fail(archiveError("zip " + rel));
    // A set cur_ marks an entry in progress: the following calls skip the opening and read from it
    // until its end.
    cur_ = std::move(fd);
    return false;
  }

  char buf[kZipReadSize];
  ssize_t n;
  do {
    n = ::read(cur_.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::Error::Sys("read", curPath_, errno));
  if (n == 0) {
    cur_.reset();
    ++next_;
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) return base::Fail(archiveError("zip"));
    return false;
  }
  if (archive_write_data(a_, buf, static_cast<size_t>(n)) < 0) {
    return base::Fail(archiveError("zip " + files_[next_]));
  }
  // Deflate may hold the data back, so `out` can be unchanged here without the archive being at
  // its end.
  return false;
}

}  // namespace codec
