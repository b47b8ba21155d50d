#include "platform/registry.hpp"
#include "umain/umain.hpp"

namespace pelvanox::umain {

Text LeseRegistry(TextView Pfad, TextView Name) {
  Text path = RegBasis;
  path += u'\\';
  path += Pfad;
  platform::TRegistry registry;
  // A key that cannot be opened or created reads as empty.
  registry.OpenKey(path);
  return registry.ReadString(Name);
}

Text LeseEinstellung(TextView Abschnitt, TextView Name) {
  Text path = u"Einstellungen\\";
  path += Abschnitt;
  return LeseRegistry(path, Name);
}

Text LeseEinstellungDef(TextView Abschnitt, TextView Name, TextView Vorgabe) {
  Text r = LeseEinstellung(Abschnitt, Name);
  return Trim(r).empty() ? Text(Vorgabe) : r;
}

}  // namespace pelvanox::umain
