// The uninstaller: starts the system's removal of the installed package and
// returns at once, without waiting and without a window of its own. Its exit
// code keeps the old start-call convention: above 31 means the removal
// program was started; 0 to 31 are the start's error values.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace uninstall {

// The package under which the product is installed (the product code of the
// installer package on the old platform).
inline constexpr const char* kPackageName = "orbalux";

// The fixed command: the removal of the package, with the system's own
// authentication dialog as the confirmation. Never run through a shell.
std::vector<std::string> RemovalCommand();

// Starts a program with arguments, without waiting; returns 0 when started,
// else an errno value.
using Starter = std::function<int(const std::vector<std::string>& argv)>;
int SpawnDetached(const std::vector<std::string>& argv);

// Start result (0 or errno) to the exit code: 33 when started, else 0..31.
int ExitCodeFor(int startError);

// The whole program: the arguments are ignored.
int Run(const Starter& start);

}  // namespace uninstall
