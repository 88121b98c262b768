// orbalux-tool new / services: creating a store with its default services
// and one local user, and listing the services of a store.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "tools/Commands.h"

using namespace store;

namespace {

constexpr const char* kNewUsage = "new FILE --user ID [--name FULL-NAME] [--no-services]";
constexpr const char* kServicesUsage = "services FILE";

// Turns a stored service type into the word shown in the listing; a type outside the four known
// ones prints "?".
const char* TypeName(int type) {
    switch (type) {
    case Bbs::LysKOM: return "lyskom";
    case Bbs::Mail: return "mail";
    case Bbs::News: return "news";
    case Bbs::Test: return "test";
    default: return "?";
    }
}

// The password comes from standard input only: a command line is visible
// to every user of the machine.
int CmdNew(const std::vector<std::string>& argsIn) {
    // A copy, because TakeOption and TakeFlag erase what they consume. For "new s.db --user ann
    // --no-services" only {"s.db"} is left, which the size check below expects.
    std::vector<std::string> args = argsIn;
    std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
    std::string name = Utf8ToLatin1(TakeOption(args, "--name"));
    bool services = !TakeFlag(args, "--no-services");
    // An empty identity, from a missing --user, is a usage error, just like a missing FILE or an
    // extra argument.
    if (args.size() != 1 || identity.empty()) return UsageError(kNewUsage);
    // The cap counts one byte beyond the text, so the longest identity allowed is IdentityCap - 1
    // characters, as the message says.
    if (identity.size() >= size_t(Luser::IdentityCap)) {
        std::fprintf(stderr, "orbalux-tool new: the identity has at most %i characters\n", Luser::IdentityCap - 1);
        return 2;
    }
    // The check comes before the password prompt, so an existing file fails without asking for
    // anything.
    if (access(args[0].c_str(), F_OK) == 0) {  // creating truncates: never over a store
        std::fprintf(stderr, "orbalux-tool new: %s exists\n", args[0].c_str());
        return 1;
    }
    // Read only after every argument check has passed, so a usage error never prompts.
    std::string password = Utf8ToLatin1(ReadPassword("Password: "));
    if (password.size() >= size_t(Luser::PasswordCap)) {
        std::fprintf(stderr, "orbalux-tool new: the password has at most %i characters\n", Luser::PasswordCap - 1);
        return 2;
    }
    cBbs db;
    // With services false (--no-services) the store is made without its default services.
    if (db.New(args[0].c_str(), services) < 0) {
        std::fprintf(stderr, "orbalux-tool new: %s\n", Latin1ToUtf8(db.LastErrorLine()).c_str());
        return 1;
    }
    // Zero-filled, so every field not set below, and the bytes after each text, are zero.
    unsigned char luser[Luser::Size] = {};
    SetU32(luser, Luser::Flags, 1);  // the first local user administers the program
    SetText(luser, Luser::Identity, Luser::IdentityCap, identity);
    SetText(luser, Luser::Password, Luser::PasswordCap, password);
    SetText(luser, Luser::FullName, Luser::FullNameCap, name.empty() ? identity : name);
    int result = db.AddLuser(0, luser);
    // The record and the password copy are wiped before the result is checked, so both the failure
    // path and the success path clear them.
    std::fill(std::begin(luser), std::end(luser), 0);
    std::fill(password.begin(), password.end(), '\0');
    if (result < 0) {
        std::fprintf(stderr, "orbalux-tool new: %s\n", Latin1ToUtf8(db.LastErrorLine()).c_str());
        return 1;
    }
    db.Close();
    return 0;
}

int CmdServices(const std::vector<std::string>& args) {
    if (args.size() != 1) return UsageError(kServicesUsage);
    cBbs db;
    if (db.Open(args[0].c_str()) < 0) {
        std::fprintf(stderr, "orbalux-tool services: %s\n", Latin1ToUtf8(db.LastErrorLine()).c_str());
        return 1;
    }
    // A negative count is a store failure; it exits with 1 and prints no message.
    int n = db.CntBbs(0);
    if (n < 0) return 1;
    // The header widths match the row format below, column for column.
    std::printf("%-4s %-24s %-7s %-30s %-5s %-30s %-5s %s\n", "id", "name", "type", "host", "port",
                "host2", "port2", "flags");
    for (int i = 0; i < n; ++i) {
        unsigned char bbs[Bbs::Size];
        if (db.GetBbsIndex(0, bbs, i) < 0) return 1;
        // Fetched once, so the empty test and the printed value agree; an empty second host prints
        // "-".
        std::string host2 = GetText(bbs, Bbs::Host2, Bbs::Host2Cap);
        // Ports are read as signed 16-bit values and cast back to uint16_t, so a stored -1 prints
        // 65535. Flags print as at least four hex digits, such as 0x0001.
        std::printf("%-4li %-24s %-7s %-30s %-5i %-30s %-5i 0x%04X\n", long(GetI32(bbs, Bbs::Id)),
                    Latin1ToUtf8(GetText(bbs, Bbs::Name, Bbs::NameCap)).c_str(),
                    TypeName(GetI16(bbs, Bbs::Type)),
                    Latin1ToUtf8(GetText(bbs, Bbs::Host, Bbs::HostCap)).c_str(), uint16_t(GetI16(bbs, Bbs::Port)),
                    host2.empty() ? "-" : Latin1ToUtf8(host2).c_str(), uint16_t(GetI16(bbs, Bbs::Port2)),
                    unsigned(GetU32(bbs, Bbs::Flags)));
    }
    db.Close();
    return 0;
}

}  // namespace

// Binds the word new to CmdNew, with the same usage line that UsageError prints.
ORBALUX_TOOL_COMMAND(new, kNewUsage, "create a store with the default services and one local user", CmdNew);
ORBALUX_TOOL_COMMAND(services, kServicesUsage, "list the services of a store", CmdServices);
