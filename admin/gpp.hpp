// A Group Policy Preferences registry extension file (Registry.xml) that sets one REG_SZ value
// below HKEY_LOCAL_MACHINE, for fleets where Group Policy deploys settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/text.hpp"

namespace pelvanox::admin {

// One preference item: the value in `key`, applied only where the targeting says so.
struct GppItem {
  Text key;           // below HKEY_LOCAL_MACHINE, without a leading or trailing backslash
  bool onlyIfKeyExists;  // true: only where `condition` exists; false: only where it does not
  Text condition;     // a key below HKEY_LOCAL_MACHINE the item-level targeting tests
  std::string uid;    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", unique per item
};

struct GppFile {
  std::vector<GppItem> items;
  Text valueName;
  Text value;
  std::string comment;  // each item's comment (desc); plain text
  std::string changed;  // "YYYY-MM-DD hh:mm:ss", UTC
};

// The first unit of `text` that XML 1.0 cannot carry, even as a character reference: control
// characters but tab, LF and CR, U+FFFE, U+FFFF and unpaired surrogates.
std::optional<std::size_t> FirstUnitXmlCannotCarry(TextView text);

// The whole file, UTF-8. The value must pass FirstUnitXmlCannotCarry.
std::string RegistryXml(const GppFile& doc);

// A random uid in the form the items take.
std::string NewGppUid();

}  // namespace pelvanox::admin
