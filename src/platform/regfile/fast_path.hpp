// The fast path of the one-value read: the lines the parser would take and keep nothing of,
// passed over without it, line by line (PlainValueLines) or many at a time from the masks of
// plain_lines.hpp (SkipPlain), on the line path chosen at run time (line_path.cpp).
#pragma once

#include <cstddef>
#include <optional>

#include "platform/regfile/chunk_lines.hpp"
#include "platform/regfile/parser.hpp"
#include "platform/regfile/plain_lines.hpp"
#include "platform/regfile/regfile.hpp"
#include "platform/regfile/view.hpp"

namespace pelvanox::platform::regfile::detail {

namespace {

// Whether the tracker follows the key of a key line's path (ASCII in an 8-bit file): for the runs
// of plain lines, in the baseline's code whichever run asks.
bool FollowsPath(const KeyTracker& tracker, const char16_t* path, std::size_t n) { return tracker.Follows(TextView(path, n)); }
bool FollowsPath(const KeyTracker& tracker, const unsigned char* path, std::size_t n) {
  char16_t wide[kLongestOtherPath];
  if (n > kLongestOtherPath) return true;
  for (std::size_t i = 0; i < n; ++i) wide[i] = path[i];
  return tracker.Follows(TextView(wide, n));
}


// Passes over the empty and plain value lines that follow in s, 64 units at a time, and, given
// `others`, the key lines of keys it does not follow (PlainLinesOf); how many. Any other line is
// left for Next, and so is a line whose name has `kept` units, as it may be the value asked for.
template <typename Unit, typename Source>
std::size_t SkipPlain(Splitter<Unit, Source>& s, std::size_t kept, const KeyTracker* others, LinePath path) {
#ifdef __SSE2__
  if (s.done()) return 0;
  const OtherKeys<Unit> keys{others, &FollowsPath};
  const OtherKeys<Unit>* passed = others != nullptr ? &keys : nullptr;
  const std::size_t avail = s.Available();
#ifdef PELVANOX_AVX2_PATH
  const PlainLines plain = path == LinePath::kAvx2 ? PlainLinesAvx2(s.Units(), avail, kept, passed) : PlainLinesOf(s.Units(), avail, kept, passed);
#else
  static_cast<void>(path);
  const PlainLines plain = PlainLinesOf(s.Units(), avail, kept, passed);
#endif
  s.Pass(plain.units, plain.lines);
  return plain.lines;
#else
  static_cast<void>(s);
  static_cast<void>(kept);
  static_cast<void>(others);
  static_cast<void>(path);
  return 0;
#endif
}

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

}  // namespace

}  // namespace pelvanox::platform::regfile::detail
