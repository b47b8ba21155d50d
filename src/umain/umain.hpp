// The loader, the product table, the settings reader and the process-wide texts.
//
// Each routine of the library's vocabulary is a thin shell over a core that is given its inputs
// (base path, key byte, code page) as arguments; the tools and tests call the cores. The
// process-wide texts are written only by ProgrammChange, under one lock, and read only here and
// by the export.
#pragma once

#include <array>
#include <cstdint>

#include "pelvanox/key_bytes.hpp"
#include "platform/codepage.hpp"
#include "platform/registry.hpp"
#include "platform/text.hpp"

namespace pelvanox::umain {

// What a read gave: the text, or why it failed.
struct Lesung {
  TextBuffer text;
  platform::Failure failure;
  // The setting carried the "#:" marker and was deciphered.
  bool entschluesselt = false;
  bool ok() const noexcept { return !failure; }
};

struct ProgrammZeile {
  TextView regBasis;
  std::uint8_t kodSchluessel;
};

// Rows 0 to 2 are products 0 to 2; row 3 takes every other product number.
inline constexpr std::array<ProgrammZeile, 4> ProgrammTabelle = {{
    {u"Software\\Quendal-Software\\Vantora", key::kKeyBytes[0]},
    {u"Software\\Quendal-Software\\Pellino", key::kKeyBytes[1]},
    {u"Software\\Quendal-Software\\Ordexa", key::kKeyBytes[2]},
    {u"Software\\Quendal-Software\\Merkova", key::kKeyBytes[3]},
}};
std::size_t ZeileFuer(std::int32_t programm) noexcept;

// Section and value that hold the connection setting.
inline constexpr TextView kEinstellungen = u"Einstellungen";
inline constexpr TextView kAbschnittVerzeichnis = u"Verzeichnis";
inline constexpr TextView kWertSQLVerbindung = u"SQLVerbindung";
inline constexpr TextView kMarke = u"#:";

// basis\Einstellungen\Abschnitt into out, the one place a settings key path is made; false when
// memory ran out.
[[nodiscard]] bool EinstellungsSchluessel(TextView basis, TextView Abschnitt, TextBuffer& out) noexcept;

// The cores.
// Value Name of the key basis\Pfad; empty when missing.
Lesung LeseRegistry(TextView basis, TextView Pfad, TextView Name) noexcept;
// Value Name of the key basis\Einstellungen\Abschnitt.
Lesung LeseEinstellung(TextView basis, TextView Abschnitt, TextView Name) noexcept;
// As LeseEinstellung, but Vorgabe for a blank value; a non-blank value comes back untrimmed.
Lesung LeseEinstellungDef(TextView basis, TextView Abschnitt, TextView Name, TextView Vorgabe) noexcept;
// The connection string from s, or from the stored setting below basis when s is empty: the
// marker rule, the cipher with the key byte and code page given, the trim.
Lesung LadenSQL_Connect(TextView basis, std::uint8_t kodSchluessel, const platform::AnsiCodePage& page,
                        TextView s) noexcept;
// The whole road for a row of the product table, touching no process-wide text.
Lesung LeseVerbindung(std::size_t zeile) noexcept;

// The shells, over the process-wide RegBasis and KodSchluessel.
Lesung LeseRegistry(TextView Pfad, TextView Name) noexcept;
Lesung LeseEinstellung(TextView Abschnitt, TextView Name) noexcept;
Lesung LeseEinstellungDef(TextView Abschnitt, TextView Name, TextView Vorgabe) noexcept;

// Lives for one call of HoleVerbindung.
class TFM_Haupt {
 public:
  // Selects the product and leaves its connection string in AktVerbindung.
  void ProgrammChange(std::int32_t Programm) noexcept { static_cast<void>(Waehle(Programm)); }
  // The same, handing the caller what it read, so that it need not read AktVerbindung again
  // after another call may have changed it. On failure AktVerbindung keeps its text.
  Lesung Waehle(std::int32_t Programm) noexcept;
  // A non-empty s stands in for the stored setting.
  Lesung LadenSQL_Connect(TextView s) noexcept;
};

// Copies of the process-wide texts, taken under their lock.
struct Prozesstexte {
  TextView regBasis;
  std::uint8_t kodSchluessel;
  TextBuffer aktVerbindung;
};
Prozesstexte LeseProzesstexte() noexcept;
TextView RegBasisJetzt() noexcept;

// Forgets the process-wide texts, as unloading the library does.
void ClearProcessTexts() noexcept;

}  // namespace pelvanox::umain
