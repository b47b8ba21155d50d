// The library's read of one string from the store file, and of a value as stored for the tool:
// one pass over the file's lines (chunk_lines.hpp, decode_lines.hpp, the fast path of
// fast_path.hpp), every line the fast path does not pass over checked by the parser, the value
// looked up in the key a 32-bit module reads and decoded straight into the caller's text.
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/regfile/chunk_lines.hpp"
#include "platform/regfile/decode_lines.hpp"
#include "platform/regfile/fast_path.hpp"
#include "platform/regfile/parser.hpp"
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
  const LinePath linePath = CurrentLinePath();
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
      PassUtf16Marks(chunks);
      Splitter<char16_t> split(chunks);
      UnitLines<Splitter<char16_t>&> lines(split, linePath, file);
      run = Look(lines, false, file, path, name, found, keepStored);
      Drain(lines);
      split.Finish();
      fault = std::move(lines.fault);
      nulHides = split.NulHidesText();
      nulLine = split.NulLine();
      nulColumn = split.NulColumn();
    } else {
      const bool bom = PassUtf8Marks(chunks);
      looksUtf16 = LooksUtf16(std::string_view(reinterpret_cast<const char*>(chunks.data() + chunks.begin), chunks.end - chunks.begin));
      Splitter<unsigned char> split(chunks);
      ByteLines8<Splitter<unsigned char>&> lines(split, linePath, forceAnsi, bom, file);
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
