// Starting other programs without a shell: the arguments reach the program
// as they are, so nothing in them can change what runs.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Runs the program (looked up in PATH when the name has no '/'), waits for
// it and returns its exit status, or -1 (errno set) when it could not start.
// Its standard output is collected into output when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace platform
