// The bash completion and the man page, walked from the definitions behind --help.
#include <ostream>
#include <sstream>

#include "cli.hpp"
#include "ctl.hpp"
#include "setting.hpp"

namespace pelvanox::ctl {

namespace {

std::vector<std::string> Words(const std::string& s, char separator) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; std::getline(in, w, separator);) {
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> OptionNames(const CLI::Option& opt) {
  std::vector<std::string> names;
  for (const std::string& s : opt.get_snames()) names.push_back("-" + s);
  for (const std::string& l : opt.get_lnames()) names.push_back("--" + l);
  return names;
}

std::vector<std::string> ProductWords() {
  std::vector<std::string> words;
  for (std::size_t row = 0; row < 4; ++row) words.push_back(std::to_string(row));
  for (std::size_t row = 0; row < 4; ++row) words.push_back(ProductName(row));
  return words;
}

std::vector<std::string> Commands(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// CLI11 adds a validator's description after a colon.
std::string TypeName(const CLI::Option& opt) {
  const std::string full = opt.get_type_name();
  return full.substr(0, full.find(':'));
}

// The words an option's or argument's value may be: completion of its type.
std::string CompleteValue(const std::string& type, const CLI::App& app) {
  if (type == "FILE") return "COMPREPLY=($(compgen -f -- \"$cur\"))";
  if (type == "PRODUCT") return "COMPREPLY=($(compgen -W \"" + Join(ProductWords()) + "\" -- \"$cur\"))";
  if (type == "COMMAND") return "COMPREPLY=($(compgen -W \"" + Join(Commands(app)) + "\" -- \"$cur\"))";
  if (type.find('|') != std::string::npos) {
    return "COMPREPLY=($(compgen -W \"" + Join(Words(type, '|')) + "\" -- \"$cur\"))";
  }
  return "COMPREPLY=()";
}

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
    lineStart = c == '\n';
  }
  return out;
}

std::string Usage(const CLI::App& command) {
  std::string usage = "\\fB" + command.get_name() + "\\fR";
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional()) {
      const bool required = opt->get_required();
      const bool many = opt->get_items_expected_max() > 1;
      usage += std::string(" ") + (required ? "" : "[") + "\\fI" + TypeName(*opt) + "\\fR" + (many ? "..." : "") +
               (required ? "" : "]");
    }
  }
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional() || opt->get_lnames() == std::vector<std::string>{"help"}) continue;
    usage += " [\\fB" + Roff(OptionNames(*opt).back()) + "\\fR";
    if (opt->get_items_expected_max() > 0) usage += " \\fI" + Roff(TypeName(*opt)) + "\\fR";
    usage += "]";
  }
  return usage;
}

void OptionList(std::ostream& out, const CLI::App& command) {
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional()) continue;
    std::string names;
    for (const std::string& n : OptionNames(*opt)) names += (names.empty() ? "" : ", ") + ("\\fB" + Roff(n) + "\\fR");
    if (opt->get_items_expected_max() > 0) names += " \\fI" + Roff(TypeName(*opt)) + "\\fR";
    out << ".TP\n" << names << '\n' << Roff(opt->get_description()) << '\n';
  }
}

}  // namespace

void WriteBashCompletion(std::ostream& out) {
  Options o;
  const std::unique_ptr<CLI::App> app = MakeApp(o, Audience::kPages);
  std::vector<std::string> valued;  // options that take a value, in every command
  for (const CLI::App* command : app->get_subcommands({})) {
    for (const CLI::Option* opt : command->get_options()) {
      if (opt->get_positional() || opt->get_items_expected_max() == 0) continue;
      for (const std::string& n : OptionNames(*opt)) {
        if (std::find(valued.begin(), valued.end(), n) == valued.end()) valued.push_back(n);
      }
    }
  }

  out << "# bash completion for pelvanoxctl; generated from its command-line definitions.\n"
         "_pelvanoxctl() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
      << "      " << [&] {
           std::string alternatives;
           for (const std::string& n : valued) alternatives += (alternatives.empty() ? "" : "|") + n;
           return alternatives;
         }()
      << ") ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) command=${COMP_WORDS[i]}; break ;;\n"
         "    esac\n"
         "  done\n"
         "  case $command in\n";
  const auto commandCase = [&](const CLI::App& command, const std::string& label) {
    out << "    " << label << ")\n      case $prev in\n";
    std::vector<std::string> words;
    std::string positional;
    for (const CLI::Option* opt : command.get_options()) {
      if (opt->get_positional()) {
        positional = TypeName(*opt);
        continue;
      }
      const std::vector<std::string> names = OptionNames(*opt);
      words.insert(words.end(), names.begin(), names.end());
      if (opt->get_items_expected_max() == 0) continue;
      std::string alternatives;
      for (const std::string& n : names) alternatives += (alternatives.empty() ? "" : "|") + n;
      out << "        " << alternatives << ") " << CompleteValue(TypeName(*opt), *app) << "; return ;;\n";
    }
    out << "      esac\n";
    if (&command == app.get()) {
      const std::vector<std::string> names = Commands(*app);
      words.insert(words.end(), names.begin(), names.end());
    }
    out << "      if [[ $cur == -* ]]; then\n        COMPREPLY=($(compgen -W \"" << Join(words)
        << "\" -- \"$cur\"))\n      else\n        ";
    if (&command == app.get()) {
      out << "COMPREPLY=($(compgen -W \"" << Join(Commands(*app)) << "\" -- \"$cur\"))";
    } else {
      out << CompleteValue(positional, *app);
    }
    out << "\n      fi ;;\n";
  };
  for (const CLI::App* command : app->get_subcommands({})) commandCase(*command, command->get_name());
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
  for (const CLI::App* command : app->get_subcommands({})) out << ".B pelvanoxctl\n" << Usage(*command) << "\n.br\n";
  out << ".B pelvanoxctl\n\\fB\\-V\\fR | \\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR\n";
  out << ".SH DESCRIPTION\n" << Roff(texts.about) << "\n.PP\n" << Roff(texts.input) << '\n';
  out << ".SH COMMANDS\n";
  for (const CLI::App* command : app->get_subcommands({})) {
    out << ".SS " << Usage(*command) << '\n' << Roff(command->get_description()) << '\n';
    OptionList(out, *command);
  }
  out << ".SH OPTIONS\n";
  OptionList(out, *app);
  out << ".SH FILES\n" << Roff(texts.store) << '\n';
  out << ".SH EXIT STATUS\n";
  for (const auto& [code, meaning] : kExitCodes) out << ".TP\n.B " << code << '\n' << Roff(meaning) << '\n';
  out << ".SH SECURITY\n" << Roff(texts.notEncryption) << '\n';
}

}  // namespace pelvanox::ctl
