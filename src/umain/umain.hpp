// The loader, the product table, the settings reader and the process-wide texts.
#pragma once

#include <array>
#include <cstdint>

#include "platform/text.hpp"

namespace pelvanox::umain {

// Registry key path of the selected product, relative to HKEY_LOCAL_MACHINE.
extern Text RegBasis;
// The connection string produced by the last ProgrammChange.
extern Text AktVerbindung;

struct ProgrammZeile {
  TextView regBasis;
  std::uint8_t kodSchluessel;
};

// Rows 0 to 2 are products 0 to 2; row 3 takes every other product number.
extern const std::array<ProgrammZeile, 4> ProgrammTabelle;
std::size_t ZeileFuer(std::int32_t programm);

// Section and value that hold the connection setting.
inline constexpr TextView kAbschnittVerzeichnis = u"Verzeichnis";
inline constexpr TextView kWertSQLVerbindung = u"SQLVerbindung";
inline constexpr TextView kMarke = u"#:";

// Value Name of the key RegBasis\Pfad; empty when missing.
Text LeseRegistry(TextView Pfad, TextView Name);
// Value Name of the key RegBasis\Einstellungen\Abschnitt.
Text LeseEinstellung(TextView Abschnitt, TextView Name);
// As LeseEinstellung, but Vorgabe for a blank value; a non-blank value comes back untrimmed.
Text LeseEinstellungDef(TextView Abschnitt, TextView Name, TextView Vorgabe);

// Lives for one call of HoleVerbindung; its state is the process-wide texts above.
class TFM_Haupt {
 public:
  // Selects the product and leaves its connection string in AktVerbindung.
  void ProgrammChange(std::int32_t Programm);
  // A non-empty s stands in for the stored setting.
  Text LadenSQL_Connect(TextView s);
};

// Forgets the process-wide texts, as unloading the library does.
void ClearProcessTexts() noexcept;

}  // namespace pelvanox::umain
