// One call of the DLL against the registry's own cost, and its load cost against a DLL that does
// nothing, measured in one process and interleaved round by round, so that the machine's drift
// falls on every contender alike. Prints tab-separated lines for scripts/bench.sh:
//   percall <case> <chars> <contender> <median us> <min us> <max us>
//   load <dll> <median us> <min us> <max us>
//   ratio <what> <ratio of medians> <median of the per-round ratios>
#include <windows.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_settings.hpp"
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
// size, read, close, and copy into the caller's buffer.
std::int32_t BareSequence(const wchar_t* path, wchar_t* out) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &key, nullptr) !=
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

std::int32_t GetValue(const wchar_t* path, wchar_t* out) {
  DWORD size = kBufferUnits * sizeof(wchar_t);
  RegGetValueW(HKEY_LOCAL_MACHINE, path, kValue, RRF_RT_REG_SZ, nullptr, out, &size);
  return static_cast<std::int32_t>(size / sizeof(wchar_t));
}

struct Series {
  std::string label;
  std::vector<double> perRound;
};

// One line of every contender against its reference, as ratio of the medians and median of the
// per-round ratios.
void PrintRatio(const std::string& what, const Series& a, const Series& b) {
  std::vector<double> paired;
  for (std::size_t i = 0; i < a.perRound.size(); ++i) paired.push_back(a.perRound[i] / b.perRound[i]);
  std::printf("ratio\t%s\t%.3f\t%.3f\n", what.c_str(), Median(a.perRound) / Median(b.perRound), Median(paired));
}

void PrintSeries(const char* kind, const Series& s) {
  const auto [lo, hi] = std::minmax_element(s.perRound.begin(), s.perRound.end());
  std::printf("%s\t%s\t%.3f\t%.3f\t%.3f\n", kind, s.label.c_str(), Median(s.perRound), *lo, *hi);
}

int Run(int rounds, int calls, int loads) {
  std::vector<std::wstring> paths;
  for (const SettingCase& c : kCases) {
    const Text stored = StoredSetting(c);
    wine::WriteString(c.row, std::wstring(stored.begin(), stored.end()));
    const Text key = SettingKey(c.row);
    paths.emplace_back(key.begin(), key.end());
  }

  // Per case: HoleVerbindung, the bare sequence, RegGetValueW.
  std::vector<Series> percall;
  for (const SettingCase& c : kCases) {
    const std::string tag = std::string(c.name) + "\t" + std::to_string(c.chars) + "\t";
    percall.push_back({tag + "HoleVerbindung", {}});
    percall.push_back({tag + "bare", {}});
    percall.push_back({tag + "RegGetValueW", {}});
  }
  Series loadOwn{"pelvanox.dll", {}};
  Series loadMinimal{"bench_minimal.dll", {}};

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
    // Load, first call and unload; neither DLL stays loaded between two runs.
    const auto loadOnce = [&](const wchar_t* name, const char* function) {
      const Module dll(name);
      dll.Function(function)(1, buffer.data(), kBufferUnits);
    };
    const auto own = [&] { loadOwn.perRound.push_back(PerCall(loads, [&] { loadOnce(L"pelvanox.dll", "HoleVerbindung"); })); };
    const auto minimal = [&] { loadMinimal.perRound.push_back(PerCall(loads, [&] { loadOnce(L"bench_minimal.dll", "Leer"); })); };
    if (round % 2 == 0) {
      own();
      minimal();
    } else {
      minimal();
      own();
    }
  }

  std::printf("# rounds %d, calls per round %d, loads per round %d; microseconds\n", rounds, calls, loads);
  for (const Series& s : percall) PrintSeries("percall", s);
  PrintSeries("load", loadOwn);
  PrintSeries("load", loadMinimal);
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const std::string tag = std::string(kCases[i].name) + "/" + std::to_string(kCases[i].chars);
    PrintRatio("HoleVerbindung/bare " + tag, percall[3 * i], percall[3 * i + 1]);
    PrintRatio("HoleVerbindung/RegGetValueW " + tag, percall[3 * i], percall[3 * i + 2]);
  }
  PrintRatio("load pelvanox.dll/bench_minimal.dll", loadOwn, loadMinimal);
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
  app.add_option("--rounds", rounds, "interleaved rounds; the medians are taken over them")->check(CLI::PositiveNumber);
  app.add_option("--calls", calls, "calls per contender and round")->check(CLI::PositiveNumber);
  app.add_option("--loads", loads, "loads of each DLL per round")->check(CLI::PositiveNumber);
  app.add_flag("--quick", quick, "one round of one call each: checks that everything runs, measures nothing");
  CLI11_PARSE(app, argc, argv);
  if (quick) rounds = calls = loads = 1;
  // Under Wine 8 a process aborts after about 1,070 loads and unloads of pelvanox.dll (a DLL of
  // plain C survives many more), so a run stays well below that.
  constexpr long kMaxLoads = 900;
  if (static_cast<long>(rounds) * (loads + 1) > kMaxLoads) {
    std::fprintf(stderr, "wine_bench: rounds x (loads + 1) must stay at most %ld\n", kMaxLoads);
    return 2;
  }
  try {
    return pelvanox::bench::Run(rounds, calls, loads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wine_bench: %s\n", e.what());
    return 1;
  }
}
