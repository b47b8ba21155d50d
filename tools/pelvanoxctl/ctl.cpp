#include "ctl.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "admin/gpp.hpp"
#include "admin/mask.hpp"
#include "admin/stored_form.hpp"
#include "cli.hpp"
#include "host.hpp"
#include "odbc_check.hpp"
#include "platform/registry.hpp"
#include "setting.hpp"
#include "umain/umain.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "regfile/regfile.hpp"
#endif

namespace pelvanox::ctl {

namespace {

constexpr const char* kAbout =
    "pelvanoxctl writes, exports and checks the SQL connection string that pelvanox reads for a\n"
    "product. PRODUCT is 0 Vantora, 1 Pellino, 2 Ordexa or 3 Merkova (number or name, any case).";

constexpr const char* kInputRules =
    "The connection string is read from standard input, never from the command line: UTF-8, one\n"
    "line; one trailing newline (LF or CR LF) is removed and nothing else. Typed at a terminal, it\n"
    "is asked for twice and not shown.";

constexpr const char* kNotEncryption =
    "The \"#:\" form is not encryption: it only keeps a setting from being read at a glance. Whoever\n"
    "may read the registry key (or the store file) may read the connection string; their access\n"
    "rights are what protect it.";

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

std::string ExitCodeTable() {
  std::string text = "Exit codes, the same for every command:";
  for (const auto& [code, meaning] : kExitCodes) text += "\n  " + std::to_string(code) + "  " + meaning;
  return text;
}

std::string Footer(Audience audience) {
  return StoreText(audience) + "\n\n" + kInputRules + "\n\n" + kNotEncryption + "\n\n" + ExitCodeTable();
}

std::vector<std::string> ProductNames() {
  std::vector<std::string> names;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) names.push_back(ProductName(row));
  return names;
}

std::string Suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  const std::optional<std::string> near = Nearest(word, candidates);
  return near ? "; did you mean " + *near + "?" : "";
}

std::size_t Row(const std::string& product) { return ParseProduct(product).value(); }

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
  const std::size_t row = Row(o.product);
  RequireStore();
  Text text;
  try {
    text = Hole(row).text;
  } catch (const ReadFailure& e) {
    throw ToolError(platform::IsStoreFailure(e.code()) ? kSystemError : kUnreadable, Label(row) + ": " + e.what());
  }
  if (text.empty()) throw ToolError(kNoSetting, Label(row) + ": no setting is stored (hosts get 0) in " + StoreName());
  io.out << ToUtf8(o.reveal ? text : tools::MaskSecrets(TextView(text))) << '\n';
  return kOk;
}

int Encipher(const Options& o, const Streams& io) {
  const std::size_t row = Row(o.product);
  io.out << ToUtf8(Form(Input(io), row, false).value) << '\n';
  return kOk;
}

// A change that did not read back is undone; the error says whether that worked.
[[noreturn]] void PutBack(WrittenSetting& change, std::size_t row, const std::string& failure) {
  try {
    change.Restore();
  } catch (const ToolError& e) {
    throw ToolError(kSystemError, Label(row) + ": " + failure + ", and the value before could not be put back: " + e.what());
  }
  throw ToolError(kRefused, Label(row) + ": " + failure + "; the value before is restored");
}

int Set(const Options& o, const Streams& io) {
  const std::size_t row = Row(o.product);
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
  if (!failure.empty()) PutBack(*written, row, failure);
  io.out << Label(row) << ": SQLVerbindung set " << (o.plain ? "in plain text" : "enciphered") << " in " << StoreName()
         << "; it reads back as given (" << plain.size() << " characters)\n";
  return kOk;
}

int Unset(const Options& o, const Streams& io) {
  const std::size_t row = Row(o.product);
  RequireStore();
  const std::unique_ptr<WrittenSetting> removed = RemoveSetting(row);
  if (!removed) {
    throw ToolError(kNoSetting, Label(row) + ": no setting is stored in " + StoreName() + "; nothing was removed");
  }
  std::string failure;
  try {
    if (Hole(row).length != 0) failure = "the library still reads a setting";
  } catch (const ReadFailure& e) {
    failure = std::string("the library cannot read the product any more: ") + e.what();
  }
  if (!failure.empty()) PutBack(*removed, row, failure);
  io.out << Label(row) << ": SQLVerbindung removed from " << StoreName() << "; hosts get 0\n";
  return kOk;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

std::string GppFile(std::size_t row, const Text& stored, bool plain) {
  if (gpp::FirstUnitXmlCannotCarry(stored)) {
    if (plain) {
      throw ToolError(kRefused, "refused for " + Label(row) +
                                    ": the string holds a control character, which an XML file cannot carry; deploy "
                                    "it with --format reg (reg import)");
    }
    throw ToolError(kRefused, "refused for " + Label(row) +
                                  ": the enciphered form of this string holds a control character, which an XML "
                                  "file cannot carry, not even as a character reference; deploy it with --format "
                                  "reg (reg import), or in plain text with --plain, or change the string");
  }
  gpp::Document doc;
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
  doc.items.push_back({ViewKeyPath(row, View::k64), true, wow, gpp::NewUid()});
  doc.items.push_back({ViewKeyPath(row, View::k32), false, wow, gpp::NewUid()});
  return gpp::RegistryXml(doc);
}

void WriteOutputFile(const std::string& file, const std::string& bytes) {
#ifndef _WIN32
  // It holds the setting: readable by its owner alone until the administrator decides otherwise.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
#endif
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw ToolError(kSystemError, "cannot write " + file);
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
    WriteOutputFile(o.output, bytes);
    io.out << Label(row) << ": wrote " << o.output << '\n';
  }
  return kOk;
}

struct Report {
  std::size_t row;
  std::string form;  // "absent", "plain" or "enciphered"; empty when the read failed
  std::int32_t length = 0;
  std::string error;
  bool storeFailed = false;  // the error is the store's, not the product's
  std::optional<odbc::CheckResult> connect;
};

Report Inspect(std::size_t row, const Options& o) {
  Report r{row, {}, 0, {}, false, std::nullopt};
  try {
    const Connection got = Hole(row);
    r.form = got.enciphered ? "enciphered" : got.length == 0 ? "absent" : "plain";
    r.length = got.length;
    // The driver's words, never the password: the check scrubs them.
    if (o.connect && !got.text.empty()) r.connect = odbc::CheckConnection(got.text, std::chrono::seconds(o.timeout));
  } catch (const ReadFailure& e) {
    r.error = e.what();
    r.storeFailed = platform::IsStoreFailure(e.code());
  }
  return r;
}

std::string KeyText(std::size_t row) { return "HKLM\\" + ToUtf8(SettingKey(row)); }

void PrintLine(const Report& r, const Streams& io) {
  io.out << r.row << "  " << KeyText(r.row) << "  ";
  if (!r.error.empty()) {
    io.out << "error: " << r.error;
  } else {
    io.out << r.form << "  " << r.length;
    if (r.connect) io.out << "  " << (r.connect->connects ? "" : "connection failed: ") << odbc::Describe(*r.connect);
  }
  io.out << '\n';
}

void PrintJson(const Report& r, const Streams& io) {
  using nlohmann::json;
  const bool failed = !r.error.empty();
  json line = {
      {"product", r.row},
      {"name", ProductName(r.row)},
      {"key", KeyText(r.row)},
      {"store", StoreName()},
      {"state", failed ? "error" : r.form == "absent" ? "absent" : "set"},
      {"form", failed || r.form == "absent" ? json(nullptr) : json(r.form)},
      {"length", failed ? json(nullptr) : json(r.length)},
      {"error", failed ? json(r.error) : json(nullptr)},
      {"connect", nullptr},
  };
  if (r.connect) {
    line["connect"] = {{"connects", r.connect->connects},
                       {"sqlstate", r.connect->sqlstate},
                       {"message", r.connect->connects ? std::string() : r.connect->message}};
  }
  io.out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

int Check(const Options& o, const Streams& io) {
  RequireStore();
  std::vector<std::size_t> rows;
  for (const std::string& p : o.products) rows.push_back(Row(p));
  if (rows.empty()) {
    for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) rows.push_back(row);
  }
  if (!o.json) io.out << "store: " << StoreName() << std::endl;
  bool storeFailed = false;
  bool allRead = true;
  bool allConnect = true;
  for (const std::size_t row : rows) {
    const Report r = Inspect(row, o);
    storeFailed = storeFailed || r.storeFailed;
    allRead = allRead && r.error.empty();
    allConnect = allConnect && (!r.connect || r.connect->connects);
    if (o.json) {
      PrintJson(r, io);
    } else {
      PrintLine(r, io);
    }
    // A slow connection must not hold back the lines before it.
    io.out.flush();
  }
  return storeFailed ? kSystemError : !allRead ? kUnreadable : !allConnect ? kNoConnection : kOk;
}

std::string UsageFailure(const CLI::App*, const CLI::Error& e) {
  return std::string("pelvanoxctl: ") + e.what() + " (see --help)\n";
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// The first word that is not an option: the command, which CLI11 would only call missing.
std::optional<std::string> UnknownCommand(const CLI::App& app, int argc, const char* const* argv) {
  const std::vector<std::string> names = CommandNames(app);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--store") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    if (std::find(names.begin(), names.end(), a) != names.end()) return std::nullopt;
    return "unknown command \"" + std::string(a) + "\"" + Suggestion(a, names);
  }
  return std::nullopt;
}

#ifndef _WIN32
// --store for one command: the library and the tool both find the store through the variable.
class StoreOverride {
 public:
  explicit StoreOverride(const std::string& file) {
    if (file.empty()) return;
    const char* before = std::getenv(platform::regfile::kStoreEnvironment);
    if (before != nullptr) before_ = before;
    active_ = true;
    setenv(platform::regfile::kStoreEnvironment, file.c_str(), 1);
  }
  ~StoreOverride() {
    if (!active_) return;
    if (before_) {
      setenv(platform::regfile::kStoreEnvironment, before_->c_str(), 1);
    } else {
      unsetenv(platform::regfile::kStoreEnvironment);
    }
  }
  StoreOverride(const StoreOverride&) = delete;
  StoreOverride& operator=(const StoreOverride&) = delete;

 private:
  bool active_ = false;
  std::optional<std::string> before_;
};
#endif

}  // namespace

HelpTexts Texts(Audience audience) { return {kAbout, StoreText(audience), kInputRules, kNotEncryption}; }

std::unique_ptr<CLI::App> MakeApp(Options& o, Audience audience) {
  auto app = std::make_unique<CLI::App>(kAbout, "pelvanoxctl");
  const std::string footer = Footer(audience);
  app->footer(footer);
  app->set_version_flag("-V,--version", std::string("pelvanoxctl ") + PELVANOXCTL_VERSION);
  app->require_subcommand(1);
  app->failure_message(UsageFailure);

  const CLI::Validator product(
      [](std::string& s) {
        return ParseProduct(s) ? std::string()
                               : "unknown product \"" + s + "\" (0-3 or a product name)" + Suggestion(s, ProductNames());
      },
      "", "PRODUCT");
  const auto addProduct = [&](CLI::App* command) {
    command->add_option("PRODUCT", o.product, "0-3, or Vantora, Pellino, Ordexa, Merkova")
        ->required()
        ->check(product)
        ->type_name("PRODUCT");
  };
  const auto addStore = [&](CLI::App* command) {
#ifndef _WIN32
    command->add_option("--store", o.store, "The store file to use instead of $PELVANOX_REGISTRY or the default")
        ->type_name("FILE");
#else
    (void)command;
#endif
  };
  addStore(app.get());

  CLI::App* get = app->add_subcommand("get", "Print what HoleVerbindung gives for PRODUCT (passwords masked); exit 1 if nothing is stored");
  addProduct(get);
  get->add_flag("--reveal", o.reveal, "Show the values of Password and Pwd too");

  CLI::App* encipher =
      app->add_subcommand("encipher", "Print the stored form (\"#:\" and the enciphered text) of the string on stdin");
  addProduct(encipher);
  encipher->footer(
      "The stored form is printed exactly, as UTF-8 and one newline; it may hold control characters,\n"
      "even line breaks. To deploy it, use `set` or `export`, which write it whole.\n\n" +
      footer);

  CLI::App* set =
      app->add_subcommand("set", "Write the string on stdin as PRODUCT's setting, enciphered, then read it back");
  addProduct(set);
  set->add_flag("--plain", o.plain, "Store it in plain text instead");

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
  check->add_option("--timeout", o.timeout, "Login timeout of each connection, in seconds (default 10)")
      ->check(CLI::Range(1, 3600))
      ->type_name("SECONDS")
      ->needs(connect);
  check->add_flag("--json", o.json,
                  "One JSON object per line and product: product, name, key, store, state (set, absent, error), form "
                  "(plain, enciphered or null), length, error, connect (null, or connects, sqlstate, message)");

  CLI::App* help = app->add_subcommand("help", "Show this help, or COMMAND's");
  help->add_option("COMMAND", o.topic, "A command")->type_name("COMMAND");

  for (CLI::App* command : {get, set, unset, exportCommand, check}) command->footer(footer);
  for (CLI::App* command : {get, encipher, set, unset, exportCommand, check}) addStore(command);
  return app;
}

int Run(int argc, const char* const* argv, const Streams& io) {
  Options o;
  const std::unique_ptr<CLI::App> app = MakeApp(o, Audience::kRunTime);

  if (const auto unknown = UnknownCommand(*app, argc, argv)) {
    io.err << "pelvanoxctl: " << *unknown << " (see --help)\n";
    return kUsage;
  }
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app->exit(e, io.out, io.err);
    return code == 0 ? kOk : kUsage;
  }

  try {
#ifndef _WIN32
    const StoreOverride store(o.store);
#endif
    const auto chosen = [&](const char* name) { return app->get_subcommand(name)->parsed(); };
    if (chosen("help")) {
      if (o.topic.empty()) {
        io.out << app->help();
        return kOk;
      }
      const std::vector<std::string> names = CommandNames(*app);
      if (std::find(names.begin(), names.end(), o.topic) == names.end()) {
        throw ToolError(kUsage, "unknown command \"" + o.topic + "\"" + Suggestion(o.topic, names) + " (see --help)");
      }
      io.out << app->get_subcommand(o.topic)->help();
      return kOk;
    }
    if (chosen("get")) return Get(o, io);
    if (chosen("encipher")) return Encipher(o, io);
    if (chosen("set")) return Set(o, io);
    if (chosen("unset")) return Unset(o, io);
    if (chosen("export")) return Export(o, app->get_subcommand("export")->count("--view") > 0, io);
    if (chosen("check")) return Check(o, io);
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
