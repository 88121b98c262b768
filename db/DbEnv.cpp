// DbEnv.cpp — bridges from the engine to the program's shared state.
//
// Until the program's settings store is reachable from here, defaults are
// used and the state folder follows the XDG rules directly.
#include "db/DbEnv.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace dbenv {

int SettingInt(const char* section, const char* key, int def) { return def; }

std::string StateDir() {
  std::string dir;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
    dir = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dir = std::string(h) + "/.local/state";
  } else {
    dir = "/tmp";
  }
  ::mkdir(dir.c_str(), 0700);
  dir += "/Orbalux";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

void Inform(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace dbenv
