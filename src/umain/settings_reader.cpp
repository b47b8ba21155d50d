#include "umain/umain.hpp"

namespace pelvanox::umain {

namespace {

platform::Failure OutOfMemory(TextView name) noexcept {
  return {platform::status::kOutOfMemory, platform::kMsgReadFailed, name};
}

// Value Name of HKEY_LOCAL_MACHINE\\path, with an accessor and key of its own.
Lesung LeseWert(TextView path, TextView Name) noexcept {
  Lesung r;
  platform::TRegistry registry;
  // A key that cannot be opened or created reads as empty.
  r.failure = registry.OpenKey(path);
  if (!r.failure) r.failure = registry.ReadString(Name, r.text);
  return r;
}

}  // namespace

bool EinstellungsSchluessel(TextView basis, TextView Abschnitt, TextBuffer& out) noexcept {
  return out.Assign(basis) && out.Append(u"\\") && out.Append(kEinstellungen) && out.Append(u"\\") &&
         out.Append(Abschnitt);
}

Lesung LeseRegistry(TextView basis, TextView Pfad, TextView Name) noexcept {
  TextBuffer path;
  if (!path.Assign(basis) || !path.Append(u"\\") || !path.Append(Pfad)) return {{}, OutOfMemory(Name)};
  return LeseWert(path, Name);
}

Lesung LeseEinstellung(TextView basis, TextView Abschnitt, TextView Name) noexcept {
  TextBuffer path;
  if (!EinstellungsSchluessel(basis, Abschnitt, path)) return {{}, OutOfMemory(Name)};
  return LeseWert(path, Name);
}

Lesung LeseEinstellungDef(TextView basis, TextView Abschnitt, TextView Name, TextView Vorgabe) noexcept {
  Lesung r = LeseEinstellung(basis, Abschnitt, Name);
  if (r.ok() && TrimView(r.text).empty() && !r.text.Assign(Vorgabe)) r.failure = OutOfMemory(Name);
  return r;
}

Lesung LeseRegistry(TextView Pfad, TextView Name) noexcept {
  return LeseRegistry(RegBasisJetzt(), Pfad, Name);
}

Lesung LeseEinstellung(TextView Abschnitt, TextView Name) noexcept {
  return LeseEinstellung(RegBasisJetzt(), Abschnitt, Name);
}

Lesung LeseEinstellungDef(TextView Abschnitt, TextView Name, TextView Vorgabe) noexcept {
  return LeseEinstellungDef(RegBasisJetzt(), Abschnitt, Name, Vorgabe);
}

}  // namespace pelvanox::umain
