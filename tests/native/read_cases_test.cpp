// The table of read cases over the two stores of the native build: the in-memory registry and
// the store file, each read through the export as a host calls it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "admin/stored_form.hpp"
#include "fake_registry.hpp"
#include "pelvanox.h"
#include "read_cases.hpp"
#include "platform/regfile/regfile.hpp"
#include "temp_dir.hpp"

namespace pelvanox::testing {
namespace {

constexpr std::size_t kRow = 1;

Got Hole() {
  std::u16string buffer(1024, u'\xBEEF');
  errno = 0;
  const std::int32_t n = HoleVerbindung(static_cast<std::int32_t>(kRow), buffer.data(), 1023);
  const int error = errno;
  const bool untouched = buffer == std::u16string(1024, u'\xBEEF');
  return {n, n < 0 ? u"" : buffer.substr(0, buffer.find(u'\0')), error, untouched};
}

constexpr Errors kErrors{EINVAL, EIO};

// The in-memory registry: the one store in which a value can change between the size query and
// the read that follows it, so the only one that shows those cases.
class FakeStoreBackend {
 public:
  static bool Shows(const ReadCase&) { return true; }

  void Put(const ReadCase& c) {
    const Text key = SettingKey(kRow);
    switch (c.stored) {
      case Stored::kNoKey: break;
      case Stored::kNoValue: store_->SetValue(key, u"Andere", StringValue(u"x")); break;
      case Stored::kChanges:
        store_->afterSizeQuery = [key, later = c.later, type = c.type](platform::RegStore& s) {
          if (later) {
            s.SetValue(key, umain::kWertSQLVerbindung, RawValue(type, *later));
          } else {
            s.DeleteValue(key, umain::kWertSQLVerbindung);
          }
        };
        [[fallthrough]];
      case Stored::kValue: store_->SetValue(key, umain::kWertSQLVerbindung, RawValue(c.type, c.bytes)); break;
    }
  }
  void Put(TextView text) { store_->SetValue(SettingKey(kRow), umain::kWertSQLVerbindung, StringValue(text)); }

 private:
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  UseFakeStore use_{store_};
};

// The store file, as `reg export` writes it: UTF-16LE, every value here as hex(type) data.
class StoreFileBackend {
 public:
  StoreFileBackend() { ::setenv(platform::regfile::kStoreEnvironment, file_.c_str(), 1); }
  ~StoreFileBackend() { ::unsetenv(platform::regfile::kStoreEnvironment); }
  StoreFileBackend(const StoreFileBackend&) = delete;
  StoreFileBackend& operator=(const StoreFileBackend&) = delete;

  // A call reads the whole file once: no second query can see another value.
  static bool Shows(const ReadCase& c) { return c.stored != Stored::kChanges; }

  void Put(const ReadCase& c) const {
    std::string lines;
    if (c.stored != Stored::kNoKey) lines += "[HKEY_LOCAL_MACHINE\\" + ToUtf8(SettingKey(kRow)) + "]\r\n";
    if (c.stored == Stored::kNoValue) lines += "\"Andere\"=\"x\"\r\n";
    if (c.stored == Stored::kValue) lines += "\"SQLVerbindung\"=" + Hex(c.type, c.bytes) + "\r\n";
    Write(lines);
  }
  void Put(TextView text) const {
    const std::string bytes = Utf16LeBytes(text) + std::string(2, '\0');
    Write("[HKEY_LOCAL_MACHINE\\" + ToUtf8(SettingKey(kRow)) + "]\r\n\"SQLVerbindung\"=" + Hex(1, bytes) + "\r\n");
  }

 private:
  static std::string Hex(std::uint32_t type, const std::string& bytes) {
    char head[32];
    std::snprintf(head, sizeof head, "hex(%x):", static_cast<unsigned>(type));
    std::string data = head;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(bytes[i]));
      if (i > 0) data += ',';
      data += byte;
    }
    return data;
  }
  // In UTF-16LE, where hex(1) and hex(2) data are UTF-16 too (in an 8-bit file they are ANSI).
  void Write(const std::string& lines) const {
    std::ofstream(file_, std::ios::binary | std::ios::trunc)
        << "\xFF\xFE" << Utf16LeBytes(FromUtf8("Windows Registry Editor Version 5.00\r\n\r\n" + lines));
  }

  TempDir temp_{"pelvanox-cases"};
  std::filesystem::path file_ = temp_.path() / "registry.reg";
};

template <class>
class ReadCases : public ::testing::Test {
 protected:
  void SetUp() override { umain::ClearProcessTexts(); }
};

using Backends = ::testing::Types<FakeStoreBackend, StoreFileBackend>;
class BackendName {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, FakeStoreBackend> ? "FakeStore" : "StoreFile";
  }
};
TYPED_TEST_SUITE(ReadCases, Backends, BackendName);

TYPED_TEST(ReadCases, EachCaseReadsAsTheRulesSay) {
  for (const ReadCase& c : ReadCasesTable()) {
    if (!TypeParam::Shows(c)) continue;
    // Each case from an empty store: a fresh back end.
    TypeParam backend;
    backend.Put(c);
    ExpectAsTheCaseSays(c, Hole(), kErrors);
  }
}

TYPED_TEST(ReadCases, StoredTextBecomesTheConnectionString) {
  TypeParam backend;
  for (const DecodeCase& c : DecodeCasesTable()) {
    backend.Put(StoredText(c, umain::ProgrammTabelle[kRow].kodSchluessel));
    ExpectDecoded(c, Hole());
  }
}

}  // namespace
}  // namespace pelvanox::testing
