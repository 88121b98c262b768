// Where the program keeps its files on this system, and small file helpers
// that every layer shares: private folders, atomic replacement, the path of
// the running program.
#pragma once
#include <string>

namespace platform {

// $XDG_CONFIG_HOME/Orbalux (default ~/.config/Orbalux): the settings file.
std::string ConfigDir();
// $XDG_STATE_HOME/Orbalux (default ~/.local/state/Orbalux): logs and traces.
std::string StateDir();
// Full path of the running program file ("" when it cannot be read).
std::string ExecutablePath();
// The folder part of a path, without the last separator ("." for a bare name).
std::string DirName(const std::string& path);

// Creates the folder and its missing parents; the last one is made 0700.
// Returns false (errno set) when it cannot be made or is not a folder.
bool MakePrivateDir(const std::string& dir);

// Replaces the file with the given bytes through a temporary file in the same
// folder that is synced and renamed, so readers see the old or the new whole
// file and never a torn one. The file is created 0600.
bool WriteFileAtomic(const std::string& path, const std::string& bytes);

// Reads a whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& bytes);

// Appends bytes with one write() on a file opened O_APPEND (created 0600),
// so lines from several threads or processes never interleave.
bool AppendFile(const std::string& path, const std::string& bytes);

// Removes a folder and everything below it; false when something stayed.
bool RemoveTree(const std::string& dir);

}  // namespace platform
