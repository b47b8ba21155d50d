// Ends the test program at once when a call blocks past a few seconds, as opening a FIFO that
// waits for a writer would: a failure in seconds rather than at the test run's time-out.
#pragma once

#include <signal.h>
#include <unistd.h>

namespace pelvanox::testing {

class HangGuard {
 public:
  explicit HangGuard(unsigned seconds = 10) noexcept {
    struct sigaction action {};
    action.sa_handler = [](int) {
      static constexpr char kMessage[] = "\nHangGuard: a call blocked; ending the test program\n";
      (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      ::_exit(124);
    };
    ::sigaction(SIGALRM, &action, &previous_);
    ::alarm(seconds);
  }
  ~HangGuard() {
    ::alarm(0);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace pelvanox::testing
