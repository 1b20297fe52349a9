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
constexpr const char* kCupsdConf = "/etc/cups/cupsd.conf";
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

// The backend (CUPS runs it as job-id user title copies options [file],
// with the device in DEVICE_URI; as root, since only its owner may run it).
constexpr const char* kPaper = R"(#!/bin/sh
# The fault soak's paper: stores each job CUPS sends to this device.
if [ $# -eq 0 ]; then
  echo 'direct rvz-soak-paper "Unknown" "Fault soak paper"'
  exit 0
fi
dir=${DEVICE_URI#rvz-soak-paper:}
name="job-$(date +%s%N)-$1"
mkdir -p "$dir/torn" || exit 1
if [ -n "$6" ]; then
  cat "$6" > "$dir/torn/$name.pdf" || exit 1
else
  cat > "$dir/torn/$name.pdf" || exit 1
fi
title=$(printf '%s' "$3" | sed 's/\\/\\\\/g; s/"/\\"/g')
printf '{"doc":"%s","cupsJob":%d,"copies":%d}\n' "$title" "$1" "$4" > "$dir/torn/$name.json" || exit 1
mv "$dir/torn/$name.pdf" "$dir/$name.pdf" && mv "$dir/torn/$name.json" "$dir/$name.json"
)";

void write(const std::string& path, const std::string& text, mode_t mode) {
  if (!base::WriteFileAtomic(path, text, mode)) throw std::runtime_error("can't write " + path);
  ::chmod(path.c_str(), mode);
}

// DIR/NAME: a folder of links to the system's programs of that kind.
std::string linkedFolder(const std::string& dir, const std::string& name) {
  std::string to = dir + "/" + name;
  fs::create_directories(to);
  ::chmod(to.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(std::string(kServerBin) + "/" + name)) {
    fs::create_symlink(e.path(), to + "/" + e.path().filename().string());
  }
  return to;
}

}  // namespace

void InstallSoakPrograms(const std::string& dir, testing_support::SandboxCupsd& cupsd) {
  // CUPS runs only programs in folders that root alone may change.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(kServerBin)) {
    std::string name = e.path().filename();
    if (name != "filter" && name != "backend") fs::create_symlink(e.path(), dir + "/" + name);
  }
  write(linkedFolder(dir, "filter") + "/" + kFilterName, kFilter, 0755);
  write(linkedFolder(dir, "backend") + "/" + kPaperScheme, kPaper, 0700);
  // The type and its one conversion, straight to what the queues take in.
  write("/etc/cups/rvz-soak.types", std::string(kSlowFormat) + "\n", 0644);
  write("/etc/cups/rvz-soak.convs", std::string(kSlowFormat) + " application/vnd.cups-pdf 0 " + kFilterName + "\n",
        0644);
  std::string files = base::ReadFile(kFilesConf).value_or("");
  write(kFilesConf, files + "ServerBin " + dir + "\n", 0644);
  // Each job's steps in the log the soak keeps of a bad run.
  std::string conf = base::ReadFile(kCupsdConf).value_or("");
  write(kCupsdConf, conf + "LogLevel info\n", 0644);
  if (auto why = cupsd.Stop(); !why.empty()) throw std::runtime_error("stopping cupsd: " + why);
  if (auto why = cupsd.Start(); !why.empty()) throw std::runtime_error("starting cupsd: " + why);
}

}  // namespace soak
