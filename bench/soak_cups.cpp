#include "bench/soak_cups.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "internal/base/file.h"

namespace soak {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerBin = "/usr/lib/cups";
constexpr const char* kFilesConf = "/etc/cups/cups-files.conf";
constexpr const char* kFilterName = "rvz-soak-slow";

// The filter (CUPS runs it as job-id user title copies options [file]): the
// document in 8 pieces, the first at once, the others spread over the
// seconds the job's option gives (30 without it).
constexpr const char* kFilter = R"(#!/bin/sh
# The fault soak's slow producer: passes a PDF through unchanged, a piece at
# a time with pauses, so that the queue's device receives it slowly.
secs=$(printf '%s\n' "$5" | tr ' ' '\n' | sed -n 's/^rvz-soak-trickle=\([0-9][0-9]*\)$/\1/p' | head -n 1)
[ -n "$secs" ] || secs=30
if [ -n "$6" ]; then
  in=$6
else
  in=$(mktemp) || exit 1
  trap 'rm -f "$in"' EXIT
  cat > "$in"
fi
size=$(wc -c < "$in")
[ "$size" -gt 0 ] || exit 0
pieces=8
piece=$(( (size + pieces - 1) / pieces ))
pause=$(awk "BEGIN { print $secs / ($pieces - 1) }")
echo "INFO: rvz-soak-slow: $size bytes over $secs s" >&2
i=0
while [ "$i" -lt "$pieces" ]; do
  dd if="$in" bs="$piece" skip="$i" count=1 2>/dev/null || exit 1
  i=$((i + 1))
  if [ "$i" -lt "$pieces" ]; then sleep "$pause"; fi
done
)";

void write(const std::string& path, const std::string& text, mode_t mode) {
  if (!base::WriteFileAtomic(path, text, mode)) throw std::runtime_error("can't write " + path);
  ::chmod(path.c_str(), mode);
}

}  // namespace

void InstallSlowFilter(const std::string& dir, testing_support::SandboxCupsd& cupsd) {
  // CUPS runs only programs in folders that root alone may change.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(kServerBin)) {
    std::string name = e.path().filename();
    if (name != "filter") fs::create_symlink(e.path(), dir + "/" + name);
  }
  std::string filters = dir + "/filter";
  fs::create_directories(filters);
  ::chmod(filters.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(std::string(kServerBin) + "/filter")) {
    fs::create_symlink(e.path(), filters + "/" + e.path().filename().string());
  }
  write(filters + "/" + kFilterName, kFilter, 0755);
  // The type and its one conversion, straight to what the queues take in.
  write("/etc/cups/rvz-soak.types", std::string(kSlowFormat) + "\n", 0644);
  write("/etc/cups/rvz-soak.convs", std::string(kSlowFormat) + " application/vnd.cups-pdf 0 " + kFilterName + "\n",
        0644);
  std::string files = base::ReadFile(kFilesConf).value_or("");
  write(kFilesConf, files + "ServerBin " + dir + "\n", 0644);
  if (auto why = cupsd.Stop(); !why.empty()) throw std::runtime_error("stopping cupsd: " + why);
  if (auto why = cupsd.Start(); !why.empty()) throw std::runtime_error("starting cupsd: " + why);
}

}  // namespace soak
