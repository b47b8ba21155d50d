// core_bench's main: Google Benchmark's, with one flag of its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/regfile/regfile.hpp"

// --line_path=parser|scalar|sse2|avx2: the store lookup's way of passing over lines for this run
// (default: the one chosen at start-up); StoreLookup's label names the path that ran.
int main(int argc, char** argv) {
  using pelvanox::platform::regfile::LinePath;
  constexpr std::pair<const char*, LinePath> kPaths[] = {
      {"parser", LinePath::kParser}, {"scalar", LinePath::kScalar}, {"sse2", LinePath::kSse2}, {"avx2", LinePath::kAvx2}};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--line_path=")) {
      argv[kept++] = argv[i];
      continue;
    }
    const auto* chosen = std::find_if(std::begin(kPaths), std::end(kPaths), [&](const auto& p) { return arg.substr(12) == p.first; });
    if (chosen == std::end(kPaths) || !pelvanox::platform::regfile::UseLinePath(chosen->second)) {
      std::fprintf(stderr, "core_bench: %s: no such line path on this processor\n", argv[i]);
      return 2;
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
