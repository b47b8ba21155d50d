// pelvanoxctl: the process around the commands. Standard input and output are UTF-8 bytes; a
// Windows console is spoken to in UTF-16, whatever its code page.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <streambuf>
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
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

using pelvanox::ctl::kMaxInput;
using pelvanox::ctl::kSystemError;
using pelvanox::ctl::ToolError;

// Each returns 0 once every byte is written, else the errno of why not.
int WriteOut(const std::string& bytes);
int WriteErr(const std::string& bytes);

// Words for when memory or standard output failed: written as they are, without allocating.
void LastWords(const char* first, const char* second = "", const char* third = "");

// A prompt that cannot show must not wait for a hidden line.
void Prompt(const char* text) {
  if (WriteErr(text) != 0) throw ToolError(kSystemError, "cannot write the prompt to standard error");
}

// One byte more than allowed, so that the command can tell too much from enough. A read that
// fails is no end of input: an empty string would be taken for one typed.
std::string ReadAll(FILE* stream) {
  std::string bytes;
  char buffer[4096];
  for (std::size_t n; bytes.size() <= kMaxInput && (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
    bytes.append(buffer, n);
  }
  if (std::ferror(stream)) {
    throw ToolError(kSystemError, std::string("cannot read standard input: ") + std::strerror(errno));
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
  Prompt(prompt);
  std::u16string line;
  wchar_t unit = 0;
  DWORD got = 0;
  while (line.size() <= kMaxInput && ReadConsoleW(in, &unit, 1, &got, nullptr) && got == 1 && unit != L'\n') {
    line += static_cast<char16_t>(unit);
  }
  Prompt("\n");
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

int Write(DWORD which, FILE* stream, const std::string& bytes) {
  if (bytes.empty()) return 0;
  const HANDLE h = GetStdHandle(which);
  if (IsConsole(h)) {
    // Only text reaches a console: export refuses to write its files there.
    const std::u16string text = pelvanox::FromUtf8(pelvanox::ctl::TerminalLines(bytes));
    DWORD written = 0;
    const bool whole = WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
                       written == text.size();
    return whole ? 0 : EIO;
  }
  _setmode(_fileno(stream), _O_BINARY);
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() && std::fflush(stream) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

int WriteOut(const std::string& bytes) { return Write(STD_OUTPUT_HANDLE, stdout, bytes); }
int WriteErr(const std::string& bytes) { return Write(STD_ERROR_HANDLE, stderr, bytes); }

void LastWords(const char* first, const char* second, const char* third) {
  for (const char* words : {first, second, third}) std::fputs(words, stderr);
  std::fflush(stderr);
}

// Nothing to close: every write was flushed and checked.
int CloseOut() { return 0; }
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
  Prompt(prompt);
  std::string line;
  std::getline(std::cin, line);
  Prompt("\n");
  return line;
}

// Standard descriptors the caller closed, held by /dev/null so that no file the tool opens takes
// their number: what is meant for a closed standard output would land in that file.
bool gClosed[3] = {};

void HoldClosedDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    gClosed[fd] = true;
    open("/dev/null", O_RDWR);  // the lowest free number: this one
  }
}

std::string ReadInput() {
  if (gClosed[STDIN_FILENO]) throw ToolError(kSystemError, "cannot read standard input: it is closed");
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

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A terminal gets nothing that could drive it, a pipe the exact bytes.
int Write(int fd, const std::string& bytes) {
  if (bytes.empty()) return 0;
  if (gClosed[fd]) return EBADF;
  return isatty(fd) ? WriteAll(fd, pelvanox::ctl::TerminalLines(bytes)) : WriteAll(fd, bytes);
}

int WriteOut(const std::string& bytes) { return Write(STDOUT_FILENO, bytes); }
int WriteErr(const std::string& bytes) { return Write(STDERR_FILENO, bytes); }

void LastWords(const char* first, const char* second, const char* third) {
  for (const char* words : {first, second, third}) WriteAll(STDERR_FILENO, words);
}

// As close_stdout does: on some file systems the last of the output fails only at the close.
int CloseOut() {
  if (gClosed[STDOUT_FILENO] || ::close(STDOUT_FILENO) == 0 || errno == EINTR) return 0;
  return errno;
}
#endif

// A stream's bytes on their way out, held until the command flushes them and then written whole,
// so that lines show as they are done and a console gets whole UTF-8 sequences. The first write
// that fails is kept, and nothing is written after it: the output has no hole. Bytes are added
// whole or not at all (std::string::append), so that memory that runs out leaves no piece.
class Forward : public std::streambuf {
 public:
  using Writer = int (*)(const std::string&);
  explicit Forward(Writer write) : write_(write) {}
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  int error() const { return error_; }
  // Forgets what was not handed on: a line that a failed command did not finish.
  void Drop() noexcept { pending_.clear(); }
  // Throws std::bad_alloc where a terminal's escaping needs memory it cannot get.
  void Send() {
    if (!pending_.empty() && error_ == 0) error_ = write_(pending_);
    pending_.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* bytes, std::streamsize n) override {
    pending_.append(bytes, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    Send();
    return 0;
  }

 private:
  Writer write_;
  std::string pending_;
  int error_ = 0;
};

// Noted when an allocation failed anywhere in the run: a library that swallowed the failure (CLI11
// builds its help in a string stream) may have handed on a cut text as a whole one.
void RanOut() {
  pelvanox::ctl::NoteOutOfMemory();
  throw std::bad_alloc();
}

// The exit code once the output is out: a write or close that failed is a failure, whatever the
// command did. A reader that went away (EPIPE, where SIGPIPE is ignored) is told nothing, as a
// pipe's end is by any tool.
int Finish(int code, const Forward& out, const Forward& err) {
  int outError = out.error();
  if (const int closed = CloseOut(); outError == 0) outError = closed;
  if (outError == EPIPE) return kSystemError;
  if (outError != 0) {
    LastWords("pelvanoxctl: cannot write standard output: ", std::strerror(outError), "\n");
    return kSystemError;
  }
  return err.error() != 0 ? kSystemError : code;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  HoldClosedDescriptors();
#endif
  Forward outBuffer(WriteOut);
  Forward errBuffer(WriteErr);
  int code = kSystemError;
  try {
    std::ostream out(&outBuffer);
    std::ostream err(&errBuffer);
    std::set_new_handler(RanOut);
    code = pelvanox::ctl::Run(argc, argv, {ReadInput, out, err, OutIsTerminal()});
    // Success, or a usage error, in a run where memory ran out may rest on a swallowed failure;
    // a command's own failure names what failed.
    if (pelvanox::ctl::RanOutOfMemory() && (code == pelvanox::ctl::kOk || code == pelvanox::ctl::kUsage)) throw std::bad_alloc();
    if (code != pelvanox::ctl::kOk) outBuffer.Drop();
    outBuffer.Send();
    errBuffer.Send();
  } catch (const std::bad_alloc&) {
    outBuffer.Drop();
    errBuffer.Drop();
    LastWords(pelvanox::ctl::kOutOfMemory);
    code = kSystemError;
  }
  return Finish(code, outBuffer, errBuffer);
}
