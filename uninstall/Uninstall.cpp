#include "uninstall/Uninstall.h"

#include <cerrno>
#include <spawn.h>

extern char** environ;

namespace uninstall {

std::vector<std::string> RemovalCommand() {
  return {"/usr/bin/pkexec", "/usr/bin/apt-get", "remove", "-y", kPackageName};
}

int SpawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
}

int ExitCodeFor(int startError) {
  // The old start call's values: 0 out of resources, 2 file not found,
  // 3 path not found, 5 access denied, 11 bad executable format.
  switch (startError) {
    case 0: return 33;
    case ENOMEM: case EAGAIN: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: return 5;
    case ENOEXEC: return 11;
    default: return 31;
  }
}

int Run(const Starter& start) { return ExitCodeFor(start(RemovalCommand())); }

}  // namespace uninstall
