// The lines of a store file for the parser, decoded: a UTF-16LE file's as they are (UnitLines),
// an 8-bit file's as UTF-8 or Windows-1252 (ByteLines8), each with its header checked and its byte
// order marks passed over; the fast path's lines passed over before they are decoded.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/regfile/chunk_lines.hpp"
#include "platform/regfile/fast_path.hpp"
#include "platform/regfile/text.hpp"

namespace pelvanox::platform::regfile::detail {

namespace {

// Passes over the UTF-16 byte order mark at the chunk's front and any written after it, as
// Windows' import reads them; whether there was one.
template <typename Source>
bool PassUtf16Marks(Source& chunks) {
  const unsigned char* b = chunks.data() + chunks.begin;
  if (chunks.end - chunks.begin < 2 || b[0] != 0xFF || b[1] != 0xFE) return false;
  chunks.begin += 2;
  for (;;) {
    if (chunks.end - chunks.begin < 2) chunks.More();
    const unsigned char* p = chunks.data() + chunks.begin;
    if (chunks.end - chunks.begin < 2 || p[0] != 0xFF || p[1] != 0xFE) break;
    chunks.begin += 2;
  }
  return true;
}

// Passes over the UTF-8 byte order marks at the chunk's front; whether there was one.
template <typename Source>
bool PassUtf8Marks(Source& chunks) {
  bool bom = false;
  for (;;) {
    if (chunks.end - chunks.begin < 3) chunks.More();
    const unsigned char* p = chunks.data() + chunks.begin;
    if (chunks.end - chunks.begin < 3 || p[0] != 0xEF || p[1] != 0xBB || p[2] != 0xBF) break;
    chunks.begin += 3;
    bom = true;
  }
  return bom;
}

// A UTF-16LE file's lines for the parser, its header checked unless the lines start after it.
// Split: the Splitter, or a reference to one.
template <typename Split>
class UnitLines : public PlainValueLines {
 public:
  UnitLines(Split s, LinePath path, std::string_view fileName, bool header = true) noexcept
      : PlainValueLines(path), s_(static_cast<Split&&>(s)), fileName_(fileName), first_(header) {}
  bool Next(TextView* line) {
    skipped_ = 0;
    for (;;) {
      if (!fault && SkipsPlain()) skipped_ += SkipPlain(s_, KeptLength(), Others(), Path());
      // Kept here until given: written through `line` and read back whole for Skip, a view
      // would stall every line where Next is not inlined (the editor's).
      TextView got;
      if (!NextLine(&got)) return false;
      if (!Skip(got)) {
        *line = got;
        return true;
      }
      ++skipped_;
    }
  }
  bool Next(const char16_t** data, std::size_t* size) {
    TextView line;
    if (!Next(&line)) return false;
    *data = line.data();
    *size = line.size();
    return true;
  }
  // Lines passed over before the one Next gave.
  std::size_t Skipped() const noexcept { return skipped_; }
  // Where the next line starts, in units.
  std::size_t Offset() const { return s_.Offset(); }

  std::optional<StoreError> fault;
  bool needAnsi = false;

 private:
  bool NextLine(TextView* line) {
    const char16_t* u;
    std::size_t n;
    if (fault || !s_.Next(&u, &n)) return false;
    *line = TextView(u, n);
    if (first_) {
      first_ = false;
      fault = HeaderFault(HeaderKind(*line), false, fileName_);
      if (fault) return false;
    }
    return true;
  }

  Split s_;
  std::size_t skipped_ = 0;
  std::string_view fileName_;
  bool first_;
};

// An 8-bit file's lines for the parser, decoded one at a time into a buffer that is reused: as
// UTF-8 until a line shows that the file is not (needAnsi, and the file is read again as
// Windows-1252), or as Windows-1252 from the start; the header checked unless the lines start
// after it. Split: the Splitter, or a reference to one.
template <typename Split>
class ByteLines8 : public PlainValueLines {
 public:
  ByteLines8(Split s, LinePath path, bool ansi, bool bom, std::string_view fileName, bool header = true) noexcept
      : PlainValueLines(path), s_(static_cast<Split&&>(s)), ansi_(ansi), bom_(bom), header_(header), fileName_(fileName) {}
  bool Next(TextView* line) {
    skipped_ = 0;
    for (;;) {
      if (!fault && !needAnsi && !outOfMemory && SkipsPlain()) {
        const std::size_t n = SkipPlain(s_, KeptLength(), Others(), Path());
        skipped_ += n;
        lines_ += n;
      }
      // Kept here until given: written through `line` and read back whole for Skip, a view
      // would stall every line where Next is not inlined (the editor's).
      TextView got;
      if (!NextLine(&got)) return false;
      if (!Skip(got)) {
        *line = got;
        return true;
      }
      ++skipped_;
    }
  }
  bool Next(const char16_t** data, std::size_t* size) {
    TextView line;
    if (!Next(&line)) return false;
    *data = line.data();
    *size = line.size();
    return true;
  }
  std::size_t Skipped() const noexcept { return skipped_; }
  // Where the next line starts, in bytes.
  std::size_t Offset() const { return s_.Offset(); }
  bool ansi() const noexcept { return ansi_; }

  std::optional<StoreError> fault;
  bool needAnsi = false;
  bool outOfMemory = false;

 private:
  bool NextLine(TextView* line) {
    const unsigned char* b;
    std::size_t n;
    if (fault || needAnsi || outOfMemory || !s_.Next(&b, &n)) return false;
    ++lines_;
    const std::string_view raw(reinterpret_cast<const char*>(b), n);
    bool ascii;
    std::size_t bad;
    if (!DecodeLine(raw, ansi_, buffer_, line, &ascii, &bad)) {
      outOfMemory = true;
      return false;
    }
    if (lines_ == 1 && header_) {
      // Both headers are ASCII.
      const Header header = ascii ? HeaderKind(*line) : Header::kNone;
      fault = HeaderFault(header, bom_, fileName_);
      if (fault) return false;
      if (header == Header::kRegedit4) ansi_ = true;
    }
    if (bad == std::string_view::npos) return true;
    if (bom_) {
      fault = NotUtf8(fileName_, lines_, bad + 1);
    } else {
      needAnsi = true;
    }
    return false;
  }

  Split s_;
  std::size_t skipped_ = 0;
  bool ansi_;
  bool bom_;
  bool header_;
  std::string_view fileName_;
  std::size_t lines_ = 0;
  TextBuffer buffer_;
};

// The parser's view of a line source it does not own.
template <typename L>
struct LinesOf {
  L* lines;
  // The line's start and size come back apart: a view written by the line source and read back
  // whole at once would stall every line.
  bool Next(TextView* line) {
    const char16_t* data;
    std::size_t size;
    if (!lines->Next(&data, &size)) return false;
    *line = TextView(data, size);
    return true;
  }
  std::size_t Skipped() const { return lines->Skipped(); }
  std::size_t Offset() const { return lines->Offset(); }
  void Watch(const ParseState* state) { lines->Watch(state); }
  L& source() const noexcept { return *lines; }
};

}  // namespace

}  // namespace pelvanox::platform::regfile::detail
