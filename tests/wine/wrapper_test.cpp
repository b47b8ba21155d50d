// pelvanox.hpp's two-call protocol against a stand-in for the export whose setting changes
// between calls, and fails with a last error.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pelvanox.hpp"

namespace {

// Answers by the buffer rule; before call k the setting is steps[k] (the last one stays),
// and a step of "!" fails with -1 and ERROR_INVALID_DATATYPE.
struct ChangingSetting {
  std::vector<std::wstring> steps;
  // Calls made so far; the protocol test compares it with the expected number.
  std::size_t calls = 0;

  std::int32_t operator()(std::int32_t, wchar_t* buffer, std::int32_t size) {
    // steps must not be empty. With two steps, calls 0, 1 and 2 pick steps 0, 1 and 1.
    const std::wstring& now = steps[std::min(calls++, steps.size() - 1)];
    if (now == L"!") {
      SetLastError(ERROR_INVALID_DATATYPE);
      return -1;
    }
    const auto n = static_cast<std::int32_t>(now.size());
    // size leaves out the terminator: a text of n units needs size n and room for n + 1.
    if (buffer != nullptr && size >= n) {
      const std::wstring upToNull = now.substr(0, now.find(L'\0'));
      std::copy(upToNull.begin(), upToNull.end(), buffer);
      buffer[upToNull.size()] = L'\0';
    }
    // The full length, even past an inner U+0000: five units with a null in the middle return 5,
    // though only "ab" and a terminator were written.
    return n;
  }
};

TEST(Wrapper, TwoCallProtocolFollowsTheSetting) {
  const struct {
    const char* what;
    std::vector<std::wstring> steps;
    std::wstring text;
    unsigned long error;
    // Calls the wrapper should need: one for the length, one for the text, and more when the text
    // outgrew the buffer. For "ab", then "abcdef", the second call answers 6, which room for 2
    // cannot take, so a third follows.
    std::size_t calls;
  } cases[] = {
      {"steady", {L"Server=db"}, L"Server=db", 0, 2},
      {"empty", {L""}, L"", 0, 2},
      {"grew in between: asked again", {L"ab", L"abcdef"}, L"abcdef", 0, 3},
      {"shrank in between: copied", {L"abcdef", L"ab"}, L"ab", 0, 2},
      {"inner U+0000 ends the text", {std::wstring(L"ab\0cd", 5)}, L"ab", 0, 2},
      {"first call fails", {L"!"}, L"", ERROR_INVALID_DATATYPE, 1},
      {"second call fails", {L"abc", L"!"}, L"", ERROR_INVALID_DATATYPE, 2},
      {"keeps growing: gives up",
       {L"a", L"ab", L"abc", L"abcd", L"abcde", L"abcdef", L"abcdefg"},
       L"",
       ERROR_MORE_DATA,
       1 + pelvanox::kAttempts},
  };
  for (const auto& c : cases) {
    ChangingSetting hole{c.steps};
    const pelvanox::Result result = pelvanox::ConnectionString(1, hole);
    EXPECT_EQ(result.text, c.text) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(static_cast<bool>(result), c.error == 0) << c.what;
    // Holds only if the wrapper calls this very object; a copy would keep its own count.
    EXPECT_EQ(hole.calls, c.calls) << c.what;
  }
}

TEST(Wrapper, ValueThrowsTheLastError) {
  ChangingSetting failing{{L"!"}};
  try {
    pelvanox::ConnectionString(0, failing).value();
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_INVALID_DATATYPE);
  }
  ChangingSetting steady{{L"x"}};
  EXPECT_EQ(pelvanox::ConnectionString(0, steady).value(), L"x");
}

}  // namespace
