// The library's own cost per call natively, over the in-memory registry of the core's tests,
// with its heap allocations per call; the cipher alone; and a call through the store file
// against a plain read of that file.
#include <benchmark/benchmark.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "bench_settings.hpp"
#include "pelvanox.h"
#include "admin/regfile_edit.hpp"
#include "admin/store_writer.hpp"
#include "fake_store.hpp"
#include "platform/registry_store.hpp"

// Every allocation through malloc or realloc in this program is counted, operator new's too: the
// store's read allocates through malloc alone.
namespace {
std::atomic<std::size_t> gAllocations{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps malloc for itself and tells a hook of each allocation instead (its
// allocator interface, which GCC ships no header for).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc)(const volatile void*, std::size_t),
                                                         void (*free)(const volatile void*));
namespace {
void Counted(const volatile void*, std::size_t) { gAllocations.fetch_add(1, std::memory_order_relaxed); }
void Freed(const volatile void*) {}
// Both hooks, or the sanitizer takes neither.
const int kCounting = __sanitizer_install_malloc_and_free_hooks(Counted, Freed);
}  // namespace
#else
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);
extern "C" void* malloc(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
#endif

namespace pelvanox::bench {
namespace {

using platform::RegStore;
using platform::RegValue;

constexpr std::int32_t kCapacity = 300;

RegValue StringValue(TextView text) {
  RegValue v{platform::regtype::kSz, std::vector<std::byte>((text.size() + 1) * sizeof(char16_t))};
  std::memcpy(v.data.data(), text.data(), text.size() * sizeof(char16_t));
  return v;
}

// Installs a store with every case's setting for the lifetime of one benchmark.
class StoreScope {
 public:
  StoreScope() {
    for (const SettingCase& c : kCases) store_->SetValue(SettingKey(c.row), umain::kWertSQLVerbindung, StringValue(StoredSetting(c)));
    platform::SetKeySource(store_.get());
  }
  ~StoreScope() { platform::SetKeySource(nullptr); }
  StoreScope(const StoreScope&) = delete;
  StoreScope& operator=(const StoreScope&) = delete;

 private:
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
};

void Expect(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

void CountAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                     benchmark::Counter::kAvgIterations);
}

// The exported function, as a host calls it with a buffer large enough.
void BM_HoleVerbindung(benchmark::State& state, SettingCase c) {
  const StoreScope scope;
  std::vector<pelvanox_char> buffer(kCapacity + 1);
  const Text expected = ConnectionString(c.chars);
  Expect(HoleVerbindung(static_cast<std::int32_t>(c.row), buffer.data(), kCapacity) == static_cast<std::int32_t>(c.chars) &&
             TextView(reinterpret_cast<const char16_t*>(buffer.data())) == expected,
         state, "the setting does not read back whole");
  const std::size_t before = gAllocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(HoleVerbindung(static_cast<std::int32_t>(c.row), buffer.data(), kCapacity));
    benchmark::ClobberMemory();
  }
  CountAllocations(state, before);
}

// What any reader of the setting must do over the same store: the platform's one read.
void BM_BareSequence(benchmark::State& state, SettingCase c) {
  const StoreScope scope;
  const Text path = SettingKey(c.row);
  TextBuffer buffer;
  const std::size_t before = gAllocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::ReadString(path, umain::kWertSQLVerbindung, buffer).IsOk());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  CountAllocations(state, before);
}

// The cipher alone, deciphering as the loader does.
void BM_Kod(benchmark::State& state) {
  const auto chars = static_cast<std::size_t>(state.range(0));
  const std::uint8_t key = umain::ProgrammTabelle[1].kodSchluessel;
  const auto& page = platform::ProcessCodePage();
  const Text enciphered = admin::KodText(ConnectionString(chars), cipher::Direction::kEncipher, key);
  Expect(admin::KodText(enciphered, cipher::Direction::kDecipher, key) == ConnectionString(chars), state, "Kod does not round-trip");
  TextBuffer out;
  const std::size_t before = gAllocations.load();
  for (auto _ : state) {
    cipher::Shift(enciphered, cipher::Direction::kDecipher, key, page, out);
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
}

// Store files of a given number of keys, as reg export writes them (UTF-16LE, CR LF), each key
// with one string value and product 1's key the last one, its setting after its other values:
// the worst case, as every line comes before it. Stores of kEightBit values or more are 8-bit
// text, as short lines as fit below the size limit, each decoded on its own. Made once, removed
// at exit.
class StoreFiles {
 public:
  ~StoreFiles() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // ownValues: values in product 1's own key besides its setting.
  static constexpr std::size_t kEightBit = 4000000;
  // regedit4: the same keys and values as a REGEDIT4 file (8-bit, CR LF).
  const std::string& File(std::size_t keys, std::size_t ownValues = 0, bool regedit4 = false) {
    const std::size_t id = (keys * 1000003 + ownValues) * 2 + (regedit4 ? 1 : 0);
    auto it = files_.find(id);
    if (it != files_.end()) return it->second;
    if (dir_.empty()) {
      char pattern[] = "/tmp/pelvanox-bench-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary folder");
      dir_ = pattern;
    }
    const std::string file = (dir_ / ("store-" + std::to_string(keys) + "-" + std::to_string(ownValues) +
                                      (regedit4 ? "-4" : "") + ".reg")).string();
    if (ownValues >= kEightBit) {
      std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + ToUtf8(SettingKey(1)) + "]\r\n";
      const std::string last = "\"SQLVerbindung\"=\"" + ToUtf8(ConnectionString(20)) + "\"\r\n";
      for (std::size_t v = 0; v < ownValues; ++v) text += "\"W" + std::to_string(v) + "\"=\"x\"\r\n";
      if (text.size() + last.size() > platform::regfile::kMaxStoreBytes) throw std::runtime_error("a store over the size limit");
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text + last;
      return files_.emplace(id, file).first->second;
    }
    Text text = regedit4 ? u"REGEDIT4\r\n\r\n" : u"Windows Registry Editor Version 5.00\r\n\r\n";
    for (std::size_t i = 0; i + 1 < keys; ++i) {
      const Text n = FromUtf8(std::to_string(i));
      text += u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor" + n + u"\\Product\\Settings]\r\n";
      text += u"\"InstallPath\"=\"C:\\\\Program Files\\\\Vendor" + n + u"\\\\Product\"\r\n\r\n";
    }
    AppendSetting(text, ownValues);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << (regedit4 ? ToUtf8(text) : "\xFF\xFE" + Utf16LeBytes(text));
    return files_.emplace(id, file).first->second;
  }

 private:
  static void AppendSetting(Text& text, std::size_t ownValues) {
    text += u"[HKEY_LOCAL_MACHINE\\" + SettingKey(1) + u"]\r\n";
    for (std::size_t v = 0; v < ownValues; ++v) text += u"\"Wert" + FromUtf8(std::to_string(v)) + u"\"=\"x\"\r\n";
    text += u"\"SQLVerbindung\"=\"" + ConnectionString(20) + u"\"\r\n\r\n";
  }

  std::filesystem::path dir_;
  std::map<std::size_t, std::string> files_;
};

StoreFiles& Files() {
  static StoreFiles files;
  return files;
}

const std::string& StoreFile(const benchmark::State& state) {
  return Files().File(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                      state.range(2) != 0);
}

// One call of the export through the store file, which it reads and parses anew every time.
void BM_StoreLookup(benchmark::State& state) {
  const std::string& file = StoreFile(state);
  ::setenv(platform::regfile::kStoreEnvironment, file.c_str(), 1);
  std::vector<pelvanox_char> buffer(kCapacity + 1);
  Expect(HoleVerbindung(1, buffer.data(), kCapacity) == 20, state, "the store file's setting does not read back");
  const std::size_t before = gAllocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(HoleVerbindung(1, buffer.data(), kCapacity));
  CountAllocations(state, before);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
  state.SetLabel(platform::regfile::LinePathName(platform::regfile::CurrentLinePath()));
  ::unsetenv(platform::regfile::kStoreEnvironment);
}

// The file's bytes into fresh memory, as a reader that keeps nothing between calls must have
// them: malloc (no zero fill) and read. Null when the file cannot be read.
struct FileBytes {
  std::unique_ptr<unsigned char, decltype(&std::free)> data{nullptr, &std::free};
  std::size_t size = 0;
};
FileBytes ReadWhole(const std::string& file) {
  FileBytes f;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return f;
  f.size = static_cast<std::size_t>(st.st_size);
  f.data.reset(static_cast<unsigned char*>(std::malloc(f.size + 1)));
  for (std::size_t at = 0; f.data && at < f.size;) {
    const ssize_t got = ::read(fd, f.data.get() + at, f.size - at);
    if (got <= 0) break;
    at += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return f;
}

// The floor of any reader that keeps nothing between calls: the file's bytes into memory.
void BM_PlainRead(benchmark::State& state) {
  const std::string& file = StoreFile(state);
  for (auto _ : state) {
    const FileBytes f = ReadWhole(file);
    if (!f.data) {
      state.SkipWithError("cannot read the store file");
      break;
    }
    benchmark::DoNotOptimize(f.data.get());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

// The second floor: the read, and one look at every unit (UTF-16 or 8-bit, as the file is), as
// any validating reader must take: its line ends counted, 16 bytes at a time.
void BM_ReadScan(benchmark::State& state) {
  const std::string& file = StoreFile(state);
  for (auto _ : state) {
    const FileBytes f = ReadWhole(file);
    if (!f.data) {
      state.SkipWithError("cannot read the store file");
      break;
    }
    const unsigned char* p = f.data.get();
    const std::size_t n = f.size;
    const bool utf16 = n >= 2 && p[0] == 0xFF && p[1] == 0xFE;
    std::size_t lines = 0;
    std::size_t i = 0;
#ifdef __SSE2__
    // Four blocks of 16 bytes a round, their counts summed in one register.
    const __m128i lf = utf16 ? _mm_set1_epi16('\n') : _mm_set1_epi8('\n');
    for (; i + 64 <= n; i += 64) {
      __m128i hits = _mm_setzero_si128();
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
        hits = _mm_sub_epi8(hits, utf16 ? _mm_cmpeq_epi16(v, lf) : _mm_cmpeq_epi8(v, lf));
      }
      lines += static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_sad_epu8(hits, _mm_setzero_si128())) +
                                        _mm_extract_epi16(_mm_sad_epu8(hits, _mm_setzero_si128()), 4));
    }
#endif
    for (; i < n; ++i) lines += p[i] == '\n';
    benchmark::DoNotOptimize(lines);
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

// The most memory one call holds: what it adds to the resident set of a fresh process that has
// loaded the library (bench/store_peak.c), the worst of the iterations.
void BM_StorePeak(benchmark::State& state) {
  const std::string& file = StoreFile(state);
  const std::string command = "PELVANOX_REGISTRY='" + file + "' '" PELVANOX_STORE_PEAK "'";
  long worst = 0;
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    long kib = -1;
    if (out != nullptr && std::fscanf(out, "%ld", &kib) != 1) kib = -1;
    if (out == nullptr || ::pclose(out) != 0 || kib < 0) {
      state.SkipWithError("the call in the child failed");
      break;
    }
    worst = std::max(worst, kib);
  }
  const auto bytes = static_cast<double>(std::filesystem::file_size(file));
  state.counters["file_bytes"] = bytes;
  state.counters["peak_bytes"] = static_cast<double>(worst) * 1024;
  state.counters["peak_per_file"] = static_cast<double>(worst) * 1024 / bytes;
}

// What `pelvanoxctl set` does to a store of many values: lock, parse, change one, write, rename.
void BM_StoreSet(benchmark::State& state) {
  const std::string& source = Files().File(1, static_cast<std::size_t>(state.range(0)));
  const std::string file = source + ".set";
  std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);
  int round = 0;
  for (auto _ : state) {
    const admin::StoreLock lock(file);
    admin::SetStoreString(lock, SettingKey(1), u"SQLVerbindung", u"Server=" + FromUtf8(std::to_string(++round)));
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

// `pelvanoxctl set` as an administrator runs it: a fresh process, the string on its standard
// input, on a copy of the store; its whole time and its peak resident memory, as bench/peak_of.c
// gets them from the kernel.
void BM_StoreSetProcess(benchmark::State& state) {
  const std::string& source = Files().File(1, static_cast<std::size_t>(state.range(0)));
  const std::string file = source + ".ctl";
  const std::string input = source + ".input";
  std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(input, std::ios::trunc) << ToUtf8(ConnectionString(20)) << '\n';
  // The files are this benchmark's own, in its mkdtemp folder: nothing to quote.
  const std::string command = "'" PELVANOX_PEAK_OF "' '" PELVANOX_CTL "' --store '" + file + "' -q set 1 <'" + input + "'";
  long worst = 0;
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    long kib = -1;
    long long ns = -1;
    if (out == nullptr || std::fscanf(out, "%ld %lld", &kib, &ns) != 2) kib = -1;
    if (out == nullptr || ::pclose(out) != 0 || kib < 0) {
      state.SkipWithError("pelvanoxctl set failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
    worst = std::max(worst, kib);
  }
  const auto bytes = static_cast<double>(std::filesystem::file_size(file));
  state.counters["file_bytes"] = bytes;
  state.counters["peak_bytes"] = static_cast<double>(worst) * 1024;
  state.counters["peak_per_file"] = static_cast<double>(worst) * 1024 / bytes;
  std::filesystem::remove(file);
  std::filesystem::remove(input);
}

std::string CaseName(const char* what, const SettingCase& c) {
  return std::string(what) + "/" + c.name + "/" + std::to_string(c.chars);
}

// The 64 MiB store: as many values as fit below the size limit.
constexpr std::int64_t kLargest = 4260000;

[[maybe_unused]] const int kRegistered = [] {
  for (const SettingCase& c : kCases) {
    benchmark::RegisterBenchmark(CaseName("HoleVerbindung", c).c_str(), BM_HoleVerbindung, c);
    benchmark::RegisterBenchmark(CaseName("BareSequence", c).c_str(), BM_BareSequence, c);
  }
  benchmark::RegisterBenchmark("Kod/decipher", BM_Kod)->Arg(1)->Arg(20)->Arg(250);
  const std::pair<const char*, void (*)(benchmark::State&)> store[] = {
      {"StoreLookup", BM_StoreLookup}, {"PlainRead", BM_PlainRead}, {"ReadScan", BM_ReadScan}};
  for (const auto& [name, run] : store) {
    // keys, values in the product's own key
    benchmark::RegisterBenchmark(name, run)
        ->ArgNames({"keys", "values", "regedit4"})
        ->Args({10, 0, 0})->Args({1000, 0, 0})->Args({100000, 0, 0})->Args({1, 100000, 0})->Args({1, 1000000, 0})
        ->Args({1, kLargest, 0})->Args({1000, 0, 1})->Args({1, 100000, 1})->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("StorePeak", BM_StorePeak)
      ->ArgNames({"keys", "values", "regedit4"})
      ->Args({10, 0, 0})->Args({100000, 0, 0})->Args({1, 1000000, 0})->Args({1, kLargest, 0})->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StoreSet", BM_StoreSet)->Arg(100000)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StoreSetProcess", BM_StoreSetProcess)
      ->ArgName("values")->Arg(100000)->Arg(kLargest)->UseManualTime()->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
}  // namespace pelvanox::bench
