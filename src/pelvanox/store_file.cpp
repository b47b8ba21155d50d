// The shared library reads its settings from the store file; the core's tests set their own store.
#include "regfile/regfile.hpp"

namespace {

[[maybe_unused]] const bool gStoreFileInUse = [] {
  pelvanox::platform::regfile::UseStoreFile();
  return true;
}();

}  // namespace
