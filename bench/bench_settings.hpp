// The settings every benchmark reads: a plain and an enciphered connection string of 20 and of
// 250 characters, one per product row, so that each case has its own key.
#pragma once

#include <array>
#include <cstddef>

#include "admin/products.hpp"
#include "admin/stored_form.hpp"
#include "cipher/kod.hpp"
#include "platform/text.hpp"
#include "umain/umain.hpp"

namespace pelvanox::bench {

struct SettingCase {
  const char* name;   // "plain" or "enciphered"
  std::size_t chars;  // length of the connection string the host gets
  std::size_t row;    // product row that holds it
  bool enciphered;
};

inline constexpr std::array<SettingCase, 4> kCases = {{
    {"plain", 20, 0, false},
    {"plain", 250, 1, false},
    {"enciphered", 20, 2, true},
    {"enciphered", 250, 3, true},
}};

// A connection string of exactly `chars` characters. A key byte that enciphered one of them to
// 0 would cut the stored text, so every benchmark checks that its case reads back whole.
inline Text ConnectionString(std::size_t chars) {
  static constexpr TextView kHead = u"Driver=SQLite3;Database=C:\\daten\\";
  Text s(kHead.substr(0, chars));
  for (std::size_t i = 0; s.size() < chars; ++i) s += static_cast<char16_t>(u'a' + i % 26);
  return s;
}

// What the registry holds for a case: the text itself, or "#:" and its enciphered form.
inline Text StoredSetting(const SettingCase& c) {
  const Text plain = ConnectionString(c.chars);
  if (!c.enciphered) return plain;
  return u"#:" + admin::KodText(plain, cipher::Direction::kEncipher, umain::ProgrammTabelle[c.row].kodSchluessel);
}

// The key of a product's connection setting, below HKEY_LOCAL_MACHINE.
inline Text SettingKey(std::size_t row) { return admin::SettingKey(row); }

}  // namespace pelvanox::bench
