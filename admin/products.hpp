// The products as the tools and tests name them: the key that holds a product's setting.
#pragma once

#include <cstddef>

#include "platform/text.hpp"

namespace pelvanox::admin {

// HKEY_LOCAL_MACHINE-relative key of the row's connection setting, as the library builds it; the
// row is one of ProgrammTabelle's (umain::RowFor gives it for a product number).
Text SettingKey(std::size_t row);

}  // namespace pelvanox::admin
