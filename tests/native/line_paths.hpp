// The store lookup's ways of passing over lines, as this processor has them, for tests that run
// each in turn.
#pragma once

#include <vector>

#include "platform/regfile/regfile.hpp"

namespace pelvanox::testing {

// The paths this processor has, the parser alone first: the others are checked against it.
inline std::vector<platform::regfile::LinePath> LinePaths() {
  std::vector<platform::regfile::LinePath> paths;
  for (const platform::regfile::LinePath p : platform::regfile::kLinePaths) {
    if (platform::regfile::HasLinePath(p)) paths.push_back(p);
  }
  return paths;
}

// Reads take `path` while the object lives, then the one chosen before.
class LinePathChosen {
 public:
  explicit LinePathChosen(platform::regfile::LinePath path) : before_(platform::regfile::CurrentLinePath()) {
    ok_ = platform::regfile::UseLinePath(path);
  }
  ~LinePathChosen() { platform::regfile::UseLinePath(before_); }
  LinePathChosen(const LinePathChosen&) = delete;
  LinePathChosen& operator=(const LinePathChosen&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  platform::regfile::LinePath before_;
  bool ok_ = false;
};

}  // namespace pelvanox::testing
