// pelvanoxctl's commands, apart from the process they run in, so that tests can run them.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace pelvanox::ctl {

struct Streams {
  std::function<std::string()> readInput;  // all of standard input, read only when a command needs it
  std::ostream& out;                       // UTF-8
  std::ostream& err;                       // UTF-8, one line per failure
};

// Runs one command line; returns the process's exit code (setting.hpp: ExitCode).
int Run(int argc, const char* const* argv, const Streams& io);

}  // namespace pelvanox::ctl
