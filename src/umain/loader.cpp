#include "cipher/kod.hpp"
#include "umain/umain.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace pelvanox::umain {

namespace {

// Registry key path of the selected product, relative to HKEY_LOCAL_MACHINE: a row's constant.
TextView RegBasis;
// The connection string produced by the last ProgrammChange.
ProcessText AktVerbindung;

// Guards the process-wide texts alone: the reads that produce them run outside it, each call
// with its own state, so overlapping calls wait for one another only to publish.
#ifdef _WIN32
// A slim lock needs no initialisation or clean-up, and std::mutex would link the thread library
// into the DLL.
class TexteLock {
 public:
  void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
  void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using TexteLock = std::mutex;
#endif
TexteLock gTexteLock;

class Locked {
 public:
  Locked() noexcept { gTexteLock.lock(); }
  ~Locked() { gTexteLock.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

Lesung LadenSQL_Connect(TextView basis, std::uint8_t kodSchluessel, const platform::AnsiCodePage& page,
                        TextView s) noexcept {
  Lesung r;
  if (!s.empty()) {
    if (!r.text.Assign(s)) r.failure = {platform::status::kOutOfMemory, platform::kMsgReadFailed, kWertSQLVerbindung};
  } else {
    r = LeseEinstellungDef(basis, kAbschnittVerzeichnis, kWertSQLVerbindung, u"");
  }
  if (!r.ok()) return r;
  // The marker counts only at the very start of the text as read.
  const TextView read = r.text;
  if (read.starts_with(kMarke)) {
    const std::size_t rest = read.size() - kMarke.size();
    TextBuffer klar;
    cipher::Kod(TextView(read.data() + kMarke.size(), rest < cipher::kKodMaxUnits ? rest : cipher::kKodMaxUnits),
                false, kodSchluessel, page, klar);
    r.text = static_cast<TextBuffer&&>(klar);
    r.entschluesselt = true;
  }
  const TextView kept = TrimView(r.text);
  const std::size_t first = static_cast<std::size_t>(kept.data() - r.text.data());
  if (first > 0) {
    for (std::size_t i = 0; i < kept.size(); ++i) r.text.data()[i] = kept[i];
  }
  r.text.SetSize(kept.size());
  return r;
}

Lesung LeseVerbindung(std::size_t zeile) noexcept {
  const ProgrammZeile& z = ProgrammTabelle[zeile < ProgrammTabelle.size() ? zeile : ProgrammTabelle.size() - 1];
  return LadenSQL_Connect(z.regBasis, z.kodSchluessel, platform::ProcessCodePage(), u"");
}

Lesung TFM_Haupt::Waehle(std::int32_t Programm) noexcept {
  const std::size_t zeile = ZeileFuer(Programm);
  Lesung r = LeseVerbindung(zeile);
  const Locked lock;
  RegBasis = ProgrammTabelle[zeile].regBasis;
  cipher::KodSchluessel = ProgrammTabelle[zeile].kodSchluessel;
  if (r.ok() && !AktVerbindung.Assign(r.text)) {
    r.failure = {platform::status::kOutOfMemory, platform::kMsgReadFailed, kWertSQLVerbindung};
  }
  return r;
}

Lesung TFM_Haupt::LadenSQL_Connect(TextView s) noexcept {
  std::uint8_t key = 0;
  TextView basis;
  {
    const Locked lock;
    key = cipher::KodSchluessel;
    basis = RegBasis;
  }
  return umain::LadenSQL_Connect(basis, key, platform::ProcessCodePage(), s);
}

Prozesstexte LeseProzesstexte() noexcept {
  Prozesstexte t;
  const Locked lock;
  t.regBasis = RegBasis;
  t.kodSchluessel = cipher::KodSchluessel;
  if (!t.aktVerbindung.Assign(AktVerbindung.view())) t.aktVerbindung.SetSize(0);
  return t;
}

TextView RegBasisJetzt() noexcept {
  const Locked lock;
  return RegBasis;
}

void ClearProcessTexts() noexcept {
  const Locked lock;
  RegBasis = TextView();
  AktVerbindung.Clear();
}

}  // namespace pelvanox::umain
