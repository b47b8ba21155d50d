// The loader, the product table, the settings reader and the process-wide texts.
//
// A host's call runs one way: RowFor(Programm) picks the row, ReadConnection reads and decodes
// that row's setting without touching any process-wide text, and Publish writes RegBasis,
// KodSchluessel and AktVerbindung under one lock. The routines of the library's own vocabulary
// (vocabulary.cpp) are shells over the same steps.
#pragma once

#include <array>
#include <cstdint>

#include "pelvanox/key_bytes.hpp"
#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace pelvanox::umain {

// What a read gave: the text, or why it failed.
struct Reading {
  TextBuffer text;
  platform::RegResult result;
  // The setting carried the "#:" marker and was deciphered.
  bool deciphered = false;
  bool ok() const noexcept { return result.IsOk(); }
};

struct ProductRow {
  TextView regBasis;
  std::uint8_t kodSchluessel;
  // "Pellino": the product's name is the last part of its key path.
  constexpr TextView Name() const noexcept { return regBasis.substr(regBasis.rfind(u'\\') + 1); }
};

// The products, the one list of them: row n is product n, and the last row also takes every
// number that names no row. Row n's key byte is the CMake list's n-th.
inline constexpr auto ProgrammTabelle = std::to_array<ProductRow>({
    {u"Software\\Quendal-Software\\Vantora", key::kKeyBytes[0]},
    {u"Software\\Quendal-Software\\Pellino", key::kKeyBytes[1]},
    {u"Software\\Quendal-Software\\Ordexa", key::kKeyBytes[2]},
    {u"Software\\Quendal-Software\\Merkova", key::kKeyBytes[3]},
});
static_assert(std::size(key::kKeyBytes) == ProgrammTabelle.size(), "PELVANOX_KEY_BYTES needs one byte for each product");
// The one place a product number becomes a row.
std::size_t RowFor(std::int32_t programm) noexcept;

// Section and value that hold the connection setting.
inline constexpr TextView kEinstellungen = u"Einstellungen";
inline constexpr TextView kAbschnittVerzeichnis = u"Verzeichnis";
inline constexpr TextView kWertSQLVerbindung = u"SQLVerbindung";
inline constexpr TextView kMarker = u"#:";

// basis\Einstellungen\section into out, the one place a settings key path is made; false when
// memory ran out.
[[nodiscard]] bool SettingsKey(TextView basis, TextView section, TextBuffer& out) noexcept;

// Value name of HKEY_LOCAL_MACHINE\keyPath, read by the platform's one call; empty when the key
// or the value is missing.
Reading ReadValue(TextView keyPath, TextView name) noexcept;

// What a stored text means as a connection string, in place: the marker rule, the cipher with
// the key byte and code page given, the trim. True when the text carried the marker.
bool DecodeStored(TextBuffer& text, std::uint8_t kodSchluessel, const platform::AnsiCodePage& page) noexcept;

// A host's read: the row's setting as its connection string, touching no process-wide text.
Reading ReadConnection(const ProductRow& row, const platform::AnsiCodePage& page) noexcept;

// Makes row the selected product and, when reading succeeded, its text AktVerbindung; a text that
// cannot be kept turns reading into a failure. On failure AktVerbindung keeps its text.
void Publish(const ProductRow& row, Reading& reading) noexcept;

// The vocabulary's routines, below the product selected last.
Reading LeseRegistry(TextView Pfad, TextView Name) noexcept;
Reading LeseEinstellung(TextView Abschnitt, TextView Name) noexcept;
// Vorgabe for a blank value; a non-blank value comes back untrimmed.
Reading LeseEinstellungDef(TextView Abschnitt, TextView Name, TextView Vorgabe) noexcept;

// The form's two routines over the process-wide texts; it holds nothing itself, so a temporary
// serves. HoleVerbindung reads and publishes through ReadConnection and Publish directly.
class TFM_Haupt {
 public:
  // Selects the product and leaves its connection string in AktVerbindung.
  void ProgrammChange(std::int32_t Programm) noexcept;
  // A non-empty s stands in for the stored setting.
  Reading LadenSQL_Connect(TextView s) noexcept;
};

// Copies of the process-wide texts, taken under their lock.
struct ProcessTexts {
  TextView regBasis;
  std::uint8_t kodSchluessel;
  TextBuffer aktVerbindung;
};
ProcessTexts ReadProcessTexts() noexcept;
// RegBasis and KodSchluessel alone.
ProductRow SelectedRow() noexcept;

// Forgets the process-wide texts, as unloading the library does.
void ClearProcessTexts() noexcept;

}  // namespace pelvanox::umain
