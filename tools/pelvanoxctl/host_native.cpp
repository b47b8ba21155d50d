// Natively the export is linked in and reads the store file, as libpelvanox.so does; `set`
// changes that file, replacing it atomically.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "host.hpp"
#include "admin/regfile_edit.hpp"
#include "setting.hpp"

namespace pelvanox::ctl {

namespace fs = std::filesystem;
namespace regfile = platform::regfile;

HoleFn LibraryEntry() {
  static const bool storeInUse = (regfile::UseStoreFile(), true);
  (void)storeInUse;
  return &::HoleVerbindung;
}

void ClearFailure() { errno = 0; }
std::string FailureText() { return std::strerror(errno); }

std::string StoreName() { return "the store file " + regfile::StorePath(); }

namespace {

std::optional<std::string> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (std::error_code ec; !fs::exists(file, ec)) return std::nullopt;
    throw ToolError(kSystemError, "cannot read " + file + ": " + std::strerror(errno));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A link stays a link, as when the store is edited: the file it names is the one replaced.
std::string Target(const std::string& file) {
  std::error_code ec;
  return fs::is_symlink(file, ec) ? fs::weakly_canonical(file).string() : file;
}

class StoreFileSetting final : public WrittenSetting {
 public:
  StoreFileSetting(std::size_t row, TextView stored) : file_(Target(regfile::StorePath())), old_(ReadFile(file_)) {
    Guard([&] { regfile::SetStoreString(file_, SettingKey(row), kValueName, stored); });
  }

  void Restore() override {
    Guard([&] {
      if (old_) {
        regfile::WriteFileAtomically(file_, *old_);
      } else {
        fs::remove(file_);
      }
    });
  }

 private:
  template <typename F>
  void Guard(F&& change) {
    try {
      change();
    } catch (const regfile::ERegFileError& e) {
      throw ToolError(kSystemError, e.what());
    } catch (const std::system_error& e) {
      throw ToolError(kSystemError, std::string(e.what()));
    }
  }

  std::string file_;
  std::optional<std::string> old_;  // the whole file before, or none
};

}  // namespace

std::unique_ptr<WrittenSetting> WriteSetting(std::size_t row, TextView stored) {
  return std::make_unique<StoreFileSetting>(row, stored);
}

}  // namespace pelvanox::ctl
