// DbEnv.h — the few things the engine needs from the program around it:
// settings, the state folder for its trace, the program's error log and the
// asker for the two message boxes the engine shows. Kept in one place so the
// engine builds and is tested without the windows.
#pragma once

#include <string>

namespace dbenv {

// "Database"/"CheckTree" style integer settings, with a default.
int SettingInt(const char* section, const char* key, int def);
// Folder for logs and traces (created 0700).
std::string StateDir();
// A message box with an OK button (the engine only informs).
void Inform(const std::string& text);

}  // namespace dbenv
