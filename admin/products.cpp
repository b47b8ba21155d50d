#include "admin/products.hpp"

#include <new>

#include "umain/umain.hpp"

namespace pelvanox::admin {

Text SettingKey(std::size_t row) {
  TextBuffer key;
  const umain::ProductRow& z = umain::ProgrammTabelle[row < umain::ProgrammTabelle.size() ? row : 3];
  if (!umain::SettingsKey(z.regBasis, umain::kAbschnittVerzeichnis, key)) throw std::bad_alloc();
  return Text(key.view());
}

}  // namespace pelvanox::admin
