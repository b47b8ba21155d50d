/*
 * Changes one product's value in the store and checks that the others still read the same. Set and
 * Remove take the others' readings, write under the held lock, then KeepOthers reads again and
 * restores the old bytes on any difference.
 */
#include "admin/store_edit.hpp"

#include <new>

#include "admin/products.hpp"
#include "admin/regfile_format.hpp"
#include "platform/regfile/regfile.hpp"
#include "umain/umain.hpp"

namespace pelvanox::admin {

bool Reading::operator==(const Reading& other) const noexcept {
  if (status != other.status || value.has_value() != other.value.has_value()) return false;
  return !value || (value->type == other.value->type && value->data == other.value->data);
}

Readings OthersRead(int fd, const std::string& file, std::size_t row) {
  Readings seen;
  for (std::size_t other = 0; other < umain::ProgrammTabelle.size(); ++other) {
    if (other == row) continue;
    // Without a store, each other row counts as absent and successful, so creating the first file
    // compares equal if it gives them no value.
    if (fd < 0) {
      seen.push_back({});
      continue;
    }
    auto read = platform::regfile::ReadStoreValue(fd, file, SettingKey(other), umain::kWertSQLVerbindung);
    if (read.error && read.error->status == platform::status::kOutOfMemory) throw std::bad_alloc();
    seen.push_back({std::move(read.value), read.error ? read.error->status : platform::status::kSuccess});
  }
  return seen;
}

StoreEdit::StoreEdit(const std::string& file, std::chrono::milliseconds wait) : lock_(file, wait) {}

void StoreEdit::Set(std::size_t row, TextView stored) {
  const Readings others = OthersRead(lock_.store(), lock_.target(), row);
  old_ = SetStoreString(lock_, SettingKey(row), umain::kWertSQLVerbindung, stored);
  inPlace_ = true;
  KeepOthers(row, others);
}

bool StoreEdit::Remove(std::size_t row) {
  const Readings others = OthersRead(lock_.store(), lock_.target(), row);
  old_ = RemoveStoreValue(lock_, SettingKey(row), umain::kWertSQLVerbindung);
  inPlace_ = old_.has_value();
  if (old_) KeepOthers(row, others);
  return old_.has_value();
}

void StoreEdit::KeepOthers(std::size_t row, const Readings& before) {
  bool kept = false;
  try {
    // After the write, store() is the new file's descriptor.
    kept = OthersRead(lock_.store(), lock_.target(), row) == before;
  } catch (const std::bad_alloc&) {
    Restore();
    throw;
  }
  if (kept) return;
  Restore();
  throw EEditRefused("the change would make another product read differently");
}

void StoreEdit::Restore() {
  // An empty old_ makes RestoreStore delete the store file, so call this only after a change was
  // made. If it throws, inPlace_ stays true.
  RestoreStore(lock_, old_);
  inPlace_ = false;
}

}  // namespace pelvanox::admin
