// Windows: values are written in the 32-bit view, where the 32-bit library reads.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host.hpp"
#include "platform/registry.hpp"
#include "setting.hpp"

namespace pelvanox::ctl {

namespace {

// Keeps each setting as a registry value under HKEY_LOCAL_MACHINE and puts output files in place
// by renaming a finished temporary. A change opens the key, then builds a RegistrySetting, which
// takes a machine-wide mutex, snapshots the old value and only then writes or removes. The caller
// holds the returned object while it may still want Restore; destroying it frees the mutex. Plain
// reads and the access report do not take the mutex. Failed opens, reads and writes of the value
// end as ToolError, while AccessOf returns its failures as known = false.
constexpr DWORD kReserved = 0;
constexpr LPWSTR kNoClass = nullptr;
constexpr LPSECURITY_ATTRIBUTES kNoSecurityAttributes = nullptr;
constexpr LPDWORD kDispositionUnused = nullptr;
// KEY_QUERY_VALUE is needed beside KEY_SET_VALUE because RegistrySetting reads the old value
// through the same handle before it changes anything.
constexpr REGSAM kWriteAccess = KEY_WOW64_32KEY | KEY_SET_VALUE | KEY_QUERY_VALUE;

// Copies unit by unit, which keeps surrogate pairs whole because wchar_t is 16 bits wide on
// Windows.
std::wstring Wide(TextView s) { return std::wstring(s.begin(), s.end()); }

// The system's words for a status, in English where the system has them.
std::string SystemWords(DWORD code) {
  // US English is tried first; language 0 then lets the system choose, for installations without
  // the English texts.
  for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast and the LocalFree below. IGNORE_INSERTS is needed because no arguments are passed
    // for placeholders such as %1.
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    const std::u16string message = n > 0 ? Trim(std::u16string(reinterpret_cast<char16_t*>(text), n)) : u"";
    LocalFree(text);
    if (!message.empty()) return ToUtf8(message);
  }
  // No text in either language; SystemMessage still adds the number, as in "error (1234)".
  return "error";
}

std::string SystemMessage(DWORD code) { return SystemWords(code) + " (" + std::to_string(code) + ")"; }

// Closes any non-null handle. CreateFile reports failure as INVALID_HANDLE_VALUE, which is not
// null, so that result must be tested before it is wrapped.
struct HandleCloser {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
// Owns a kernel handle; movable, not copyable.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Serialises the tool's changes across processes and sessions, as the store file's lock does
// natively: one run's read, write, read-back and restore never interleave with another's, so
// that a restore puts back this run's snapshot and cannot undo another run's write.
class ChangeLock {
 public:
  // Returns only as the owner of the mutex. Each other outcome throws, and then the destructor
  // does not run, so a mutex that was never taken is not released.
  explicit ChangeLock(std::chrono::seconds wait)
      : mutex_(CreateMutexW(kNoSecurityAttributes, FALSE, L"Global\\pelvanoxctl-settings")) {
    if (!mutex_) throw ToolError(kSystemError, "cannot create the settings lock: " + SystemMessage(GetLastError()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    // The wait is in milliseconds: a lockWait of 30 seconds becomes 30000, and 0 tests the mutex
    // once without waiting.
    const DWORD waited = WaitForSingleObject(mutex_.get(), static_cast<DWORD>(ms.count()));
    // Abandoned: a run ended while holding it; each of its steps is whole, so taking over is safe.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return;
    mutex_.reset();
    if (waited == WAIT_TIMEOUT) {
      throw ToolError(kSystemError, "another pelvanoxctl has been changing settings for " +
                                        std::to_string(wait.count()) + " seconds; nothing was changed");
    }
    throw ToolError(kSystemError, "cannot take the settings lock: " + SystemMessage(GetLastError()));
  }
  ~ChangeLock() {
    // A Windows mutex belongs to the thread that took it, so the object must be destroyed on the
    // thread that built it; from another thread ReleaseMutex fails.
    if (mutex_) ReleaseMutex(mutex_.get());
  }
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  UniqueHandle mutex_;
};

// The new file beside the old one, removed unless it replaced it: made before the handle, so
// that the handle is closed first.
class TempOutput {
 public:
  TempOutput() = default;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  // An empty path means there is nothing to delete: either no file was made yet or Kept was called
  // after the rename.
  ~TempOutput() {
    if (!path_.empty()) DeleteFileA(path_.c_str());
  }
  void Own(std::string path) { path_ = std::move(path); }
  void Kept() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

void WriteOutputFile(const std::string& file, const std::string& bytes) {
  // Reads GetLastError itself, so it must be called directly after the failing call, before
  // another system call can change that value.
  const auto fail = [&](const char* what) {
    throw ToolError(kSystemError, std::string(what) + " " + file + ": " + SystemMessage(GetLastError()));
  };
  // Names as the command line gave them, in the ANSI code page.
  const std::string tempName = file + "." + std::to_string(GetCurrentProcessId()) + ".pelvanox.tmp";
  TempOutput temp;
  // CREATE_NEW fails if the name is already there, so a file left by something else is not
  // overwritten. Share mode 0 keeps other opens out while the handle lives, which is also why the
  // handle must be closed before the rename or the delete.
  const HANDLE h = CreateFileA(tempName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot write");
  UniqueHandle out(h);
  // Owned only once CreateFileA has succeeded; owning the name earlier would delete a file this
  // run did not make.
  temp.Own(tempName);
  for (std::size_t done = 0; done < bytes.size();) {
    // At most 1 MiB goes into one call, which also keeps the size within a DWORD: 2,500,000 bytes
    // go out as 1,048,576, 1,048,576 and 402,848. The loop advances by what was really written,
    // and a write of 0 bytes counts as a failure, since it would otherwise repeat forever.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(out.get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) fail("cannot write the new");
    done += wrote;
  }
  // Flushed before the rename, so that the old file is not replaced while the new contents are
  // still only in the cache.
  if (!FlushFileBuffers(out.get())) fail("cannot flush the new");
  // Closed here, so that a failing close is seen.
  if (!CloseHandle(out.release())) fail("cannot close the new");
  // Both names are in the same folder, so this is a rename and not a copy. If it fails, the old
  // file stays and `temp` deletes the new one.
  if (!MoveFileExA(tempName.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace");
  }
  temp.Kept();
}

std::optional<std::string> StoreMissing() { return std::nullopt; }
void RequireStore() {}

// The 32 must agree with the KEY_WOW64_32KEY flag used wherever this code opens a key.
StoreDescription DescribeStore() { return {"registry", "HKEY_LOCAL_MACHINE", 32}; }

HostError HostErrorOf(platform::RegStatus code) { return {code, SystemWords(static_cast<DWORD>(code))}; }
HostError MissingStoreError() { return HostErrorOf(ERROR_FILE_NOT_FOUND); }

std::string FailureWords(const ReadFailure& failure) {
  const HostError e = HostErrorOf(failure.code());
  return std::string(failure.what()) + " (hosts get -1, last error " + std::to_string(e.number) + ": " + e.message + ")";
}

namespace {

// Gives "DOMAIN\name", or the bare name when the domain is empty. A SID that resolves to no
// account, such as that of a deleted user, is shown in its S-1-... form.
std::string SidName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    const std::wstring full = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return ToUtf8(std::u16string(full.begin(), full.end()));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const std::wstring s(text);
  LocalFree(text);
  return ToUtf8(std::u16string(s.begin(), s.end()));
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  // Passed in as the buffer's capacity; CreateWellKnownSid fails if it is too small, and the
  // answer is then false.
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

}  // namespace

ReadAccess AccessOf(std::size_t row) {
  ReadAccess access{true, "HKLM\\" + ToUtf8(SettingKey(row)), {}, {}};
  HKEY h = nullptr;
  // READ_CONTROL is enough to read the owner and the access list, so this can answer even for a
  // caller who may not query the value.
  LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(SettingKey(row)).c_str(), kReserved,
                            KEY_WOW64_32KEY | READ_CONTROL, &h);
  if (s == ERROR_FILE_NOT_FOUND) return access;  // no key, no setting to read
  const auto unknown = [&](const std::string& why) {
    return ReadAccess{false, access.where, {}, "cannot tell who may read it: " + why};
  };
  if (s != ERROR_SUCCESS) return unknown(SystemMessage(static_cast<DWORD>(s)));
  const platform::RegKey key(h);
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  // The first call has no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, which
  // delivers the size. Any other status, success included, means there is no descriptor to
  // examine.
  s = RegGetKeySecurity(key.get(), what, nullptr, &size);
  if (s != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return unknown("the platform returns no security descriptor (" + SystemMessage(static_cast<DWORD>(s)) + ")");
  }
  std::vector<BYTE> descriptor(size);
  s = RegGetKeySecurity(key.get(), what, descriptor.data(), &size);
  if (s != ERROR_SUCCESS) return unknown(SystemMessage(static_cast<DWORD>(s)));
  // `owner` and `dacl` will point into this buffer, so `descriptor` must stay alive and unresized
  // until the loop is done.
  const PSECURITY_DESCRIPTOR sd = descriptor.data();
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return unknown(SystemMessage(GetLastError()));
  access.detail = "owner " + (owner != nullptr ? SidName(owner) : std::string("unknown"));
  // A missing or null access list grants everyone full access. A list that is present but empty
  // grants nobody, and passes through the loop without adding a name.
  if (!present || dacl == nullptr) {
    access.others.push_back("everyone (the key has no access list)");
    return access;
  }
  // Besides the specific right to query values, the generic rights count too, since an entry may
  // hold them unmapped.
  constexpr ACCESS_MASK kReads = KEY_QUERY_VALUE | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // An inherit-only entry applies to subkeys and grants nothing on this key itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kReads) == 0) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // Those who administer the machine anyway.
    if ((owner != nullptr && EqualSid(sid, owner)) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinCreatorOwnerSid)) {
      continue;
    }
    const std::string name = SidName(sid);
    // One account can have several entries, so each name is listed once.
    if (std::find(access.others.begin(), access.others.end(), name) == access.others.end()) access.others.push_back(name);
  }
  return access;
}

namespace {

// One change to one value, on a key already opened with kWriteAccess. The constructor takes the
// snapshot, so Write, Remove and Restore can rely on it.
class RegistrySetting final : public WrittenSetting {
 public:
  // Taken before the value before is read: see ChangeLock.
  // The value as it was, so that Restore can put it back byte for byte.
  RegistrySetting(platform::RegKey key, std::size_t row, std::chrono::seconds lockWait)
      : lock_(lockWait), key_(std::move(key)), path_(SettingKey(row)) {
    // Asked without a buffer first, for type and size. ERROR_FILE_NOT_FOUND is an ordinary answer
    // here: hadValue_ stays false, and Restore will then delete instead of write. A value of zero
    // bytes still counts as a value.
    DWORD size = 0;
    LSTATUS s = RegQueryValueExW(key_.get(), Wide(kValueName).c_str(), nullptr, &oldType_, nullptr, &size);
    if (s == ERROR_SUCCESS) {
      oldData_.resize(size);
      s = RegQueryValueExW(key_.get(), Wide(kValueName).c_str(), nullptr, &oldType_, oldData_.data(), &size);
      oldData_.resize(size);
      hadValue_ = true;
    }
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) Fail("cannot read", s);
  }

  void Write(TextView stored) {
    const std::wstring text = Wide(stored);
    // The size is in bytes and includes the terminating null, as REG_SZ expects: three units make
    // (3 + 1) * 2 = 8 bytes.
    Set(REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
  }
  // False when there was nothing to remove.
  bool Remove() {
    if (!hadValue_) return false;
    if (const LSTATUS s = RegDeleteValueW(key_.get(), Wide(kValueName).c_str()); s != ERROR_SUCCESS) {
      Fail("cannot remove", s);
    }
    return true;
  }

  void Restore() override {
    if (hadValue_) {
      // The old type goes back with the old bytes, so a value that was not REG_SZ does not come
      // back as one.
      Set(oldType_, oldData_.data(), oldData_.size());
    } else if (const LSTATUS s = RegDeleteValueW(key_.get(), Wide(kValueName).c_str()); s != ERROR_SUCCESS) {
      Fail("cannot remove", s);
    }
  }

 private:
  void Set(DWORD type, const BYTE* data, std::size_t size) {
    const LSTATUS s =
        RegSetValueExW(key_.get(), Wide(kValueName).c_str(), kReserved, type, data, static_cast<DWORD>(size));
    if (s != ERROR_SUCCESS) Fail("cannot write", s);
  }

  [[noreturn]] void Fail(const char* what, LSTATUS s) const {
    throw ToolError(kSystemError, std::string(what) + " " + ToUtf8(kValueName) + " in HKEY_LOCAL_MACHINE\\" +
                                      ToUtf8(path_) + ": " + SystemMessage(static_cast<DWORD>(s)));
  }

  ChangeLock lock_;  // first: held until everything else is gone
  platform::RegKey key_;
  Text path_;
  bool hadValue_ = false;
  DWORD oldType_ = REG_NONE;
  std::vector<BYTE> oldData_;
};

[[noreturn]] void CannotOpen(std::size_t row, LSTATUS s) {
  throw ToolError(kSystemError, "cannot open HKEY_LOCAL_MACHINE\\" + ToUtf8(SettingKey(row)) +
                                    " for writing: " + SystemMessage(static_cast<DWORD>(s)));
}

[[noreturn]] void CannotRead(std::size_t row, LSTATUS s) {
  throw ToolError(kSystemError, "cannot read " + ToUtf8(kValueName) + " in HKEY_LOCAL_MACHINE\\" +
                                    ToUtf8(SettingKey(row)) + ": " + SystemMessage(static_cast<DWORD>(s)));
}

}  // namespace

std::string StoreName() { return "the registry (32-bit view)"; }

std::optional<StoredValue> ReadStoredValue(std::size_t row) {
  // Opened, not created: a read that decides nothing is to be written writes nothing, not even a key.
  HKEY h = nullptr;
  // The lack of the key and, further down, the lack of the value both give nullopt, while a value
  // that exists with no data gives a StoredValue with empty data. Callers can tell the two apart.
  LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(SettingKey(row)).c_str(), kReserved,
                            KEY_WOW64_32KEY | KEY_QUERY_VALUE, &h);
  if (s == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (s != ERROR_SUCCESS) CannotRead(row, s);
  const platform::RegKey key(h);
  DWORD type = REG_NONE;
  DWORD size = 0;
  s = RegQueryValueExW(key.get(), Wide(kValueName).c_str(), nullptr, &type, nullptr, &size);
  if (s == ERROR_FILE_NOT_FOUND) return std::nullopt;
  std::vector<std::byte> data(size);
  if (s == ERROR_SUCCESS && size > 0) {
    s = RegQueryValueExW(key.get(), Wide(kValueName).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size);
  }
  if (s != ERROR_SUCCESS) CannotRead(row, s);
  // The second call sets `size` to the bytes it delivered, so a value that shrank in between
  // leaves no padding at the end.
  data.resize(size);
  return StoredValue{type, std::move(data)};
}

std::unique_ptr<WrittenSetting> WriteSetting(std::size_t row, TextView stored, std::chrono::seconds lockWait) {
  HKEY h = nullptr;
  const LSTATUS s =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(SettingKey(row)).c_str(), kReserved, kNoClass, REG_OPTION_NON_VOLATILE,
                      kWriteAccess, kNoSecurityAttributes, &h, kDispositionUnused);
  if (s != ERROR_SUCCESS) CannotOpen(row, s);
  // The wait for other runs happens in this constructor. Ownership of the key passes to the
  // setting, and the lock stays held after the return for as long as the caller keeps the object.
  auto setting = std::make_unique<RegistrySetting>(platform::RegKey(h), row, lockWait);
  setting->Write(stored);
  return setting;
}

std::unique_ptr<WrittenSetting> RemoveSetting(std::size_t row, std::chrono::seconds lockWait) {
  HKEY h = nullptr;
  // Opened and not created, so removing a setting that was never made leaves no empty key behind.
  const LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(SettingKey(row)).c_str(), kReserved, kWriteAccess, &h);
  if (s == ERROR_FILE_NOT_FOUND) return nullptr;
  if (s != ERROR_SUCCESS) CannotOpen(row, s);
  auto setting = std::make_unique<RegistrySetting>(platform::RegKey(h), row, lockWait);
  // Returning null destroys the setting, which frees the mutex at once; there is nothing to
  // restore.
  if (!setting->Remove()) return nullptr;
  return setting;
}

}  // namespace pelvanox::ctl
