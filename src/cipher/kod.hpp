// The "#:" settings cipher: a byte-wise additive shift over the text's ANSI form. It keeps a
// setting from being read at a glance; it is not encryption.
#pragma once

#include <cstdint>

#include "platform/codepage.hpp"
#include "platform/text.hpp"

namespace pelvanox::cipher {

// Key byte of the selected product; the loader sets it before every deciphering.
extern std::uint8_t KodSchluessel;
// Fixed shift added to every byte together with the key byte (a build setting).
extern const std::uint8_t KodVersatz;

// Most bytes of ANSI form the cipher works on, and the working form's own limits.
inline constexpr std::size_t kKodMaxBytes = 250;
inline constexpr std::size_t kKodMaxUnits = 255;
inline constexpr std::size_t kKodConversionBytes = 511;

enum class Direction : bool { kDecipher, kEncipher };

// s shifted in its ANSI form of the code page given, with the key byte given. The result has at
// most 250 units, which a TextBuffer holds without allocating.
void Shift(TextView s, Direction direction, std::uint8_t key, const platform::AnsiCodePage& page,
           TextBuffer& out) noexcept;

// The same with the process-wide key byte and the process's code page; Art true enciphers.
TextBuffer Kod(TextView s, bool Art) noexcept;

}  // namespace pelvanox::cipher
