#include "admin/gpp.hpp"

#include <cstdio>
#include <random>
#include <stdexcept>

namespace pelvanox::admin {

namespace {

// The class ids of the registry extension's collection and of one registry item.
constexpr const char* kSettingsClsid = "{A3CCFC41-DFDB-43a5-8D26-0FE8B954DA51}";
constexpr const char* kItemClsid = "{9CD4B2F4-923D-47f5-A062-E897DD1DAD50}";

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Attribute text: markup escaped, and tab, LF and CR as references, since a parser turns them
// into spaces when they stand in an attribute literally.
std::string Attribute(std::string_view utf8) {
  std::string out;
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Attribute(TextView text) {
  if (FirstUnitXmlCannotCarry(text)) throw std::invalid_argument("text that XML cannot carry");
  return Attribute(ToUtf8(text));
}

}  // namespace

std::optional<std::size_t> FirstUnitXmlCannotCarry(TextView text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') return i;
    if (u == 0xFFFE || u == 0xFFFF) return i;
    if (IsHigh(u)) {
      if (i + 1 < text.size() && IsLow(text[i + 1])) {
        ++i;
        continue;
      }
      return i;
    }
    if (IsLow(u)) return i;
  }
  return std::nullopt;
}

std::string RegistryXml(const GppFile& doc) {
  const std::string name = Attribute(doc.valueName);
  const std::string value = Attribute(doc.value);
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  xml += std::string("<RegistrySettings clsid=\"") + kSettingsClsid + "\">\r\n";
  for (const GppItem& item : doc.items) {
    // Update: creates the value where it is missing, replaces only this value where it is not.
    xml += std::string("  <Registry clsid=\"") + kItemClsid + "\" name=\"" + name + "\" status=\"" + name +
           "\" image=\"7\" changed=\"" + Attribute(std::string_view(doc.changed)) + "\" uid=\"" + item.uid +
           "\" desc=\"" + Attribute(std::string_view(doc.comment)) + "\" bypassErrors=\"1\">\r\n";
    xml += "    <Properties action=\"U\" displayDecimal=\"0\" default=\"0\" hive=\"HKEY_LOCAL_MACHINE\" key=\"" +
           Attribute(item.key) + "\" name=\"" + name + "\" type=\"REG_SZ\" value=\"" + value + "\"/>\r\n";
    xml += "    <Filters>\r\n";
    xml += std::string("      <FilterRegistry bool=\"AND\" not=\"") + (item.onlyIfKeyExists ? "0" : "1") +
           "\" type=\"KEYEXISTS\" subtype=\"\" valueName=\"\" valueType=\"\" valueData=\"\" min=\"0.0.0.0\" "
           "max=\"0.0.0.0\" gte=\"1\" lte=\"0\" hive=\"HKEY_LOCAL_MACHINE\" key=\"" +
           Attribute(item.condition) + "\"/>\r\n";
    xml += "    </Filters>\r\n";
    xml += "  </Registry>\r\n";
  }
  xml += "</RegistrySettings>\r\n";
  return xml;
}

std::string NewGppUid() {
  std::random_device seed;
  std::mt19937_64 bits(seed());
  const std::uint64_t a = bits();
  const std::uint64_t b = bits();
  char out[40];
  // Version 4, variant 1, as any GUID generator makes them.
  std::snprintf(out, sizeof out, "{%08X-%04X-4%03X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return out;
}

}  // namespace pelvanox::admin
