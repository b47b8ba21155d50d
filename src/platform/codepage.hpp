// Conversion between UTF-16 and the process's ANSI code page, as WideCharToMultiByte and
// MultiByteToWideChar do it with no flags and no default character of the caller's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace pelvanox::platform {

class AnsiCodePage {
 public:
  virtual ~AnsiCodePage() = default;
  // Units without a byte become the code page's best-fit byte, else its default character.
  // Null when the bytes would not fit in `capacity`.
  virtual std::optional<std::string> ToAnsi(TextView units, std::size_t capacity) const = 0;
  // Every byte is converted, a byte 0 to U+0000.
  virtual Text FromAnsi(std::string_view bytes) const = 0;
  virtual unsigned Id() const = 0;
};

// Windows-1252 as Windows maps it, best-fit mappings included; the portable build's code page.
const AnsiCodePage& Cp1252();

// The code page the process had when the library was loaded.
const AnsiCodePage& ProcessCodePage();

// Lets a test run code under another code page; not for concurrent use.
class ScopedCodePage {
 public:
  explicit ScopedCodePage(const AnsiCodePage& page);
  ~ScopedCodePage();
  ScopedCodePage(const ScopedCodePage&) = delete;
  ScopedCodePage& operator=(const ScopedCodePage&) = delete;

 private:
  const AnsiCodePage* previous_;
};

}  // namespace pelvanox::platform
