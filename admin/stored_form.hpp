// The value to store for a product so that the library reads back exactly the text given, or
// why no such value exists. The tools that write settings ask here; they never shift bytes
// themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cipher/kod.hpp"
#include "platform/codepage.hpp"
#include "platform/text.hpp"

namespace pelvanox::admin {

enum class RefusalKind {
  kEmpty,               // nothing to store
  kNulUnit,             // a U+0000 inside: the text would end there
  kBlankAtEdge,         // a unit <= U+0020 at either end: the final trim would remove it
  kMarker,              // a text starting with "#:": a plain one would be deciphered, one to encipher
                        // is a stored form already, and a stored one was enciphered twice
  kNoMarker,            // a stored form given as it is lacks "#:"
  kNotClean,            // a stored form given as it is deciphers to a control character
  kUnmapped,            // a unit the ANSI code page does not map to a byte and back unchanged
  kTooLong,             // more ANSI bytes than the cipher keeps
  kShiftsToZero,        // a byte the shift turns into 0, where a registry string ends
  kReadsBackOtherwise,  // any other difference, e.g. under a multi-byte code page
};

struct Refusal {
  RefusalKind kind;
  std::size_t position;  // 0-based unit of the text to blame; 0 when no single unit is
  std::string message;   // one line for an administrator; names code points, never the text; counts
                         // characters by code point
};

struct StoredForm {
  Text value;  // what to store; empty when refused
  std::optional<Refusal> refusal;
  bool ok() const noexcept { return !refusal; }
};

// "#:" and the text enciphered with keyByte under the ANSI code page (the process's by default).
StoredForm EncipheredForm(TextView plain, std::uint8_t keyByte,
                          const platform::AnsiCodePage& page = platform::ProcessCodePage());
// The text itself, as a plain setting.
StoredForm PlainForm(TextView plain);

// A "#:" form given as it is, e.g. moved from another machine: stored unchanged when the
// library deciphers it to a clean text (not empty, no control character, not another "#:" form).
struct GivenForm {
  StoredForm form;
  Text plain;  // what hosts will get; empty when refused
};
GivenForm StoredAsGiven(TextView stored, std::uint8_t keyByte,
                        const platform::AnsiCodePage& page = platform::ProcessCodePage());

// The cipher alone, as text: no check that the library would read the result back. For tests,
// benchmarks and what must be shown enciphered as it is.
Text KodText(TextView s, cipher::Direction direction, std::uint8_t keyByte, const platform::AnsiCodePage& page = platform::ProcessCodePage());

// What a host gets for a stored value: the reader's cut at U+0000 and blank rule, the loader's
// marker, cipher and trim, and the export's copy up to U+0000.
Text ReadBack(TextView stored, std::uint8_t keyByte, const platform::AnsiCodePage& page = platform::ProcessCodePage());

}  // namespace pelvanox::admin
