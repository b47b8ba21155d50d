// What `pelvanoxctl unset` costs the editor on a store that defines the value many times (one
// line of it in each of N sections of its key), beside `set` on the same file: the edit should
// grow with the file, not with the square of the definitions.
#include <benchmark/benchmark.h>

#include <string>

#include "admin/regfile_edit.hpp"

namespace pelvanox {
namespace {

std::string Definitions(std::int64_t n) {
  std::string file = "Windows Registry Editor Version 5.00\r\n";
  for (std::int64_t i = 0; i < n; ++i) {
    file += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Q]\r\n\"SQLVerbindung\"=\"Server=db" + std::to_string(i) + "\"\r\n\"Other\"=dword:00000001\r\n";
  }
  return file;
}

// The editor's whole part of one run: parse the file, make the change.
void BM_UnsetDefinitions(benchmark::State& state) {
  const std::string file = Definitions(state.range(0));
  for (auto _ : state) {
    admin::Document doc = admin::Document::Parse(file, "f");
    benchmark::DoNotOptimize(doc.DeleteValue(u"Software\\Q", u"SQLVerbindung"));
    benchmark::DoNotOptimize(doc.Bytes().size());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

void BM_SetDefinitions(benchmark::State& state) {
  const std::string file = Definitions(state.range(0));
  for (auto _ : state) {
    admin::Document doc = admin::Document::Parse(file, "f");
    doc.SetString(u"Software\\Q", u"SQLVerbindung", u"Server=new");
    benchmark::DoNotOptimize(doc.Bytes().size());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

BENCHMARK(BM_UnsetDefinitions)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetDefinitions)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelvanox

BENCHMARK_MAIN();
