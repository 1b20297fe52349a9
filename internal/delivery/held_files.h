// The held folder's files, shared by held_jobs.cpp and held_recovery.cpp;
// not part of the module's interface.
#pragma once

#include <string>
#include <vector>

namespace delivery {

// A copy's description (a job waiting for its hand-back) and its in-flight
// mark (a job read whole, on its way).
std::string metaPath(const std::string& copy);
std::string inFlightPath(const std::string& copy);
// The names of the entries of `dir` that begin with `prefix`, sorted.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix);
// Removes a copy and every file beside it.
void dropCopyFiles(const std::string& copy);

// What the service tells of a job that was on its way when it ended.
inline constexpr const char* kInFlightError = "服务中断时作业已全部送往共享端，可能已经打印";
// ... and of one it had read whole but not yet sent.
inline constexpr const char* kNotSentError = "服务中断时作业还没有发出";

}  // namespace delivery
