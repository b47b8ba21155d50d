#include "admin/products.hpp"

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

}  // namespace pelvanox::admin
