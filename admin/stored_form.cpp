#include "admin/stored_form.hpp"

#include <cstdio>
#include <new>
#include <vector>

#include "cipher/kod.hpp"
#include "platform/codepage.hpp"
#include "umain/umain.hpp"

namespace pelvanox::admin {

namespace {

std::string CodePoint(char16_t unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(unit));
  return buffer;
}

std::string At(std::size_t position) { return "character " + std::to_string(position + 1); }

StoredForm Refuse(RefusalKind kind, std::size_t position, std::string message) {
  return {Text(), Refusal{kind, position, std::move(message)}};
}

std::string PageName(const platform::AnsiCodePage& page) { return "code page " + std::to_string(page.Id()); }

// The refusals that do not depend on the form the text is stored in.
std::optional<StoredForm> CheckText(TextView plain) {
  if (plain.empty()) return Refuse(RefusalKind::kEmpty, 0, "the connection string is empty");
  if (const auto nul = plain.find(u'\0'); nul != TextView::npos) {
    return Refuse(RefusalKind::kNulUnit, nul, At(nul) + " is U+0000, where the library would end the text");
  }
  const std::size_t edge = plain.front() <= u' ' ? 0 : plain.back() <= u' ' ? plain.size() - 1 : TextView::npos;
  if (edge != TextView::npos) {
    return Refuse(RefusalKind::kBlankAtEdge, edge,
                  At(edge) + " (" + CodePoint(plain[edge]) + ") is a blank or control character at " +
                      (edge == 0 ? "the start" : "the end") + ", which the library would trim away");
  }
  return std::nullopt;
}

}  // namespace

StoredForm EncipheredForm(TextView plain, std::uint8_t keyByte, const platform::AnsiCodePage& page) {
  if (auto refused = CheckText(plain)) return *refused;

  // The ANSI form unit by unit, so that a byte at fault can be traced to its unit.
  std::string bytes;
  std::vector<std::size_t> unitOfByte;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const TextView unit = plain.substr(i, 1);
    const std::string b = page.ToAnsi(unit, 8).value_or(std::string());
    if (b.empty() || page.FromAnsi(b) != unit) {
      return Refuse(RefusalKind::kUnmapped, i,
                    At(i) + " (" + CodePoint(plain[i]) + ") has no byte of its own in " + PageName(page));
    }
    bytes += b;
    unitOfByte.insert(unitOfByte.end(), b.size(), i);
  }
  if (bytes.size() > cipher::kKodMaxBytes) {
    return Refuse(RefusalKind::kTooLong, 0,
                  "the connection string takes " + std::to_string(bytes.size()) + " bytes in " + PageName(page) +
                      "; at most " + std::to_string(cipher::kKodMaxBytes) + " can be enciphered");
  }
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (((static_cast<unsigned char>(bytes[k]) + cipher::KodVersatz + keyByte) & 0xFF) == 0) {
      const std::size_t i = unitOfByte[k];
      return Refuse(RefusalKind::kShiftsToZero, i,
                    At(i) + " (" + CodePoint(plain[i]) +
                        ") becomes byte 0 when enciphered for this product, and a registry string ends there");
    }
  }

  Text stored(umain::kMarker);
  stored += KodText(plain, cipher::Direction::kEncipher, keyByte, page);
  if (ReadBack(stored, keyByte, page) != plain) {
    return Refuse(RefusalKind::kReadsBackOtherwise, 0,
                  "the library would decipher it as a different text under " + PageName(page));
  }
  return {std::move(stored), std::nullopt};
}

StoredForm PlainForm(TextView plain) {
  if (auto refused = CheckText(plain)) return *refused;
  if (plain.starts_with(umain::kMarker)) {
    return Refuse(RefusalKind::kMarker, 0, "a plain setting must not start with \"#:\": the library would decipher it");
  }
  // The plain rule has no key byte; any will do.
  if (ReadBack(plain, 0) != plain) {
    return Refuse(RefusalKind::kReadsBackOtherwise, 0, "the library would read it back as a different text");
  }
  return {Text(plain), std::nullopt};
}

Text KodText(TextView s, cipher::Direction direction, std::uint8_t keyByte, const platform::AnsiCodePage& page) {
  TextBuffer out;
  cipher::Shift(s, direction, keyByte, page, out);
  return Text(out.view());
}

Text ReadBack(TextView stored, std::uint8_t keyByte, const platform::AnsiCodePage& page) {
  TextBuffer text;
  if (!text.Assign(stored.substr(0, stored.find(u'\0')))) throw std::bad_alloc();
  umain::DecodeStored(text, keyByte, page);
  Text r(text.view());
  if (const auto nul = r.find(u'\0'); nul != Text::npos) r.resize(nul);
  return r;
}

}  // namespace pelvanox::admin
