#include "ctl.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

#include "admin/mask.hpp"
#include "admin/stored_form.hpp"
#include "host.hpp"
#include "odbc_check.hpp"
#include "platform/registry.hpp"
#include "setting.hpp"
#include "umain/umain.hpp"

namespace pelvanox::ctl {

namespace {

constexpr const char* kAbout =
    "pelvanoxctl writes, exports and checks the SQL connection string that pelvanox reads for a\n"
    "product. PRODUCT is 0 Vantora, 1 Pellino, 2 Ordexa or 3 Merkova (number or name, any case).";

constexpr const char* kFooter =
    "The connection string is read from standard input, never from the command line: UTF-8, one\n"
    "line; one trailing newline (LF or CR LF) is removed and nothing else. Typed at a terminal,\n"
    "the first line is taken, and not shown.\n"
    "\n"
    "The \"#:\" form is not encryption: it only keeps a setting from being read at a glance.\n"
    "Whoever may read the registry key may read the connection string; the key's access rights\n"
    "are what protect it.\n"
    "\n"
    "Exit codes: 0 done; 1 refused input, a failed check or a setting that did not read back;\n"
    "2 bad command line; 3 the registry, the store file or the library could not be used.";

struct Options {
  std::string product;
  bool reveal = false;
  bool plain = false;
  bool connect = false;
  int view = 64;
};

std::size_t Row(const Options& o) { return ParseProduct(o.product).value(); }

std::string Label(std::size_t row) { return ProductName(row) + " (product " + std::to_string(row) + ")"; }

Text Input(const Streams& io) {
  const std::string bytes = io.readInput();
  if (bytes.size() > kMaxInput) {
    throw ToolError(kRefused, "standard input is longer than " + std::to_string(kMaxInput) + " bytes");
  }
  return DecodeInput(bytes);
}

admin::StoredForm Form(const Text& plain, std::size_t row, bool asPlain) {
  admin::StoredForm form =
      asPlain ? admin::PlainForm(plain) : admin::EncipheredForm(plain, umain::ProgrammTabelle[row].kodSchluessel);
  if (!form.ok()) {
    std::string why = "refused for " + Label(row) + ": " + form.refusal->message;
    if (form.refusal->kind == admin::RefusalKind::kShiftsToZero) why += " (store it with --plain, or change it)";
    throw ToolError(kRefused, why);
  }
  return form;
}

int Get(const Options& o, const Streams& io) {
  const std::size_t row = Row(o);
  RequireStore();
  try {
    const Text text = Hole(row).text;
    io.out << ToUtf8(o.reveal ? text : tools::MaskSecrets(TextView(text))) << '\n';
  } catch (const ReadFailure& e) {
    throw ToolError(kSystemError, Label(row) + ": " + e.what());
  }
  return kOk;
}

int Encipher(const Options& o, const Streams& io) {
  const std::size_t row = Row(o);
  io.out << ToUtf8(Form(Input(io), row, false).value) << '\n';
  return kOk;
}

int Set(const Options& o, const Streams& io) {
  const std::size_t row = Row(o);
  const Text plain = Input(io);
  const admin::StoredForm form = Form(plain, row, o.plain);
  const std::unique_ptr<WrittenSetting> written = WriteSetting(row, form.value);
  // What a host now gets decides, not what was written.
  std::string failure;
  try {
    const Connection got = Hole(row);
    if (got.text != plain || got.length != static_cast<std::int32_t>(plain.size())) {
      failure = "the library reads it back as a different text";
    }
  } catch (const ReadFailure& e) {
    failure = std::string("the library cannot read it back: ") + e.what();
  }
  if (!failure.empty()) {
    try {
      written->Restore();
    } catch (const ToolError& e) {
      throw ToolError(kSystemError,
                      Label(row) + ": " + failure + ", and the value before could not be put back: " + e.what());
    }
    throw ToolError(kRefused, Label(row) + ": " + failure + "; the value before is restored");
  }
  io.out << Label(row) << ": SQLVerbindung set " << (o.plain ? "in plain text" : "enciphered") << " in " << StoreName()
         << "; it reads back as given (" << plain.size() << " characters)\n";
  return kOk;
}

int Export(const Options& o, const Streams& io) {
  const std::size_t row = Row(o);
  io.out << RegFile(row, o.view == 32 ? View::k32 : View::k64, Form(Input(io), row, false).value);
  return kOk;
}

int Check(const Options& o, const Streams& io) {
  RequireStore();
  bool storeFailed = false;
  bool allRead = true;
  bool allConnect = true;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    io.out << row << "  HKLM\\" << ToUtf8(SettingKey(row)) << "  ";
    try {
      const Connection got = Hole(row);
      const char* form = got.enciphered ? "enciphered" : got.length == 0 ? "absent" : "plain";
      io.out << form << "  " << got.length;
      if (o.connect && !got.text.empty()) {
        // The driver's words, never the password: the check scrubs them.
        const odbc::CheckResult result = odbc::CheckConnection(got.text);
        io.out << "  " << (result.connects ? "" : "connection failed: ") << odbc::Describe(result);
        allConnect = allConnect && result.connects;
      }
      io.out << '\n';
    } catch (const ReadFailure& e) {
      io.out << "error: " << e.what() << '\n';
      allRead = false;
      storeFailed = storeFailed || platform::IsStoreFailure(e.code());
    }
  }
  if (storeFailed) return kSystemError;
  return allRead && allConnect ? kOk : kRefused;
}

std::string UsageFailure(const CLI::App*, const CLI::Error& e) {
  return std::string("pelvanoxctl: ") + e.what() + " (see --help)\n";
}

}  // namespace

int Run(int argc, const char* const* argv, const Streams& io) {
  CLI::App app(kAbout, "pelvanoxctl");
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("pelvanoxctl ") + PELVANOXCTL_VERSION);
  app.require_subcommand(1);
  app.failure_message(UsageFailure);

  Options o;
  const CLI::Validator product(
      [](std::string& s) {
        return ParseProduct(s) ? std::string() : "unknown product \"" + s + "\" (0-3 or a product name)";
      },
      "PRODUCT");
  const auto addProduct = [&](CLI::App* command) {
    command->add_option("PRODUCT", o.product, "0-3, or Vantora, Pellino, Ordexa, Merkova")->required()->check(product);
  };

  CLI::App* get = app.add_subcommand("get", "Print what HoleVerbindung gives for PRODUCT (passwords masked)");
  addProduct(get);
  get->add_flag("--reveal", o.reveal, "Show the values of Password and Pwd too");

  CLI::App* encipher =
      app.add_subcommand("encipher", "Print the stored form (\"#:\" and the enciphered text) of the string on stdin");
  encipher->footer(
      "The stored form is printed exactly, as UTF-8 and one newline; it may hold control characters,\n"
      "even line breaks. To deploy it, use `set` or `export`, which write it whole.\n\n" +
      std::string(kFooter));
  addProduct(encipher);

  CLI::App* set =
      app.add_subcommand("set", "Write the string on stdin as PRODUCT's setting, enciphered, then read it back");
  addProduct(set);
  set->add_flag("--plain", o.plain, "Store it in plain text instead");

  CLI::App* exportCommand =
      app.add_subcommand("export", "Print a .reg file that writes the string on stdin, enciphered, for PRODUCT");
  addProduct(exportCommand);
  exportCommand
      ->add_option("--view", o.view,
                   "64: the WOW6432Node path the 32-bit library reads on 64-bit Windows (default); 32: the path on "
                   "32-bit Windows")
      ->check(CLI::IsMember({32, 64}));

  CLI::App* check = app.add_subcommand(
      "check", "One line per product: absent/plain/enciphered and length, or the reader's error; exit 1 if any");
  check->add_flag("--connect", o.connect,
                  "Also open an ODBC connection with each product's string and report \"connects\" or the "
                  "driver's SQLSTATE and message (never the password); exit 1 if any fails");

  for (CLI::App* command : {get, set, exportCommand}) command->footer(kFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, io.out, io.err);
    return code == 0 ? kOk : kUsage;
  }

  try {
    if (*get) return Get(o, io);
    if (*encipher) return Encipher(o, io);
    if (*set) return Set(o, io);
    if (*exportCommand) return Export(o, io);
    if (*check) return Check(o, io);
    return kUsage;
  } catch (const ToolError& e) {
    io.err << "pelvanoxctl: " << e.what() << '\n';
    return e.code();
  } catch (const std::exception& e) {
    io.err << "pelvanoxctl: " << e.what() << '\n';
    return kSystemError;
  }
}

}  // namespace pelvanox::ctl
