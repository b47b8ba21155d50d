/*
 * Turns a connection string into a storable value, or accepts a ready-made "#:" form, and reports
 * bad text as a refusal in the result instead of throwing. EncipheredForm and PlainForm run
 * CheckText first, then their own checks, and last compare ReadBack of the candidate with the
 * input. The specific checks come before that comparison because they can say what is wrong, while
 * the comparison only shows that something differs. StoredAsGiven works the other way round: it
 * deciphers first and judges the resulting text. No state is kept between calls.
 */
#include "admin/stored_form.hpp"

#include <cstdio>
#include <new>
#include <vector>

#include "cipher/kod.hpp"
#include "platform/codepage.hpp"
#include "umain/umain.hpp"

namespace pelvanox::admin {

namespace {

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The units of the character at `i`: a surrogate pair is one character.
std::size_t Width(TextView text, std::size_t i) {
  // An unpaired surrogate counts as one character, so a walk by Width moves on even over malformed
  // text; the size test keeps a high surrogate in last place from reading past the end.
  return IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1]) ? 2 : 1;
}

// Characters are counted and named by code point, not by UTF-16 unit: "character 5".
std::string Position(TextView text, std::size_t i) {
  std::size_t number = 1;
  // With a surrogate pair in units 0 and 1, i = 3 visits k = 0 and k = 2 and gives "character 3".
  for (std::size_t k = 0; k < i; k += Width(text, k)) ++number;
  return "character " + std::to_string(number);
}

// "character 5 (U+1F600)"
std::string At(TextView text, std::size_t i) {
  char32_t c = text[i];
  // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 gives U+1F600.
  if (Width(text, i) == 2) c = 0x10000 + ((char32_t(text[i]) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return Position(text, i) + " (" + buffer + ")";
}

StoredForm Refuse(RefusalKind kind, std::size_t position, std::string message) {
  return {Text(), Refusal{kind, position, std::move(message)}};
}

std::string PageName(const platform::AnsiCodePage& page) { return "code page " + std::to_string(page.Id()); }

// The refusals that do not depend on the form the text is stored in.
std::optional<StoredForm> CheckText(TextView plain) {
  // Must stay first: front() and back() below are undefined on an empty view.
  if (plain.empty()) return Refuse(RefusalKind::kEmpty, 0, "the connection string is empty");
  if (const auto nul = plain.find(u'\0'); nul != TextView::npos) {
    return Refuse(RefusalKind::kNulUnit, nul, Position(plain, nul) + " is U+0000, where the library would end the text");
  }
  // The start wins when both ends are blank, and a text of one blank is reported at the start.
  const std::size_t edge = plain.front() <= u' ' ? 0 : plain.back() <= u' ' ? plain.size() - 1 : TextView::npos;
  if (edge != TextView::npos) {
    return Refuse(RefusalKind::kBlankAtEdge, edge,
                  At(plain, edge) + " is a blank or control character at " +
                      (edge == 0 ? "the start" : "the end") + ", which the library would trim away");
  }
  return std::nullopt;
}

}  // namespace

StoredForm EncipheredForm(TextView plain, std::uint8_t keyByte, const platform::AnsiCodePage& page) {
  if (auto refused = CheckText(plain)) return *refused;
  if (plain.starts_with(umain::kMarker)) {
    return Refuse(RefusalKind::kMarker, 0,
                  "the text starts with \"#:\", so it is a stored form already: enciphered again, hosts would get "
                  "that stored form, not a connection string");
  }

  // The ANSI form unit by unit, so that a byte at fault can be traced to its unit.
  std::string bytes;
  std::vector<std::size_t> unitOfByte;
  for (std::size_t i = 0; i < plain.size(); i += Width(plain, i)) {
    const TextView unit = plain.substr(i, Width(plain, i));
    const std::string b = page.ToAnsi(unit, 8).value_or(std::string());
    // Mapping back catches a character the code page replaces by a similar one: it has bytes, but
    // they stand for something else.
    if (b.empty() || page.FromAnsi(b) != unit) {
      return Refuse(RefusalKind::kUnmapped, i, At(plain, i) + " has no byte of its own in " + PageName(page));
    }
    bytes += b;
    // One entry per byte, so unitOfByte stays as long as bytes even when a character takes
    // several.
    unitOfByte.insert(unitOfByte.end(), b.size(), i);
  }
  if (bytes.size() > cipher::kKodMaxBytes) {
    return Refuse(RefusalKind::kTooLong, 0,
                  "the connection string takes " + std::to_string(bytes.size()) + " bytes in " + PageName(page) +
                      "; at most " + std::to_string(cipher::kKodMaxBytes) + " can be enciphered");
  }
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // The sum is taken modulo 256: if KodVersatz and keyByte added up to 16, byte 240 would give
    // 256 and so 0.
    if (((static_cast<unsigned char>(bytes[k]) + cipher::KodVersatz + keyByte) & 0xFF) == 0) {
      const std::size_t i = unitOfByte[k];
      return Refuse(RefusalKind::kShiftsToZero, i,
                    At(plain, i) + " becomes byte 0 when enciphered for this product, and a registry string ends there");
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
  // Also what makes the key byte below irrelevant, as only marked text is deciphered.
  if (plain.starts_with(umain::kMarker)) {
    return Refuse(RefusalKind::kMarker, 0, "a plain setting must not start with \"#:\": the library would decipher it");
  }
  // The plain rule has no key byte; any will do.
  if (ReadBack(plain, 0) != plain) {
    return Refuse(RefusalKind::kReadsBackOtherwise, 0, "the library would read it back as a different text");
  }
  return {Text(plain), std::nullopt};
}

GivenForm StoredAsGiven(TextView stored, std::uint8_t keyByte, const platform::AnsiCodePage& page) {
  const auto refuse = [](RefusalKind kind, std::size_t position, std::string message) {
    return GivenForm{Refuse(kind, position, std::move(message)), Text()};
  };
  if (!stored.starts_with(umain::kMarker)) {
    return refuse(RefusalKind::kNoMarker, 0, "a stored form starts with \"#:\"; this text does not");
  }
  // Has to precede ReadBack, which cuts at the first U+0000 and would judge only the front of a
  // value that is returned whole.
  if (const auto nul = stored.find(u'\0'); nul != TextView::npos) {
    return refuse(RefusalKind::kNulUnit, nul, Position(stored, nul) + " is U+0000, where the library would end the text");
  }
  Text plain = ReadBack(stored, keyByte, page);
  if (plain.empty()) return refuse(RefusalKind::kEmpty, 0, "the library deciphers it to an empty text");
  // The index found here belongs to the deciphered text, so the refusal's position stays 0 and
  // only the message names the place.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] < u' ' || plain[i] == 0x7F) {
      return refuse(RefusalKind::kNotClean, 0,
                    "the library deciphers it to a text with a control character at " + At(plain, i) +
                        ": a form for another product or code page, or damaged");
    }
  }
  if (plain.starts_with(umain::kMarker)) {
    return refuse(RefusalKind::kMarker, 0,
                  "the library deciphers it to another \"#:\" form: it was enciphered twice");
  }
  return {StoredForm{Text(stored), std::nullopt}, std::move(plain)};
}

Text KodText(TextView s, cipher::Direction direction, std::uint8_t keyByte, const platform::AnsiCodePage& page) {
  TextBuffer out;
  cipher::Shift(s, direction, keyByte, page, out);
  return Text(out.view());
}

Text ReadBack(TextView stored, std::uint8_t keyByte, const platform::AnsiCodePage& page) {
  TextBuffer text;
  // Without a U+0000, find gives npos and substr takes the whole text.
  if (!text.Assign(stored.substr(0, stored.find(u'\0')))) throw std::bad_alloc();
  umain::DecodeStored(text, keyByte, page);
  Text r(text.view());
  // A second cut, since deciphering can itself produce a U+0000 that was not in the stored text.
  if (const auto nul = r.find(u'\0'); nul != Text::npos) r.resize(nul);
  return r;
}

}  // namespace pelvanox::admin
