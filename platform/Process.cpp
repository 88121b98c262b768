/*
 * Starts a program through posix_spawnp with the caller's environment and standard input from
 * /dev/null. When output is given, the child's standard output is a pipe that the parent drains
 * until end of file before waiting for the child.
 */
#include "platform/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    // O_CLOEXEC keeps the read end out of the child; dup2 gives the child a standard output
    // without that flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    ::close(pipeFds[1]);
    if (error == 0) {
      char buffer[4096];
      ssize_t n;
      // Reading to end of file before waitpid keeps the child from blocking on a full pipe.
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        output->append(buffer, static_cast<size_t>(n));
      }
    }
    ::close(pipeFds[0]);
  }
  if (error != 0) {
    // posix_spawnp returns its error number rather than setting errno.
    errno = error;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // Death by a signal maps to 128 plus the signal number: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace platform
