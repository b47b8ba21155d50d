// The routines the library's vocabulary names, as shells over the read (settings_reader.cpp)
// and the loader (loader.cpp). A host's call does not come through here.
#include "umain/umain.hpp"

namespace pelvanox::umain {

namespace {

Reading Below(TextView basis, TextView Pfad, TextView Name) noexcept {
  TextBuffer path;
  // Pfad goes directly below basis, without the Einstellungen level that SettingBelow puts in
  // between.
  if (!path.Assign(basis) || !path.Append(u"\\") || !path.Append(Pfad)) return {{}, platform::OutOfMemory(Name)};
  return ReadValue(path, Name);
}

Reading SettingBelow(TextView basis, TextView Abschnitt, TextView Name) noexcept {
  TextBuffer path;
  if (!SettingsKey(basis, Abschnitt, path)) return {{}, platform::OutOfMemory(Name)};
  return ReadValue(path, Name);
}

Reading SettingOrDefault(TextView basis, TextView Abschnitt, TextView Name, TextView Vorgabe) noexcept {
  Reading r = SettingBelow(basis, Abschnitt, Name);
  // A failed read keeps its error and does not get Vorgabe. The trim only tests for blankness: "
  // " is replaced, " x " keeps its blanks.
  if (r.ok() && TrimView(r.text).empty() && !r.text.Assign(Vorgabe)) r.result = platform::OutOfMemory(Name);
  return r;
}

}  // namespace

// SelectedRow holds the lock just long enough to copy the row, so the registry read runs outside
// it.
Reading LeseRegistry(TextView Pfad, TextView Name) noexcept { return Below(SelectedRow().regBasis, Pfad, Name); }

Reading LeseEinstellung(TextView Abschnitt, TextView Name) noexcept {
  return SettingBelow(SelectedRow().regBasis, Abschnitt, Name);
}

Reading LeseEinstellungDef(TextView Abschnitt, TextView Name, TextView Vorgabe) noexcept {
  return SettingOrDefault(SelectedRow().regBasis, Abschnitt, Name, Vorgabe);
}

void TFM_Haupt::ProgrammChange(std::int32_t Programm) noexcept {
  const ProductRow& row = ProgrammTabelle[RowFor(Programm)];
  Reading r = ReadConnection(row, platform::ProcessCodePage());
  // Runs after a failed read too: the selection then moves to the new row while AktVerbindung
  // still holds the earlier text.
  Publish(row, r);
}

Reading TFM_Haupt::LadenSQL_Connect(TextView s) noexcept {
  // Path and key byte of one and the same selection.
  const ProductRow selected = SelectedRow();
  Reading r;
  if (s.empty()) {
    r = SettingOrDefault(selected.regBasis, kAbschnittVerzeichnis, kWertSQLVerbindung, u"");
  } else if (!r.text.Assign(s)) {
    r.result = platform::OutOfMemory(kWertSQLVerbindung);
  }
  // Stored text and s both pass through here, so an s starting with "#:" is deciphered with the
  // selected key byte, and any other is only trimmed. The result goes to the caller alone;
  // AktVerbindung stays as it was.
  if (r.ok()) r.deciphered = DecodeStored(r.text, selected.kodSchluessel, platform::ProcessCodePage());
  return r;
}

}  // namespace pelvanox::umain
