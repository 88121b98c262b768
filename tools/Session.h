// What the subcommands that act for a local user share: opening the store,
// the local log-in (the password is the first line of standard input, as
// at the program's own log-in) and choosing a service by name or id.
#pragma once
#include <string>

class cBbs;

namespace tool {

// Prints "orbalux-tool COMMAND: " and the store's last error line; 1.
int StoreFailure(const char* command, cBbs& db);
// Prints "orbalux-tool COMMAND: WHY" (WHY in ISO 8859-1); 1.
int Failure(const char* command, const std::string& why);

// Opens the store and logs the local user in; 0 or an exit code (the
// reason already printed). A store another program holds is refused here.
int OpenAndLogIn(const char* command, cBbs& db, const std::string& file, const std::string& identity);
// Makes the service with this name or id current for the slot and copies
// its record; 0 or an exit code.
int SelectService(const char* command, cBbs& db, int slot, const std::string& service, unsigned char* bbs);
// Both of the above.
int OpenAsUser(const char* command, cBbs& db, const std::string& file, const std::string& service,
               const std::string& identity, int slot, unsigned char* bbs);

// "yes"/"no" (also "on"/"off", "1"/"0"); -1 for anything else.
int YesNo(const std::string& word);

}  // namespace tool
