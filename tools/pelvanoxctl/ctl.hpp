// pelvanoxctl's commands, apart from the process they run in, so that tests can run them.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace pelvanox::ctl {

struct Streams {
  std::function<std::string()> readInput;  // all of standard input, read only when a command needs it
  std::ostream& out;                       // UTF-8; flushed after each line that must show at once
  std::ostream& err;                       // UTF-8, one line per failure
  bool outIsTerminal = false;              // standard output is a terminal or a console
};

// What any command says when memory runs out, whole, on standard error; exit code 3.
inline constexpr const char* kOutOfMemory =
    "pelvanoxctl: out of memory: the system could not give pelvanoxctl the memory it needs\n";

// Said by the program's new handler when an allocation fails anywhere in the run. A library may
// have swallowed the failure and handed on a cut value: no change is written once it was said.
void NoteOutOfMemory() noexcept;
bool RanOutOfMemory() noexcept;

// Runs one command line; returns the process's exit code (setting.hpp: ExitCode). Output that
// runs out of memory throws std::bad_alloc from `out` or `err` (their badbit throws while the
// command runs); Run then says kOutOfMemory, or throws std::bad_alloc when that needs memory too,
// and what a failed command left unflushed in `out` is no text to hand on.
int Run(int argc, const char* const* argv, const Streams& io);

// Generated at build time from the same definitions as --help, so that they cannot drift.
void WriteBashCompletion(std::ostream& out);
void WriteManPage(std::ostream& out);

}  // namespace pelvanox::ctl
