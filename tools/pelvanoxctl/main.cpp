// pelvanoxctl: the process around the commands. Standard input and output are UTF-8 bytes; a
// Windows console is spoken to in UTF-16, whatever its code page.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "ctl.hpp"
#include "setting.hpp"
#include "terminal.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/text.hpp"
#else
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace {

using pelvanox::ctl::kMaxInput;

// One byte more than allowed, so that the command can tell too much from enough.
std::string ReadAll(FILE* stream) {
  std::string bytes;
  char buffer[4096];
  for (std::size_t n; bytes.size() <= kMaxInput && (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
    bytes.append(buffer, n);
  }
  return bytes;
}

// A connection string typed at a terminal is not shown, as a password prompt does it, and is
// asked for twice, since a typing error would not be seen.
constexpr const char* kPrompt = "connection string (not shown): ";
constexpr const char* kPromptAgain = "the same again, to compare: ";

std::string BothTheSame(const std::string& first, const std::string& second) {
  if (first != second) {
    throw pelvanox::ctl::ToolError(pelvanox::ctl::kRefused, "the two connection strings typed differ; nothing was done");
  }
  return first + "\n";
}

#ifdef _WIN32
bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

// The console's mode before echo went off, for the handler of Ctrl-C, Ctrl-Break and closing.
HANDLE gConsoleIn = nullptr;
DWORD gConsoleMode = 0;
volatile LONG gEchoOff = 0;

BOOL WINAPI EchoBackOnExit(DWORD) {
  if (gEchoOff != 0) SetConsoleMode(gConsoleIn, gConsoleMode);
  return FALSE;  // and the process ends as it would have
}

// Turns the console's echo off for its lifetime, and back on should the process be ended.
class NoEcho {
 public:
  NoEcho(HANDLE in, DWORD mode) {
    gConsoleIn = in;
    gConsoleMode = mode;
    gEchoOff = 1;
    SetConsoleCtrlHandler(EchoBackOnExit, TRUE);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  ~NoEcho() {
    SetConsoleMode(gConsoleIn, gConsoleMode);
    gEchoOff = 0;
    SetConsoleCtrlHandler(EchoBackOnExit, FALSE);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
};

// One typed line, as the console gives it in UTF-16.
std::string ReadConsoleLine(HANDLE in, const char* prompt) {
  std::fputs(prompt, stderr);
  std::u16string line;
  wchar_t unit = 0;
  DWORD got = 0;
  while (line.size() <= kMaxInput && ReadConsoleW(in, &unit, 1, &got, nullptr) && got == 1 && unit != L'\n') {
    line += static_cast<char16_t>(unit);
  }
  std::fputs("\n", stderr);
  if (line.ends_with(u'\r')) line.pop_back();
  return pelvanox::ToUtf8(line);
}

std::string ReadInput() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(in, &mode)) {
    // Echo goes off before the first prompt shows and stays off until the second line is in.
    const NoEcho quiet(in, mode);
    const std::string first = ReadConsoleLine(in, kPrompt);
    return BothTheSame(first, ReadConsoleLine(in, kPromptAgain));
  }
  _setmode(_fileno(stdin), _O_BINARY);
  return ReadAll(stdin);
}

bool OutIsTerminal() { return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

void Write(DWORD which, FILE* stream, const std::string& bytes) {
  if (bytes.empty()) return;
  const HANDLE h = GetStdHandle(which);
  if (IsConsole(h)) {
    // Only text reaches a console: export refuses to write its files there.
    const std::u16string text = pelvanox::FromUtf8(pelvanox::ctl::TerminalLines(bytes));
    DWORD written = 0;
    WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  _setmode(_fileno(stream), _O_BINARY);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void WriteOut(const std::string& bytes) { Write(STD_OUTPUT_HANDLE, stdout, bytes); }
void WriteErr(const std::string& bytes) { Write(STD_ERROR_HANDLE, stderr, bytes); }
#else
// The terminal as it was before echo went off, for a signal handler to put back: whichever way
// the process ends or stops, the shell must not get a terminal that hides what is typed.
termios gSaved{};
termios gQuiet{};
volatile std::sig_atomic_t gEchoOff = 0;

// Every signal whose default action ends the process: all but those no handler can catch and
// those that are ignored, or stop the process, by default.
bool EndsByDefault(int signal) {
  switch (signal) {
    case SIGKILL: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
      return false;
    default:
      return true;
  }
}

extern "C" void EndWithEchoBack(int signal) {
  if (gEchoOff != 0) tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
  // The handler was reset as it ran: the signal ends the process as it would have.
  raise(signal);
}

extern "C" void StopWithEchoBack(int) {
  const int saved = errno;
  if (gEchoOff != 0) tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
  raise(SIGSTOP);
  // Continued: the prompt is still waiting for a hidden line.
  if (gEchoOff != 0) tcsetattr(STDIN_FILENO, TCSANOW, &gQuiet);
  errno = saved;
}

// Turns the terminal's echo off for its lifetime, and back on for a signal that ends or stops
// the process meanwhile.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &gSaved) != 0) return;
    gQuiet = gSaved;
    gQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction ending {};
    ending.sa_handler = EndWithEchoBack;
    ending.sa_flags = SA_RESETHAND;
    sigemptyset(&ending.sa_mask);
    // A signal the parent had ignored (nohup, a shell's trap '' PIPE) stays ignored, and one
    // already handled (a sanitizer's) is left to its handler.
    for (int signal = 1; signal < NSIG; ++signal) {
      if (!EndsByDefault(signal) || sigaction(signal, nullptr, &before_[signal]) != 0) continue;
      if ((before_[signal].sa_flags & SA_SIGINFO) != 0 || before_[signal].sa_handler != SIG_DFL) continue;
      installed_[signal] = sigaction(signal, &ending, nullptr) == 0;
    }
    struct sigaction stop {};
    stop.sa_handler = StopWithEchoBack;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &beforeStop_);
    gEchoOff = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &gQuiet);
  }
  ~NoEcho() {
    if (gEchoOff == 0) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    gEchoOff = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (installed_[signal]) sigaction(signal, &before_[signal], nullptr);
    }
    sigaction(SIGTSTP, &beforeStop_, nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  struct sigaction before_[NSIG] {};
  bool installed_[NSIG] = {};
  struct sigaction beforeStop_ {};
};

std::string ReadTerminalLine(const char* prompt) {
  std::fputs(prompt, stderr);
  std::string line;
  std::getline(std::cin, line);
  std::fputs("\n", stderr);
  return line;
}

std::string ReadInput() {
  if (isatty(STDIN_FILENO)) {
    // Echo goes off before the first prompt shows and stays off until the second line is in:
    // what is typed at once, or ahead, must not show either.
    const NoEcho quiet;
    const std::string first = ReadTerminalLine(kPrompt);
    return BothTheSame(first, ReadTerminalLine(kPromptAgain));
  }
  return ReadAll(stdin);
}

bool OutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

// A terminal gets nothing that could drive it, a pipe the exact bytes.
void Write(int fd, FILE* stream, const std::string& bytes) {
  const std::string shown = isatty(fd) ? pelvanox::ctl::TerminalLines(bytes) : bytes;
  std::fwrite(shown.data(), 1, shown.size(), stream);
  std::fflush(stream);
}

void WriteOut(const std::string& bytes) { Write(STDOUT_FILENO, stdout, bytes); }
void WriteErr(const std::string& bytes) { Write(STDERR_FILENO, stderr, bytes); }
#endif

// Collects what a command writes and hands it on at each flush, so that lines show as they are
// done and a console gets whole UTF-8 sequences.
class Forward : public std::stringbuf {
 public:
  explicit Forward(void (*write)(const std::string&)) : write_(write) {}
  ~Forward() override { Forward::sync(); }
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

 protected:
  int sync() override {
    write_(str());
    str({});
    return 0;
  }

 private:
  void (*write_)(const std::string&);
};

}  // namespace

int main(int argc, char** argv) {
  Forward outBuffer(WriteOut);
  Forward errBuffer(WriteErr);
  std::ostream out(&outBuffer);
  std::ostream err(&errBuffer);
  const int code = pelvanox::ctl::Run(argc, argv, {ReadInput, out, err, OutIsTerminal()});
  out.flush();
  err.flush();
  return code;
}
