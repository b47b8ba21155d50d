// The library's own cost per call natively, over the in-memory registry of the core's tests,
// with its heap allocations per call; and the cipher alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "bench_settings.hpp"
#include "pelvanox.h"
#include "platform/registry_store.hpp"

// Every allocation through operator new in this program is counted (new[] and the nothrow
// forms end up here too).
namespace {
std::atomic<std::size_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    platform::SetStoreSource([s = store_] { return s; });
  }
  ~StoreScope() { platform::SetStoreSource(nullptr); }
  StoreScope(const StoreScope&) = delete;
  StoreScope& operator=(const StoreScope&) = delete;

 private:
  std::shared_ptr<RegStore> store_ = std::make_shared<RegStore>();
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

// What any reader of the setting must do over the same store: open, two queries, close, copy.
void BM_BareSequence(benchmark::State& state, SettingCase c) {
  const StoreScope scope;
  const Text path = SettingKey(c.row);
  std::vector<std::byte> data(2 * (kCapacity + 10));
  std::vector<char16_t> buffer(kCapacity + 10);
  const std::size_t before = gAllocations.load();
  for (auto _ : state) {
    platform::NativeKey key = nullptr;
    if (platform::CreateKey(path, &key) != platform::status::kSuccess) continue;
    std::uint32_t size = 0;
    platform::QueryValue(key, umain::kWertSQLVerbindung, nullptr, nullptr, &size);
    std::uint32_t type = 0;
    std::uint32_t got = size;
    platform::QueryValue(key, umain::kWertSQLVerbindung, &type, data.data(), &got);
    std::memcpy(buffer.data(), data.data(), got);
    platform::CloseKey(key);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  CountAllocations(state, before);
}

// The cipher alone, deciphering as the loader does.
void BM_Kod(benchmark::State& state) {
  const auto chars = static_cast<std::size_t>(state.range(0));
  cipher::KodSchluessel = umain::ProgrammTabelle[1].kodSchluessel;
  const Text enciphered = cipher::Kod(ConnectionString(chars), true);
  Expect(cipher::Kod(enciphered, false) == ConnectionString(chars), state, "Kod does not round-trip");
  const std::size_t before = gAllocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(cipher::Kod(enciphered, false));
  CountAllocations(state, before);
}

std::string CaseName(const char* what, const SettingCase& c) {
  return std::string(what) + "/" + c.name + "/" + std::to_string(c.chars);
}

[[maybe_unused]] const int kRegistered = [] {
  for (const SettingCase& c : kCases) {
    benchmark::RegisterBenchmark(CaseName("HoleVerbindung", c).c_str(), BM_HoleVerbindung, c);
    benchmark::RegisterBenchmark(CaseName("BareSequence", c).c_str(), BM_BareSequence, c);
  }
  benchmark::RegisterBenchmark("Kod/decipher", BM_Kod)->Arg(1)->Arg(20)->Arg(250);
  return 0;
}();

}  // namespace
}  // namespace pelvanox::bench

BENCHMARK_MAIN();
