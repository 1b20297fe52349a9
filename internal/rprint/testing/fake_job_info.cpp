/*
 * Keeps one settable answer and the last queue asked about under a single mutex, so a test can
 * change or read them during calls.
 */
#include "internal/rprint/testing/fake_job_info.h"

namespace rprint::testing {

CurrentDocInfo FakeJobInfo::CurrentDoc(const std::string& queue) {
  std::lock_guard lock(mu_);
  currentDocQueue_ = queue;
  return currentDoc_;
}

void FakeJobInfo::SetCurrentDoc(CurrentDocInfo doc) {
  std::lock_guard lock(mu_);
  currentDoc_ = std::move(doc);
}

std::string FakeJobInfo::CurrentDocQueue() const {
  std::lock_guard lock(mu_);
  return currentDocQueue_;
}

}  // namespace rprint::testing
