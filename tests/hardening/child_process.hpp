// SPDX-License-Identifier: MIT
// Work that may end the process (a driver's halt never returns) runs in a child: what it writes
// to the pipe it is given comes back as the answer, whatever way the child ends.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace imagegate::testing {

// Writes the text to the pipe, all of it.
inline void SendToParent(int pipe, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t wrote = write(pipe, text.data() + sent, text.size() - sent);
    if (wrote <= 0) return;
    sent += static_cast<size_t>(wrote);
  }
}

// Runs work(pipe) in a forked child, which then ends with _exit(0) if work returns; gives what
// the child wrote to the pipe.
inline std::string RunInChild(const std::function<void(int pipe)>& work) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    work(ends[1]);
    _exit(0);
  }
  close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return answer;
}

}  // namespace imagegate::testing
