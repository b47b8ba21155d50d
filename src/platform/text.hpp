// The library's text: UTF-16 units, as the Windows API speaks them. The library's road uses
// TextView and TextBuffer only, so that the DLL needs no C++ runtime; Text (std::u16string) is
// for the tools and the portable store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelvanox {

using Text = std::u16string;
using TextView = std::u16string_view;

// Without its leading and trailing units <= U+0020 (blanks and control characters, U+0000 too).
constexpr TextView TrimView(TextView s) noexcept {
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && s[first] <= u' ') ++first;
  while (last > first && s[last - 1] <= u' ') --last;
  return TextView(s.data() + first, last - first);
}

// A text that the library owns: short texts live inside it, so that a call for a setting of up
// to 512 units allocates nothing; longer ones go to the heap. Growing fails as a value, never
// as an exception.
class TextBuffer {
 public:
  // A 512-unit setting and its terminating U+0000, as a registry read returns it.
  static constexpr std::size_t kInlineUnits = 513;

  TextBuffer() noexcept = default;
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer();

  // Room for at least n units, keeping the text; false when memory ran out.
  [[nodiscard]] bool Reserve(std::size_t n) noexcept;
  [[nodiscard]] bool Assign(TextView s) noexcept;
  [[nodiscard]] bool Append(TextView s) noexcept;
  // The first n units of data() become the text; n must not exceed capacity().
  void SetSize(std::size_t n) noexcept { size_ = n; }

  char16_t* data() noexcept { return heap_ != nullptr ? heap_ : local_; }
  const char16_t* data() const noexcept { return heap_ != nullptr ? heap_ : local_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  bool OnHeap() const noexcept { return heap_ != nullptr; }
  TextView view() const noexcept { return TextView(data(), size_); }
  operator TextView() const noexcept { return view(); }

 private:
  char16_t* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInlineUnits;
  char16_t local_[kInlineUnits];
};

// The same storage for a text that lives as long as the process has the library loaded. It has
// no destructor, so that no exit handler is registered for it; its owner empties it at unload.
class ProcessText {
 public:
  [[nodiscard]] bool Assign(TextView s) noexcept;
  void Clear() noexcept;
  TextView view() const noexcept { return TextView(heap_ != nullptr ? heap_ : local_, size_); }

 private:
  char16_t* heap_ = nullptr;
  std::size_t size_ = 0;
  char16_t local_[TextBuffer::kInlineUnits];
};

// For the tools and the portable store (text_utf8.cpp, library pelvanox_text, which the DLL
// never links).
Text Trim(TextView s);
void TrimInPlace(Text& s);
// UTF-16 to UTF-8 and back; unpaired surrogates become U+FFFD. firstInvalid, when given,
// receives the byte offset of the first sequence that became U+FFFD (npos when there was none).
std::string ToUtf8(TextView s);
Text FromUtf8(std::string_view s, std::size_t* firstInvalid = nullptr);
// The same into out, which has room for s.size() units; the number of units written.
std::size_t DecodeUtf8(std::string_view s, char16_t* out, std::size_t* firstInvalid = nullptr) noexcept;
// The units as bytes, low byte first: what registry data and .reg files hold.
std::string Utf16LeBytes(TextView s);
// Replaces the first "%s" of a message pattern, as the system's message table uses them.
std::string FormatMessage(std::string_view pattern, TextView argument);

}  // namespace pelvanox
