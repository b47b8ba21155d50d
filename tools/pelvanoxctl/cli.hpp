// The command line's definitions, shared by Run, the bash completion and the man page.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

namespace pelvanox::ctl {

struct Options {
  std::string product;
  std::vector<std::string> products;  // check
  std::string topic;                  // help
  bool reveal = false;
  bool plain = false;
  bool stored = false;  // set: standard input is the stored form itself
  bool connect = false;
  bool json = false;
  bool quiet = false;  // nothing on standard output, no warnings: the exit code alone
  bool dryRun = false;     // set, unset: decide and report, write nothing
  bool missingOk = false;  // unset: nothing stored is done, not exit 1
  bool diff = false;       // set, unset --json: masked before and after
  int view = 64;
  bool viewGiven = false;  // export: --view was on the command line
  int timeout = 10;
  std::string format = "reg";
  std::string output;
  std::string store;
};

// Where the definitions are shown: --help at run time names the store in use, generated pages
// name how it is chosen.
enum class Audience { kRunTime, kPages };

std::unique_ptr<CLI::App> MakeApp(Options& o, Audience audience);

// The prose of --help, for the man page's sections.
struct HelpTexts {
  std::string about;
  std::string store;
  std::string input;
  std::string notEncryption;
};
HelpTexts Texts(Audience audience);


}  // namespace pelvanox::ctl
