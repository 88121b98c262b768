// orbalux-tool: runs the core's operations from the command line, on the
// same code paths as the windows. See Commands.h for the subcommands.
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "app/Util.h"
#include "tools/Commands.h"

namespace {
// A function-local static is built on first use, so registrars in other files can add commands
// during static initialisation, whatever order that runs in.
std::vector<cToolCommand>& Registry() {
  static std::vector<cToolCommand> commands;
  return commands;
}

void PrintHelp() {
  std::printf("%s command-line tool\n\nusage: orbalux-tool COMMAND [ARGS]\n\n", BuildNameVersionText().c_str());
  for (const auto& c : ToolCommands()) std::printf("  %-40s %s\n", c.usage, c.summary);
  std::printf("  %-40s %s\n  %-40s %s\n", "--help", "this text", "--version", "the program's name and version");
}
}  // namespace

cToolRegistrar::cToolRegistrar(const cToolCommand& command) { Registry().push_back(command); }
const std::vector<cToolCommand>& ToolCommands() { return Registry(); }

std::string ReadPassword(const char* prompt) {
  // The prompt and echo-off apply only on a terminal; piped input is read silently, one line.
  bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "%s", prompt);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  // Drops the carriage return of a CRLF line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (terminal) {
    // Echo is restored right after the line is read.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  return line;
}

// Takes the first occurrence of name that has a value after it and removes both; a name in the
// last place is not taken and stays as a positional argument.
std::string TakeOption(std::vector<std::string>& args, const std::string& name, const std::string& def) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) {
      std::string value = args[i + 1];
      args.erase(args.begin() + i, args.begin() + i + 2);
      return value;
    }
  return def;
}

// Removes only the first occurrence; a repeated flag leaves a copy that breaks the positional
// count.
bool TakeFlag(std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) {
      args.erase(args.begin() + i);
      return true;
    }
  return false;
}

int UsageError(const char* usage) {
  std::fprintf(stderr, "usage: orbalux-tool %s\n", usage);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    PrintHelp();
    // No command at all is a usage error (2); asked-for help exits with 0.
    return argc < 2 ? 2 : 0;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("%s\n", BuildNameVersionText().c_str());
    return 0;
  }
  for (const auto& c : ToolCommands())
    if (!std::strcmp(argv[1], c.name)) {
      cUtil util;  // logs, settings and the shared state for the whole run
      return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
  std::fprintf(stderr, "orbalux-tool: unknown command '%s' (see --help)\n", argv[1]);
  return 2;
}
