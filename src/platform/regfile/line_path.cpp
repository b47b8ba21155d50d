// The line path of the one-value read, chosen once at start-up as the fastest the processor has,
// and by tests and the bench at run time: the parser alone, the scalar skip, SSE2 or AVX2.
#include <atomic>

#include "platform/regfile/regfile.hpp"

namespace pelvanox::platform::regfile {

namespace {

#ifdef PELVANOX_AVX2_PATH
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
const bool kAvx2 = HasAvx2();
#endif

LinePath Fastest() {
#ifdef PELVANOX_AVX2_PATH
  if (kAvx2) return LinePath::kAvx2;
#endif
#ifdef __SSE2__
  return LinePath::kSse2;
#else
  return LinePath::kScalar;
#endif
}
// Read once a call, and relaxed: no other memory hangs on it.
std::atomic<LinePath> gLinePath{Fastest()};

}  // namespace

bool HasLinePath(LinePath path) noexcept {
  switch (path) {
    case LinePath::kParser:
    case LinePath::kScalar: return true;
#ifdef __SSE2__
    case LinePath::kSse2: return true;
#endif
#ifdef PELVANOX_AVX2_PATH
    case LinePath::kAvx2: return kAvx2;
#endif
    default: return false;
  }
}

bool UseLinePath(LinePath path) noexcept {
  if (!HasLinePath(path)) return false;
  gLinePath.store(path, std::memory_order_relaxed);
  return true;
}

LinePath CurrentLinePath() noexcept { return gLinePath.load(std::memory_order_relaxed); }

const char* LinePathName(LinePath path) noexcept {
  switch (path) {
    case LinePath::kParser: return "parser alone";
    case LinePath::kScalar: return "scalar (line by line)";
    case LinePath::kSse2: return "SSE2 (the x86-64 baseline)";
    case LinePath::kAvx2: return "AVX2 with BMI2 and POPCNT";
  }
  return "unknown";
}

}  // namespace pelvanox::platform::regfile
