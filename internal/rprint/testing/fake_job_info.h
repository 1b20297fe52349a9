// A JobInfo test double: tells the job it is given and remembers the queue
// it was asked about. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "internal/rprint/proto.h"

namespace rprint::testing {

class FakeJobInfo : public JobInfo {
 public:
  // What CurrentDoc answers (nothing until set).
  void SetCurrentDoc(CurrentDocInfo doc);
  // The queue CurrentDoc was last asked about.
  std::string CurrentDocQueue() const;

  CurrentDocInfo CurrentDoc(const std::string& queue) override;

 private:
  mutable std::mutex mu_;
  CurrentDocInfo currentDoc_;
  std::string currentDocQueue_;
};

}  // namespace rprint::testing
