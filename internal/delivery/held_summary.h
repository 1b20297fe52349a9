// What the held folder still holds for the person who uninstalls the
// service: the whole copies of jobs that never went back to their queue.
// The folder is HeldJobs' (held_jobs.h); this only reads it.
#pragma once

#include <set>
#include <string>

namespace delivery {

// Counts the copies in `heldDir` that are whole jobs not yet in their
// print queue: a copy with its mark beside it (".meta"), unless a queued
// job carries the copy's mark (one of `queuedMarks`: it was handed back
// just before the service ended), and a copy that was on its way to the
// share host when the service ended (".inflight"; it may have printed). A
// copy with neither was still being written: no whole job.
int UnqueuedCopies(const std::string& heldDir, const std::set<std::string>& queuedMarks);

}  // namespace delivery
