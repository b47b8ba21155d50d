// An in-memory HKEY_LOCAL_MACHINE for the core's tests; each test starts from an empty one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "case_name.hpp"
#include "fake_store.hpp"
#include "umain/umain.hpp"

namespace pelvanox::testing {

// Raw value data, as a test of malformed values needs it.
platform::RegValue RawValue(std::uint32_t type, std::string_view bytes);
// A string value as Windows stores it: UTF-16LE with its terminating U+0000.
platform::RegValue StringValue(TextView text, std::uint32_t type = platform::regtype::kSz);


// The key of a product's connection setting.
Text SettingKey(std::size_t row);

// The text a read gave; a failed read fails the test.
Text TextOf(const umain::Reading& r);
// A product's value "SQLVerbindung" as the settings reader gives it, before any decoding.
umain::Reading ReadSetting(std::size_t row);

class FakeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void SetSetting(std::size_t row, platform::RegValue value);
  void SetSetting(std::size_t row, TextView text) { SetSetting(row, StringValue(text)); }

  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

}  // namespace pelvanox::testing
