// orbalux-tool add-service / service: what the service dialog does - a new
// service of a type, and the settings of one: its name, servers and ports,
// the local user's log-in and password on it, whether it takes part in
// connection runs, and the connection settings bits by readable names.
// The local user's password is the first line of standard input; a service
// password (--password) the second.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "clients/SrvThread.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "tools/Commands.h"
#include "tools/Security.h"
#include "tools/Session.h"

using namespace store;

namespace {

constexpr const char* kAddUsage = "add-service FILE --user ID --type lyskom|mail|news|test --name NAME";
constexpr const char* kServiceUsage =
    "service FILE SERVICE --user ID [--name N] [--host H] [--port P] [--host2 H] [--port2 P] [--login L] "
    "[--password] [--address A] [--full-name N] [--active yes|no] [--option NAME=yes|no ...] [--tls MODE] [--tls2 MODE] "
    "[--allow-plain-password yes|no] [--trust-certificate SHA256] [--trust-certificate2 SHA256] "
    "[--show-certificate]";
// The slot of the service dialog's lists.
constexpr int kSlot = 3;

// The connection settings bits of the own person, by the names the
// command line uses for them.
struct cOptionName {
  const char* name;
  uint32_t bit;
  const char* meaning;
};
// Both ApplyOption and --help read this table, so one new entry makes a setting both accepted and
// listed.
constexpr cOptionName kOptions[] = {
    {"fetch-texts", OPT_FETCH_TEXTS, "fetch new texts (LysKOM, news)"},
    {"send-texts", OPT_SEND_TEXTS, "send own texts (LysKOM) or articles (news)"},
    {"list-confs", OPT_LIST_CONFS, "fetch all conferences / the full newsgroup list"},
    {"new-confs", OPT_NEW_CONFS, "fetch new conferences (news)"},
    {"fetch-mail", OPT_FETCH_MAIL, "fetch new letters (mail)"},
    {"send-mail", OPT_SEND_MAIL, "send own letters (mail)"},
    {"delete-mail", OPT_DELETE_MAIL, "delete fetched letters on the server (mail)"},
    {"quoted-printable", OPT_QUOTED_PRINTABLE, "quoted-printable for outgoing mail"},
    {"stay-connected", OPT_STAY, "keep the connection open (LysKOM)"},
    {"reconnect", OPT_RECONNECT, "connect again after an error"},
    {"news-login", OPT_NEWS_LOGIN, "log-in may be needed (news)"},
    {"list-persons", OPT_LIST_PERSONS, "fetch all persons (LysKOM)"},
    {"program-chooses", OPT_PROGRAM_CHOOSES, "the program chooses which texts to fetch (LysKOM)"},
};

// Anything else, including the empty string from a missing --type, gives -1.
int TypeOf(const std::string& word) {
  if (word == "lyskom") return Bbs::LysKOM;
  if (word == "mail") return Bbs::Mail;
  if (word == "news") return Bbs::News;
  if (word == "test") return Bbs::Test;
  return -1;
}

// Whether a service of this name exists already (names pick services on
// the command line and in the windows, so they stay unique).
int NameTaken(cBbs& db, const std::string& name, int32_t except, bool& taken) {
  taken = false;
  int n = db.CntBbs(kSlot);
  if (n < 0) return -1;
  for (int i = 0; i < n; ++i) {
    unsigned char bbs[Bbs::Size];
    if (db.GetBbsIndex(kSlot, bbs, i) < 0) return -1;
    if (GetI32(bbs, Bbs::Id) != except && GetText(bbs, Bbs::Name, Bbs::NameCap) == name) taken = true;
  }
  return 0;
}

// cap counts the terminating byte, so a cap of 32 allows 31 characters. An embedded NUL is
// rejected because the stored text would end there. An empty value always fits.
bool FitsText(const char* command, const std::string& what, const std::string& value, int cap) {
  if (value.size() < size_t(cap) && value.find('\0') == std::string::npos) return true;
  std::fprintf(stderr, "orbalux-tool %s: %s has at most %i characters\n", command, what.c_str(), cap - 1);
  return false;
}

int CmdAddService(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
  int type = TypeOf(TakeOption(args, "--type"));
  std::string name = Utf8ToLatin1(TakeOption(args, "--name"));
  if (args.size() != 1 || identity.empty() || type < 0 || name.empty()) return UsageError(kAddUsage);
  if (!FitsText("add-service", "the name", name, Bbs::NameCap)) return 2;
  cBbs db;
  if (int r = tool::OpenAndLogIn("add-service", db, args[0], identity)) return r;
  bool taken = false;
  if (NameTaken(db, name, 0, taken) < 0) return tool::StoreFailure("add-service", db);
  if (taken) return tool::Failure("add-service", "a service named " + name + " exists already");
  // The record starts zeroed and gets only its type before AddBbs. The Id read afterwards, for the
  // update and for the printed line, is the one AddBbs leaves in bbs. The name is set only after
  // the add and written by UpdBbs.
  unsigned char bbs[Bbs::Size] = {};
  SetI16(bbs, Bbs::Type, int16_t(type));
  if (db.AddBbs(kSlot, bbs) < 0) return tool::StoreFailure("add-service", db);
  SetText(bbs, Bbs::Name, Bbs::NameCap, name);
  if (db.UpdBbs(kSlot, bbs, GetI32(bbs, Bbs::Id)) < 0) return tool::StoreFailure("add-service", db);
  if (db.Close() < 0) return tool::StoreFailure("add-service", db);
  std::printf("%li\n", long(GetI32(bbs, Bbs::Id)));
  return 0;
}

// "--port N": 1..65535, kept in the record's 16 bits.
bool TakePort(std::vector<std::string>& args, const char* option, unsigned char* bbs, int offset, bool& bad) {
  std::string text = TakeOption(args, option);
  if (text.empty()) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str(), &end, 10);
  if (*end || port < 1 || port > 65535) {
    bad = true;
    return false;
  }
  SetI16(bbs, offset, int16_t(uint16_t(port)));
  return true;
}

// "NAME=yes|no" into the settings word; false for an unknown name or value.
bool ApplyOption(const std::string& setting, uint32_t& settings) {
  size_t eq = setting.find('=');
  if (eq == std::string::npos) return false;
  int on = tool::YesNo(setting.substr(eq + 1));
  if (on < 0) return false;
  for (const auto& o : kOptions)
    if (setting.compare(0, eq, o.name) == 0 && std::string(o.name).size() == eq) {
      settings = on ? settings | o.bit : settings & ~o.bit;
      return true;
    }
  return false;
}

int CmdService(const std::vector<std::string>& argsIn) {
  static const char* cmd = "service";
  std::vector<std::string> args = argsIn;
  // --help is answered before any other option is parsed and without opening a database.
  if (TakeFlag(args, "--help")) {
    std::printf("usage: orbalux-tool %s\n\nconnection settings for --option NAME=yes|no:\n", kServiceUsage);
    for (const auto& o : kOptions) std::printf("  %-18s %s\n", o.name, o.meaning);
    std::printf("\nprotection of the connections:\n%s", kSecurityHelp);
    return 0;
  }
  std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
  std::string name = Utf8ToLatin1(TakeOption(args, "--name"));
  std::string host = Utf8ToLatin1(TakeOption(args, "--host"));
  std::string host2 = Utf8ToLatin1(TakeOption(args, "--host2"));
  std::string login = Utf8ToLatin1(TakeOption(args, "--login"));
  // The own person's key text: the e-mail address of a mail service.
  std::string address = Utf8ToLatin1(TakeOption(args, "--address"));
  std::string fullName = Utf8ToLatin1(TakeOption(args, "--full-name"));
  std::string active = TakeOption(args, "--active");
  bool password = TakeFlag(args, "--password");
  std::vector<std::string> options;
  for (std::string s; !(s = TakeOption(args, "--option")).empty();) options.push_back(s);
  cSecurityOptions security;
  std::string securityError;
  if (!TakeSecurityOptions(args, security, securityError)) {
    std::fprintf(stderr, "orbalux-tool service: %s\n", securityError.c_str());
    return 2;
  }
  // A scratch record that holds only the parsed ports; they are copied into the real record once
  // it has been read.
  unsigned char ports[Bbs::Size] = {};
  bool badPort = false;
  bool port = TakePort(args, "--port", ports, Bbs::Port, badPort);
  bool port2 = TakePort(args, "--port2", ports, Bbs::Port2, badPort);
  // The two remaining arguments must be the file and the service.
  if (args.size() != 2 || identity.empty() || badPort || (!active.empty() && tool::YesNo(active) < 0))
    return UsageError(kServiceUsage);
  // Every --option is checked against a throwaway word before the database is opened, so a bad
  // name or value changes nothing.
  uint32_t probe = 0;
  for (const auto& o : options)
    if (!ApplyOption(o, probe)) {
      std::fprintf(stderr, "orbalux-tool service: unknown setting %s (see service --help)\n", o.c_str());
      return 2;
    }
  if (!FitsText(cmd, "the name", name, Bbs::NameCap) || !FitsText(cmd, "the host", host, Bbs::HostCap) ||
      !FitsText(cmd, "the second host", host2, Bbs::Host2Cap) || !FitsText(cmd, "the log-in", login, User::LoginCap) ||
      !FitsText(cmd, "the address", address, User::KeyCap) || !FitsText(cmd, "the full name", fullName, User::FullNameCap))
    return 2;
  // The string is built with length 3 so that its NUL is part of the search set; a plain literal
  // would end before it.
  for (const std::string* value : {&login, &address, &fullName})
    if (value->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      std::fprintf(stderr, "orbalux-tool %s: a value may not hold a line break\n", cmd);
      return 2;
    }

  cBbs db;
  unsigned char bbs[Bbs::Size];
  if (int r = tool::OpenAsUser(cmd, db, args[0], args[1], identity, kSlot, bbs)) return r;
  // Showing certificates returns straight away, and no settings are changed.
  if (security.show) return ShowServiceCertificates(db, kSlot, bbs);
  std::string secret;
  // The service password is read only here, after OpenAsUser, so it is the second line of standard
  // input.
  if (password) {
    secret = Utf8ToLatin1(ReadPassword("Service password: "));
    if (!FitsText(cmd, "the service password", secret, User::PasswordCap)) return 2;
  }
  int32_t bbsId = GetI32(bbs, Bbs::Id);
  // The uniqueness check skips this service's own Id.
  if (!name.empty()) {
    bool taken = false;
    if (NameTaken(db, name, bbsId, taken) < 0) return tool::StoreFailure(cmd, db);
    if (taken) return tool::Failure(cmd, "a service named " + name + " exists already");
    SetText(bbs, Bbs::Name, Bbs::NameCap, name);
  }
  if (!host.empty()) SetText(bbs, Bbs::Host, Bbs::HostCap, host);
  if (!host2.empty()) SetText(bbs, Bbs::Host2, Bbs::Host2Cap, host2);
  if (port) std::memcpy(bbs + Bbs::Port, ports + Bbs::Port, 2);
  if (port2) std::memcpy(bbs + Bbs::Port2, ports + Bbs::Port2, 2);
  // Receives which ports were given along with the security options.
  FollowPorts(bbs, port, port2, security);
  if (ChangesSecurity(security) && ApplySecurityOptions(db, kSlot, bbs, security) != 0) return 1;
  // The service record is written before the user record and the active flag are changed.
  if (db.UpdBbs(kSlot, bbs, bbsId) < 0) return tool::StoreFailure(cmd, db);

  if (password || !login.empty() || !address.empty() || !fullName.empty() || !options.empty()) {
    std::vector<unsigned char> user(User::Size);
    db.GetSlotUser(kSlot, user.data());
    // An Id of 0 in the slot's user record means there is no person on the service to change.
    if (GetI32(user.data(), User::Id) == 0) return tool::Failure(cmd, "the local user has no person on the service");
    if (!login.empty()) SetText(user.data(), User::Login, User::LoginCap, login);
    if (!address.empty()) SetText(user.data(), User::Key, User::KeyCap, address);
    if (!fullName.empty()) SetText(user.data(), User::FullName, User::FullNameCap, fullName);
    if (password) SetText(user.data(), User::Password, User::PasswordCap, secret);
    uint32_t settings = GetU32(user.data(), User::Settings);
    // Options are applied in command-line order, so "fetch-mail=yes" followed by "fetch-mail=no"
    // leaves the bit cleared.
    for (const auto& o : options) ApplyOption(o, settings);
    SetU32(user.data(), User::Settings, settings);
    int r = db.UpdUser(kSlot, user.data());
    // The user record and the secret are wiped before the update's result is checked, so the
    // failure path does not leave them in memory.
    std::fill(user.begin(), user.end(), 0);
    std::fill(secret.begin(), secret.end(), '\0');
    if (r < 0) return tool::StoreFailure(cmd, db);
  }
  if (!active.empty()) {
    unsigned char lubbs[Lubbs::Size];
    if (db.GetLubbs(kSlot, lubbs, bbsId) < 0) return tool::StoreFailure(cmd, db);
    // Bit 0 of the Lubbs flags is the one --active sets or clears.
    SetBit(lubbs, Lubbs::Flags, 0, tool::YesNo(active) == 1);
    if (db.UpdLubbs(kSlot, lubbs, bbsId) < 0) return tool::StoreFailure(cmd, db);
  }
  if (db.Close() < 0) return tool::StoreFailure(cmd, db);
  return 0;
}

}  // namespace

// Registered by hand because the name holds a hyphen.
static const cToolRegistrar toolRegistrarAddService(
    {"add-service", kAddUsage, "add a service (inactive until `service --active yes`)", CmdAddService});
ORBALUX_TOOL_COMMAND(service, kServiceUsage,
                     "change a service's settings (service --help lists the connection settings)", CmdService);
