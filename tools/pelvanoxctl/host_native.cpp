// Natively the read path reads the store file, as libpelvanox.so does; `set` changes that file
// under its lock, replacing it atomically.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "host.hpp"
#include "admin/regfile_edit.hpp"
#include "admin/store_edit.hpp"
#include "admin/store_writer.hpp"
#include "setting.hpp"
#include "umain/umain.hpp"

namespace pelvanox::ctl {

namespace fs = std::filesystem;
namespace regfile = platform::regfile;

std::string StoreName() { return "the store file " + regfile::StorePath(); }

std::optional<std::string> StoreMissing() {
  const std::string file = regfile::StorePath();
  std::error_code ec;
  // A misspelt path would read as "no setting" for every product.
  if (!fs::exists(file, ec) && !ec) {
    return "the store file " + file + " does not exist (name the store with --store FILE or $" +
           regfile::kStoreEnvironment + ")";
  }
  return std::nullopt;
}

void RequireStore() {
  if (const auto missing = StoreMissing()) throw ToolError(kSystemError, *missing);
}

StoreDescription DescribeStore() { return {"file", regfile::StorePath(), std::nullopt}; }

HostError HostErrorOf(platform::RegStatus code) {
  platform::ReportFailure(code);
  const int number = errno;
  return {number, std::strerror(number)};
}

HostError MissingStoreError() { return {ENOENT, std::strerror(ENOENT)}; }

std::string FailureWords(const ReadFailure& failure) {
  const HostError e = HostErrorOf(failure.code());
  return std::string(failure.what()) + " (hosts get -1, errno " + std::to_string(e.number) + ": " + e.message + ")";
}

namespace {
std::string UserName(uid_t uid) {
  const passwd* p = ::getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}
std::string GroupName(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}
}  // namespace

ReadAccess AccessOf(std::size_t) {
  const std::string file = regfile::StorePath();
  ReadAccess access{true, "the store file " + file, {}, {}};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return access;
    return {false, access.where, {}, std::string("cannot tell who may read it: ") + std::strerror(errno)};
  }
  // A folder or FIFO cannot be used at all, which check reports as such.
  if (!S_ISREG(st.st_mode)) return access;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  access.detail = std::string("mode ") + mode + ", owner " + UserName(st.st_uid) + ", group " + GroupName(st.st_gid);
  if ((st.st_mode & S_IROTH) != 0) access.others.push_back("every user");
  return access;
}

namespace {

// The same file, through links and other names too, or the same file to be made.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  try {
    return admin::WriteTarget(a) == admin::WriteTarget(b);
  } catch (const std::bad_alloc&) {
    throw;  // not a sign of two files
  } catch (const std::exception&) {
    return false;  // the write itself says why it cannot go there
  }
}

}  // namespace

void WriteOutputFile(const std::string& file, const std::string& bytes) {
  // An export holds one product's setting alone: written over the store, it would drop the
  // others, without the store's lock.
  if (SameFile(file, regfile::StorePath())) {
    throw ToolError(kUsage, "refused to write " + file + ": it is the store in use (" + StoreName() +
                                "), and an export holds this product's setting alone; to change the store, use "
                                "pelvanoxctl set PRODUCT");
  }
  try {
    admin::WriteFileAtomically(file, bytes);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError(kSystemError, e.what());
  }
}

namespace {

ToolError OutOfMemory(const char* toDo) {
  return ToolError(kSystemError, std::string("out of memory: the system could not give pelvanoxctl the memory to ") + toDo);
}

// Runs one step of the change, its failures as the tool reports them; `outOfMemory()` says, once
// memory has run out in this step, what that leaves.
template <typename F, typename M>
  requires std::is_invocable_r_v<const char*, M>
auto Guard(F&& change, M&& outOfMemory) {
  try {
    return change();
  } catch (const admin::WriteRefused& e) {
    throw ToolError(e.why() == admin::WriteRefused::Why::kTooLarge ? kRefused : kSystemError, e.what());
  } catch (const admin::EEditRefused& e) {
    throw ToolError(kRefused, std::string(e.what()) + "; the store is unchanged");
  } catch (const admin::ERegistryException& e) {
    if (e.code() == platform::status::kOutOfMemory) throw OutOfMemory(outOfMemory());
    throw ToolError(kSystemError, e.what());
  } catch (const std::system_error& e) {
    throw ToolError(kSystemError, std::string(e.what()));
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(outOfMemory());
  }
}

// As above, where what running out leaves is known before.
template <typename F>
auto Guard(F&& change, const char* outOfMemory) {
  return Guard(std::forward<F>(change), [outOfMemory] { return outOfMemory; });
}

constexpr const char* kUnchanged = "read and change the store file (a larger store needs more); it is unchanged";

// The store's edit (admin::StoreEdit), its failures as the tool reports them.
class StoreFileSetting final : public WrittenSetting {
 public:
  explicit StoreFileSetting(std::chrono::seconds lockWait)
      : edit_(Guard([&] { return admin::StoreEdit(regfile::StorePath(), lockWait); }, kUnchanged)) {}

  void Write(std::size_t row, TextView stored) {
    Changing([&] { return edit_.Set(row, stored); });
  }
  // False when there was nothing to remove.
  bool Remove(std::size_t row) {
    return Changing([&] { return edit_.Remove(row); });
  }
  void Restore() override { Guard([&] { return edit_.Restore(); }, "put the value before back"); }

 private:
  // A change whose check failed, and then its undoing too, is no unchanged store.
  template <typename F>
  auto Changing(F&& change) -> decltype(change()) {
    try {
      return Guard(change, [&] { return edit_.InPlace() ? kCheckAndPutBack : kUnchanged; });
    } catch (const ToolError& e) {
      if (!edit_.InPlace()) throw;
      throw ToolError(kSystemError, std::string(e.what()) + kLeftInPlace);
    }
  }
  static constexpr const char* kCheckAndPutBack = "check the change and put the value before back";
  static constexpr const char* kLeftInPlace =
      "; the change is in the store, and the value before could not be put back (run pelvanoxctl check)";

  admin::StoreEdit edit_;
};

}  // namespace

std::optional<StoredValue> ReadStoredValue(std::size_t row) {
  // The one value as hosts' one pass reads it, at the key a 32-bit module reads, every line checked.
  const std::string file = regfile::StorePath();
  auto read = regfile::ReadStoreValue(file, SettingKey(row), kValueName);
  // Memory that ran out tells nothing about the value: never a store that a change would change.
  if (read.error && read.error->status == platform::status::kOutOfMemory) throw std::bad_alloc();
  std::optional<platform::RegValue> value;
  try {
    value = admin::ValueOrThrow(std::move(read));
  } catch (const admin::ERegistryException& e) {
    throw ToolError(kSystemError, e.what());
  }
  if (!value) return std::nullopt;
  return StoredValue{value->type, value->data};
}

std::unique_ptr<WrittenSetting> WriteSetting(std::size_t row, TextView stored, std::chrono::seconds lockWait) {
  auto setting = std::make_unique<StoreFileSetting>(lockWait);
  setting->Write(row, stored);
  return setting;
}

std::unique_ptr<WrittenSetting> RemoveSetting(std::size_t row, std::chrono::seconds lockWait) {
  auto setting = std::make_unique<StoreFileSetting>(lockWait);
  if (!setting->Remove(row)) return nullptr;
  return setting;
}

}  // namespace pelvanox::ctl
