// Plain lines of a store file (empty lines and value lines of the plainest form), found many at a
// time from masks of 64 units, and the key lines of other keys between them, so that the lookup
// passes over them without the parser. Built for the x86-64 baseline (SSE2) where it is included,
// and with AVX2 in read_string_avx2.cpp, which the lookup calls where the processor has AVX2 (the
// LinePath of regfile.hpp, which tests and the bench may choose).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/text.hpp"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace pelvanox::platform::regfile {

struct PlainLines {
  std::size_t units = 0, lines = 0;
};

// The rules of the lines passed over without the parser, each stated once: what it asks of a line,
// how the line-by-line check (PlainValueLines::Skip in fast_path.hpp) and the masks (BlockLinesOf,
// Broken, PathEnd, OtherKeyLine below) test it, and what the parser makes of a line that breaks it
// and no other rule, which is why the rule is there. The tests check each example against the
// parser and the masks.
enum class ParserTakes {
  kRefusal,  // the parser refuses the line: passed over, a malformed file would read
  kValue,    // the parser keeps something of it, or it changes how later lines read
  kNothing,  // the parser takes it and keeps nothing: the rule only keeps the masks simple
};
struct LineRule {
  const char* rule;
  const char* scalar;  // the line-by-line check; lines come split at CR, LF and U+0000
  const char* mask;    // the term that marks a line breaking it
  ParserTakes parser;
  const char* breaks;  // a line that breaks it (in the key asked for when it names SQLVerbindung)
  bool keyLine = false;
  bool eightBit = false;  // the example breaks the rule only in an 8-bit file
};
inline constexpr LineRule kPlainLineRules[] = {
    {"a quote first", "l[0] == '\"'", "(first | last) & ~quotes", ParserTakes::kRefusal, "a\"=\"b\""},
    {"a quote last, nothing after it", "the text's closing quote is l's last unit", "(first | last) & ~quotes",
     ParserTakes::kRefusal, "\"a\"=\"b\"x"},
    {"nothing after it, not even a blank or a comment", "as above", "(first | last) & ~quotes", ParserTakes::kNothing,
     "\"a\"=\"b\" ;c"},
    {"'=' and a quote right after the name's closing quote", "l[q1 + 1] == '=' && l[q1 + 2] == '\"'",
     "named: inner & (equals >> 1) & (inner >> 2)", ParserTakes::kNothing, "\"a\" = \"b\""},
    {"no other quote that is not escaped", "the first unescaped quote after the text's opening is l's last",
     "inner ^ (named | named << 2 | carried named)", ParserTakes::kRefusal, "\"a\"=\"b\"c\""},
    {"one name a line, closed before the line's end", "q1 found before the end", "named & ~name, full & name, first & ~name",
     ParserTakes::kRefusal, "\"ab"},
    {"no '\\' in the name, which may then be the one asked for", "FindEither stops at '\\' before q1",
     "slashes & name", ParserTakes::kValue, "\"SQLVerbindun\\g\"=\"e\""},
    {"no escape \\0 in the text", "l[i + 1] != '0' after each '\\'", "u[p + 1] == '0' after an unescaped '\\'",
     ParserTakes::kRefusal, "\"a\"=\"b\\0\""},
    {"no unit from U+0000 to CR but the line's end", "none: the parser takes a tab and the like in a text",
     "controls & ~cr & ~lf", ParserTakes::kNothing, "\"a\"=\"b\tc\""},
    {"a CR only before an LF", "none: a lone CR ends a line for the splitter",
     "cr & ~(lf >> 1), and a CR carried into the next block & ~lf", ParserTakes::kRefusal, "\"a\"=\"b\r\""},
    {"ASCII in an 8-bit file, whose decoding another unit may change", "none: such a line is decoded first",
     "high", ParserTakes::kNothing, "\"a\"=\"\xC3\xA4\"", false, true},
    {"a name not of the length of the one asked for", "!SameFolded(name, wanted)", "named & kept.lines & (first << d)",
     ParserTakes::kValue, "\"SQLVerbindung\"=\"x\""},
    // Key lines of other keys, passed over while no value is kept.
    {"'[HKEY_LOCAL_MACHINE\\' as reg export spells it", "none: key lines go to the parser", "memcmp with kOpen",
     ParserTakes::kValue, "[hkey_local_machine\\S\\K]", true},
    {"']' and the line's end right after the path", "none", "u[close] == ']', then LF or CR LF", ParserTakes::kValue,
     "[HKEY_LOCAL_MACHINE\\S\\K] x", true},
    {"no control unit, '[' or ']' in the path", "none", "PathEnd: units below 0x20, '[' or ']'", ParserTakes::kNothing,
     "[HKEY_LOCAL_MACHINE\\S\\O\\\x01[]", true},
    {"no empty name between two others", "none", "PathEnd: two '\\' together, also across 16-unit groups",
     ParserTakes::kValue, "[HKEY_LOCAL_MACHINE\\S\\\\K]", true},
    {"no '\\' first or last in the path", "none", "path[0] and path[n - 1] != '\\'", ParserTakes::kValue,
     "[HKEY_LOCAL_MACHINE\\S\\K\\]", true},
    {"ASCII in an 8-bit file", "none", "PathEnd: units from 0x80 on", ParserTakes::kNothing,
     "[HKEY_LOCAL_MACHINE\\S\\\xC3\xA4]", true, true},
    {"a key the tracker does not follow", "none", "others.follows(path)", ParserTakes::kValue,
     "[HKEY_LOCAL_MACHINE\\S\\K]", true},
};
// The constants the masks are built from:
// - 64 units a block, one bit a unit of a 64-bit mask; a rule that needs the unit after a block's
//   last looks at the next block (`n`) or carries a bit (Carries).
// - 61: a first look at a block without the next one. The marks of units 61 to 63 may depend on the
//   next block (a line's last unit at 63 needs the next block's first, a name's closing quote at 61
//   to 63 needs the '=' and quote after it); those of units 0 to 60 never do.
// - 62: the longest name asked for that a run still passes over the others of its length for: its
//   closing quote `kept + 1` units after its line's first, found by one shift of at most 63.
// - 256: the longest path of a key line passed over, as an 8-bit one is widened on the stack.
// - 0x1F: a unit of a path up to it is a control unit; 0x0D ('\r'): a unit of a value line up to it is
//   one (U+0000, the tab, LF and CR among them), which the saturating subtraction finds at once.

class KeyTracker;

// The key lines a run may pass over: those of keys the tracker does not follow, while the lookup
// keeps no value. `follows` is built outside read_string_avx2.cpp, as the tracker's code must be
// the baseline's whichever run asks it.
template <typename Unit>
struct OtherKeys {
  const KeyTracker* tracker;
  bool (*follows)(const KeyTracker& tracker, const Unit* path, std::size_t n);
};
inline constexpr std::size_t kLongestOtherPath = 256;  // units of a path passed over, as an 8-bit one is widened

// PlainLinesOf as read_string_avx2.cpp builds it: only where the processor has AVX2.
PlainLines PlainLinesAvx2(const char16_t* u, std::size_t avail, std::size_t kept, const OtherKeys<char16_t>* others);
PlainLines PlainLinesAvx2(const unsigned char* u, std::size_t avail, std::size_t kept, const OtherKeys<unsigned char>* others);

#ifdef __SSE2__
// Of internal linkage: every file that includes this builds it for its own instruction set, and no
// copy built with AVX2 may stand in for the baseline's.
namespace {

// Where the units of a block of 64 are U+0000 to CR (the line ends among them; a plain line holds
// none of the others), CR, LF, quotes, '\\', '=', or (8-bit) not ASCII: one bit a unit.
struct BlockMasks {
  std::uint64_t controls, cr, lf, quotes, slashes, equals, high;
};
#ifdef __AVX2__
inline std::uint64_t Bits256(__m256i x) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(x))); }

template <typename Unit>
[[gnu::always_inline]] inline BlockMasks Classify(const Unit* u) {
  BlockMasks m{};
  const __m256i zero = _mm256_setzero_si256();
  for (int g = 0; g < 2; ++g) {
    __m256i v;
    if constexpr (sizeof(Unit) == 2) {
      // The pack works within 128-bit halves; the permute puts the 32 units back in order.
      v = _mm256_permute4x64_epi64(_mm256_packs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 32 * g)),
                                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 32 * g + 16))),
                                   0xD8);
    } else {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 32 * g));
    }
    const int shift = 32 * g;
    m.controls |= Bits256(_mm256_cmpeq_epi8(_mm256_subs_epu8(v, _mm256_set1_epi8('\r')), zero)) << shift;
    m.cr |= Bits256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))) << shift;
    m.lf |= Bits256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))) << shift;
    m.quotes |= Bits256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))) << shift;
    m.slashes |= Bits256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))) << shift;
    m.equals |= Bits256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('='))) << shift;
    if constexpr (sizeof(Unit) == 1) m.high |= Bits256(v) << shift;
  }
  return m;
}
#else
template <typename Unit>
[[gnu::always_inline]] inline BlockMasks Classify(const Unit* u) {
  BlockMasks m{};
  const __m128i zero = _mm_setzero_si128();
  for (int g = 0; g < 4; ++g) {
    __m128i v;
    if constexpr (sizeof(Unit) == 2) {
      // 16 units as 16 bytes: units from 0x80 on saturate to 0x7F or 0x80, none of the units looked
      // for (a UTF-16 file has no ASCII rule).
      v = _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 16 * g)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 16 * g + 8)));
    } else {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 16 * g));
    }
    const int shift = 16 * g;
    const auto bits = [](__m128i x) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))); };
    m.controls |= bits(_mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8('\r')), zero)) << shift;
    m.cr |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))) << shift;
    m.lf |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))) << shift;
    m.quotes |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << shift;
    m.slashes |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << shift;
    m.equals |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('='))) << shift;
    if constexpr (sizeof(Unit) == 1) m.high |= bits(v) << shift;
  }
  return m;
}
#endif

// How many bits are set, without the instruction the x86-64 baseline lacks.
[[gnu::always_inline]] inline std::size_t CountBits(std::uint64_t x) {
#ifdef __POPCNT__
  return static_cast<std::size_t>(__builtin_popcountll(x));
#else
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
#endif
}

// The units from each bit of `starts` up to the next bit of `stops`, that one included; `in` (0
// or 1) is a run that comes in at bit 0, `out` becomes whether a run goes on past bit 63. One
// addition carries every start through the units that are no stop.
[[gnu::always_inline]] inline std::uint64_t RunsTo(std::uint64_t starts, std::uint64_t stops, std::uint64_t in, std::uint64_t& out) {
  const std::uint64_t pass = ~stops;
  unsigned long long sum, total;
  const bool over = __builtin_uaddll_overflow(pass, starts, &sum);
  const bool overIn = __builtin_uaddll_overflow(sum, in, &total);
  out = over || overIn ? 1 : 0;
  return total ^ pass;
}

// Plain lines are empty lines and value lines of the plainest form, "name"="text", by the rules of
// kPlainLineRules above. They are checked a block of 64 units at a time on a grid from a line's
// start, all lines of a block at once: each rule marks where a line breaks it, and the lines
// before the first mark are plain. What a rule needs of the blocks around comes as carries and a
// look at the next block, so that a block's compares never wait for the lines before it.

// A block's lines as its own units show them.
struct BlockLines {
  std::uint64_t lf, quotes, slashes, equals;
  std::uint64_t first;  // first unit of a line that is not empty
  std::uint64_t full;   // first unit of the end of a line that is not empty
  std::uint64_t bad;    // rules broken within the block, and by a CR or '\\' in the last unit before
};

// What a block passes on to the next.
struct Carries {
  std::uint64_t afterLf = 1;  // the next block starts a line (the first one does)
  std::uint64_t afterCr = 0;
  std::uint64_t escaped = 0;  // the next block's first unit is escaped
  std::uint64_t named = 0;    // the closing quotes of names in the last two units, at bits 0 and 1
  std::uint64_t inName = 0;   // 1 when a name goes on into the next block
  std::uint64_t firsts = 0;   // first units of lines in the block before
};

// The name a run must not pass over, by its length: its closing quote `distance` units after its
// line's first; `lines` all ones when there is such a name, else 0.
struct KeptName {
  unsigned distance = 1;
  std::uint64_t lines = 0;
};

// A rule that a block's last unit breaks with the next block's first is marked at that first: the
// line goes on past the block, so the mark leaves the lines before it as they were.
template <typename Unit>
[[gnu::always_inline]] inline BlockLines BlockLinesOf(const BlockMasks& m, const Unit* u, Carries& c) {
  constexpr std::uint64_t kOne = 1;
  BlockLines b;
  b.lf = m.lf;
  b.slashes = m.slashes;
  b.equals = m.equals;
  const std::uint64_t starts = (m.lf << 1) | c.afterLf;
  const std::uint64_t ends = m.cr | (m.lf & ~((m.cr << 1) | c.afterCr));
  b.first = starts & ~ends;
  b.full = ends & ~starts;
  // A CR ends a line only with the LF after it.
  b.bad = (m.controls & ~m.cr & ~m.lf) | m.high | (m.cr & ~(m.lf >> 1) & ~(kOne << 63)) | (c.afterCr & ~m.lf);
  // Each '\\' takes the unit after it, which a quote then is not.
  std::uint64_t escaped = c.escaped;
  if (escaped != 0 && u[0] == '0') b.bad |= 1;
  c.escaped = 0;
  for (std::uint64_t rest = m.slashes & ~escaped; rest != 0;) {
    const auto p = static_cast<unsigned>(__builtin_ctzll(rest));
    if (p == 63) {
      c.escaped = 1;
      break;
    }
    if (u[p + 1] == '0') b.bad |= kOne << p;
    escaped |= kOne << (p + 1);
    rest &= ~(std::uint64_t{3} << p);
  }
  b.quotes = m.quotes & ~escaped;
  c.afterLf = m.lf >> 63;
  c.afterCr = m.cr >> 63;
  return b;
}

// Where the lines of block p break a rule, given the next block n (all zero where there is
// none: a line that goes on past p then breaks one).
[[gnu::always_inline]] inline std::uint64_t Broken(const BlockLines& p, const BlockLines& n, Carries& c, KeptName kept) {
  const std::uint64_t last = (p.full >> 1) | (n.full << 63);
  const std::uint64_t inner = p.quotes & ~p.first & ~last;
  const std::uint64_t innerNext = n.quotes & ~n.first & ~(n.full >> 1);
  // The name's closing quote: "=" with no other quote between a line's first and last unit.
  const std::uint64_t named = inner & ((p.equals >> 1) | (n.equals << 63)) & ((inner >> 2) | (innerNext << 62));
  std::uint64_t bad = p.bad | ((p.first | last) & ~p.quotes) | (inner ^ (named | (named << 2) | c.named));
  c.named = named >> 62;
  // From a line's first unit to its name's closing quote: one such quote a line, no '\\' in it.
  const std::uint64_t name = RunsTo(p.first, named, c.inName, c.inName);
  bad |= (named & ~name) | (p.full & name) | (p.first & ~name) | (p.slashes & name);
  // A name of the length kept.
  const unsigned d = kept.distance;
  bad |= named & kept.lines & ((p.first << d) | (c.firsts >> (64 - d)));
  c.firsts = p.first;
  return bad;
}

// The plain lines from u (a line's start) on, while whole blocks are left: how many units and
// lines they are.
template <typename Unit>
[[gnu::always_inline]] inline PlainLines PlainRun(const Unit* u, std::size_t avail, std::size_t kept) {
  // Names longer than the rules follow are left to the parser when one of them is asked for.
  constexpr std::size_t kLongestKept = 62;  // its closing quote within the block after its first
  PlainLines run;
  const std::size_t blocks = avail / 64;
  // A line that no plain line starts like is the parser's without a look at the block.
  if (blocks == 0 || (kept != TextView::npos && kept > kLongestKept) || (u[0] != '"' && u[0] != '\r' && u[0] != '\n')) {
    return run;
  }
  KeptName name;
  if (kept != TextView::npos) name = {static_cast<unsigned>(kept) + 1, ~std::uint64_t{0}};
  // Takes the lines of block b that end before its first broken rule; whether all of them did.
  const auto take = [&run](std::size_t b, std::uint64_t lf, std::uint64_t bad) {
    const std::uint64_t whole = bad == 0 ? lf : lf & ((std::uint64_t{1} << __builtin_ctzll(bad)) - 1);
    if (whole != 0) {
      run.units = 64 * b + 64 - static_cast<std::size_t>(__builtin_clzll(whole));
      run.lines += CountBits(whole);
    }
    return bad == 0;
  };
  Carries carry;
  BlockLines cur = BlockLinesOf(Classify(u), u, carry);
  {
    // A first look without the next block, which rules broken before unit 61 do not depend on:
    // a run that ends in its first block costs one block.
    Carries unused = carry;
    const std::uint64_t bad = Broken(cur, BlockLines{}, unused, name);
    if ((bad & ((std::uint64_t{1} << 61) - 1)) != 0 || blocks == 1) {
      take(0, cur.lf, bad);
      return run;
    }
  }
  for (std::size_t b = 0;; ++b) {
    if (b + 1 == blocks) {
      take(b, cur.lf, Broken(cur, BlockLines{}, carry, name));
      return run;
    }
    const Unit* next = u + 64 * (b + 1);
    const BlockLines n = BlockLinesOf(Classify(next), next, carry);
    if (!take(b, cur.lf, Broken(cur, n, carry, name))) return run;
    cur = n;
  }
}

// Where the path of a key line, from u[from] on, ends: at the first unit that no path of a plain
// key line holds (a control unit, '[', ']' or, in an 8-bit file, one beyond ASCII), or at
// `limit`; `emptyName` tells whether two '\\' stand together before it.
template <typename Unit>
inline std::size_t PathEnd(const Unit* u, std::size_t from, std::size_t limit, bool* emptyName) {
  std::size_t i = from;
  bool slashBefore = false;
  *emptyName = false;
#ifdef __SSE2__
  for (; i + 16 <= limit; i += 16) {
    __m128i v;
    if constexpr (sizeof(Unit) == 2) {
      // As bytes, a unit from 0x80 on saturates to 0x7F or 0x80, none of the units looked for.
      v = _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8)));
    } else {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    }
    const __m128i controls = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
    __m128i stop = _mm_or_si128(controls, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('[')), _mm_cmpeq_epi8(v, _mm_set1_epi8(']'))));
    if constexpr (sizeof(Unit) == 1) stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, _mm_setzero_si128()));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    unsigned slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    const unsigned at = stops == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(stops));
    slashes &= (1u << at) - 1;
    if ((slashes & (slashes >> 1)) != 0 || (slashBefore && (slashes & 1) != 0)) *emptyName = true;
    if (stops != 0) return i + at;
    slashBefore = (slashes >> 15) != 0;
  }
#endif
  for (; i < limit; ++i) {
    const unsigned c = u[i];
    if (c < 0x20 || c == '[' || c == ']' || (sizeof(Unit) == 1 && c >= 0x80)) return i;
    if (c == '\\' && slashBefore) *emptyName = true;
    slashBefore = c == '\\';
  }
  return limit;
}

// The units of a key line at u, its line end included, when the parser would take it as it stands
// and the tracker follows nothing it names: "[HKEY_LOCAL_MACHINE\path]" as reg export writes it,
// no empty name in the path, no control unit, '[' or ']' in it, ASCII in an 8-bit file. Outside
// the key asked for such a line changes nothing. 0 for any other line.
template <typename Unit>
inline std::size_t OtherKeyLine(const Unit* u, std::size_t avail, const OtherKeys<Unit>& others) {
  static constexpr char kOpen8[] = "[HKEY_LOCAL_MACHINE\\";
  static constexpr char16_t kOpen16[] = u"[HKEY_LOCAL_MACHINE\\";
  constexpr std::string_view kOpen(kOpen8);
  constexpr std::size_t kLongest = kLongestOtherPath;
  if (avail < kOpen.size() + 3) return 0;
  if (std::memcmp(u, sizeof(Unit) == 2 ? static_cast<const void*>(kOpen16) : kOpen8, kOpen.size() * sizeof(Unit)) != 0) return 0;
  bool emptyName = false;
  const std::size_t close = PathEnd(u, kOpen.size(), std::min(avail, kOpen.size() + kLongest), &emptyName);
  const std::size_t n = close - kOpen.size();
  if (close + 1 >= avail || u[close] != ']' || n == 0 || emptyName) return 0;
  const Unit* path = u + kOpen.size();
  if (path[0] == '\\' || path[n - 1] == '\\') return 0;
  std::size_t end = close + 1;
  if (u[end] == '\n') {
    end += 1;
  } else if (u[end] == '\r' && end + 1 < avail && u[end + 1] == '\n') {
    end += 2;
  } else {
    return 0;
  }
  return others.follows(*others.tracker, path, n) ? 0 : end;
}

// The plain lines from u (a line's start) on, runs of them and, given `others`, the key lines
// between them of keys it does not follow: how many units and lines they are.
template <typename Unit>
inline PlainLines PlainLinesOf(const Unit* u, std::size_t avail, std::size_t kept, const OtherKeys<Unit>* others) {
  PlainLines all;
  for (;;) {
    const PlainLines plain = PlainRun(u + all.units, avail - all.units, kept);
    all.units += plain.units;
    all.lines += plain.lines;
    const std::size_t key = others != nullptr ? OtherKeyLine(u + all.units, avail - all.units, *others) : 0;
    if (key == 0) return all;
    all.units += key;
    ++all.lines;
  }
}

}  // namespace
#endif

}  // namespace pelvanox::platform::regfile
