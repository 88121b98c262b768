// orbalux-tool queue / save-text: what the next connection run of a service
// would send and do, read without changing the store; and one stored text
// written as a MIME message file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "outgoing/Cmd.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "tools/Commands.h"
#include "tools/Session.h"

using namespace store;

namespace {

constexpr const char* kQueueUsage = "queue FILE SERVICE --user ID";
constexpr const char* kSaveUsage = "save-text FILE SERVICE --user ID --conf NAME (--number N | --id ID) OUT-FILE";
// The slot a connection client of the first service would use.
constexpr int kSlot = 12;

// Reports the store's last error for the command through the shared session helper.
int Fail(const char* command, cBbs& db) { return tool::StoreFailure(command, db); }

// Fixes the slot to kSlot, so the login, the queue preview and the text lookup all work on the
// same slot state.
int OpenAsUser(const char* command, cBbs& db, const std::string& file, const std::string& service,
               const std::string& identity, unsigned char* bbs) {
    return tool::OpenAsUser(command, db, file, service, identity, kSlot, bbs);
}

int CmdQueue(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    // The identity is converted to Latin-1 before the empty check, and a missing --user makes the
    // command a usage error.
    std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
    if (args.size() != 2 || identity.empty()) return UsageError(kQueueUsage);
    cBbs db;
    unsigned char bbs[Bbs::Size];
    if (int r = OpenAsUser("queue", db, args[0], args[1], identity, bbs)) return r;
    // Maps the service record's type to a run type. A negative result means this kind of service
    // keeps no command queue.
    int type = outgoing::RunTypeOf(GetI16(bbs, Bbs::Type));
    if (type < 0) {
        std::fprintf(stderr, "orbalux-tool queue: the service has no command queue\n");
        return 1;
    }
    // Prints one line per queued command: the code, then the arguments separated by tabs. Trailing
    // empty arguments are dropped but inner ones are kept, so code 5 with ("x", "", "") prints
    // "5\tx", and with ("", "y", "") prints "5\t\ty".
    int r = outgoing::PreviewQueue(db, kSlot, type,
                                   [](int code, const std::string& a1, const std::string& a2, const std::string& a3) {
                                       std::string line = std::to_string(code);
                                       const std::string* argsOut[] = {&a1, &a2, &a3};
                                       size_t last = 0;
                                       for (size_t i = 0; i < 3; ++i)
                                           if (!argsOut[i]->empty()) last = i + 1;
                                       for (size_t i = 0; i < last; ++i) line += "\t" + Latin1ToUtf8(*argsOut[i]);
                                       std::printf("%s\n", line.c_str());
                                   });
    if (r < 0) return Fail("queue", db);
    // The store is closed only on this success path; every failure returns through Fail instead.
    db.Close();
    return 0;
}

int CmdSaveText(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
    std::string confName = Utf8ToLatin1(TakeOption(args, "--conf"));
    std::string number = TakeOption(args, "--number");
    std::string id = TakeOption(args, "--id");
    // Comparing number.empty() with id.empty() rejects giving both --number and --id, and also
    // rejects giving neither.
    if (args.size() != 3 || identity.empty() || confName.empty() || number.empty() == id.empty())
        return UsageError(kSaveUsage);
    char* end = nullptr;
    unsigned long value = std::strtoul((number.empty() ? id : number).c_str(), &end, 10);
    // Trailing characters after the digits are rejected, and so are values above 32 bits, for
    // example 4294967296.
    if (!end || *end || value > 0xFFFFFFFFul) return UsageError(kSaveUsage);
    cBbs db;
    unsigned char bbs[Bbs::Size];
    if (int r = OpenAsUser("save-text", db, args[0], args[1], identity, bbs)) return r;

    // Mailboxes are not in the conference name index: they are found by
    // name in the mailbox list, as the store lists them.
    int32_t boxId = 0;
    // The loop stops at the first mailbox whose name matches. boxId stays 0 when none matches, and
    // 0 is then taken to mean there is no mailbox.
    int boxes = db.CntMailBox(kSlot);
    if (boxes < 0) return Fail("save-text", db);
    for (int i = 0; i < boxes && !boxId; ++i) {
        unsigned char box[Conf::Size];
        if (db.GetMailBox(kSlot, box, i, false) < 0) return Fail("save-text", db);
        if (GetText(box, Conf::Name, Conf::NameCap) == confName) boxId = GetI32(box, Conf::Id);
    }
    // The text becomes the slot's current text.
    unsigned char conf[Conf::Size] = {}, found[Conf::Size] = {};
    SetText(conf, Conf::Name, Conf::NameCap, confName);
    // The lookup runs inside one read transaction: restore the slot, locate the conference by name
    // or fall back to the mailbox key, then position on the text. Only when every step succeeds is
    // the slot's status saved, and that is what makes the text current for cCmd.
    if (db.BeginRead() < 0) return Fail("save-text", db);
    db.RestoreStatus(kSlot, -1);
    int r = db.LocateConf(kSlot, conf, found);
    if (r != 0 && boxId) r = db.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(boxId));
    // Key 1 looks the text up by its number in the conference, and key 0 looks it up by --id.
    if (r == 0) r = db.FindKey(TABLE_TEXT, TABLE_CONF, number.empty() ? 0 : 1, uint32_t(value));
    if (r == 0) db.SaveStatus(kSlot, -1);
    // The lookup's outcome is already held in r, so the store's error state is cleared before the
    // read ends.
    db.ClearError();
    db.EndRead();
    if (r != 0) {
        std::fprintf(stderr, "orbalux-tool save-text: no such text in %s\n", Latin1ToUtf8(confName).c_str());
        return 1;
    }
    // Never over an existing file, never through a link.
    int fd = ::open(args[2].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "orbalux-tool save-text: %s: %s\n", args[2].c_str(), std::strerror(errno));
        return 1;
    }
    // After a successful fdopen the stream owns the descriptor, so only fclose closes it. On
    // failure the raw descriptor is closed directly.
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        return 1;
    }
    outgoing::cCmd cmd(db, kSlot, nullptr);
    r = cmd.TextStart(file, false);
    // fclose flushes the buffered output, so its result is checked along with TextStart's.
    bool closed = std::fclose(file) == 0;
    if (r < 0 || !closed) {
        std::fprintf(stderr, "orbalux-tool save-text: %s\n", Latin1ToUtf8(db.LastErrorLine()).c_str());
        ::unlink(args[2].c_str());
        return 1;
    }
    db.Close();
    return 0;
}

}  // namespace

ORBALUX_TOOL_COMMAND(queue, kQueueUsage, "show what the next connection run of a service would do", CmdQueue);
// A name with a hyphen, so registered by hand.
static const cToolRegistrar toolRegistrarSaveText({"save-text", kSaveUsage,
                                                   "write one stored text as a MIME message file", CmdSaveText});
