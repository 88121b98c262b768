/*
 * Holds the steps that user-level subcommands share: opening the store, logging the local user in
 * with a password read from standard input, and making a service current. Each step returns 0, or
 * 1 after printing a message, so callers chain them with if (int r = ...) return r, as OpenAsUser
 * does.
 */
#include "tools/Session.h"

#include <cstdio>
#include <vector>

#include "app/Latin1.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "tools/Commands.h"

using namespace store;

namespace tool {

int StoreFailure(const char* command, cBbs& db) {
  return Failure(command, db.LastErrorLine());
}

int Failure(const char* command, const std::string& why) {
  std::fprintf(stderr, "orbalux-tool %s: %s\n", command, Latin1ToUtf8(why).c_str());
  return 1;
}

int OpenAndLogIn(const char* command, cBbs& db, const std::string& file, const std::string& identity) {
  if (db.Open(file.c_str()) < 0) return StoreFailure(command, db);
  std::string password = Utf8ToLatin1(ReadPassword("Password: "));
  int index = db.CheckLogin(0, identity, password);
  // The password copy is overwritten before any of the returns below.
  std::fill(password.begin(), password.end(), '\0');
  // kNotFound is told apart from other negative results, so a bad log-in gets its own message
  // instead of the store's error line.
  if (index == cBbs::kNotFound) return Failure(command, "wrong identity or password");
  if (index < 0 || db.SelectLuser(index) < 0) return StoreFailure(command, db);
  return 0;
}

int SelectService(const char* command, cBbs& db, int slot, const std::string& service, unsigned char* bbs) {
  std::string wanted = Utf8ToLatin1(service);
  int n = db.CntBbs(slot);
  if (n < 0) return StoreFailure(command, db);
  for (int i = 0; i < n; ++i) {
    if (db.GetBbsIndex(slot, bbs, i) < 0) return StoreFailure(command, db);
    // A service matches by name or by its id in decimal, so "12" matches id 12 as well as a
    // service named 12; the first match in index order wins.
    if (GetText(bbs, Bbs::Name, Bbs::NameCap) == wanted || std::to_string(GetI32(bbs, Bbs::Id)) == wanted) {
      if (db.SetBbs(slot, GetI32(bbs, Bbs::Id)) < 0) return StoreFailure(command, db);
      return 0;
    }
  }
  return Failure(command, "no service " + wanted);
}

int OpenAsUser(const char* command, cBbs& db, const std::string& file, const std::string& service,
               const std::string& identity, int slot, unsigned char* bbs) {
  if (int r = OpenAndLogIn(command, db, file, identity)) return r;
  return SelectService(command, db, slot, service, bbs);
}

int YesNo(const std::string& word) {
  if (word == "yes" || word == "on" || word == "1") return 1;
  if (word == "no" || word == "off" || word == "0") return 0;
  // Any other word, including an empty one, gives -1.
  return -1;
}

}  // namespace tool
