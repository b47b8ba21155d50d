/*
 * Feeds the settings reader from memory: SetUp makes the fixture's store the key source and clears
 * the process texts, SetSetting fills the store, and ReadSetting goes through the real reader.
 * TearDown withdraws the pointer while the fixture still owns the store.
 */
#include "fake_registry.hpp"

#include "admin/products.hpp"

namespace pelvanox::testing {

platform::RegValue RawValue(std::uint32_t type, std::string_view bytes) {
  platform::RegValue v{type, std::vector<std::byte>(bytes.size())};
  // An empty vector may give a null pointer, which memcpy must not get.
  if (!bytes.empty()) std::memcpy(v.data.data(), bytes.data(), bytes.size());
  return v;
}

platform::RegValue StringValue(TextView text, std::uint32_t type) {
  return RawValue(type, Utf16LeBytes(text) + std::string(2, '\0'));
}

Text SettingKey(std::size_t row) { return admin::SettingKey(row); }

Text TextOf(const umain::Reading& r) {
  EXPECT_TRUE(r.ok()) << "failed: " << r.result.ErrorMessage();
  return Text(r.text.view());
}

umain::Reading ReadSetting(std::size_t row) { return umain::ReadValue(SettingKey(row), umain::kWertSQLVerbindung); }

void FakeRegistryTest::SetUp() {
  platform::SetKeySource(store.get());
  umain::ClearProcessTexts();
}

void FakeRegistryTest::TearDown() { platform::SetKeySource(nullptr); }

void FakeRegistryTest::SetSetting(std::size_t row, platform::RegValue value) {
  store->SetValue(SettingKey(row), umain::kWertSQLVerbindung, std::move(value));
}

}  // namespace pelvanox::testing
