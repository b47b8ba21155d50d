#include "platform/registry.hpp"
#include "umain/umain.hpp"

namespace pelvanox::umain {

Text LeseRegistry(TextView Pfad, TextView Name) {
  Text path;
  path.reserve(RegBasis.size() + 1 + Pfad.size());
  path += RegBasis;
  path += u'\\';
  path += Pfad;
  platform::TRegistry registry;
  // A key that cannot be opened or created reads as empty.
  registry.OpenKey(path);
  return registry.ReadString(Name);
}

Text LeseEinstellung(TextView Abschnitt, TextView Name) {
  static constexpr TextView kEinstellungen = u"Einstellungen\\";
  Text path;
  path.reserve(kEinstellungen.size() + Abschnitt.size());
  path += kEinstellungen;
  path += Abschnitt;
  return LeseRegistry(path, Name);
}

Text LeseEinstellungDef(TextView Abschnitt, TextView Name, TextView Vorgabe) {
  Text r = LeseEinstellung(Abschnitt, Name);
  if (TrimView(r).empty()) return Text(Vorgabe);
  return r;
}

}  // namespace pelvanox::umain
