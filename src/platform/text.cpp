/*
 * Keeps UTF-16 text in an array inside the object or, when that is too small, in a malloc block; a
 * null heap_ means the inner array is in use. Running out of memory comes back as false.
 */
#include "platform/text.hpp"

#include <cstdlib>
#include <cstring>

namespace pelvanox {

namespace {

char16_t* Allocate(std::size_t units) noexcept {
  // Without this test the byte count below could wrap and yield a block far too small.
  if (units > SIZE_MAX / sizeof(char16_t)) return nullptr;
  return static_cast<char16_t*>(std::malloc(units * sizeof(char16_t)));
}

void CopyUnits(char16_t* to, const char16_t* from, std::size_t n) noexcept {
  if (n > 0) std::memmove(to, from, n * sizeof(char16_t));
}

}  // namespace

TextBuffer::TextBuffer(TextBuffer&& other) noexcept { *this = static_cast<TextBuffer&&>(other); }

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this == &other) return *this;
  std::free(heap_);
  heap_ = other.heap_;
  size_ = other.size_;
  capacity_ = other.capacity_;
  // Inline text lives inside the other object, so it has to be copied, whereas a heap block just
  // changes owner.
  if (heap_ == nullptr) CopyUnits(local_, other.local_, size_);
  other.heap_ = nullptr;
  other.size_ = 0;
  // Must go back together with heap_, or Reserve would take the inner array for the size of the
  // lost block.
  other.capacity_ = kInlineUnits;
  return *this;
}

TextBuffer::~TextBuffer() { std::free(heap_); }

// Grows to exactly n units, without spare room. On failure the old text is untouched.
bool TextBuffer::Reserve(std::size_t n) noexcept {
  if (n <= capacity_) return true;
  char16_t* grown = Allocate(n);
  if (grown == nullptr) return false;
  CopyUnits(grown, data(), size_);
  std::free(heap_);
  heap_ = grown;
  capacity_ = n;
  return true;
}

bool TextBuffer::Assign(TextView s) noexcept {
  size_ = 0;
  return Append(s);
}

bool TextBuffer::Append(TextView s) noexcept {
  // Subtracting avoids an overflow in the sum. s must not point into this buffer if it has to
  // grow, as Reserve may free what s refers to.
  if (s.size() > SIZE_MAX - size_ || !Reserve(size_ + s.size())) return false;
  CopyUnits(data() + size_, s.data(), s.size());
  size_ += s.size();
  return true;
}

bool ProcessText::Assign(TextView s) noexcept {
  char16_t* heap = nullptr;
  // The new block is obtained before Clear, so a failure keeps the old text.
  if (s.size() > TextBuffer::kInlineUnits && (heap = Allocate(s.size())) == nullptr) return false;
  Clear();
  heap_ = heap;
  CopyUnits(heap != nullptr ? heap : local_, s.data(), s.size());
  size_ = s.size();
  return true;
}

void ProcessText::Clear() noexcept {
  std::free(heap_);
  heap_ = nullptr;
  size_ = 0;
}

}  // namespace pelvanox
