// One call of the DLL against the registry's own cost, its load cost against DLLs without a C
// runtime that do nothing or make the bare registry read, and how calls from eight threads scale
// against one, measured in one process and interleaved round by round, so that the machine's
// drift falls on every contender alike. The registry has the shape that costs a reader most:
// each product's key holds many other values, written before the setting, and comes after many
// sibling keys.
// Prints tab-separated lines for scripts/bench.sh:
//   shape <other values per key> <sibling keys>
//   percall <case> <chars> <contender> <median us> <min us> <max us>
//   load <dll> <median us> <min us> <max us>
//   ratio <what> <ratio of medians> <median of the per-round ratios> <lowest> <highest> <first quartile> <third quartile>
// With --cycles N it instead loads, calls and unloads N times and prints what the process held
// before and after:
//   cycles <N> <seconds> <TLS index before> <after> <handles before> <after> <private bytes before> <after>
#include <windows.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_settings.hpp"
#include "platform/registry.hpp"
#include "process_usage.hpp"
#include "wine_registry.hpp"

namespace pelvanox::bench {
namespace {

using HoleFn = std::int32_t(__stdcall*)(std::int32_t, wchar_t*, std::int32_t);

constexpr wchar_t kValue[] = L"SQLVerbindung";
constexpr DWORD kBufferUnits = 512;

double NowMicroseconds() {
  static const double perMicrosecond = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1e6;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / perMicrosecond;
}

// Mean cost of one run of `f`, over `count` runs.
double PerCall(int count, const std::function<void()>& f) {
  const double start = NowMicroseconds();
  for (int i = 0; i < count; ++i) f();
  return (NowMicroseconds() - start) / count;
}

// The q-quantile, interpolated between neighbours.
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  if (below + 1 >= v.size()) return v.back();
  return v[below] + (at - static_cast<double>(below)) * (v[below + 1] - v[below]);
}

double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

// Median cost of one run of `f`, over `count` runs timed one by one: a load that a shared
// machine preempts is one outlier, not a share of the round's mean.
double MedianRun(int count, const std::function<void()>& f) {
  std::vector<double> runs;
  runs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double start = NowMicroseconds();
    f();
    runs.push_back(NowMicroseconds() - start);
  }
  return Median(runs);
}

class Module {
 public:
  explicit Module(const wchar_t* name) : handle_(LoadLibraryW(name)) {
    if (handle_ == nullptr) throw std::runtime_error("cannot load a DLL beside the host");
  }
  ~Module() { FreeLibrary(handle_); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  HoleFn Function(const char* name) const {
    FARPROC proc = GetProcAddress(handle_, name);
    if (proc == nullptr) throw std::runtime_error(std::string("no export ") + name);
    return reinterpret_cast<HoleFn>(reinterpret_cast<void*>(proc));
  }

 private:
  HMODULE handle_;
};

// What any reader of the setting must do: open (creating, as the library does), ask for the
// size, read, close, and copy into the caller's buffer. In the 32-bit view, as the library
// reads it in either bitness.
std::int32_t BareSequence(const wchar_t* path, wchar_t* out) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WOW64_32KEY, nullptr,
                      &key, nullptr) !=
      ERROR_SUCCESS) {
    return 0;
  }
  wchar_t data[kBufferUnits];
  DWORD size = 0;
  DWORD type = 0;
  RegQueryValueExW(key, kValue, nullptr, nullptr, nullptr, &size);
  if (size > sizeof data) size = sizeof data;
  RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  std::memcpy(out, data, size);
  return static_cast<std::int32_t>(size / sizeof(wchar_t));
}

// Other values in a product's key and sibling keys beside it.
struct Shape {
  int values;
  int siblings;
};

platform::RegKey CreateKey(HKEY parent, const std::wstring& path) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                      &h, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create a key of the benchmark");
  }
  return platform::RegKey(h);
}

// Every case's setting, each written after the other values of its key and after its key's
// siblings, whose names sort before it; the keys' paths, in the order of kCases.
std::vector<std::wstring> Prepare(const Shape& shape) {
  wine::DeleteAllProducts();
  std::vector<std::wstring> paths;
  const std::wstring filler(40, L'x');
  for (const SettingCase& c : kCases) {
    const Text key = SettingKey(c.row);
    paths.emplace_back(key.begin(), key.end());
    const std::wstring& path = paths.back();
    const platform::RegKey parent = CreateKey(HKEY_LOCAL_MACHINE, path.substr(0, path.rfind(L'\\')));
    for (int i = 0; i < shape.siblings; ++i) CreateKey(parent.get(), L"Abschnitt" + std::to_wstring(i));
    const platform::RegKey own = CreateKey(HKEY_LOCAL_MACHINE, path);
    for (int i = 0; i < shape.values; ++i) {
      const std::wstring name = L"Feld" + std::to_wstring(i);
      if (RegSetValueExW(own.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(filler.c_str()),
                         static_cast<DWORD>((filler.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot write a value of the benchmark");
      }
    }
    const Text stored = StoredSetting(c);
    wine::WriteString(c.row, std::wstring(stored.begin(), stored.end()));
  }
  return paths;
}

std::int32_t GetValue(const wchar_t* path, wchar_t* out) {
  DWORD size = kBufferUnits * sizeof(wchar_t);
  RegGetValueW(HKEY_LOCAL_MACHINE, path, kValue, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, out, &size);
  // The size counts the terminator.
  return size >= sizeof(wchar_t) ? static_cast<std::int32_t>(size / sizeof(wchar_t)) - 1 : 0;
}

struct Series {
  std::string label;
  std::vector<double> perRound;
};

// One line of every contender against its reference: ratio of the medians, and the median and
// spread of the per-round ratios.
void PrintRatio(const std::string& what, const Series& a, const Series& b) {
  std::vector<double> paired;
  for (std::size_t i = 0; i < a.perRound.size(); ++i) paired.push_back(a.perRound[i] / b.perRound[i]);
  const auto [lo, hi] = std::minmax_element(paired.begin(), paired.end());
  std::printf("ratio\t%s\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", what.c_str(), Median(a.perRound) / Median(b.perRound),
              Median(paired), *lo, *hi, Quantile(paired, 0.25), Quantile(paired, 0.75));
}

// Microseconds per call when `threads` threads make `calls` calls each at once: the lower, the
// more calls the process gets through.
double PerCallWith(int threads, int calls, const std::function<void(wchar_t*)>& f) {
  // A manual-reset event starts them together: std::latch can miss its wake-up in this runtime.
  const HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (start == nullptr) throw std::runtime_error("cannot create an event");
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<wchar_t> buffer(kBufferUnits + 1);
      WaitForSingleObject(start, INFINITE);
      for (int i = 0; i < calls; ++i) f(buffer.data());
    });
  }
  const double begin = NowMicroseconds();
  SetEvent(start);
  for (std::thread& t : pool) t.join();
  CloseHandle(start);
  return (NowMicroseconds() - begin) / (static_cast<double>(threads) * calls);
}

int Cycles(long cycles, const Shape& shape) {
  Prepare(shape);
  const auto row = static_cast<std::int32_t>(kCases[2].row);
  std::vector<wchar_t> buffer(kBufferUnits + 1);
  const auto once = [&] {
    const Module dll(L"pelvanox.dll");
    return dll.Function("HoleVerbindung")(row, buffer.data(), kBufferUnits) == static_cast<std::int32_t>(kCases[2].chars);
  };
  for (int i = 0; i < 50; ++i) once();  // the loader's and the registry's caches settle
  const DWORD tlsBefore = wine::LowestFreeTlsIndex();
  const wine::Usage before = wine::Measure();
  const double begin = NowMicroseconds();
  long wrong = 0;
  for (long i = 0; i < cycles; ++i) wrong += once() ? 0 : 1;
  const double seconds = (NowMicroseconds() - begin) / 1e6;
  const wine::Usage after = wine::Measure();
  std::printf("cycles\t%ld\t%.1f\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\n", cycles, seconds,
              static_cast<unsigned long>(tlsBefore), static_cast<unsigned long>(wine::LowestFreeTlsIndex()),
              static_cast<unsigned long>(before.handles), static_cast<unsigned long>(after.handles),
              static_cast<unsigned long>(before.privateBytes), static_cast<unsigned long>(after.privateBytes));
  wine::DeleteAllProducts();
  if (wrong != 0) std::fprintf(stderr, "wine_bench: %ld cycles did not read the setting back\n", wrong);
  return wrong == 0 ? 0 : 1;
}

void PrintSeries(const char* kind, const Series& s) {
  const auto [lo, hi] = std::minmax_element(s.perRound.begin(), s.perRound.end());
  std::printf("%s\t%s\t%.3f\t%.3f\t%.3f\n", kind, s.label.c_str(), Median(s.perRound), *lo, *hi);
}

int Run(int rounds, int calls, int loads, const Shape& shape) {
  const std::vector<std::wstring> paths = Prepare(shape);

  // Per case: HoleVerbindung, the bare sequence, RegGetValueW.
  std::vector<Series> percall;
  for (const SettingCase& c : kCases) {
    const std::string tag = std::string(c.name) + "\t" + std::to_string(c.chars) + "\t";
    percall.push_back({tag + "HoleVerbindung", {}});
    percall.push_back({tag + "bare", {}});
    percall.push_back({tag + "RegGetValueW", {}});
  }
  // Load, first call, unload: the library reads the enciphered 250 characters, the bare DLL the
  // stored value of the same key, the empty DLL nothing.
  const SettingCase& loadCase = kCases[3];
  const std::wstring& loadPath = paths[3];
  const Text loadStored = StoredSetting(loadCase);
  const Text loadPlain = ConnectionString(loadCase.chars);
  struct LoadContender {
    const wchar_t* dll;
    const char* function;
    std::wstring reads;  // what the buffer must hold after the call, empty for "nothing"
    std::int32_t returns;
    Series series;
  };
  LoadContender loaders[] = {
      {L"pelvanox.dll", "HoleVerbindung", std::wstring(loadPlain.begin(), loadPlain.end()),
       static_cast<std::int32_t>(loadCase.chars), {"pelvanox.dll", {}}},
      {L"bench_bare.dll", "Lies", std::wstring(loadStored.begin(), loadStored.end()),
       static_cast<std::int32_t>(loadStored.size() + 1), {"bench_bare.dll", {}}},
      {L"bench_empty.dll", "Leer", L"", 0, {"bench_empty.dll", {}}},
  };
  // Per call with one thread and with eight, the library's and the bare sequence's.
  Series one{"HoleVerbindung 1 thread", {}}, eight{"HoleVerbindung 8 threads", {}};
  Series bareOne{"bare 1 thread", {}}, bareEight{"bare 8 threads", {}};

  std::vector<wchar_t> buffer(kBufferUnits + 1);
  for (int round = 0; round < rounds; ++round) {
    {
      const Module dll(L"pelvanox.dll");
      const HoleFn hole = dll.Function("HoleVerbindung");
      for (std::size_t k = 0; k < kCases.size(); ++k) {
        // The starting case moves every round, so none always runs first.
        const std::size_t i = (k + static_cast<std::size_t>(round)) % kCases.size();
        const SettingCase& c = kCases[i];
        const auto row = static_cast<std::int32_t>(c.row);
        if (round == 0) {
          const Text expected = ConnectionString(c.chars);
          const std::int32_t n = hole(row, buffer.data(), kBufferUnits);
          if (n != static_cast<std::int32_t>(c.chars) || std::wstring(buffer.data()) != std::wstring(expected.begin(), expected.end())) {
            std::fprintf(stderr, "the %s setting of %zu characters does not read back whole\n", c.name, c.chars);
            return 1;
          }
          // The contenders must read the very value the library reads, or the race is unfair.
          const Text stored = StoredSetting(c);
          const std::wstring want(stored.begin(), stored.end());
          std::fill(buffer.begin(), buffer.end(), L'\0');
          BareSequence(paths[i].c_str(), buffer.data());
          const bool bareReads = std::wstring(buffer.data()) == want;
          std::fill(buffer.begin(), buffer.end(), L'\0');
          GetValue(paths[i].c_str(), buffer.data());
          if (!bareReads || std::wstring(buffer.data()) != want) {
            std::fprintf(stderr, "the bare sequence or RegGetValueW does not read the %s setting of %zu characters\n",
                         c.name, c.chars);
            return 1;
          }
        }
        const wchar_t* path = paths[i].c_str();
        const std::function<void()> contenders[] = {
            [&] { hole(row, buffer.data(), kBufferUnits); },
            [&] { BareSequence(path, buffer.data()); },
            [&] { GetValue(path, buffer.data()); },
        };
        // The contenders take turns at going first, too.
        for (std::size_t j = 0; j < std::size(contenders); ++j) {
          const std::size_t m = (j + static_cast<std::size_t>(round)) % std::size(contenders);
          percall[3 * i + m].perRound.push_back(PerCall(calls, contenders[m]));
        }
      }
    }
    {
      const Module dll(L"pelvanox.dll");
      const HoleFn hole = dll.Function("HoleVerbindung");
      const auto row = static_cast<std::int32_t>(kCases[2].row);
      const wchar_t* path = paths[2].c_str();
      const std::function<void(wchar_t*)> library = [&](wchar_t* out) { hole(row, out, kBufferUnits); };
      const std::function<void(wchar_t*)> bare = [&](wchar_t* out) { BareSequence(path, out); };
      const int perThread = std::max(1, calls / 2);
      if (round % 2 == 0) {
        one.perRound.push_back(PerCallWith(1, perThread, library));
        eight.perRound.push_back(PerCallWith(8, perThread, library));
        bareOne.perRound.push_back(PerCallWith(1, perThread, bare));
        bareEight.perRound.push_back(PerCallWith(8, perThread, bare));
      } else {
        bareEight.perRound.push_back(PerCallWith(8, perThread, bare));
        bareOne.perRound.push_back(PerCallWith(1, perThread, bare));
        eight.perRound.push_back(PerCallWith(8, perThread, library));
        one.perRound.push_back(PerCallWith(1, perThread, library));
      }
    }
    // No DLL stays loaded between two loads. Each gets the key's path in its buffer, which only
    // the bare DLL reads, and each result is checked, so that no contender skips the read.
    long wrong = 0;
    const auto loadOnce = [&](const LoadContender& l) {
      std::copy(loadPath.c_str(), loadPath.c_str() + loadPath.size() + 1, buffer.data());
      const Module dll(l.dll);
      wrong += dll.Function(l.function)(static_cast<std::int32_t>(loadCase.row), buffer.data(), kBufferUnits) == l.returns ? 0 : 1;
    };
    for (std::size_t j = 0; j < std::size(loaders); ++j) {
      LoadContender& l = loaders[(j + static_cast<std::size_t>(round)) % std::size(loaders)];
      if (round == 0) {
        loadOnce(l);
        if (!l.reads.empty() && std::wstring(buffer.data()) != l.reads) wrong += 1;
      }
      l.series.perRound.push_back(MedianRun(loads, [&] { loadOnce(l); }));
    }
    if (wrong != 0) {
      std::fprintf(stderr, "a DLL of the load race did not read the value the library reads\n");
      return 1;
    }
  }

  std::printf("# rounds %d, calls per round %d, loads per round %d; microseconds\n", rounds, calls, loads);
  std::printf("shape\t%d\t%d\n", shape.values, shape.siblings);
  for (const Series& s : percall) PrintSeries("percall", s);
  for (const LoadContender& l : loaders) PrintSeries("load", l.series);
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const std::string tag = std::string(kCases[i].name) + "/" + std::to_string(kCases[i].chars);
    PrintRatio("HoleVerbindung/bare " + tag, percall[3 * i], percall[3 * i + 1]);
    PrintRatio("HoleVerbindung/RegGetValueW " + tag, percall[3 * i], percall[3 * i + 2]);
  }
  PrintRatio("load pelvanox.dll/bench_bare.dll", loaders[0].series, loaders[1].series);
  PrintRatio("load pelvanox.dll/bench_empty.dll", loaders[0].series, loaders[2].series);
  for (const Series* s : {&one, &eight, &bareOne, &bareEight}) PrintSeries("threads", *s);
  // Throughput of eight threads over one: the per-call times the other way round.
  PrintRatio("throughput 8 threads/1 thread HoleVerbindung", one, eight);
  PrintRatio("throughput 8 threads/1 thread bare", bareOne, bareEight);
  wine::DeleteAllProducts();
  return 0;
}

}  // namespace
}  // namespace pelvanox::bench

int main(int argc, char** argv) {
  CLI::App app{"Per-call and load cost of pelvanox.dll against the registry's own cost"};
  int rounds = 15;
  int calls = 200;
  int loads = 20;
  bool quick = false;
  long cycles = 0;
  pelvanox::bench::Shape shape{10000, 1000};
  app.add_option("--rounds", rounds, "interleaved rounds; the medians are taken over them")->check(CLI::PositiveNumber);
  app.add_option("--calls", calls, "calls per contender and round")->check(CLI::PositiveNumber);
  app.add_option("--loads", loads, "loads of each DLL per round")->check(CLI::PositiveNumber);
  app.add_flag("--quick", quick, "one round of one call each: checks that everything runs, measures nothing");
  app.add_option("--cycles", cycles, "only load, call and unload this many times and report what the process kept")
      ->check(CLI::PositiveNumber);
  app.add_option("--values", shape.values, "other values in each product's key")->check(CLI::NonNegativeNumber);
  app.add_option("--siblings", shape.siblings, "sibling keys beside each product's key")->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);
  if (quick) {
    rounds = calls = loads = 1;
    shape = {10, 10};
  }
  try {
    if (cycles > 0) return pelvanox::bench::Cycles(cycles, shape);
    return pelvanox::bench::Run(rounds, calls, loads, shape);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wine_bench: %s\n", e.what());
    return 1;
  }
}
