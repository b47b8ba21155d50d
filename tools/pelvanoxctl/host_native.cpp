// Natively the read path reads the store file, as libpelvanox.so does; `set` changes that file
// under its lock, replacing it atomically.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "host.hpp"
#include "admin/regfile_edit.hpp"
#include "setting.hpp"

namespace pelvanox::ctl {

namespace fs = std::filesystem;
namespace regfile = platform::regfile;

void UseStore() {
  static const bool storeInUse = (regfile::UseStoreFile(), true);
  (void)storeInUse;
}

std::string StoreName() { return "the store file " + regfile::StorePath(); }

void RequireStore() {
  const std::string file = regfile::StorePath();
  std::error_code ec;
  // A misspelt path would read as "no setting" for every product.
  if (!fs::exists(file, ec) && !ec) throw ToolError(kSystemError, "the store file " + file + " does not exist");
}

namespace {

// Runs one step of the change, its failures as the tool reports them.
template <typename F>
auto Guard(F&& change) {
  try {
    return change();
  } catch (const platform::ERegistryException& e) {
    throw ToolError(kSystemError, e.what());
  } catch (const std::system_error& e) {
    throw ToolError(kSystemError, std::string(e.what()));
  }
}

// The store's lock is held from before the write until the setting has been read back, and put
// back if need be, so the value before is this run's own snapshot and a restore undoes this
// run's change alone.
class StoreFileSetting final : public WrittenSetting {
 public:
  StoreFileSetting() : file_(Guard([&] { return admin::StoreTarget(regfile::StorePath()); })),
                       lock_(Guard([&] { return std::make_unique<admin::StoreLock>(file_); })) {}

  void Write(std::size_t row, TextView stored) {
    old_ = Guard([&] { return admin::SetStoreString(file_, SettingKey(row), kValueName, stored); });
  }
  // False when there was nothing to remove.
  bool Remove(std::size_t row) {
    old_ = Guard([&] { return admin::RemoveStoreValue(file_, SettingKey(row), kValueName); });
    return old_.has_value();
  }

  void Restore() override {
    Guard([&] {
      if (old_) {
        admin::WriteFileAtomically(file_, *old_);
      } else {
        fs::remove(file_);
      }
      return 0;
    });
  }

 private:
  std::string file_;
  std::unique_ptr<admin::StoreLock> lock_;
  std::optional<std::string> old_;  // the whole file before, or none
};

}  // namespace

std::unique_ptr<WrittenSetting> WriteSetting(std::size_t row, TextView stored) {
  auto setting = std::make_unique<StoreFileSetting>();
  setting->Write(row, stored);
  return setting;
}

std::unique_ptr<WrittenSetting> RemoveSetting(std::size_t row) {
  auto setting = std::make_unique<StoreFileSetting>();
  if (!setting->Remove(row)) return nullptr;
  return setting;
}

}  // namespace pelvanox::ctl
