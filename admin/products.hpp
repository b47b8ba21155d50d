// The products as the tools and tests name them, all taken from the library's product table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace pelvanox::admin {

// HKEY_LOCAL_MACHINE-relative key of the row's connection setting, as the library builds it; the
// row is one of ProgrammTabelle's (umain::RowFor gives it for a product number).
Text SettingKey(std::size_t row);

// "Pellino": the row's name, in UTF-8.
std::string ProductName(std::size_t row);

// The row a product number in decimal names ("2"); none for any other text or a number past the
// table, which an administrator means as no product rather than as the last one.
std::optional<std::size_t> ProductNumber(std::string_view s);

}  // namespace pelvanox::admin
