/*
 * Builds the program's per-user folder paths from the XDG variables and HOME, and wraps POSIX
 * calls for private folders, whole-file reads, appends and replacement through a temporary file.
 * Each helper returns false on failure with errno left from the failing call where one is made.
 * WriteAll is the shared write loop behind the atomic write and the append.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to "/tmp".
  return home && *home ? home : "/tmp";
}

std::string XdgDir(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  // XDG base directories: relative values are to be ignored.
  if (value && value[0] == '/') return std::string(value) + "/Orbalux";
  // A relative or unset value lands here: with HOME=/home/u and no XDG_STATE_HOME, StateDir gives
  // "/home/u/.local/state/Orbalux".
  return HomeDir() + "/" + fallbackBelowHome + "/Orbalux";
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried, and a short write moves done on, so the loop
      // ends only when every byte is written or a real error occurs.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::string StateDir() { return XdgDir("XDG_STATE_HOME", ".local/state"); }

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 keeps the root: "/etc" gives "/", while "a/b" gives "a".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  auto parent = std::filesystem::path(dir).parent_path();
  // Errors from creating the parents are ignored here; the mkdir below then fails and reports
  // them.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // EEXIST is accepted, so a folder that already exists keeps its current mode; the stat below
  // only checks that it is a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".XXXXXX";
  // The temporary file sits beside the target, so the rename stays within one file system.
  int fd = ::mkstemp(temp.data());  // mkstemp creates 0600
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // The descriptor is closed even after a failed write, and a failing close also fails the call.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  // errno is saved so that the unlink cannot overwrite the error being reported.
  int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

bool ReadFile(const std::string& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool AppendFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  return (::close(fd) == 0) && ok;
}

bool RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

}  // namespace platform
