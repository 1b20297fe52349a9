/*
 * Keeps the job history as a file with one JSON object per line. JobLog::Add reads the old
 * records, appends the new one, trims from the front and replaces the file as a whole, all under
 * its mutex, so additions through one JobLog do not overwrite each other. RecentJobs can do
 * without that lock because an atomic replacement shows it either the old file or the new one.
 */
#include "internal/rprint/joblog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace rprint {

using base::json::Value;

namespace {
constexpr size_t kLineStart = 64 * 1024;      // the reader's first line buffer
constexpr size_t kLineMax = 1024 * 1024;      // the longest line accepted
}  // namespace

Value JobJSON(const JobRecord& r) {
  Value v = Value::object();
  v["time"] = r.Time;
  v["dir"] = r.Dir;
  v["printer"] = r.Printer;
  v["doc"] = r.Doc;
  v["peer"] = r.Peer;
  v["bytes"] = r.Bytes;
  v["wire"] = r.Wire;
  v["ms"] = r.Millis;
  v["ok"] = r.OK;
  if (!r.Error.empty()) v["error"] = r.Error;
  return v;
}

std::string JobLine(const JobRecord& r) { return base::json::Dump(JobJSON(r)); }

base::Result<void> ReadJob(const Value& v, JobRecord& r) {
  base::json::Reader rd(v, "JobRecord");
  rd.Field("time", r.Time);
  rd.Field("dir", r.Dir);
  rd.Field("printer", r.Printer);
  rd.Field("doc", r.Doc);
  rd.Field("peer", r.Peer);
  rd.Field("bytes", r.Bytes);
  rd.Field("wire", r.Wire);
  rd.Field("ms", r.Millis);
  rd.Field("ok", r.OK);
  rd.Field("error", r.Error);
  return rd.Done();
}

std::vector<JobRecord> readJobs(const std::string& path) {
  std::vector<JobRecord> out;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;

  // Drops the CR of a CRLF ending, then ignores whatever is empty, not a JSON object or not
  // accepted by ReadJob; one bad line does not affect the rest.
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    auto v = base::json::Parse(line);
    if (!v || !v->is_object()) return;
    JobRecord r;
    if (ReadJob(*v, r)) out.push_back(std::move(r));
  };

  // Lines longer than kLineMax are skipped whole; reading goes on after them.
  std::string line;
  line.reserve(kLineStart);
  bool skipping = false;
  char buf[kLineStart];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;  // an input error: keep what was read so far
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // Without a line feed nl is npos and part is the rest of the chunk. For "ab\ncd", "ab" is
      // taken and "cd" waits in line for the next read.
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Tested before appending, so line never grows past kLineMax; a line of exactly 1 MiB
        // still passes. skipping lasts across reads until a line feed ends the long line.
        if (line.size() + part.size() > kLineMax) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) take(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its line feed.
  if (!skipping && !line.empty()) take(line);
  return out;
}

std::vector<JobRecord> RecentJobs(const std::string& path, int n) {
  std::vector<JobRecord> all = readJobs(path);
  std::vector<JobRecord> out;
  // The size is cast to int so that a zero or negative n gives an empty list.
  for (auto it = all.rbegin(); it != all.rend() && static_cast<int>(out.size()) < n; ++it) {
    out.push_back(std::move(*it));
  }
  return out;
}

void JobLog::Add(JobRecord record) {
  // An empty path turns the history off.
  if (path_.empty()) return;
  if (record.Time.empty()) record.Time = base::NowLocal(base::kJobTimeFormat);
  std::lock_guard lock(mu_);
  std::vector<JobRecord> recs = readJobs(path_);
  recs.push_back(std::move(record));
  // A negative max_ means no limit. With 301 records and a limit of 300, the range erased is the
  // first record alone, the oldest.
  if (max_ >= 0 && recs.size() > static_cast<size_t>(max_)) {
    recs.erase(recs.begin(), recs.end() - max_);
  }
  (void)base::MkdirAll(base::DirName(path_), 0755);
  std::string text;
  for (const auto& r : recs) {
    text += JobLine(r);
    text += '\n';
  }
  // The old history stays whole unless the new one was written completely.
  // It names the documents people printed: for its owner's eyes only.
  if (auto st = base::WriteFileAtomic(path_, text, 0600); !st) {
    base::Logf("写作业记录失败: {}", st.error().message());
  }
}

}  // namespace rprint
