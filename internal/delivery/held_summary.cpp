#include "internal/delivery/held_summary.h"

#include <filesystem>
#include <string_view>

#include "internal/base/file.h"
#include "internal/delivery/held_store.h"

namespace delivery {

namespace {

// The held folder as HeldJobs writes it: each copy "job-…", beside it its
// mark once it is whole, its mark while it is on its way, and half-written
// marks.
constexpr std::string_view kCopyPrefix = "job-";
constexpr std::string_view kMetaSuffix = ".meta";
constexpr std::string_view kInFlightSuffix = ".inflight";
constexpr std::string_view kTmpSuffix = ".tmp";

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

int UnqueuedCopies(const std::string& heldDir, const std::set<std::string>& queuedMarks) {
  int copies = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(heldDir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kCopyPrefix) || name.ends_with(kMetaSuffix) || name.ends_with(kInFlightSuffix) ||
        name.ends_with(kTmpSuffix)) {
      continue;
    }
    const std::string path = e.path().string();
    const std::string meta = path + std::string(kMetaSuffix);
    if (exists(meta)) {
      auto text = base::ReadFile(meta);
      auto job = text ? ParseHeldJob(*text) : Result<HeldJob>(std::unexpected(text.error()));
      if (job && !job->Token.empty() && queuedMarks.count(job->Token)) continue;
      copies++;
    } else if (exists(path + std::string(kInFlightSuffix))) {
      copies++;
    }
  }
  return copies;
}

}  // namespace delivery
