// The store file read a chunk at a time into one buffer that is reused (Chunks), or held in memory
// whole (MemoryChunks, the editor's), and split into lines as it comes (Splitter): the first stage
// of the library's one-value read and of the editor's parse, its code inline where the line loop
// runs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/regfile/regfile.hpp"
#include "platform/regfile/store_file.hpp"
#include "platform/regfile/text.hpp"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace pelvanox::platform::regfile::detail {

// Of internal linkage, as plain_lines.hpp: each file that includes this builds its own.
namespace {

constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

// Frees what malloc gave.
struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};

// The store file's bytes, a chunk at a time into one buffer that is reused: what is not yet
// consumed moves to its front before the next read, and the buffer grows only for a line longer
// than itself. The unconsumed bytes are [begin, end) of data(). Read at its own offset, so that
// the descriptor's is neither used nor moved.
class Chunks {
 public:
  // `size`: the file's size when it was judged.
  Chunks(int fd, std::size_t size, std::string_view fileName) noexcept : fd_(fd), size_(size), fileName_(fileName) {}

  // Keeps the unconsumed bytes and reads more after them; false at the end of the file and at a
  // failure (fault() or outOfMemory then).
  bool More() noexcept {
    if (eof_ || fault_ || outOfMemory) return false;
    if (begin > 0) {
      std::memmove(data(), data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == capacity_) {
      // malloc's failure is a value; a failed operator new is an exception to be made first.
      const std::size_t bigger = capacity_ == 0 ? kChunkBytes : 2 * capacity_;
      std::unique_ptr<unsigned char, Free> grown(static_cast<unsigned char*>(std::malloc(bigger)));
      if (!grown) {
        outOfMemory = true;
        return false;
      }
      if (end > 0) std::memcpy(grown.get(), buffer_.get(), end);
      buffer_ = std::move(grown);
      capacity_ = bigger;
    }
    for (;;) {
      const std::size_t asked = capacity_ - end;
      const ssize_t got = ::pread(fd_, data() + end, asked, static_cast<off_t>(total_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        fault_ = Unreadable(errno, fileName_);
        return false;
      }
      if (got == 0) {
        eof_ = true;
        return false;
      }
      end += static_cast<std::size_t>(got);
      total_ += static_cast<std::size_t>(got);
      if (total_ > kMaxStoreBytes) {
        fault_ = TooLarge(fileName_);
        return false;
      }
      // A short read up to the size it had is the end of a regular file, without asking again.
      if (static_cast<std::size_t>(got) < asked && total_ == size_) eof_ = true;
      return true;
    }
  }

  // Back to the file's first byte, for a second reading of the same file.
  void Rewind() noexcept {
    begin = end = total_ = 0;
    eof_ = false;
  }

  // Aligned for UTF-16 units, as malloc aligns.
  unsigned char* data() noexcept { return buffer_.get(); }
  bool eof() const noexcept { return eof_; }
  std::size_t total() const noexcept { return total_; }
  std::optional<StoreError>& fault() noexcept { return fault_; }

  std::size_t begin = 0, end = 0;
  bool outOfMemory = false;

 private:
  int fd_;
  std::size_t size_;
  std::string_view fileName_;
  std::unique_ptr<unsigned char, Free> buffer_;
  std::size_t capacity_ = 0;
  std::size_t total_ = 0;
  bool eof_ = false;
  std::optional<StoreError> fault_;
};

// A text that is in memory already, as one chunk that is all of it: the editor's, which holds
// the whole file. Nothing is read, moved or copied; [begin, end) is what is not yet consumed.
class MemoryChunks {
 public:
  MemoryChunks(const void* data, std::size_t size, std::size_t at = 0) noexcept
      : begin(at), end(size), data_(static_cast<const unsigned char*>(data)) {}
  bool More() noexcept { return false; }
  const unsigned char* data() const noexcept { return data_; }
  bool eof() const noexcept { return true; }
  std::size_t total() const noexcept { return end; }
  const std::optional<StoreError>& fault() const noexcept { return fault_; }

  std::size_t begin, end;
  bool outOfMemory = false;

 private:
  const unsigned char* data_;
  std::optional<StoreError> fault_;
};

// Where the first CR, LF or U+0000 of u[from, n) stands, or n.
inline std::size_t FindEnd(const char16_t* u, std::size_t from, std::size_t n) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi16('\r'), lf = _mm_set1_epi16('\n'), zero = _mm_setzero_si128();
  // Sixteen units as sixteen bytes: a unit from 0x80 on saturates to 0x7F or 0x80, and only U+0000,
  // CR and LF become 0, 13 and 10.
  const __m128i cr8 = _mm_set1_epi8('\r'), lf8 = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8)));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr8), _mm_cmpeq_epi8(v, lf8)), _mm_cmpeq_epi8(v, zero));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, cr), _mm_cmpeq_epi16(v, lf)), _mm_cmpeq_epi16(v, zero));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
  }
#endif
  for (; i < n; ++i) {
    if (u[i] == u'\r' || u[i] == u'\n' || u[i] == 0) return i;
  }
  return n;
}
inline std::size_t FindEnd(const unsigned char* u, std::size_t from, std::size_t n) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, zero));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (u[i] == '\r' || u[i] == '\n' || u[i] == 0) return i;
  }
  return n;
}

// The lines of the file's text in units of Unit (char16_t: UTF-16LE; unsigned char: 8-bit), split
// at LF, CR LF or a lone CR as the whole-file decoder splits them. The text ends at its first
// U+0000, as Windows' import stops reading there; what follows is checked to be padding only.
// Source: Chunks& for the reader, MemoryChunks (held) for the editor.
template <typename Unit, typename Source = Chunks&>
class Splitter {
 public:
  explicit Splitter(Source chunks) noexcept : c_(chunks) {}

  // The next line, which holds until the next call; false at the end of the text or a failure.
  bool Next(const Unit** line, std::size_t* n) {
    if (done_) return false;
    std::size_t scanned = 0;
    for (;;) {
      const Unit* u = Units();
      const std::size_t avail = (c_.end - c_.begin) / sizeof(Unit);
      const std::size_t i = FindEnd(u, scanned, avail);
      if (i < avail) {
        if (u[i] == 0) {
          nul_ = true;
          nulLine_ = lines_ + 1;
          nulColumn_ = i + 1;
          nulAt_ = Offset() + i;
          done_ = true;
          c_.begin += i * sizeof(Unit);  // the U+0000 stays for the check of what follows
          return Give(u, i, line, n);
        }
        if (u[i] == '\r' && i + 1 == avail && !c_.eof()) {
          // A CR at the chunk's end may be the first half of CR LF.
          scanned = i;
          if (c_.More()) continue;
          if (!c_.eof()) return Fail();
          u = Units();
        }
        const std::size_t next = i + 1 + (u[i] == '\r' && i + 1 < (c_.end - c_.begin) / sizeof(Unit) && u[i + 1] == '\n' ? 1 : 0);
        c_.begin += next * sizeof(Unit);
        return Give(u, i, line, n);
      }
      if (c_.eof()) {
        done_ = true;
        c_.begin += avail * sizeof(Unit);
        return Give(u, avail, line, n);
      }
      scanned = avail;
      if (!c_.More() && !c_.eof()) return Fail();
    }
  }

  // For the fast path (fast_path.hpp), which passes over lines without Next: where the text
  // stands, how many units are there, and the units and lines it passed over.
  bool done() const noexcept { return done_; }
  // Where the next line starts, in units from the source's first byte.
  std::size_t Offset() const noexcept { return c_.begin / sizeof(Unit); }
  const Unit* Units() const noexcept { return reinterpret_cast<const Unit*>(c_.data() + c_.begin); }
  std::size_t Available() const noexcept { return (c_.end - c_.begin) / sizeof(Unit); }
  void Pass(std::size_t units, std::size_t lines) noexcept {
    c_.begin += units * sizeof(Unit);
    lines_ += lines;
  }


  // Reads the rest of the file: the lines nobody asked for (a caller that stopped early) and,
  // after a U+0000, whether anything but padding follows it.
  void Finish() {
    const Unit* line;
    std::size_t n;
    while (Next(&line, &n)) {
    }
    while (nul_ && !hidden_) {
      const Unit* u = Units();
      const std::size_t avail = (c_.end - c_.begin) / sizeof(Unit);
      for (std::size_t i = 0; i < avail && !hidden_; ++i) hidden_ = !IsPadding(u[i]);
      c_.begin += avail * sizeof(Unit);
      if (!c_.More()) break;
    }
    // To the end, so that the file's size is known.
    while (!c_.eof() && !c_.fault() && !c_.outOfMemory) {
      c_.begin = c_.end - (c_.end - c_.begin) % sizeof(Unit);
      c_.More();
    }
  }

  // A U+0000 that hides text after it: where it stands (line, column; 1-based).
  bool NulHidesText() const noexcept { return hidden_; }
  std::size_t NulLine() const noexcept { return nulLine_; }
  std::size_t NulColumn() const noexcept { return nulColumn_; }
  // Where the U+0000 that ends the text stands, in units from the source's first byte, or npos.
  std::size_t NulAt() const noexcept { return nulAt_; }

 private:
  bool Give(const Unit* u, std::size_t n, const Unit** line, std::size_t* size) noexcept {
    ++lines_;
    *line = u;
    *size = n;
    return true;
  }
  bool Fail() noexcept {
    done_ = true;
    return false;
  }

  Source c_;
  std::size_t lines_ = 0;
  bool done_ = false;
  bool nul_ = false, hidden_ = false;
  std::size_t nulLine_ = 0, nulColumn_ = 0, nulAt_ = static_cast<std::size_t>(-1);
};

}  // namespace

}  // namespace pelvanox::platform::regfile::detail
