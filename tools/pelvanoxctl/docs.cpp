// The bash completion and the man page, walked from the definitions behind --help.
#include <ostream>
#include <sstream>

#include "cli.hpp"
#include "ctl.hpp"
#include "setting.hpp"
#include "umain/umain.hpp"

namespace pelvanox::ctl {

namespace {

// Turns the command tree that MakeApp builds into two texts, a bash script and a roff page. Each
// writer makes its own app and walks its subcommands and options without parsing a command line,
// so the two share no state and may run in either order. Small helpers reduce an option to its
// dashed names and its bare type name; for the script, that type name decides what is offered as a
// value. For the page, plain text is escaped first and font markup is added around it afterwards,
// and fixed prose supplies the sections the definitions cannot.
std::vector<std::string> Words(const std::string& s, char separator) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; std::getline(in, w, separator);) {
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

// Puts one space between words. The result lands inside the double quotes of compgen -W, which
// splits it again at blanks, so a word holding a blank would be offered as two.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// CLI11 keeps names without their dashes, so they are put back here. Short names come first and
// long ones last, an order Usage relies on: q and quiet give -q, --quiet, and back() is --quiet.
std::vector<std::string> OptionNames(const CLI::Option& opt) {
  std::vector<std::string> names;
  for (const std::string& s : opt.get_snames()) names.push_back("-" + s);
  for (const std::string& l : opt.get_lnames()) names.push_back("--" + l);
  return names;
}

// "0:Vantora 1:Pellino ...": each product's two names, for the completion to tell them apart.
std::string ProductPairs() {
  // The list is pasted unquoted into a bash for loop, which splits it at blanks, so a product name
  // must be a single shell word. The number before the colon is the row in the table, counted from
  // 0.
  std::string pairs;
  for (std::size_t row = 0; row < umain::ProgrammTabelle.size(); ++row) {
    pairs += (pairs.empty() ? "" : " ") + std::to_string(row) + ":" + ProductName(row);
  }
  return pairs;
}

std::vector<std::string> Commands(const CLI::App& app) {
  std::vector<std::string> names;
  // With an argument, even an empty filter, CLI11 returns the defined subcommands; without one it
  // returns those parsed from a command line, and none is parsed here.
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// CLI11 adds a validator's description after a colon.
std::string TypeName(const CLI::Option& opt) {
  // A type of a|b with a validator described as x reads a|b:x and is cut to a|b. Without a colon,
  // find gives npos and substr keeps the whole name.
  const std::string full = opt.get_type_name();
  return full.substr(0, full.find(':'));
}

// The words an option's or argument's value may be: completion of its type.
std::string CompleteValue(const std::string& type, const CLI::App& app) {
  // The type names are matched exactly, so renaming one in the option definitions without changing
  // it here drops its completion to the empty list at the end.
  if (type == "FILE") return "COMPREPLY=($(compgen -f -- \"$cur\"))";
  if (type == "PRODUCT") return "_pelvanoxctl_products 1";
  // The candidates come from the app passed in, so callers pass the root, not the subcommand whose
  // option is being completed.
  if (type == "COMMAND") return "COMPREPLY=($(compgen -W \"" + Join(Commands(app)) + "\" -- \"$cur\"))";
  // A type that spells out its choices supplies its own candidates: a|b becomes the word list "a
  // b".
  if (type.find('|') != std::string::npos) {
    return "COMPREPLY=($(compgen -W \"" + Join(Words(type, '|')) + "\" -- \"$cur\"))";
  }
  // Free text, numbers and an empty type offer nothing. Assigning the empty array also clears
  // candidates left from an earlier completion.
  return "COMPREPLY=()";
}

// Escapes plain text for roff. A dot or quote at the start of a line would be read as a request,
// so the zero-width \& goes before it; ".reg -o" becomes "\&.reg \-o". Text that already holds
// font markup must not pass through here, because its backslashes would be printed.
std::string Roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    // Examples and other texts may span several lines, so the check for a leading dot or quote
    // applies again after each newline.
    lineStart = c == '\n';
  }
  return out;
}

// Builds one line of markup, since .SS takes its heading from the line it stands on. A required
// argument PRODUCT that may repeat reads "PRODUCT...", an optional one "[PRODUCT...]".
std::string Usage(const CLI::App& command) {
  std::string usage = "\\fB" + command.get_name() + "\\fR";
  // Arguments get a loop of their own so that they precede the options, in whatever order the
  // command defines them.
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional()) {
      const bool required = opt->get_required();
      const bool many = opt->get_items_expected_max() > 1;
      usage += std::string(" ") + (required ? "" : "[") + "\\fI" + TypeName(*opt) + "\\fR" + (many ? "..." : "") +
               (required ? "" : "]");
    }
  }
  for (const CLI::Option* opt : command.get_options()) {
    // An option whose one long name is help is left out of the synopsis; OptionList does not skip
    // it.
    if (opt->get_positional() || opt->get_lnames() == std::vector<std::string>{"help"}) continue;
    usage += " [\\fB" + Roff(OptionNames(*opt).back()) + "\\fR";
    // A flag has a maximum of 0 items and so gets no value placeholder.
    if (opt->get_items_expected_max() > 0) usage += " \\fI" + Roff(TypeName(*opt)) + "\\fR";
    usage += "]";
  }
  return usage;
}

// Writes one .TP entry per option: roff takes the line after .TP as the tag and what follows as
// the indented text, so all names of an option must stay on one line.
void OptionList(std::ostream& out, const CLI::App& command) {
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional()) continue;
    std::string names;
    for (const std::string& n : OptionNames(*opt)) names += (names.empty() ? "" : ", ") + ("\\fB" + Roff(n) + "\\fR");
    if (opt->get_items_expected_max() > 0) names += " \\fI" + Roff(TypeName(*opt)) + "\\fR";
    out << ".TP\n" << names << '\n' << Roff(opt->get_description()) << '\n';
  }
}


// What every administrator does, each with the commands for it.
struct Example {
  const char* what;
  // One command per line; the page prints them unfilled, so these newlines survive.
  const char* commands;
};
constexpr Example kExamples[] = {
    {"Store a product's connection string, typed at the prompt (asked twice, not shown), or from a file "
     "readable by root alone; the tool reads it back through the library before it says so:",
     "sudo pelvanoxctl set Pellino\n"
     "sudo pelvanoxctl set 1 < /root/pellino.conn"},
    {"See what hosts get, passwords masked, and whether every product reads; for monitoring, one JSON object "
     "a line, or the exit code alone:",
     "pelvanoxctl get pellino\n"
     "pelvanoxctl check\n"
     "pelvanoxctl check --json\n"
     "pelvanoxctl -q check || echo \"pelvanox settings need attention\""},
    {"Check that the strings open a connection (the driver's words are shown, never the password):",
     "pelvanoxctl check --connect --timeout 5 1 2"},
    {"Deploy a string to Windows machines: a .reg file (UTF-16, the value as hex(1)) for reg import, run by a "
     "computer start-up script, or a Group Policy Preferences file for a string whose stored form XML can "
     "carry (one without blanks, or with --plain):",
     "pelvanoxctl export 1 -o pellino.reg < /root/pellino.conn\n"
     "reg import pellino.reg\n"
     "pelvanoxctl export 2 --format gpp -o Registry.xml < /root/ordexa.conn"},
    {"Move a stored \"#:\" form from an older machine as it is, or remove a product's setting:",
     "printf '%s\\n' '#:...' | sudo pelvanoxctl set 1 --stored\n"
     "sudo pelvanoxctl unset 1"},
};

// The first line is the variable's name and the rest its description. WriteManPage splits at the
// first newline, so that newline must stay.
constexpr const char* kEnvironment =
    "PELVANOX_REGISTRY\n"
    "The store file to read and write instead of the default (the native build); --store FILE wins over it "
    "for one command. The library reads the same variable, so that a host started with it reads that file. "
    "A set-user-ID or set-group-ID program, the library in such a host and the tool alike, ignores it and "
    "uses the default file: whoever starts such a program must not choose what it reads. Windows builds "
    "read the registry and ignore it.";

// check --json, field by field; the names are kept from release to release.
constexpr const char* kJsonLines[] = {
    "check --json prints JSON Lines (one object a line, UTF-8) in every state of the store, with the exit "
    "code it has without --json: first a line for the store, then one for each product asked for, in the "
    "order asked (none when the store is missing).",
    "The store's line: \"record\": \"store\"; \"store\": {\"kind\": \"file\" or \"registry\", \"path\": the "
    "file, or HKEY_LOCAL_MACHINE, \"view\": null, or 32 for the registry's 32-bit view}; \"state\": \"ok\", "
    "\"missing\" or \"unusable\"; \"error\": null or an error; \"access\": null (registry) or the file's "
    "access; \"line_path\" (a file only): how the library's lookup passes over lines on this processor.",
    "A product's line: \"record\": \"product\"; \"product\": its number; \"name\"; \"key\": the key below HKLM; "
    "\"store\": as above; \"state\": \"set\", \"absent\" or \"error\"; \"form\": \"plain\", \"enciphered\" "
    "or null; \"length\": what HoleVerbindung returns, or null; \"error\": null or an error; \"access\": "
    "who may read the setting; \"connect\": null without --connect or without a setting, else "
    "{\"connects\": true or false, \"sqlstate\", \"message\"}, the last two null when it connects.",
    "An error: {\"number\": the errno (native) or Win32 status (Windows) a host gets, \"message\": the "
    "system's English words for it, \"library\": the library's own message as a host meets it (e.g. "
    "\"Ungültiger Datentyp für 'SQLVerbindung'\"), or null where a host meets no failure}.",
    "An access: {\"known\": false when the platform would not say, \"where\", \"others\": who besides the "
    "owner (and a file's group) may read it, \"detail\": mode and owner, or why it is not known, "
    "\"warning\": null, or the warning check also prints on standard error}.",
};

constexpr const char* kSeeAlso =
    "chmod(1), chown(1) for the store file's rights; odbcinst(1), isql(1) for ODBC drivers and data "
    "sources; on Windows, reg import and regedit for .reg files, and the Group Policy Management Console "
    "for Registry.xml; the README of pelvanox for the library's contract and the store file's format.";

}  // namespace

void WriteBashCompletion(std::ostream& out) {
  // Declared before app, so it is destroyed after the app that was made with it.
  Options o;
  const std::unique_ptr<CLI::App> app = MakeApp(o, Audience::kPages);
  // The script must know which options swallow the next word. In "check --timeout 5 1", skipping 5
  // leaves 1 as the product named. The list is shared by all commands, so a name that takes a
  // value in one command should not be a plain flag in another.
  std::vector<std::string> valued;  // options that take a value, in every command
  for (const CLI::App* command : app->get_subcommands({})) {
    for (const CLI::Option* opt : command->get_options()) {
      if (opt->get_positional() || opt->get_items_expected_max() == 0) continue;
      for (const std::string& n : OptionNames(*opt)) {
        if (std::find(valued.begin(), valued.end(), n) == valued.end()) valued.push_back(n);
      }
    }
  }

  // Becomes a case pattern such as -o|--format, used twice: to find the command word, and to
  // collect the products after it. The products function reads cur, at and i from its caller, as
  // bash lets a called function see the caller's locals.
  std::string valuedAlternatives;
  for (const std::string& n : valued) valuedAlternatives += (valuedAlternatives.empty() ? "" : "|") + n;
  // A product is offered once: by name on an empty word (by number once a digit is typed), in any
  // case, and not again once the line names it.
  out << "# bash completion for pelvanoxctl; generated from its command-line definitions.\n"
         "_pelvanoxctl_products() {  # ONE: 1 where the command takes a single product\n"
         "  local one=$1 typed=${cur,,} pair number name word taken\n"
         "  local -a given=()\n"
         "  for ((i = at + 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
      << "      " << valuedAlternatives << ") ((i++)) ;;\n"
      << "      -*) ;;\n"
         "      *) given+=(\"${COMP_WORDS[i],,}\") ;;\n"
         "    esac\n"
         "  done\n"
         "  COMPREPLY=()\n"
         "  ((one && ${#given[@]} > 0)) && return\n"
         "  for pair in "
      << ProductPairs()
      << "; do\n"
         "    number=${pair%%:*} name=${pair#*:} taken=\n"
         "    for word in \"${given[@]}\"; do [[ $word == \"$number\" || $word == \"${name,,}\" ]] && taken=1; done\n"
         "    [[ -n $taken ]] && continue\n"
         "    if [[ $typed == [0-9]* ]]; then\n"
         "      [[ $number == \"$typed\"* ]] && COMPREPLY+=(\"$number\")\n"
         "    elif [[ ${name,,} == \"$typed\"* ]]; then\n"
         "      COMPREPLY+=(\"$name\")\n"
         "    fi\n"
         "  done\n"
         "}\n"
         "_pelvanoxctl() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= at=0 i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
      << "      " << valuedAlternatives
      << ") ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) command=${COMP_WORDS[i]} at=$i; break ;;\n"
         "    esac\n"
         "  done\n"
         "  case $command in\n";
  // Writes the arm for one command: first an inner case on the previous word, for option values,
  // then the choice between option names and arguments. The label is passed separately because the
  // root app's arm is not labelled with its name.
  const auto commandCase = [&](const CLI::App& command, const std::string& label) {
    out << "    " << label << ")\n      case $prev in\n";
    std::vector<std::string> words;
    std::string positional;
    bool manyProducts = false;
    for (const CLI::Option* opt : command.get_options()) {
      if (opt->get_positional()) {
        // An argument has no name to match against the previous word, so its type is kept for the
        // fallback after the inner case. If a command had several, the last would decide.
        positional = TypeName(*opt);
        manyProducts = opt->get_items_expected_max() > 1;
        continue;
      }
      const std::vector<std::string> names = OptionNames(*opt);
      words.insert(words.end(), names.begin(), names.end());
      if (opt->get_items_expected_max() == 0) continue;
      std::string alternatives;
      for (const std::string& n : names) alternatives += (alternatives.empty() ? "" : "|") + n;
      // The return keeps the fallback below from replacing the value's candidates with option
      // names or products.
      out << "        " << alternatives << ") " << CompleteValue(TypeName(*opt), *app) << "; return ;;\n";
    }
    out << "      esac\n";
    if (&command == app.get()) {
      const std::vector<std::string> names = Commands(*app);
      words.insert(words.end(), names.begin(), names.end());
    }
    out << "      if [[ $cur == -* ]]; then\n        COMPREPLY=($(compgen -W \"" << Join(words)
        << "\" -- \"$cur\"))\n      else\n        ";
    // The root app is recognised by address. Its arm applies while no command has been typed, so
    // it offers the commands.
    if (&command == app.get()) {
      out << "COMPREPLY=($(compgen -W \"" << Join(Commands(*app)) << "\" -- \"$cur\"))";
    } else if (positional == "PRODUCT") {
      // With 0, "get pellino " goes on to offer the other products; with 1, the function returns
      // an empty list once a product is named.
      out << "_pelvanoxctl_products " << (manyProducts ? 0 : 1);
    } else {
      // A command without arguments leaves positional empty, which CompleteValue answers with an
      // empty list.
      out << CompleteValue(positional, *app);
    }
    out << "\n      fi ;;\n";
  };
  for (const CLI::App* command : app->get_subcommands({})) commandCase(*command, command->get_name());
  // The label is a quoted empty string: command keeps that value when the script's scan meets
  // nothing but options.
  commandCase(*app, "\"\"");
  out << "  esac\n"
         "}\n"
         "complete -F _pelvanoxctl pelvanoxctl\n";
}

void WriteManPage(std::ostream& out) {
  Options o;
  const std::unique_ptr<CLI::App> app = MakeApp(o, Audience::kPages);
  const HelpTexts texts = Texts(Audience::kPages);
  out << ".\\\" Generated from pelvanoxctl's command-line definitions; edit those, not this file.\n"
      << ".TH PELVANOXCTL 1 \"\" \"pelvanox " << PELVANOXCTL_VERSION << "\" \"User Commands\"\n"
      << ".SH NAME\npelvanoxctl \\- store, export and check the SQL connection strings pelvanox reads\n"
      << ".SH SYNOPSIS\n";
  // The .br ends the output line; without it roff would fill the synopses of successive commands
  // into one paragraph.
  for (const CLI::App* command : app->get_subcommands({})) out << ".B pelvanoxctl\n" << Usage(*command) << "\n.br\n";
  // Written by hand because Usage is called for subcommands alone and leaves out help.
  out << ".B pelvanoxctl\n\\fB\\-V\\fR | \\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR\n";
  out << ".SH DESCRIPTION\n" << Roff(texts.about) << "\n.PP\n" << Roff(texts.input) << '\n';
  out << ".SH COMMANDS\n";
  for (const CLI::App* command : app->get_subcommands({})) {
    out << ".SS " << Usage(*command) << '\n' << Roff(command->get_description()) << '\n';
    OptionList(out, *command);
  }
  out << ".SH OPTIONS\n";
  // The root app's own options, listed apart from those of the commands above.
  OptionList(out, *app);
  out << ".SH FILES\n" << Roff(texts.store) << '\n';
  out << ".SH EXIT STATUS\n";
  for (const auto& [code, meaning] : kExitCodes) out << ".TP\n.B " << code << '\n' << Roff(meaning) << '\n';
  out << ".SH JSON OUTPUT\n";
  for (const char* paragraph : kJsonLines) out << ".PP\n" << Roff(paragraph) << '\n';
  out << ".SH ENVIRONMENT\n";
  {
    // The newline is at index 17, so the tag is characters 0 to 16 and the text starts at 18.
    // Without a newline, npos + 1 wraps to 0 and the whole string would appear as both.
    const std::string_view env = kEnvironment;
    const std::size_t nl = env.find('\n');
    out << ".TP\n.B " << env.substr(0, nl) << '\n' << Roff(env.substr(nl + 1)) << '\n';
  }
  out << ".SH SECURITY\n" << Roff(texts.notEncryption) << '\n';
  out << ".SH EXAMPLES\n";
  for (const Example& e : kExamples) {
    // Between .nf and .fi roff keeps line breaks, so each command stays on its own line, and .RS
    // and .RE indent the block. Roff still runs on the commands, so that a backslash in the printf
    // example is printed, not interpreted.
    out << ".PP\n" << Roff(e.what) << "\n.PP\n.RS\n.nf\n" << Roff(e.commands) << "\n.fi\n.RE\n";
  }
  out << ".SH SEE ALSO\n" << Roff(kSeeAlso) << '\n';
}

}  // namespace pelvanox::ctl
