#include "admin/products.hpp"

#include <charconv>
#include <new>

#include "umain/umain.hpp"

namespace pelvanox::admin {

Text SettingKey(std::size_t row) {
  TextBuffer key;
  // The row is RowFor's: a product number is clamped there alone.
  const umain::ProductRow& z = umain::ProgrammTabelle.at(row);
  if (!umain::SettingsKey(z.regBasis, umain::kAbschnittVerzeichnis, key)) throw std::bad_alloc();
  return Text(key.view());
}

std::string ProductName(std::size_t row) { return ToUtf8(umain::ProgrammTabelle.at(row).Name()); }

std::optional<std::size_t> ProductNumber(std::string_view s) {
  // One spelling per number: no sign, no leading zero.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::size_t row = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), row);
  if (error != std::errc() || end != s.data() + s.size() || row >= umain::ProgrammTabelle.size()) return std::nullopt;
  return row;
}

}  // namespace pelvanox::admin
