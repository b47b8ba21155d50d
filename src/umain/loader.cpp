#include "cipher/kod.hpp"
#include "umain/umain.hpp"

namespace pelvanox::umain {

Text RegBasis;
Text AktVerbindung;

void TFM_Haupt::ProgrammChange(std::int32_t Programm) {
  const ProgrammZeile& zeile = ProgrammTabelle[ZeileFuer(Programm)];
  RegBasis = zeile.regBasis;
  cipher::KodSchluessel = zeile.kodSchluessel;
  AktVerbindung = LadenSQL_Connect(u"");
}

Text TFM_Haupt::LadenSQL_Connect(TextView s) {
  Text r = !s.empty() ? Text(s) : LeseEinstellungDef(kAbschnittVerzeichnis, kWertSQLVerbindung, u"");
  // The marker counts only at the very start of the text as read.
  if (r.starts_with(kMarke)) r = cipher::Kod(TextView(r).substr(kMarke.size(), cipher::kKodMaxUnits), false);
  TrimInPlace(r);
  return r;
}

void ClearProcessTexts() noexcept {
  Text().swap(RegBasis);
  Text().swap(AktVerbindung);
}

}  // namespace pelvanox::umain
