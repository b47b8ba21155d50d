// Runs a piece of a test as another user, in a child process, for what only other accounts
// show: shared folders, planted files and locks.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace pelvanox::testing {

// An administrators' group and a member, none of them in the account database: the kernel
// needs no entry to give a process these IDs.
inline constexpr gid_t kAdmins = 4300;
inline constexpr uid_t kMemberA = 4301;

// What `f` returns when run in a child process as `uid`, with its own group and `group` beside
// it (root, 0, runs unchanged); "cannot become ..." when the IDs could not be taken.
inline std::string RunAs(uid_t uid, gid_t group, const std::function<std::string()>& f) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const gid_t groups[] = {group};
    std::string result = "cannot become uid " + std::to_string(uid);
    if (uid == 0 || (::setgroups(1, groups) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)) result = f();
    (void)!::write(out[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

}  // namespace pelvanox::testing
