// The job history: one JSON line per finished job, newest last.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace rprint {

inline constexpr const char* kJobLogFileName = "jobs.log";
inline constexpr int kJobLogMax = 300;

struct JobRecord {
  std::string Time;
  std::string Dir;  // "out" or "in"
  std::string Printer;
  std::string Doc;
  std::string Peer;
  int64_t Bytes = 0;
  int64_t Wire = 0;
  int64_t Millis = 0;
  bool OK = false;
  std::string Error;  // written only when not empty
};

class JobLog {
 public:
  JobLog(std::string path, int max) : path_(std::move(path)), max_(max) {}
  // Appends one record; never reports a failure. Thread-safe.
  void Add(JobRecord record);
  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  int max_;
};

// The compact JSON line of a record, without the line feed.
std::string JobLine(const JobRecord& r);
base::json::Value JobJSON(const JobRecord& r);
base::Result<void> ReadJob(const base::json::Value& v, JobRecord& r);

// At most n records of the file, newest first. Takes no lock.
std::vector<JobRecord> RecentJobs(const std::string& path, int n);
// Every readable record in file order.
std::vector<JobRecord> readJobs(const std::string& path);

}  // namespace rprint
