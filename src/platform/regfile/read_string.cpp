// The library's read of one string from the store file: one pass over the file, a chunk at a
// time into one buffer that is reused, every line checked by the parser, the value decoded
// straight into the caller's text.
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/regfile/parser.hpp"
#include "platform/regfile/plain_lines.hpp"
#include "platform/regfile/regfile.hpp"
#include "platform/regfile/store_file.hpp"
#include "platform/regfile/view.hpp"

namespace pelvanox::platform {

RegResult ReadStoreFileString(TextView path, TextView name, TextBuffer& out) noexcept {
  out.SetSize(0);
  // The read allocates through malloc alone, its failure a value; only the words of a store that
  // cannot be used (its file's name, the reason) are strings, whose failure throws.
  try {
    return regfile::ReadStoreString(regfile::StoreFile(), path, name, out);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(name);
  }
}

}  // namespace pelvanox::platform

namespace pelvanox::platform::regfile {

using namespace detail;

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

#ifdef PELVANOX_AVX2_PATH
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
const bool kAvx2 = HasAvx2();
#endif

LinePath Fastest() {
#ifdef PELVANOX_AVX2_PATH
  if (kAvx2) return LinePath::kAvx2;
#endif
#ifdef __SSE2__
  return LinePath::kSse2;
#else
  return LinePath::kScalar;
#endif
}
// Read once a call, and relaxed: no other memory hangs on it.
std::atomic<LinePath> gLinePath{Fastest()};

// Whether the tracker follows the key of a key line's path (ASCII in an 8-bit file): for the runs
// of plain lines, in the baseline's code whichever run asks.
bool FollowsPath(const KeyTracker& tracker, const char16_t* path, std::size_t n) { return tracker.Follows(TextView(path, n)); }
bool FollowsPath(const KeyTracker& tracker, const unsigned char* path, std::size_t n) {
  char16_t wide[kLongestOtherPath];
  if (n > kLongestOtherPath) return true;
  for (std::size_t i = 0; i < n; ++i) wide[i] = path[i];
  return tracker.Follows(TextView(wide, n));
}

// The lines of the file's text in units of Unit (char16_t: UTF-16LE; unsigned char: 8-bit), split
// at LF, CR LF or a lone CR as the whole-file decoder splits them. The text ends at its first
// U+0000, as Windows' import stops reading there; what follows is checked to be padding only.
template <typename Unit>
class Splitter {
 public:
  explicit Splitter(Chunks& chunks) noexcept : c_(chunks) {}

  // The next line, which holds until the next call; false at the end of the text or a failure.
  bool Next(const Unit** line, std::size_t* n) {
    if (done_) return false;
    std::size_t scanned = 0;
    for (;;) {
      Unit* u = Units();
      const std::size_t avail = (c_.end - c_.begin) / sizeof(Unit);
      const std::size_t i = FindEnd(u, scanned, avail);
      if (i < avail) {
        if (u[i] == 0) {
          nul_ = true;
          nulLine_ = lines_ + 1;
          nulColumn_ = i + 1;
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

  // Passes over the empty and plain value lines that follow, 64 units at a time, and, given
  // `others`, the key lines of keys it does not follow (PlainLinesOf); how many. Any other
  // line is left for Next, and so is a line whose name has `kept` units, as it may be the value
  // asked for.
  std::size_t SkipPlain(std::size_t kept, const KeyTracker* others, LinePath path) {
#ifdef __SSE2__
    if (done_) return 0;
    const OtherKeys<Unit> keys{others, &FollowsPath};
    const OtherKeys<Unit>* passed = others != nullptr ? &keys : nullptr;
    const std::size_t avail = (c_.end - c_.begin) / sizeof(Unit);
#ifdef PELVANOX_AVX2_PATH
    const PlainLines plain = path == LinePath::kAvx2 ? PlainLinesAvx2(Units(), avail, kept, passed) : PlainLinesOf(Units(), avail, kept, passed);
#else
    static_cast<void>(path);
    const PlainLines plain = PlainLinesOf(Units(), avail, kept, passed);
#endif
    c_.begin += plain.units * sizeof(Unit);
    lines_ += plain.lines;
    return plain.lines;
#else
    static_cast<void>(kept);
    static_cast<void>(others);
    static_cast<void>(path);
    return 0;
#endif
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

 private:
  Unit* Units() noexcept { return reinterpret_cast<Unit*>(c_.data() + c_.begin); }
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

  Chunks& c_;
  std::size_t lines_ = 0;
  bool done_ = false;
  bool nul_ = false, hidden_ = false;
  std::size_t nulLine_ = 0, nulColumn_ = 0;
};

// Passes over the lines the parser would take as they are and keep nothing of: a value line of
// the plainest form, "name"="text" with no escape, no blank and nothing after it, outside the
// key asked for or of another name, once the parser has taken a [key] line. Never while the
// parser is inside continued hex data, which such a line would break. The parser counts them as
// lines.
class PlainValueLines {
 public:
  explicit PlainValueLines(LinePath path) noexcept : path_(path) {}

  // What the parser keeps from here on: nothing, or the value of that name.
  void Want(std::optional<TextView> name) noexcept { wanted_ = name; }

  bool Skip(TextView l) const {
    if (path_ == LinePath::kParser || !Passes() || l.size() < 6 || l[0] != u'"') return false;
    const std::size_t q1 = FindEither(l, 1, u'"', u'\\');
    if (q1 + 3 >= l.size() || l[q1] != u'"' || l[q1 + 1] != u'=' || l[q1 + 2] != u'"') return false;
    // Escapes in the text are of no interest but for \0, which the parser refuses.
    for (std::size_t i = FindEither(l, q1 + 3, u'"', u'\\');; i = FindEither(l, i + 2, u'"', u'\\')) {
      if (i >= l.size()) return false;
      if (l[i] == u'"') {
        if (i != l.size() - 1) return false;
        break;
      }
      if (i + 1 >= l.size() || l[i + 1] == u'0') return false;
    }
    return !wanted_ || !RegStore::SameFolded(l.substr(1, q1 - 1), *wanted_);
  }
  // The keys the lookup follows: key lines of others may be passed over unseen while no value is
  // kept.
  void Track(const KeyTracker* tracker) noexcept { tracker_ = tracker; }

  // Whether plain value lines may be passed over unseen, and the length of a name that may not.
  bool SkipsPlain() const noexcept { return path_ >= LinePath::kSse2 && Passes(); }
  std::size_t KeptLength() const noexcept { return wanted_ ? wanted_->size() : TextView::npos; }
  const KeyTracker* Others() const noexcept { return wanted_ ? nullptr : tracker_; }
  LinePath Path() const noexcept { return path_; }

  // The parser's state, which says whether lines may be passed over; none: no line is.
  void Watch(const ParseState* state) noexcept { parse_ = state; }

 private:
  bool Passes() const noexcept { return parse_ != nullptr && parse_->inSection && !parse_->inHex; }

  std::optional<TextView> wanted_;
  const KeyTracker* tracker_ = nullptr;
  LinePath path_;
  const ParseState* parse_ = nullptr;
};

// A UTF-16LE file's lines for the parser, its header checked.
class UnitLines : public PlainValueLines {
 public:
  UnitLines(Splitter<char16_t>& s, LinePath path, std::string_view fileName) noexcept
      : PlainValueLines(path), s_(s), fileName_(fileName) {}
  bool Next(TextView* line) {
    skipped_ = 0;
    for (;;) {
      if (!fault && SkipsPlain()) skipped_ += s_.SkipPlain(KeptLength(), Others(), Path());
      if (!NextLine(line)) return false;
      if (!Skip(*line)) return true;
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
  std::size_t Offset() const { return 0; }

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

  Splitter<char16_t>& s_;
  std::size_t skipped_ = 0;
  std::string_view fileName_;
  bool first_ = true;
};

// An 8-bit file's lines for the parser, decoded one at a time into a buffer that is reused: as
// UTF-8 until a line shows that the file is not (needAnsi, and the file is read again as
// Windows-1252), or as Windows-1252 from the start.
class ByteLines8 : public PlainValueLines {
 public:
  ByteLines8(Splitter<unsigned char>& s, LinePath path, bool ansi, bool bom, std::string_view fileName) noexcept
      : PlainValueLines(path), s_(s), ansi_(ansi), bom_(bom), fileName_(fileName) {}
  bool Next(TextView* line) {
    skipped_ = 0;
    for (;;) {
      if (!fault && !needAnsi && !outOfMemory && SkipsPlain()) {
        const std::size_t n = s_.SkipPlain(KeptLength(), Others(), Path());
        skipped_ += n;
        lines_ += n;
      }
      if (!NextLine(line)) return false;
      if (!Skip(*line)) return true;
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
  std::size_t Offset() const { return 0; }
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
    if (lines_ == 1) {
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

  Splitter<unsigned char>& s_;
  std::size_t skipped_ = 0;
  bool ansi_;
  bool bom_;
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
};

// One of the two keys a 32-bit module may read the value from, and the value as the file has it
// so far.
struct Found {
  explicit Found(TextBuffer* into) noexcept : text(into) {}
  TextBuffer* text;
  bool has = false;    // set, and not deleted since
  bool empty = true;   // of size 0
  std::uint32_t type = regtype::kNone;
  RegValue stored;     // as stored, when the caller asked for it

  void Set(bool isEmpty, std::uint32_t valueType) noexcept {
    has = true;
    empty = isEmpty;
    type = valueType;
  }
};

// The value a value line sets, into f; false when memory ran out.
bool Take(const ValueLine& v, bool ansiData, Found& f) {
  switch (v.kind) {
    case ValueLine::Kind::kDeletion: f.has = false; return true;
    case ValueLine::Kind::kIgnored: return true;
    case ValueLine::Kind::kString:
      f.Set(false, regtype::kSz);
      return f.text->Assign(v.text);
    case ValueLine::Kind::kDword: f.Set(false, regtype::kDword); return true;
    case ValueLine::Kind::kHex: break;
  }
  const LineBytes& bytes = *v.bytes;
  f.Set(bytes.empty(), v.type);
  f.text->SetSize(0);
  if (v.type != regtype::kSz && v.type != regtype::kExpandSz) return true;
  if (ansiData) {
    // hex(1) and hex(2) data of an 8-bit file are code page bytes, a unit each.
    if (bytes.empty()) return true;
    if (!f.text->Reserve(bytes.size())) return false;
    const std::string_view ansi(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    f.text->SetSize(Cp1252().decode(Cp1252(), ansi, f.text->data()));
    return true;
  }
  // Low byte first; an odd last byte is no unit.
  const std::size_t n = bytes.size() / 2;
  if (!f.text->Reserve(n)) return false;
  char16_t* u = f.text->data();
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = static_cast<char16_t>(std::to_integer<unsigned>(bytes[2 * i]) | std::to_integer<unsigned>(bytes[2 * i + 1]) << 8);
  }
  f.text->SetSize(n);
  return true;
}

// What one run of the parser over a file's lines found.
struct Run {
  std::optional<StoreError> error;  // the parser's first fault
  bool outOfMemory = false;
  int chosen = -1;  // the key the module reads, -1 for none
  PassedOver passed;
};

// keepStored: each value also as stored, for a tool's report.
template <typename Lines>
Run Look(Lines& lines, bool ansiData, std::string_view fileName, TextView path, TextView name, Found* found,
         bool keepStored) {
  Run run;
  KeyTracker tracker(path);
  if (!tracker.ok()) {
    run.outOfMemory = true;
    return run;
  }
  lines.Track(&tracker);
  Parser<LinesOf<Lines>> parser(LinesOf<Lines>{&lines}, ansiData, fileName);
  parser.Want(std::nullopt);
  Found* current = nullptr;
  const bool ok = parser.Run(
      [&](const Section& s) {
        current = nullptr;
        if (s.root == Root::kLocalMachine) {
          int values;
          if (!s.deletion) {
            values = tracker.OnKey(s.path);
          } else {
            const KeyTracker::Seen seen = tracker.OnSection(s.path, true);
            for (int i = 0; i < 2; ++i) {
              if (seen.deleted[i]) found[i].has = false;
            }
            values = seen.values;
          }
          if (values >= 0) current = &found[values];
        }
        // Set from the name or from nullopt, not from an optional made here, which the compiler
        // would write and read back at once, a stall at every key line.
        if (current != nullptr) {
          parser.Want(name);
          lines.Want(name);
        } else {
          parser.Want(std::nullopt);
          lines.Want(std::nullopt);
        }
      },
      [&](const ValueLine& v) {
        // Skipping: a line of another name, whose text was not kept.
        if (current == nullptr || parser.skipping || run.outOfMemory) return;
        if (!Take(v, ansiData, *current)) run.outOfMemory = true;
        if (keepStored && v.kind != ValueLine::Kind::kIgnored) current->stored = parser.Value(v);
      });
  if (!ok && parser.error()->status == status::kOutOfMemory) run.outOfMemory = true;
  if (!ok && !run.outOfMemory) run.error = parser.error();
  run.chosen = tracker.Chosen();
  run.passed = parser.passed();
  // The lines left after a fault are read without the tracker and the parser, which end here.
  lines.Track(nullptr);
  lines.Watch(nullptr);
  return run;
}

// The lines the parser did not take, after a fault: a fault of the file as a whole may still
// stand in them, and comes first.
template <typename Lines>
void Drain(Lines& lines) {
  TextView line;
  while (lines.Next(&line)) {
  }
}

RegResult Failure(StoreError error) { return RegResult(std::make_shared<const StoreError>(std::move(error))); }

// The value the module reads, once the file is known to be sound.
RegResult Give(const Run& run, Found* found, TextView name, TextBuffer& out) {
  if (run.chosen < 0 || !found[run.chosen].has || found[run.chosen].empty) {
    out.SetSize(0);
    return {};
  }
  const Found& f = found[run.chosen];
  if (f.type != regtype::kSz && f.type != regtype::kExpandSz) {
    out.SetSize(0);
    return {status::kInvalidDatatype, Message::kInvalidType, name};
  }
  if (f.text != &out) out = static_cast<TextBuffer&&>(*f.text);
  const TextView text = out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\0') {
      out.SetSize(i);
      break;
    }
  }
  return {};
}

// Reads the open store file `fd` of `size` bytes for the value `name` of the key at `path`: what
// Give or ReadValue make the answer of. Out of memory is kOutOfMemory, any other failure the
// store's error.
RegResult Scan(int fd, std::size_t size, std::string_view file, TextView path, TextView name, Found* found, Run& run,
               bool keepStored) {
  Chunks chunks(fd, size, file);
  const LinePath linePath = gLinePath.load(std::memory_order_relaxed);
  bool forceAnsi = false;
  for (;;) {
    while (chunks.end - chunks.begin < 3 && chunks.More()) {
    }
    if (chunks.outOfMemory) return OutOfMemory(name);
    if (chunks.fault()) return Failure(std::move(*chunks.fault()));
    const unsigned char* b = chunks.data() + chunks.begin;
    const std::size_t have = chunks.end - chunks.begin;
    // An empty file (as touch leaves it, and as the writer takes it): no keys.
    if (have == 0) return {};
    for (int i = 0; i < 2; ++i) found[i] = Found(found[i].text);
    run = Run{};
    std::optional<StoreError> fault;
    bool needAnsi = false;
    std::size_t nulLine = 0, nulColumn = 0;
    bool nulHides = false;
    const bool utf16 = have >= 2 && b[0] == 0xFF && b[1] == 0xFE;
    bool looksUtf16 = false;
    if (utf16) {
      if constexpr (std::endian::native != std::endian::little) {
        return Failure({kStatusCorrupt, std::string(file), 0, 0, "UTF-16 files are read on little-endian machines only"});
      }
      chunks.begin += 2;
      // A byte order mark written more than once, as Windows' import reads it.
      for (;;) {
        if (chunks.end - chunks.begin < 2) chunks.More();
        const unsigned char* p = chunks.data() + chunks.begin;
        if (chunks.end - chunks.begin < 2 || p[0] != 0xFF || p[1] != 0xFE) break;
        chunks.begin += 2;
      }
      Splitter<char16_t> split(chunks);
      UnitLines lines(split, linePath, file);
      run = Look(lines, false, file, path, name, found, keepStored);
      Drain(lines);
      split.Finish();
      fault = std::move(lines.fault);
      nulHides = split.NulHidesText();
      nulLine = split.NulLine();
      nulColumn = split.NulColumn();
    } else {
      bool bom = false;
      for (;;) {
        if (chunks.end - chunks.begin < 3) chunks.More();
        const unsigned char* p = chunks.data() + chunks.begin;
        if (chunks.end - chunks.begin < 3 || p[0] != 0xEF || p[1] != 0xBB || p[2] != 0xBF) break;
        chunks.begin += 3;
        bom = true;
      }
      looksUtf16 = LooksUtf16(std::string_view(reinterpret_cast<const char*>(chunks.data() + chunks.begin), chunks.end - chunks.begin));
      Splitter<unsigned char> split(chunks);
      ByteLines8 lines(split, linePath, forceAnsi, bom, file);
      // hex(1), hex(2) and hex(7) data hold code page bytes in any 8-bit file, whatever its header.
      run = Look(lines, true, file, path, name, found, keepStored);
      Drain(lines);
      needAnsi = lines.needAnsi;
      // Read again from the start at once: the second reading finds what the rest holds.
      if (!needAnsi) split.Finish();
      fault = std::move(lines.fault);
      if (lines.outOfMemory) return OutOfMemory(name);
      nulHides = split.NulHidesText();
      nulLine = split.NulLine();
      nulColumn = split.NulColumn();
    }
    // The faults of the file as a whole come first, as the whole-file decoder finds them.
    if (chunks.outOfMemory) return OutOfMemory(name);
    if (chunks.fault()) return Failure(std::move(*chunks.fault()));
    // An odd last byte is no unit: dropped, as Windows' import drops it.
    run.passed.strayByte = utf16 && chunks.total() % 2 != 0;
    if (nulHides) {
      return Failure(NulBeforeTheEnd(file, nulLine, nulColumn, !utf16 && looksUtf16 && nulLine == 1));
    }
    if (fault) return Failure(std::move(*fault));
    if (needAnsi) {
      // Not valid UTF-8: the whole file is Windows-1252, read again as such.
      chunks.Rewind();
      forceAnsi = true;
      continue;
    }
    if (run.error) return Failure(std::move(*run.error));
    if (run.outOfMemory) return OutOfMemory(name);
    return {};
  }
}

// The string the module reads, from the open store file of `size` bytes, judged; none at a failure.
RegResult Read(int fd, std::size_t size, std::string_view file, TextView path, TextView name, TextBuffer& out) {
  TextBuffer other;
  Found found[2] = {Found(&out), Found(&other)};
  Run run;
  RegResult r = Scan(fd, size, file, path, name, found, run, false);
  if (r.IsOk()) r = Give(run, found, name, out);
  // A failure gives no text, not even the part found before the fault.
  if (!r.IsOk()) out.SetSize(0);
  return r;
}

StoreError ErrorOf(const RegResult& r, std::string_view file) {
  if (r.StoreFailure() != nullptr) return *r.StoreFailure();
  return StoreError{r.Code(), std::string(file), 0, 0, r.Code() == status::kOutOfMemory ? "out of memory" : "cannot be read"};
}

// The value as stored, from the open store file of `size` bytes, judged.
StoreResult<std::optional<RegValue>> ReadValue(int fd, std::size_t size, std::string_view file, TextView path,
                                               TextView name, PassedOver* passed) {
  TextBuffer texts[2];
  Found found[2] = {Found(&texts[0]), Found(&texts[1])};
  Run run;
  const RegResult r = Scan(fd, size, file, path, name, found, run, true);
  if (!r.IsOk()) return {{}, ErrorOf(r, file)};
  if (passed != nullptr) *passed = run.passed;
  if (run.chosen < 0 || !found[run.chosen].has) return {};
  return {std::move(found[run.chosen].stored), std::nullopt};
}

}  // namespace

bool HasLinePath(LinePath path) noexcept {
  switch (path) {
    case LinePath::kParser:
    case LinePath::kScalar: return true;
#ifdef __SSE2__
    case LinePath::kSse2: return true;
#endif
#ifdef PELVANOX_AVX2_PATH
    case LinePath::kAvx2: return kAvx2;
#endif
    default: return false;
  }
}

bool UseLinePath(LinePath path) noexcept {
  if (!HasLinePath(path)) return false;
  gLinePath.store(path, std::memory_order_relaxed);
  return true;
}

LinePath CurrentLinePath() noexcept { return gLinePath.load(std::memory_order_relaxed); }

const char* LinePathName(LinePath path) noexcept {
  switch (path) {
    case LinePath::kParser: return "parser alone";
    case LinePath::kScalar: return "scalar (line by line)";
    case LinePath::kSse2: return "SSE2 (the x86-64 baseline)";
    case LinePath::kAvx2: return "AVX2 with BMI2 and POPCNT";
  }
  return "unknown";
}

const char* VectorPath() { return LinePathName(CurrentLinePath()); }

RegResult ReadStoreString(int fd, std::string_view file, TextView path, TextView name, TextBuffer& out) {
  out.SetSize(0);
  const auto size = JudgeStore(fd, file);
  if (!size.ok()) return Failure(std::move(*size.error));
  return Read(fd, size.value, file, path, name, out);
}

RegResult ReadStoreString(const char* file, TextView path, TextView name, TextBuffer& out) {
  out.SetSize(0);
  auto opened = OpenStore(file);
  if (!opened.ok()) return Failure(std::move(*opened.error));
  // No file: no keys.
  if (!opened.value) return {};
  return Read(opened.value->fd.get(), opened.value->size, file, path, name, out);
}

StoreResult<std::optional<RegValue>> ReadStoreValue(int fd, std::string_view file, TextView path, TextView name,
                                                    PassedOver* passed) {
  const auto size = JudgeStore(fd, file);
  if (!size.ok()) return {{}, std::move(size.error)};
  return ReadValue(fd, size.value, file, path, name, passed);
}

StoreResult<std::optional<RegValue>> ReadStoreValue(const std::string& file, TextView path, TextView name,
                                                    PassedOver* passed) {
  auto opened = OpenStore(file.c_str());
  if (!opened.ok()) return {{}, std::move(opened.error)};
  if (!opened.value) return {};
  return ReadValue(opened.value->fd.get(), opened.value->size, file, path, name, passed);
}

}  // namespace pelvanox::platform::regfile
