// Conversion between UTF-16 and the process's ANSI code page, as WideCharToMultiByte and
// MultiByteToWideChar do it with no flags and no default character of the caller's own.
// A code page is a constant table of two functions, so that it needs no start-up code and a
// test or a tool can hand the cipher a page of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace pelvanox::platform {

struct AnsiCodePage {
  // Units without a byte become the code page's best-fit byte, else its default character.
  // Returns the number of bytes written to out; 0 when they would need more than capacity.
  std::size_t (*encode)(const AnsiCodePage& page, TextView units, char* out, std::size_t capacity) noexcept;
  // Every byte is converted, a byte 0 to U+0000; out has room for bytes.size() units.
  std::size_t (*decode)(const AnsiCodePage& page, std::string_view bytes, char16_t* out) noexcept;
  unsigned id;

  unsigned Id() const noexcept { return id; }

  // Conveniences for tools and tests; the library's road uses encode and decode.
  std::optional<std::string> ToAnsi(TextView units, std::size_t capacity) const {
    std::string bytes(capacity, '\0');
    const std::size_t n = units.empty() ? 0 : encode(*this, units, bytes.data(), bytes.size());
    if (n == 0 && !units.empty()) return std::nullopt;
    bytes.resize(n);
    return bytes;
  }
  Text FromAnsi(std::string_view bytes) const {
    Text units(bytes.size(), u'\0');
    units.resize(decode(*this, bytes, units.data()));
    return units;
  }
};

// Windows-1252 as Windows maps it, best-fit mappings included; the portable build's code page.
const AnsiCodePage& Cp1252() noexcept;

// The code page the process had when the library was loaded.
const AnsiCodePage& ProcessCodePage() noexcept;
// Fixes ProcessCodePage(); the DLL calls it when it is loaded. A program that links the core
// itself gets the code page of its first use.
void FixProcessCodePage() noexcept;

}  // namespace pelvanox::platform
