// A store file made from a fuzzer's input, in memory (no file left behind): the input's bytes,
// optionally with a comment line inserted after the first line so that what follows starts just
// before the lookup's 64 KiB chunk edge and the lines around it cross it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "memory_file.hpp"

namespace pelvanox::fuzzing {

inline constexpr std::size_t kChunkEdge = std::size_t{64} << 10;

// flags bit 0: pad; shift: how many bytes before the edge the rest starts.
inline std::string StoreBytes(std::string_view input, std::uint8_t flags, std::uint8_t shift) {
  std::string bytes(input);
  if ((flags & 1) == 0) return bytes;
  const bool utf16 = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE;
  std::size_t at = bytes.find('\n');
  if (at == std::string::npos) return bytes;
  at += utf16 ? 2 : 1;
  if ((utf16 && at % 2 != 0) || at > bytes.size()) return bytes;
  const std::size_t target = kChunkEdge - shift;
  const std::size_t frame = utf16 ? 6 : 3;  // ';' and CR LF
  if (target < at + frame) return bytes;
  std::size_t fill = (target - at - frame) / (utf16 ? 2 : 1);
  std::string pad;
  const auto unit = [&](char c) {
    pad += c;
    if (utf16) pad += '\0';
  };
  unit(';');
  for (std::size_t i = 0; i < fill; ++i) unit('x');
  unit('\r');
  unit('\n');
  bytes.insert(at, pad);
  return bytes;
}

using testing::MemoryFile;

}  // namespace pelvanox::fuzzing
