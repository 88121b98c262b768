// orbalux-tool: the command-line face of the core. Each subcommand lives in
// its own source in this folder and registers itself with
//   ORBALUX_TOOL_COMMAND(check, "check FILE", "check every index of a database", CmdCheck);
// where CmdCheck is `int CmdCheck(const std::vector<std::string>& args)`
// (args without the program and subcommand names) returning the exit code.
// Conventions: errors to standard error, exit 0 on success, 1 on a failure,
// 2 on wrong usage; passwords only from standard input (ReadPassword).
#pragma once
#include <string>
#include <vector>

using ToolFunction = int (*)(const std::vector<std::string>& args);

struct cToolCommand {
  const char* name;
  const char* usage;    // "check FILE"
  const char* summary;  // one line for --help
  ToolFunction run;
};

// Registration happens while the program starts, before main.
struct cToolRegistrar {
  explicit cToolRegistrar(const cToolCommand& command);
};
const std::vector<cToolCommand>& ToolCommands();

#define ORBALUX_TOOL_COMMAND(id, usage, summary, function) \
  static const cToolRegistrar toolRegistrar_##id({#id, usage, summary, function})

// Reads one line from standard input (without echo when it is a terminal).
std::string ReadPassword(const char* prompt);
// "--name VALUE" from args (removed from args when found); def when absent.
std::string TakeOption(std::vector<std::string>& args, const std::string& name, const std::string& def = "");
bool TakeFlag(std::vector<std::string>& args, const std::string& name);
// Prints "usage: orbalux-tool USAGE" to standard error and returns 2.
int UsageError(const char* usage);
