// DbEnv.cpp — bridges from the engine to the program's shared state: the
// settings store, the state folder and the asker.
#include "db/DbEnv.h"

#include "app/Hooks.h"
#include "app/Util.h"

namespace dbenv {

int SettingInt(const char* section, const char* key, int def) {
  cUtil util;
  return util.Settings().GetInt(section, key, def);
}

std::string StateDir() {
  cUtil util;
  return util.StateDir();
}

void Inform(const std::string& text) { ShowMessage(text, MB_OK | MB_ICONINFORMATION, 0); }

}  // namespace dbenv
