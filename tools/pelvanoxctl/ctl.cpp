#include "ctl.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

#include "admin/gpp.hpp"
#include "admin/mask.hpp"
#include "admin/stored_form.hpp"
#include "cli.hpp"
#include "host.hpp"
#include "odbc_check.hpp"
#include "platform/registry.hpp"
#include "setting.hpp"
#include "terminal.hpp"
#include "umain/umain.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "platform/regfile/regfile.hpp"
#endif

namespace pelvanox::ctl {

namespace {

// "0-3": the product numbers, from the product table.
std::string ProductNumbers() { return "0-" + std::to_string(umain::ProgrammTabelle.size() - 1); }

// "0 Vantora, 1 Pellino, 2 Ordexa or 3 Merkova".
std::string ProductChoices() {
  std::string list;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    // Looks at the row about to be added: with four rows, rows 1 and 2 get ", " in front and row
    // 3, the last, gets " or ".
    if (row > 0) list += row + 1 < umain::ProgrammTabelle.size() ? ", " : " or ";
    list += std::to_string(row) + " " + ProductName(row);
  }
  return list;
}

std::string About() {
  return "pelvanoxctl writes, exports and checks the SQL connection string that pelvanox reads for a\n"
         "product. PRODUCT is " + ProductChoices() + " (number or name, any case).";
}

// Goes into the footers and into Texts, so --help and the man page give the same rules; a change
// to how input is decoded has to be matched here.
constexpr const char* kInputRules =
    "The connection string is read from standard input, never from the command line: UTF-8, one\n"
    "line; one trailing newline (LF or CR LF) is removed and nothing else. Typed at a terminal, it\n"
    "is asked for twice and not shown.";

constexpr const char* kNotEncryption =
    "The \"#:\" form is not encryption: it only keeps a setting from being read at a glance. Whoever\n"
    "may read the registry key (or the store file) may read the connection string; their access\n"
    "rights are what protect it.";

// The page audience gets the rule by which the store is chosen, since a generated page cannot know
// the reader's environment; the run-time audience also gets the path that rule yields now.
std::string StoreText(Audience audience) {
#ifdef _WIN32
  (void)audience;
  return "Settings: the registry, 32-bit view: HKLM\\Software\\WOW6432Node\\Quendal-Software\\... on\n"
         "64-bit Windows, HKLM\\Software\\Quendal-Software\\... on 32-bit Windows.";
#else
  std::string text = "Settings: the store file named by --store FILE, else by $" +
                     std::string(platform::regfile::kStoreEnvironment) + ", else " +
                     platform::regfile::DefaultStorePath() + ".";
  if (audience == Audience::kRunTime) text += "\nIn use now: " + platform::regfile::StorePath();
  return text;
#endif
}

// Built from kExitCodes, so a code added there appears in every command's help without a change
// here.
std::string ExitCodeTable() {
  std::string text = "Exit codes, the same for every command:";
  for (const auto& [code, meaning] : kExitCodes) text += "\n  " + std::to_string(code) + "  " + meaning;
  return text;
}

// What every command's page ends with; encipher's leaves out the store, which it never reads.
std::string StorelessFooter() { return std::string(kInputRules) + "\n\n" + kNotEncryption + "\n\n" + ExitCodeTable(); }

std::string Footer(Audience audience) { return StoreText(audience) + "\n\n" + StorelessFooter(); }

// In table order. These are the candidates that Named and Suggestion compare a mistyped product
// with.
std::vector<std::string> ProductNames() {
  std::vector<std::string> names;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) names.push_back(ProductName(row));
  return names;
}

// Gives an empty string when nothing is near, so callers append the result without a test.
std::string Suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  const std::optional<std::string> near = Nearest(word, candidates);
  return near ? "; did you mean " + *near + "?" : "";
}

// A word the tool does not know is named only when it looks like a mistyped name: any other may
// be a connection string typed where it does not belong.
constexpr const char* kNotShown =
    "not shown: it may be a connection string, which is read from standard input, never from the command line";

std::string Named(std::string_view word, const std::vector<std::string>& candidates) {
  // Plain means 1 to 32 ASCII letters, digits, "-" or "_". A connection string's "=", ";" or blank
  // fails this test, so such a word falls through to the kNotShown text.
  const bool plain = !word.empty() && word.size() <= 32 && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  // An empty word would pass this test too, as all_of holds for no characters; the check in
  // `plain` keeps it out.
  const bool number = word.size() <= 3 && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The result starts with a blank, so it can follow "unknown product" directly. "17" is shown as
  // a number; a word of letters needs a near candidate as well. The double quotes matter:
  // WithoutValues leaves a word alone when the message holds it in them.
  if (plain && (number || Nearest(word, candidates))) return " \"" + std::string(word) + "\"";
  return std::string(" (") + kNotShown + ")";
}

// Precondition: the word has passed the product validator in MakeApp, which accepts just what
// ParseProduct reads. With any other word value() would throw bad_optional_access, and the user
// would get that text instead of a usage error.
std::size_t Row(const std::string& product) { return ParseProduct(product).value(); }

std::string Label(std::size_t row) { return ProductName(row) + " (product " + std::to_string(row) + ")"; }

std::string InputBytes(const Streams& io) {
  std::string bytes = io.readInput();
  // Input of exactly kMaxInput bytes passes, one byte more is refused. The test comes before any
  // decoding and counts bytes, not characters.
  if (bytes.size() > kMaxInput) {
    throw ToolError(kRefused, "standard input is longer than " + std::to_string(kMaxInput) + " bytes");
  }
  return bytes;
}

Text Input(const Streams& io) {
  // Bytes are looked at before decoding, since the marker decides which decoder runs. The callers
  // pass the result on to Form, whose kMarker refusal points to set --stored.
  const std::string bytes = InputBytes(io);
  // A stored form may hold line breaks; given where a connection string belongs, it is refused
  // for what it is, not for its lines.
  return bytes.starts_with(ToUtf8(umain::kMarker)) ? DecodeStoredInput(bytes).text : DecodeInput(bytes);
}

// A stored form given as it is. Before a final LF, a CR may end the form or the line: where
// the library reads both forms, to different texts, which one was meant cannot be told.
admin::GivenForm StoredInputForm(const Streams& io, std::size_t row) {
  // Decoding can give two readings: `text`, and `withCr` when a CR stood before the final LF.
  // Standard input is read once and both readings come from the same bytes.
  const StoredInput given = DecodeStoredInput(InputBytes(io));
  // Each product has its own key byte, so the same stored form may read well for one product and
  // be refused for another.
  const std::uint8_t keyByte = umain::ProgrammTabelle[row].kodSchluessel;
  admin::GivenForm taken = admin::StoredAsGiven(given.text, keyByte);
  if (!taken.form.ok()) throw ToolError(kRefused, "refused for " + Label(row) + ": " + taken.form.refusal->message);
  // The reading with the CR matters when the library accepts it and gets a different text. If it
  // is refused, or gives the same text, there is no doubt and the form without the CR is the one
  // returned.
  if (given.withCr) {
    const admin::GivenForm withCr = admin::StoredAsGiven(*given.withCr, keyByte);
    if (withCr.form.ok() && withCr.plain != taken.plain) {
      throw ToolError(kRefused, "refused for " + Label(row) +
                                    ": standard input ends in CR LF, and the stored form reads as another text with "
                                    "that CR than without it; end it with LF alone to store it without the CR, or "
                                    "with no line end to keep the CR");
    }
  }
  return taken;
}

// Either returns a form that is ok() or throws, so callers take .value without a test. The key
// byte of `row` is used for the enciphered form; the plain form needs none.
admin::StoredForm Form(const Text& plain, std::size_t row, bool asPlain) {
  admin::StoredForm form =
      asPlain ? admin::PlainForm(plain) : admin::EncipheredForm(plain, umain::ProgrammTabelle[row].kodSchluessel);
  if (!form.ok()) {
    std::string why = "refused for " + Label(row) + ": " + form.refusal->message;
    // The library's message says what is wrong; these additions name the command-line way out,
    // which the admin functions know nothing of.
    if (form.refusal->kind == admin::RefusalKind::kShiftsToZero) why += " (store it with --plain, or change it)";
    if (form.refusal->kind == admin::RefusalKind::kMarker) why += " (to store a \"#:\" form as it is: set --stored)";
    throw ToolError(kRefused, why);
  }
  return form;
}

// What reaches a terminal cannot drive it; a pipe gets the exact text.
std::string Shown(TextView text, const Streams& io) { return io.outIsTerminal ? ForTerminal(text) : ToUtf8(text); }
// For text that is already UTF-8, such as a store name; the other overload converts from UTF-16
// first.
std::string Shown(const std::string& utf8, const Streams& io) { return io.outIsTerminal ? ForTerminal(utf8) : utf8; }

int Get(const Options& o, const Streams& io) {
  const std::size_t row = Row(o.product);
  RequireStore();
  Text text;
  try {
    text = Hole(row).text;
  } catch (const ReadFailure& e) {
    // Memory that ran out is the machine's failure, not the setting's.
    const bool machine = e.storeFailed() || e.code() == platform::status::kOutOfMemory;
    throw ToolError(machine ? kSystemError : kUnreadable, Label(row) + ": " + FailureWords(e));
  }
  if (text.empty()) throw ToolError(kNoSetting, Label(row) + ": no setting is stored (hosts get 0) in " + StoreName());
  io.out << Shown(o.reveal ? text : admin::MaskSecrets(TextView(text)), io) << '\n';
  return kOk;
}

int Encipher(const Options& o, const Streams& io) {
  const std::size_t row = Row(o.product);
  // Works from the input and the product's key byte alone; no store is read. Through a pipe Shown
  // leaves the form exact, which set --stored depends on.
  io.out << Shown(Form(Input(io), row, false).value, io) << '\n';
  return kOk;
}

// Why a change did not read back as it should; none when it did. Memory that ran out is the
// machine's failure (exit 3), not the change's.
struct ReadBack {
  std::string failure;
  ExitCode code = kRefused;
};

// `check` gives the failure of what a host now gets, or nothing; `cannot` starts the words of a
// host's read that failed.
template <typename F>
ReadBack ReadBackOf(F&& check, const char* cannot) {
  try {
    return {check(), kRefused};
  } catch (const ReadFailure& e) {
    if (e.code() != platform::status::kOutOfMemory) return {std::string(cannot) + e.what(), kRefused};
  } catch (const std::bad_alloc&) {
  }
  return {"out of memory while reading it back", kSystemError};
}

bool gRanOut = false;

// What a change is written on was parsed and formed without memory running out.
void RequireMemoryIntact() {
  if (gRanOut) throw std::bad_alloc();
}

// A change that did not read back is undone; the error says whether that worked.
[[noreturn]] void PutBack(WrittenSetting& change, std::size_t row, const ReadBack& r) {
  try {
    // Puts back what the store held before the write. If this fails too, the store is left with a
    // value that did not read back, so the exit code becomes kSystemError and both reasons are
    // given.
    change.Restore();
  } catch (const ToolError& e) {
    throw ToolError(kSystemError, Label(row) + ": " + r.failure + ", and the value before could not be put back: " + e.what());
  }
  throw ToolError(r.code, Label(row) + ": " + r.failure + "; the value before is restored");
}

// A change that finds the store as it would leave it writes nothing: the decision compares the
// value as stored (type and every unit) with what the change would store, so that `changed`
// means the store's bytes changed. Taken without the change lock; see ReadStoredValue.
bool WouldChange(std::size_t row, const std::optional<TextView>& stored, bool dryRun) {
  // `stored` without a value stands for removal: then any value present means a change, whatever
  // its type or content.
  std::optional<StoredValue> now;
  try {
    now = ReadStoredValue(row);
  } catch (const ToolError&) {
    // The write itself reports a store it cannot use, in its own words.
    if (dryRun) throw;
    // Answering true sends the caller on to the real write. A dry run has no such step, so there
    // the error has to leave from here.
    return true;
  }
  if (!stored) return now.has_value();
  // One unit more than the text: the vector starts as zeros, and the last two bytes stay so as the
  // terminator. "Ab" gives six bytes: 41 00 62 00 00 00.
  std::vector<std::byte> wanted(((*stored).size() + 1) * sizeof(char16_t));
  for (std::size_t i = 0; i < (*stored).size(); ++i) {
    // Low byte first, as the registry keeps UTF-16, and independent of the host's byte order: unit
    // 0x20AC becomes AC 20.
    wanted[2 * i] = static_cast<std::byte>((*stored)[i] & 0xFF);
    wanted[2 * i + 1] = static_cast<std::byte>((*stored)[i] >> 8);
  }
  // Stricter than comparing what hosts read: the same text under another type, or without its
  // terminator, still counts as a change and gets rewritten.
  return !now || now->type != platform::regtype::kSz || now->data != wanted;
}

// A product's setting as --diff shows it: its form and what hosts get, masked as get shows it.
struct Seen {
  std::string form;
  std::string text;
};

// None when nothing is stored or it does not read.
std::optional<Seen> MaskedNow(std::size_t row) {
  try {
    const Connection now = Hole(row);
    if (now.length == 0) return std::nullopt;
    return Seen{now.enciphered ? "enciphered" : "plain", ToUtf8(admin::MaskSecrets(TextView(now.text)))};
  } catch (const ReadFailure& e) {
    // Memory that ran out is no "nothing stored" in the diff.
    if (e.code() == platform::status::kOutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
}

// Set and Unset fill this by position in braces, so the order of the fields is part of the
// contract; `row` comes first and the two bools must not trade places.
struct Outcome {
  std::size_t row;
  bool changed;
  bool dryRun;
  std::optional<Seen> before;  // for --diff
  std::optional<Seen> after;   // what the store holds for the product afterwards; none: absent
};

// Declared ahead because Set and Unset use it, while the JSON helpers it needs follow further
// down.
void PrintOutcome(const char* command, const Outcome& r, bool diff, const Streams& io);

int Set(const Options& o, const Streams& io) {
  const std::size_t row = Row(o.product);
  Text stored;
  Text plain;  // what hosts must get
  if (o.stored) {
    admin::GivenForm taken = StoredInputForm(io, row);
    stored = std::move(taken.form.value);
    plain = std::move(taken.plain);
  } else {
    plain = Input(io);
    stored = Form(plain, row, o.plain).value;
  }
  const Seen after{stored.starts_with(umain::kMarker) ? "enciphered" : "plain",
                    ToUtf8(admin::MaskSecrets(TextView(plain)))};
  const char* how = o.stored ? "to the stored form given" : o.plain ? "in plain text" : "enciphered";
  const std::optional<Seen> before = o.diff ? MaskedNow(row) : std::nullopt;
  const bool changes = WouldChange(row, TextView(stored), o.dryRun);
  if (!changes || o.dryRun) {
    if (o.json) {
      PrintOutcome("set", {row, changes, o.dryRun, before, after}, o.diff, io);
    } else if (!changes) {
      io.out << Label(row) << ": SQLVerbindung unchanged in " << StoreName() << "; it already reads back as given, "
             << after.form << " (" << plain.size() << " characters)\n";
    } else {
      io.out << Label(row) << ": SQLVerbindung would be set " << how << " in " << StoreName()
             << " (--dry-run: nothing written)\n";
    }
    return kOk;
  }
  RequireMemoryIntact();
  const std::unique_ptr<WrittenSetting> written = WriteSetting(row, stored, std::chrono::seconds(o.timeout));
  // What a host now gets decides, not what was written.
  const ReadBack back = ReadBackOf(
      [&] {
        const Connection got = Hole(row);
        const bool same = got.text == plain && got.length == static_cast<std::int32_t>(plain.size());
        return same ? std::string() : std::string("the library reads it back as a different text");
      },
      "the library cannot read it back: ");
  if (!back.failure.empty()) PutBack(*written, row, back);
  if (o.json) {
    PrintOutcome("set", {row, true, false, before, after}, o.diff, io);
    return kOk;
  }
  io.out << Label(row) << ": SQLVerbindung set " << how << " in " << StoreName();
  if (o.stored) {
    io.out << "; it deciphers to " << Shown(admin::MaskSecrets(TextView(plain)), io) << " (" << plain.size()
           << " characters)\n";
  } else {
    io.out << "; it reads back as given (" << plain.size() << " characters)\n";
  }
  return kOk;
}

int Unset(const Options& o, const Streams& io) {
  const std::size_t row = Row(o.product);
  // A host where nothing was ever set has no store file, perhaps no folder: nothing is stored.
  if (!o.missingOk) RequireStore();
  const std::optional<Seen> before = o.diff ? MaskedNow(row) : std::nullopt;
  const bool changes = WouldChange(row, std::nullopt, o.dryRun);
  std::unique_ptr<WrittenSetting> removed;
  if (changes && !o.dryRun) {
    RequireMemoryIntact();
    removed = RemoveSetting(row, std::chrono::seconds(o.timeout));
  }
  if (!changes || (!o.dryRun && !removed)) {
    if (!o.missingOk) {
      throw ToolError(kNoSetting, Label(row) + ": no setting is stored in " + StoreName() + "; nothing was removed");
    }
    if (o.json) {
      PrintOutcome("unset", {row, false, o.dryRun, before, std::nullopt}, o.diff, io);
    } else {
      io.out << Label(row) << ": SQLVerbindung unchanged: no setting is stored in " << StoreName() << '\n';
    }
    return kOk;
  }
  if (o.dryRun) {
    if (o.json) {
      PrintOutcome("unset", {row, true, true, before, std::nullopt}, o.diff, io);
    } else {
      io.out << Label(row) << ": SQLVerbindung would be removed from " << StoreName() << " (--dry-run: nothing written)\n";
    }
    return kOk;
  }
  const ReadBack back = ReadBackOf(
      [&] { return Hole(row).length != 0 ? std::string("the library still reads a setting") : std::string(); },
      "the library cannot read the product any more: ");
  if (!back.failure.empty()) PutBack(*removed, row, back);
  if (o.json) {
    PrintOutcome("unset", {row, true, false, before, std::nullopt}, o.diff, io);
    return kOk;
  }
  io.out << Label(row) << ": SQLVerbindung removed from " << StoreName() << "; hosts get 0\n";
  return kOk;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  // The Windows function takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  // The text takes 19 characters and a terminator, so 32 is enough for strftime, which would
  // otherwise leave the buffer undefined.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// What deploys a string a Group Policy file cannot carry: the .reg file carries every unit as hex(1).
constexpr const char* kDeployRegInstead =
    "deploy it with the .reg file instead (pelvanoxctl export PRODUCT -o setting.reg; it carries the "
    "value as hex(1)), imported on each machine by a computer start-up script: reg import setting.reg";

std::string GppFile(std::size_t row, const Text& stored, bool plain) {
  // Tested before the document is built, on the stored form and not on the input: a string that is
  // fine in plain text can have an enciphered form with a control character. That is why the
  // second message also offers --plain and the first cannot.
  if (admin::FirstUnitXmlCannotCarry(stored)) {
    if (plain) {
      throw ToolError(kRefused, "refused for " + Label(row) +
                                    ": the string holds a control character, which an XML file cannot carry; " +
                                    kDeployRegInstead);
    }
    throw ToolError(kRefused, "refused for " + Label(row) +
                                  ": the enciphered form of this string holds a control character (a blank "
                                  "enciphers to one), which an XML file cannot carry, not even as a character "
                                  "reference; " +
                                  kDeployRegInstead + "; or export it with --plain");
  }
  admin::GppFile doc;
  doc.valueName = Text(kValueName);
  doc.value = stored;
  doc.changed = UtcNow();
  // Registry.xml lies in SYSVOL, which every account of the domain may read.
  doc.comment = Label(row) + ": SQL connection string" +
                (plain ? std::string(" in plain text")
                       : std::string(" in the \"#:\" form, which is obfuscation, not encryption")) +
                ": whoever may read this file or the key may read the connection string.";
  // Each machine takes the item for its own bitness: only 64-bit Windows has WOW6432Node.
  const Text wow = u"SOFTWARE\\WOW6432Node";
  // Two items for one setting: the first, with the WOW6432Node path, applies where that key
  // exists, the second where it does not, so a machine takes one of them. Each gets an identifier
  // of its own from a separate call.
  doc.items.push_back({ViewKeyPath(row, View::k64), true, wow, admin::NewGppUid()});
  doc.items.push_back({ViewKeyPath(row, View::k32), false, wow, admin::NewGppUid()});
  return admin::RegistryXml(doc);
}

int Export(const Options& o, bool viewGiven, const Streams& io) {
  const std::size_t row = Row(o.product);
  const bool gppFormat = o.format == "gpp";
  if (gppFormat && viewGiven) {
    throw ToolError(kUsage, "--view is for --format reg; a gpp file holds an item for each bitness (see --help)");
  }
  if (o.output.empty() && io.outIsTerminal) {
    throw ToolError(kUsage, std::string("export writes a file (") +
                                (gppFormat ? "XML" : "a .reg file is UTF-16 with NUL bytes") +
                                "), not text for a terminal: give -o FILE, e.g. pelvanoxctl export " + o.product +
                                (gppFormat ? " --format gpp -o Registry.xml" : " -o setting.reg") +
                                ", or redirect standard output (see --help)");
  }
  const Text stored = Form(Input(io), row, o.plain).value;
  const std::string bytes =
      gppFormat ? GppFile(row, stored, o.plain) : RegFile(row, o.view == 32 ? View::k32 : View::k64, stored);
  if (o.output.empty()) {
    io.out << bytes;
  } else {
    RequireMemoryIntact();
    WriteOutputFile(o.output, bytes);
    if (!o.quiet) io.out << Label(row) << ": wrote " << o.output << '\n';
  }
  return kOk;
}

// One product as Inspect found it, read by PrintLine and ProductJson. After a failed read `error`
// is set while `form` stays empty and `length` 0, so `error` is to be tested first.
struct Report {
  std::size_t row;
  std::string form;  // "absent", "plain" or "enciphered"; empty when the read failed
  std::int32_t length = 0;
  std::optional<ReadFailure> error;
  bool storeFailed = false;  // the error is the store's, not the product's
  // Without a value when no connection was asked for or there was no text to connect with; this is
  // not a failed connection.
  std::optional<odbc::CheckResult> connect;
};

// A ReadFailure is kept in the report instead of thrown, so one unreadable product does not stop
// Check from going on to the next.
Report Inspect(std::size_t row, bool connect, int timeout) {
  Report r{row, {}, 0, std::nullopt, false, std::nullopt};
  try {
    const Connection got = Hole(row);
    // `enciphered` is asked first, so a value with the marker is reported as enciphered even at
    // length 0; "absent" needs both no marker and length 0.
    r.form = got.enciphered ? "enciphered" : got.length == 0 ? "absent" : "plain";
    r.length = got.length;
    // The driver's words, never the password: the check scrubs them.
    if (connect && !got.text.empty()) r.connect = odbc::CheckConnection(got.text, std::chrono::seconds(timeout));
  } catch (const ReadFailure& e) {
    r.error = e;
    r.storeFailed = e.storeFailed();
  }
  return r;
}

std::string KeyText(std::size_t row) { return "HKLM\\" + ToUtf8(SettingKey(row)); }

// Who else may read it, for an administrator: none when only its owner (and group) may.
std::optional<std::string> AccessWarning(const ReadAccess& a) {
  // Rights that could not be determined give a warning too, as silence would read like "nobody
  // else may".
  if (!a.known) return a.where + ": " + a.detail;
  if (a.others.empty()) return std::nullopt;
  std::string who;
  for (const std::string& o : a.others) who += (who.empty() ? "" : ", ") + o;
  return a.where + " may be read by " + who + " (" + a.detail +
         "); the \"#:\" form does not protect the connection string, only these rights do";
}

void PrintLine(const Report& r, const Streams& io) {
  io.out << r.row << "  " << KeyText(r.row) << "  ";
  if (r.error) {
    io.out << "error: " << FailureWords(*r.error);
  } else {
    io.out << r.form << "  " << r.length;
    // Describe gives "connects" or the SQLSTATE and message; the prefix makes a failed line
    // recognisable without knowing the driver's words.
    if (r.connect) io.out << "  " << (r.connect->connects ? "" : "connection failed: ") << odbc::Describe(*r.connect);
  }
  io.out << '\n';
}

// JSON text, written in order as it is built. nlohmann/json writes each string (its escaping,
// invalid UTF-8 replaced); no tree of its values is kept, since destroying an object or array
// allocates, and ends the process where memory has run out.
struct Json {
  std::string text;
};

Json Null() { return {"null"}; }
Json Bool(bool b) { return {b ? "true" : "false"}; }
Json Number(std::int64_t n) { return {std::to_string(n)}; }
Json String(std::string_view s) {
  return {nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}
Json Array(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + String(item).text;
  return {text + "]"};
}
// In a fixed order, record first: easier to read, and grep-able.
Json Object(const std::vector<std::pair<std::string_view, Json>>& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) text += (text.size() > 1 ? "," : "") + String(key).text + ":" + value.text;
  return {text + "}"};
}
Json StringOrNull(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }

Json StoreJson() {
  const StoreDescription d = DescribeStore();
  return Object({{"kind", String(d.kind)}, {"path", String(d.path)}, {"view", d.view ? Number(*d.view) : Null()}});
}

// An error as a host meets it: the number it gets, the system's words for it, and the library's
// own message (none where a host gets no failure).
Json ErrorJson(const HostError& e, const std::optional<std::string>& library) {
  return Object({{"number", Number(e.number)}, {"message", String(e.message)}, {"library", StringOrNull(library)}});
}

Json AccessJson(const ReadAccess& a) {
  return Object({{"known", Bool(a.known)},
                 {"where", String(a.where)},
                 {"others", Array(a.others)},
                 {"detail", String(a.detail)},
                 {"warning", StringOrNull(AccessWarning(a))}});
}

void PrintJson(const Json& line, const Streams& io) { io.out << line.text + '\n'; }

Json ProductJson(const Report& r) {
  const bool failed = r.error.has_value();
  Json connect = Null();
  if (r.connect) {
    const bool ok = r.connect->connects;
    connect = Object({{"connects", Bool(ok)},
                      {"sqlstate", ok ? Null() : String(r.connect->sqlstate)},
                      {"message", ok ? Null() : String(r.connect->message)}});
  }
  return Object({
      {"record", String("product")},
      {"product", Number(static_cast<std::int64_t>(r.row))},
      {"name", String(ProductName(r.row))},
      {"key", String(KeyText(r.row))},
      {"store", StoreJson()},
      {"state", String(failed ? "error" : r.form == "absent" ? "absent" : "set")},
      {"form", failed || r.form == "absent" ? Null() : String(r.form)},
      {"length", failed ? Null() : Number(r.length)},
      {"error", failed ? ErrorJson(HostErrorOf(r.error->code()), r.error->what()) : Null()},
      {"access", AccessJson(AccessOf(r.row))},
      {"connect", connect},
  });
}

// One line for an engine: whether the store changed (or, with --dry-run, would), never the value;
// with --diff, what hosts got before and get after, masked as get shows it.
void PrintOutcome(const char* command, const Outcome& r, bool diff, const Streams& io) {
  std::vector<std::pair<std::string_view, Json>> line = {
      {"record", String(command)},
      {"product", Number(static_cast<std::int64_t>(r.row))},
      {"name", String(ProductName(r.row))},
      {"key", String(KeyText(r.row))},
      {"store", StoreJson()},
      {"changed", Bool(r.changed)},
      {"dry_run", Bool(r.dryRun)},
      {"state", String(r.after ? "set" : "absent")},
      {"form", r.after ? String(r.after->form) : Null()},
  };
  if (diff) {
    const auto shown = [](const std::optional<Seen>& s) {
      return s ? Object({{"form", String(s->form)}, {"text", String(s->text)}}) : Null();
    };
    line.push_back({"diff", Object({{"before", shown(r.before)}, {"after", shown(r.after)}})});
  }
  PrintJson(Object(line), io);
}

int Check(const Options& o, const Streams& io) {
  std::vector<std::size_t> rows;
  for (const std::string& p : o.products) {
    const std::size_t row = Row(p);
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  }
  if (rows.empty()) {
    for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) rows.push_back(row);
  }

  // The store's own line comes first, whatever state it is in, so that monitoring always reads one.
  const std::optional<std::string> missing = StoreMissing();
  const Report first = missing ? Report{} : Inspect(rows.front(), false, 0);
  if (o.json) {
    const char* state = missing ? "missing" : first.storeFailed ? "unusable" : "ok";
    const Json error = missing             ? ErrorJson(MissingStoreError(), std::nullopt)
                       : first.storeFailed ? ErrorJson(HostErrorOf(first.error->code()), first.error->what())
                                           : Null();
    const Json access = DescribeStore().kind == "file" && !missing ? AccessJson(AccessOf(rows.front())) : Null();
    std::vector<std::pair<std::string_view, Json>> members = {{"record", String("store")},
                                                              {"store", StoreJson()},
                                                              {"state", String(state)},
                                                              {"error", error},
                                                              {"access", access}};
#ifndef _WIN32
    if (DescribeStore().kind == "file") members.emplace_back("line_path", String(platform::regfile::LinePathName(platform::regfile::CurrentLinePath())));
#endif
    PrintJson(Object(members), io);
    io.out.flush();
  }
  if (missing) throw ToolError(kSystemError, *missing);
  if (!o.json) io.out << "store: " << Shown(StoreName(), io) << std::endl;
  for (const std::string& warning : o.quiet ? std::vector<std::string>() : StoreWarnings()) {
    io.err << "pelvanoxctl: warning: " << warning << '\n';
  }

  bool storeFailed = false;
  bool allRead = true;
  bool allConnect = true;
  std::vector<std::string> warned;
  for (const std::size_t row : rows) {
    const Report r = Inspect(row, o.connect, o.timeout);
    // Memory that ran out is the machine's failure too, not the product's.
    storeFailed = storeFailed || r.storeFailed || (r.error && r.error->code() == platform::status::kOutOfMemory);
    allRead = allRead && !r.error;
    allConnect = allConnect && (!r.connect || r.connect->connects);
    if (const auto warning = AccessWarning(AccessOf(row)); warning && !o.quiet) {
      // One warning per place: the store file is the same for every product.
      if (std::find(warned.begin(), warned.end(), *warning) == warned.end()) {
        io.err << "pelvanoxctl: warning: " + *warning + '\n';
        io.err.flush();
        warned.push_back(*warning);
      }
    }
    if (o.json) {
      PrintJson(ProductJson(r), io);
    } else {
      PrintLine(r, io);
    }
    // A slow connection must not hold back the lines before it.
    io.out.flush();
  }
  return storeFailed ? kSystemError : !allRead ? kUnreadable : !allConnect ? kNoConnection : kOk;
}

// What a usage error says, before " (see --help)". Extra arguments are not named: any of them may
// be a connection string.
std::string UsageWords(const CLI::Error& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const bool several = std::string_view(e.what()).starts_with("The following arguments");
    return std::string(several ? "arguments were" : "an argument was") + " not expected (" + kNotShown + ")";
  }
  return e.what();
}

std::string UsageFailure(const CLI::App*, const CLI::Error& e) {
  return "pelvanoxctl: " + UsageWords(e) + " (see --help)\n";
}

// CLI11 quotes a value it refuses ("--timeout: Value ... not in range"): only a number is shown,
// as any other word may be a connection string typed where an option's value belongs. A word the
// tool's own checks chose to show stands in double quotes. Only CLI11's words are searched: the
// tool's own around them hold no argument, and a word such as "help" must not eat into them.
std::string WithoutValues(const CLI::Error& e, int argc, const char* const* argv) {
  std::string message = UsageWords(e);
  bool hidden = false;
  for (int i = 1; i < argc && dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr; ++i) {
    std::string_view word = argv[i];
    if (word.starts_with("-")) {
      const std::size_t equals = word.find('=');
      if (equals == std::string_view::npos) continue;
      word.remove_prefix(equals + 1);
    }
    const bool number = word.size() <= 10 && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (word.empty() || number || message.find('"' + std::string(word) + '"') != std::string::npos) continue;
    for (std::size_t at; (at = message.find(word)) != std::string::npos; hidden = true) message.replace(at, word.size(), "...");
  }
  if (hidden) message += std::string(" (") + kNotShown + ")";
  return "pelvanoxctl: " + message + " (see --help)\n";
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  // The empty filter asks for every command defined; the overload without an argument would give
  // those parsed from the command line.
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// The first word that is not an option: the command, which CLI11 would only call missing.
std::optional<std::string> UnknownCommand(const CLI::App& app, int argc, const char* const* argv) {
  const std::vector<std::string> names = CommandNames(app);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // The next word is the file, not the command; without the skip, "--store my.reg get" would be
    // reported as an unknown command "my.reg". The form --store=FILE is one word and falls to the
    // test below.
    if (a == "--store") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    // The first word that is no option settles it. What follows a known command is its own affair
    // and left to the parser.
    if (std::find(names.begin(), names.end(), a) != names.end()) return std::nullopt;
    return "unknown command" + Named(a, names) + Suggestion(a, names);
  }
  return std::nullopt;
}

#ifndef _WIN32
// --store for one command: the library and the tool both find the store through the variable.
class StoreOverride {
 public:
  explicit StoreOverride(const std::string& file) {
    // Empty means that --store was not given; an empty path typed by the user has already been
    // refused by the validator in MakeApp.
    if (file.empty()) return;
    const char* before = std::getenv(platform::regfile::kStoreEnvironment);
    // Copied at once, since the pointer from getenv may no longer be valid after the setenv below.
    if (before != nullptr) before_ = before;
    active_ = true;
    setenv(platform::regfile::kStoreEnvironment, file.c_str(), 1);
  }
  ~StoreOverride() {
    if (!active_) return;
    // A variable that was not set is removed again rather than set to an empty string, so the
    // environment ends as it began.
    if (before_) {
      setenv(platform::regfile::kStoreEnvironment, before_->c_str(), 1);
    } else {
      unsetenv(platform::regfile::kStoreEnvironment);
    }
  }
  // A copy would restore the variable twice, and the first time while the override is still in
  // use.
  StoreOverride(const StoreOverride&) = delete;
  StoreOverride& operator=(const StoreOverride&) = delete;

 private:
  bool active_ = false;
  std::optional<std::string> before_;
};
#endif

}  // namespace

// Filled by position: about, store, input, notEncryption, as HelpTexts declares them.
HelpTexts Texts(Audience audience) { return {About(), StoreText(audience), kInputRules, kNotEncryption}; }

// A positional is named by its value already: "PRODUCT REQUIRED", not "PRODUCT PRODUCT REQUIRED".
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string opts = CLI::Formatter::make_option_opts(opt);
    const std::string repeated = " " + opt->get_name();
    // For the PRODUCT positional the base class gives " PRODUCT REQUIRED"; taking off the leading
    // " PRODUCT" leaves " REQUIRED" behind the name. Options with dashes are left as they are.
    if (opt->get_positional() && opts.rfind(repeated, 0) == 0) opts.erase(0, repeated.size());
    return opts;
  }
};

std::unique_ptr<CLI::App> MakeApp(Options& o, Audience audience) {
  auto app = std::make_unique<CLI::App>(About(), "pelvanoxctl");
  app->formatter(std::make_shared<HelpFormatter>());
  const auto setFooter = [audience](CLI::App* command) {
    if (audience == Audience::kPages) {
      command->footer(Footer(audience));
      return;
    }
    // The store in use is named when the page is shown: --store is read by then.
    command->footer([] { return StoreText(Audience::kRunTime) + "\n"; });
    command->footer(StorelessFooter());
  };
  setFooter(app.get());
  app->set_version_flag("-V,--version", std::string("pelvanoxctl ") + PELVANOXCTL_VERSION);
  app->require_subcommand(1);
  app->failure_message(UsageFailure);

  const CLI::Validator product(
      [](std::string& s) {
        return ParseProduct(s) ? std::string()
                               : "unknown product" + Named(s, ProductNames()) + " (" + ProductNumbers() +
                                     " or a product name)" + Suggestion(s, ProductNames());
      },
      "", "PRODUCT");
  const auto addProduct = [&](CLI::App* command) {
    command->add_option("PRODUCT", o.product, ProductChoices())
        ->required()
        ->check(product)
        ->type_name("PRODUCT");
  };
  const auto addStore = [&](CLI::App* command) {
#ifndef _WIN32
    // An empty path, as an unset variable in a script gives, must not mean the default store.
    const CLI::Validator named(
        [](std::string& s) {
          return s.empty() ? std::string("an empty path names no store file (an unset variable?); leave --store out "
                                         "to use $PELVANOX_REGISTRY or the default")
                           : std::string();
        },
        "", "FILE");
    command->add_option("--store", o.store, "The store file to use instead of $PELVANOX_REGISTRY or the default")
        ->check(named)
        ->type_name("FILE");
#else
    // Taken only to say where the store file belongs.
    command->add_option("--store", o.store)->group("");
#endif
  };
  const auto addQuiet = [&](CLI::App* command) {
    command->add_flag("-q,--quiet", o.quiet,
                      "Print nothing on standard output, and no warnings: for scripts that want the exit code alone "
                      "(errors still go to standard error)");
  };
  addStore(app.get());
  addQuiet(app.get());

  CLI::App* get = app->add_subcommand("get", "Print what HoleVerbindung gives for PRODUCT (passwords masked); exit 1 if nothing is stored");
  addProduct(get);
  get->add_flag("--reveal", o.reveal, "Show the secret values too (Pwd, Password, Passwort, a URL's password and the like)");

  CLI::App* encipher =
      app->add_subcommand("encipher", "Print the stored form (\"#:\" and the enciphered text) of the string on stdin");
  addProduct(encipher);
  encipher->footer(
      "Piped or redirected, the stored form is printed exactly, as UTF-8 and one newline; it may hold\n"
      "control characters, even line breaks. At a terminal they are shown escaped, in double quotes.\n"
      "To store it as it is, pipe it to `set --stored`; `set` and `export` take the connection string\n"
      "itself and write its stored form whole.\n\n" +
      StorelessFooter());

  CLI::App* set =
      app->add_subcommand("set", "Write the string on stdin as PRODUCT's setting, enciphered, then read it back; "
                                 "writes nothing and says unchanged when the store already holds it so");
  addProduct(set);
  CLI::Option* setPlain = set->add_flag("--plain", o.plain, "Store it in plain text instead");
  set->add_flag("--stored", o.stored,
                "Standard input holds a stored form (\"#:\" and the enciphered text, as encipher prints it or "
                "another machine holds it): store it unchanged, once the library reads it back as a clean text; "
                "prints what it deciphers to, passwords masked")
      ->excludes(setPlain);

  CLI::App* unset =
      app->add_subcommand("unset", "Remove PRODUCT's setting (its key stays), then check that hosts get 0; exit 1 if none was stored");
  addProduct(unset);

  CLI::App* exportCommand = app->add_subcommand(
      "export", "Write a file that deploys the string on stdin, enciphered: a .reg file, or a Group Policy one");
  addProduct(exportCommand);
  exportCommand
      ->add_option("--format", o.format,
                   "reg: a .reg file for reg import or regedit /s (default); gpp: a Group Policy Preferences "
                   "Registry.xml with an item for 64-bit Windows (WOW6432Node) and one for 32-bit Windows")
      ->check(CLI::IsMember({"reg", "gpp"}))
      ->type_name("reg|gpp");
  exportCommand
      ->add_option("--view", o.view,
                   "For --format reg. 64: the WOW6432Node path the 32-bit library reads on 64-bit Windows "
                   "(default); 32: the path on 32-bit Windows")
      ->check(CLI::IsMember({32, 64}))
      // Noted as it is read: a lookup by name after the parse may end the process when memory
      // runs out (CLI11's lookups are noexcept and allocate).
      ->each([&o](const std::string&) { o.viewGiven = true; })
      ->type_name("32|64");
  exportCommand->add_flag("--plain", o.plain, "Export the string in plain text instead of enciphered");
  exportCommand->add_option("-o,--output", o.output, "Write the file there (standard output by default, never a terminal)")
      ->type_name("FILE");

  CLI::App* check = app->add_subcommand(
      "check", "One line per product (all, or those named): absent/plain/enciphered and length, or the reader's error");
  check->add_option("PRODUCT", o.products, "Only these products")->check(product)->type_name("PRODUCT");
  CLI::Option* connect = check->add_flag(
      "--connect", o.connect,
      "Also open an ODBC connection with each product's string and report \"connects\" or the driver's SQLSTATE and "
      "message (never the password); each line shows as soon as its product is done");
  check->add_option("--timeout", o.timeout, "Login timeout of each connection, in seconds, 1-3600 (default 10)")
      ->check(CLI::Range(1, 3600).description(""))
      ->type_name("SECONDS")
      ->needs(connect);
  check->add_flag("--json", o.json,
                  "One JSON object per line and product: product, name, key, store, state (set, absent, error), form "
                  "(plain, enciphered or null), length, error, connect (null, or connects, sqlstate, message)");

  CLI::App* help = app->add_subcommand("help", "Show this help, or COMMAND's");
  help->add_option("COMMAND", o.topic, "A command")->type_name("COMMAND");

  unset->add_flag("--missing-ok", o.missingOk,
                  "Nothing stored is no failure: exit 0 and say unchanged, for configuration engines");
  for (CLI::App* command : {set, unset}) {
    command->add_flag("-n,--dry-run", o.dryRun, "Say what would change (or \"unchanged\") and write nothing");
    CLI::Option* json = command->add_flag("--json", o.json,
                      "One JSON object instead of the sentence: record, product, name, key, store (as check --json), "
                      "changed, dry_run, state (set, absent), form (plain, enciphered or null); never the value");
    command->add_flag("--diff", o.diff,
                      "With --json: add diff, before and after: form and what hosts get, passwords masked (null: nothing stored)")
        ->needs(json);
    command
        ->add_option("--timeout", o.timeout,
                     "How long to wait for another run's change of the same settings to end, in seconds, 0-3600 "
                     "(default 10); then exit 3 naming who holds the lock")
        ->check(CLI::Range(0, 3600).description(""))
        ->type_name("SECONDS");
  }
  for (CLI::App* command : {get, set, unset, exportCommand, check}) setFooter(command);
  // encipher reads no store.
  for (CLI::App* command : {get, set, unset, exportCommand, check}) addStore(command);
  for (CLI::App* command : {get, encipher, set, unset, exportCommand, check}) addQuiet(command);
  return app;
}

namespace {

int RunCommand(int argc, const char* const* argv, const Streams& io) {
  Options o;
  const std::unique_ptr<CLI::App> app = MakeApp(o, Audience::kRunTime);

  if (const auto unknown = UnknownCommand(*app, argc, argv)) {
    io.err << "pelvanoxctl: " + *unknown + " (see --help)\n";
    return kUsage;
  }
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
#ifndef _WIN32
      const StoreOverride store(o.store);
#endif
      return app->exit(e, io.out, io.err) == 0 ? kOk : kUsage;
    }
    io.err << WithoutValues(e, argc, argv);
    return kUsage;
  }

  std::ostringstream discarded;
  const Streams quiet{io.readInput, discarded, io.err, io.outIsTerminal};
  const Streams& streams = o.quiet ? quiet : io;
  try {
#ifndef _WIN32
    const StoreOverride store(o.store);
#else
    if (!o.store.empty()) {
      throw ToolError(kUsage,
                      "--store names a store file of the Linux build; on Windows pelvanox reads the registry. To "
                      "prepare a store file for Linux here, write one with: pelvanoxctl export PRODUCT --view 32 "
                      "-o registry.reg (see --help)");
    }
#endif
    const auto chosen = [&](const char* name) { return app->get_subcommand(name)->parsed(); };
    if (chosen("help")) {
      if (o.topic.empty()) {
        // The tool's page: App::help() would show that of the command chosen, help's own.
        streams.out << app->get_formatter()->make_help(app.get(), app->get_name(), CLI::AppFormatMode::Normal);
        return kOk;
      }
      const std::vector<std::string> names = CommandNames(*app);
      if (std::find(names.begin(), names.end(), o.topic) == names.end()) {
        throw ToolError(kUsage, "unknown command" + Named(o.topic, names) + Suggestion(o.topic, names) + " (see --help)");
      }
      // The page COMMAND --help shows, usage line and all.
      streams.out << app->get_subcommand(o.topic)->help(app->get_name());
      return kOk;
    }
    if (chosen("get")) return Get(o, streams);
    if (chosen("encipher")) return Encipher(o, streams);
    if (chosen("set")) return Set(o, streams);
    if (chosen("unset")) return Unset(o, streams);
    // The file export writes is its work, not words about it: -q keeps it.
    if (chosen("export")) return Export(o, o.viewGiven, io);
    if (chosen("check")) return Check(o, streams);
    return kUsage;
  } catch (const ToolError& e) {
    // One insertion: a message is written whole or, memory failing, not at all.
    io.err << "pelvanoxctl: " + std::string(e.what()) + '\n';
    return e.code();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    io.err << "pelvanoxctl: " + std::string(e.what()) + '\n';
    return kSystemError;
  }
}

// Output that could not be made whole throws instead of leaving a cut text in the stream.
class ThrowingStreams {
 public:
  explicit ThrowingStreams(const Streams& io) : out_(io.out), err_(io.err), outMask_(out_.exceptions()), errMask_(err_.exceptions()) {
    out_.exceptions(outMask_ | std::ios::badbit);
    err_.exceptions(errMask_ | std::ios::badbit);
  }
  ~ThrowingStreams() {
    out_.clear();
    err_.clear();
    out_.exceptions(outMask_);
    err_.exceptions(errMask_);
  }
  ThrowingStreams(const ThrowingStreams&) = delete;
  ThrowingStreams& operator=(const ThrowingStreams&) = delete;

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::ios::iostate outMask_;
  std::ios::iostate errMask_;
};

}  // namespace

int Run(int argc, const char* const* argv, const Streams& io) {
  const ThrowingStreams throwing(io);
  try {
    return RunCommand(argc, argv, io);
  } catch (const std::bad_alloc&) {
    // The insertion that ran out left the stream bad. The message may need memory too; main
    // writes it without any when this throws again.
    io.err.clear();
    io.err << kOutOfMemory;
    return kSystemError;
  }
}

void NoteOutOfMemory() noexcept { gRanOut = true; }
bool RanOutOfMemory() noexcept { return gRanOut; }

}  // namespace pelvanox::ctl
