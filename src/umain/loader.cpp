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
// The connection string of the last successful read.
ProcessText AktVerbindung;

// Guards the process-wide texts alone: the reads that produce them run outside it, each call
// with its own state, so overlapping calls wait for one another only to publish.
#ifdef _WIN32
// A slim lock needs no initialisation or clean-up, and std::mutex would link the thread library
// into the DLL.
class TextsLock {
 public:
  void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
  void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using TextsLock = std::mutex;
#endif
TextsLock gTextsLock;

class Locked {
 public:
  Locked() noexcept { gTextsLock.lock(); }
  ~Locked() { gTextsLock.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

std::size_t RowFor(std::int32_t programm) noexcept {
  const std::size_t last = ProgrammTabelle.size() - 1;
  return programm >= 0 && static_cast<std::size_t>(programm) < last ? static_cast<std::size_t>(programm) : last;
}

bool DecodeStored(TextBuffer& text, std::uint8_t kodSchluessel, const platform::AnsiCodePage& page) noexcept {
  // The marker counts only at the very start of the text as read.
  const TextView read = text;
  const bool marked = read.starts_with(kMarker);
  if (marked) {
    // Cut by hand: substr would bring the C++ library's throw into the DLL. Shift takes what it
    // can hold of the rest.
    TextBuffer plain;
    cipher::Shift(TextView(read.data() + kMarker.size(), read.size() - kMarker.size()), cipher::Direction::kDecipher,
                  kodSchluessel, page, plain);
    text = static_cast<TextBuffer&&>(plain);
  }
  const TextView kept = TrimView(text);
  const std::size_t first = static_cast<std::size_t>(kept.data() - text.data());
  if (first > 0) {
    for (std::size_t i = 0; i < kept.size(); ++i) text.data()[i] = kept[i];
  }
  text.SetSize(kept.size());
  return marked;
}

Reading ReadConnection(const ProductRow& row, const platform::AnsiCodePage& page) noexcept {
  TextBuffer key;
  if (!SettingsKey(row.regBasis, kAbschnittVerzeichnis, key)) return {{}, platform::OutOfMemory(kWertSQLVerbindung)};
  // A blank value needs no default here: the trim makes it the empty text.
  Reading r = ReadValue(key, kWertSQLVerbindung);
  if (r.ok()) r.deciphered = DecodeStored(r.text, row.kodSchluessel, page);
  return r;
}

void Publish(const ProductRow& row, Reading& reading) noexcept {
  const Locked lock;
  RegBasis = row.regBasis;
  cipher::KodSchluessel = row.kodSchluessel;
  if (reading.ok() && !AktVerbindung.Assign(reading.text)) reading.result = platform::OutOfMemory(kWertSQLVerbindung);
}

ProcessTexts ReadProcessTexts() noexcept {
  ProcessTexts t;
  const Locked lock;
  t.regBasis = RegBasis;
  t.kodSchluessel = cipher::KodSchluessel;
  if (!t.aktVerbindung.Assign(AktVerbindung.view())) t.aktVerbindung.SetSize(0);
  return t;
}

ProductRow SelectedRow() noexcept {
  const Locked lock;
  return {RegBasis, cipher::KodSchluessel};
}

void ClearProcessTexts() noexcept {
  const Locked lock;
  RegBasis = TextView();
  AktVerbindung.Clear();
}

}  // namespace pelvanox::umain
