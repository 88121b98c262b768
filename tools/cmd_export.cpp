// orbalux-tool export / import: a service's export file written from and
// read into a store, through the same background job the windows start.
// The local user logs in with the password from standard input; the
// import's questions are answered by --yes or --no (default no), and its
// messages go to standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "app/Hooks.h"
#include "app/Latin1.h"
#include "outgoing/ExportText.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "tools/Commands.h"

using namespace store;

namespace {

constexpr const char* kExportUsage = "export DB SERVICE FILE --user ID";
constexpr const char* kImportUsage = "import DB SERVICE FILE --user ID [--yes | --no]";

class cFlagAsker : public cAsker {
public:
    explicit cFlagAsker(bool yes) : m_yes(yes) {}
    int Ask(const cMessageBox& box) override {
        std::fprintf(stderr, "%s\n", Latin1ToUtf8(box.text).c_str());
        unsigned type = box.type & MB_TYPEMASK;
        if (type == MB_YESNO || type == MB_YESNOCANCEL) return m_yes ? IDYES : IDNO;
        if (type == MB_OKCANCEL) return m_yes ? IDOK : IDCANCEL;
        return IDOK;
    }

private:
    bool m_yes;
};

// Opens the store, logs the local user in and finds the service by name
// (or by id); the service id, or -1 after a message.
int32_t OpenService(cBbs& db, const char* cmd, const std::string& file, const std::string& service,
                    const std::string& identity) {
    if (db.Open(file.c_str()) < 0) {
        std::fprintf(stderr, "orbalux-tool %s: %s\n", cmd, Latin1ToUtf8(db.LastErrorLine()).c_str());
        return -1;
    }
    std::string password = Utf8ToLatin1(ReadPassword("Password: "));
    int index = db.CheckLogin(0, identity, password);
    std::fill(password.begin(), password.end(), '\0');
    if (index < 0) {
        std::fprintf(stderr, "orbalux-tool %s: wrong user or password\n", cmd);
        return -1;
    }
    if (db.SelectLuser(index) < 0) return -1;
    std::string wanted = Utf8ToLatin1(service);
    for (int i = 0, n = db.CntBbs(0); i < n; ++i) {
        unsigned char bbs[Bbs::Size];
        if (db.GetBbsIndex(0, bbs, i) < 0) return -1;
        if (GetText(bbs, Bbs::Name, Bbs::NameCap) == wanted || std::to_string(GetI32(bbs, Bbs::Id)) == wanted)
            return GetI32(bbs, Bbs::Id);
    }
    std::fprintf(stderr, "orbalux-tool %s: no service %s\n", cmd, service.c_str());
    return -1;
}

int RunJob(bool import, const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    const char* cmd = import ? "import" : "export";
    std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
    bool yes = import && TakeFlag(args, "--yes");
    bool no = import && TakeFlag(args, "--no");
    if (args.size() != 3 || identity.empty() || (yes && no))
        return UsageError(import ? kImportUsage : kExportUsage);
    cFlagAsker asker(yes);
    cHooks hooks;
    hooks.asker = &asker;
    InstallHooks(hooks);
    outgoing::cExportTextWriter lines;  // outlives the job: WaitJob below
    cBbs db;
    int32_t id = OpenService(db, cmd, args[0], args[1], identity);
    int result = -1;
    if (id >= 0 && db.SetBbs(0, id) == 0) {
        if (import) db.StartImport(0, id, args[2], false);
        else db.StartExport(0, id, args[2], true, &lines);
        result = db.WaitJob();
        // The job ran on its own thread: its error line is kept for us.
        if (result < 0 && !db.JobError().empty())
            std::fprintf(stderr, "orbalux-tool %s: %s\n", cmd, Latin1ToUtf8(db.JobError()).c_str());
        if (db.EndCode() >= 0) {
            std::fprintf(stderr, "orbalux-tool %s: stopped: the database was damaged (%s); check it and run the "
                                 "command again\n",
                         cmd, db.EndCode() == 0 ? "repaired" : "not repaired");
            result = -1;
        }
    }
    if (db.IsOpen()) db.Close();
    ResetHooks();
    return result == 0 ? 0 : 1;
}

int CmdExport(const std::vector<std::string>& args) { return RunJob(false, args); }
int CmdImport(const std::vector<std::string>& args) { return RunJob(true, args); }

}  // namespace

ORBALUX_TOOL_COMMAND(export, kExportUsage, "write a service to an export file", CmdExport);
ORBALUX_TOOL_COMMAND(import, kImportUsage, "read an export file into a service of the same type", CmdImport);
