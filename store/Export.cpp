// ExportBbs: a service with the logged-on local user's settings, folders,
// conferences with memberships, their texts with authors, subjects,
// recipients and bodies, filter rules with their conditions and entries,
// send lists and links, written to an export file (store/ExportFile.h).
//
// The store's lock is taken per folder, per conference and per slice of a
// conference's texts rather than for the whole export, so the windows and
// clients get in between; an export is refused while a connection run
// holds the long transaction.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/ThreadMessages.h"
#include "app/Time.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "store/ExportFile.h"
#include "store/TextLines.h"

using namespace store;

namespace {

constexpr unsigned long long kExportFreeSpace = 10485760ull;
// A conference's texts are written in slices: the lock is let go after this
// many texts or this long, whichever comes first.
constexpr long kTextsPerHold = 200;
constexpr auto kLongestHold = std::chrono::milliseconds(20);
// The lock is no fair one: a thread that lets it go and takes it again at
// once mostly gets it back before a waiting thread wakes up. Between two
// holds the export pauses this long, so a waiting window really gets in.
constexpr auto kBetweenHolds = std::chrono::milliseconds(1);
// The second field of a text's type 21 line when its lines begin with MIME
// header lines although the service is LysKOM (whose texts are otherwise a
// plain body). An older reader ignores the field.
constexpr const char* kBodyWithHeader = "mime";

bool EnoughSpace(const std::string& path) {
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0) return true;  // the open reports what is wrong
    return (unsigned long long)st.f_bavail * st.f_frsize >= kExportFreeSpace;
}

std::string Num(long long v) { return std::to_string(v); }
std::string Field(const unsigned char* r, int off, int cap) { return ExportField(GetText(r, off, cap)); }

// The export is written to a new file beside the one asked for and takes
// its name only when whole: a failed export leaves no half file, and an
// existing file (the database itself, say) or a link planted at the name is
// never written through. The name is checked first so that a long export
// is not run for nothing; TakeName checks it again without a gap.
FILE* CreateBeside(const char* path, std::string& temp) {
    struct stat st;
    if (::lstat(path, &st) == 0) {
        errno = EEXIST;
        return nullptr;
    }
    temp = std::string(path) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600, O_EXCL
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = error;
    }
    return file;
}

bool TakeName(const std::string& temp, const char* path) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link fails as well
    // when the name is taken.
    if (::link(temp.c_str(), path) != 0) return false;
    ::unlink(temp.c_str());
    return true;
}

void ShowFileError(const char* op, const char* call, int error) {
    char buf[600];
    std::snprintf(buf, sizeof buf, "%s\n%s\n%s", op, call, std::strerror(error));
    ShowMessage(std::string(buf), MB_OK | MB_ICONERROR, 0);
}

}  // namespace

// Refuses a job while a connection run holds the long transaction: its
// batches would otherwise interleave with the job's reads or writes.
bool cBbs::RunHoldsLong(const char* op) {
    if (BeginRead() < 0) {
        BBS_FAIL(op, "BeginRead");
        return true;
    }
    bool held = InLong();
    EndRead();
    if (held) ShowMessage(std::string(kJobDuringRunText), MB_OK | MB_ICONWARNING, 0);
    return held;
}

// Entries of the current send list (scope 0) or rule (scope 1).
int cBbs::ExportSenr(int slot, cExportWriter& out, int scope) {
    static const char* op = "ExportSenr";
    int owner = scope == 0 ? TABLE_SEND : TABLE_RULE;
    long n = GetCount(TABLE_SENR, owner, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    unsigned char senr[Senr::Size];
    for (long i = 0; i < n; ++i) {
        if (FindIndex(TABLE_SENR, owner, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_SENR, senr, Senr::Size) < 0) return BBS_FAIL(op, "Fetch");
        std::string key = Field(senr, Senr::Key, Senr::KeyCap);
        std::string name = Field(senr, Senr::FullName, Senr::FullNameCap);
        int32_t conf = GetI32(senr, Senr::ConfId), user = GetI32(senr, Senr::UserId);
        int r = 0;
        if (conf) {
            unsigned char c[Conf::Size];
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(conf)) != 0) continue;
            if (FetchCurrent(TABLE_CONF, c, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            r = out.Write({Num(EXP_ENTRY_CONF), Field(c, Conf::Name, Conf::NameCap),
                           Num(GetU32(c, Conf::Number))});
        } else {
            if (user && FindPerson(user) == 0) {
                std::vector<unsigned char> p(User::Size);
                if (FetchCurrent(TABLE_USER, p.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
                key = Field(p.data(), User::Key, User::KeyCap);
                name = Field(p.data(), User::FullName, User::FullNameCap);
            } else if (key.empty()) {
                continue;
            }
            r = out.Write({Num(EXP_ENTRY), key, name, user ? key : std::string()});
        }
        if (r < 0) return ExportWriteFailed(op);
    }
    return 0;
}

// The rules under the current service (scope 0) or conference (scope 1).
// A move rule names its target mailbox in an extra field and writes 0 as
// its argument: the id means nothing in another database, and an importer
// that does not know the field leaves the rule without a target.
int cBbs::ExportRule(int slot, cExportWriter& out, int scope) {
    static const char* op = "ExportRule";
    int parent = scope == 0 ? TABLE_BBS : TABLE_CONF;
    long n = GetCount(TABLE_RULE, parent, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    unsigned char rule[Rule::Size], cond[Cond::Size];
    // Entries and move targets move the conference cursor: a conference's
    // rules find their conference again by id before each rule.
    int32_t parentConf = 0;
    if (scope == 1) {
        unsigned char pc[Conf::Size];
        if (FetchCurrent(TABLE_CONF, pc, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
        parentConf = GetI32(pc, Conf::Id);
    }
    for (long i = 0; i < n; ++i) {
        if (scope == 1 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(parentConf)) != 0)
            return BBS_FAIL(op, "FindKey");
        if (FindIndex(TABLE_RULE, parent, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_RULE, rule, Rule::Size) < 0) return BBS_FAIL(op, "Fetch");
        uint32_t flags = GetU32(rule, Rule::Flags);
        std::vector<std::string> fields = {
            Num(EXP_RULE), Num(uint16_t(GetI16(rule, Rule::Action))), Num(uint16_t(GetI16(rule, Rule::Order))),
            Num(GetI16(rule, Rule::Action) == Rule::MoveMail ? 0 : GetU32(rule, Rule::Arg)),
            Field(rule, Rule::Name, Rule::NameCap),
            ExportField(FirstLine(GetText(rule, Rule::ActionText, Rule::ActionTextCap))),
            ExportFlag(flags & 1), ExportFlag(flags & 2), ExportFlag(flags & 4)};
        if (GetI16(rule, Rule::Action) == Rule::MoveMail) {
            std::string target;
            unsigned char c[Conf::Size];
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, GetU32(rule, Rule::Arg)) == 0 &&
                FetchCurrent(TABLE_CONF, c, Conf::Size) >= 0)
                target = Field(c, Conf::Name, Conf::NameCap);
            ClearError();
            fields.push_back(target);
        }
        if (out.Write(fields) < 0) return ExportWriteFailed(op);
        long conds = GetCount(TABLE_COND, TABLE_RULE, 1);
        if (conds < 0) return BBS_FAIL(op, "GetCount");
        for (long c = 0; c < conds; ++c) {
            if (FindIndex(TABLE_COND, TABLE_RULE, 1, c) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_COND, cond, Cond::Size) < 0) return BBS_FAIL(op, "Fetch");
            uint32_t cf = GetU32(cond, Cond::Flags);
            if (out.Write({Num(EXP_COND), Num(uint16_t(GetI16(cond, Cond::Field))),
                           Num(uint16_t(GetI16(cond, Cond::Compare))), Num(GetU32(cond, Cond::Value)),
                           Field(cond, Cond::Text, Cond::TextCap), ExportFlag(cf & 1), ExportFlag(cf & 2)}) < 0)
                return ExportWriteFailed(op);
        }
        if (ExportSenr(slot, out, 1) < 0) return -1;
    }
    return 0;
}

int cBbs::ExportWriteFailed(const char* op) {
    int error = errno;
    RollBack();
    EndRead();
    ShowFileError(op, "fprintf", error);
    return -1;
}

int cBbs::ExportBbs(int slot, int32_t bbsId, const char* path, cTextLineWriter* lines) {
    static const char* op = "ExportBbs";
    if (!EnoughSpace(path)) return BBS_FAIL(op, "Not enough space left on device");
    if (RunHoldsLong(op)) return -1;
    std::string temp;
    FILE* file = CreateBeside(path, temp);
    if (!file) {
        ShowFileError(op, "fopen", errno);
        return -1;
    }
    cUtil util;
    cExportWriter out(file);
    int result = ExportBbsTo(slot, bbsId, out, util, lines);
    // The count line closes every file, also a stopped one.
    if (result == 0 && out.Write({Num(EXP_COUNT), Num(out.Lines() + 1)}) < 0) {
        ShowFileError(op, "fprintf", errno);
        result = -1;
    }
    if (std::fclose(file) != 0 && result == 0) {
        ShowFileError(op, "fclose", errno);
        result = -1;
    }
    if (result == 0 && !TakeName(temp, path)) {
        ShowFileError(op, "fopen", errno);
        result = -1;
    }
    if (result != 0) ::unlink(temp.c_str());
    util.Progress(PROGRESS_EXPORT_CONF).Clear();
    util.Progress(PROGRESS_EXPORT_TEXT).Clear();
    return result;
}

// Method: each step reads inside its own short read transaction that
// restores the slot and finds its place again by key (service id, folder
// id, conference id), so other threads run between folders and
// conferences and the cursors cannot go stale.
int cBbs::ExportBbsTo(int slot, int32_t bbsId, cExportWriter& out, cUtil& util, cTextLineWriter* lines) {
    static const char* op = "ExportBbs";
    if (out.Write({Num(EXP_HEADER), ExportField(util.NameVersionText()),
                   ExportField(FormatStoredTime(uint32_t(CurrentTime()), false))}) < 0) {
        ShowFileError(op, "fprintf", errno);
        return -1;
    }
    unsigned char bbs[Bbs::Size];
    std::vector<unsigned char> own(User::Size);
    std::vector<int32_t> folders;
    int type = 0;
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    type = GetI16(bbs, Bbs::Type);
    if (CurrentBlock(TABLE_LUSER) == 0 || FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(bbsId)) != 0)
        return BBS_FAIL(op, "FindKey");
    unsigned char lubbs[Lubbs::Size];
    if (FetchCurrent(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t ownId = GetI32(lubbs, Lubbs::UserId);
    if (FindPerson(ownId) != 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_USER, own.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
    uint32_t bf = GetU32(bbs, Bbs::Flags);
    std::vector<std::vector<std::string>> head = {
        {Num(EXP_SERVICE), Field(bbs, Bbs::Name, Bbs::NameCap), Num(type), Field(bbs, Bbs::Host, Bbs::HostCap),
         Num(uint16_t(GetI16(bbs, Bbs::Port))), Field(bbs, Bbs::Host2, Bbs::Host2Cap),
         Num(uint16_t(GetI16(bbs, Bbs::Port2))), Num(GetI32(bbs, Bbs::KeepDays)),
         Num(GetI32(bbs, Bbs::MaxTexts)), ExportFlag(bf & 1), ExportFlag(bf & 2), ExportFlag(bf & 4),
         ExportFlag(bf & 8)},
        {Num(EXP_LUSER), Field(own.data(), User::Login, User::LoginCap),
         Field(own.data(), User::FullName, User::FullNameCap), Field(own.data(), User::Key, User::KeyCap),
         Field(own.data(), User::Organisation, User::OrganisationCap)}};
    // The folders are listed while the own person is current: the rules'
    // entries that name persons move the person cursor.
    long nf = GetCount(TABLE_GROUP, TABLE_USER, 2);
    if (nf < 0) return BBS_FAIL(op, "GetCount");
    for (long i = 0; i < nf; ++i) {
        uint32_t key = 0;
        if (FindIndex(TABLE_GROUP, TABLE_USER, 2, i, &key) < 0) return BBS_FAIL(op, "FindIndex");
        folders.push_back(int32_t(key));
    }
    for (const auto& l : head)
        if (out.Write(l) < 0) return ExportWriteFailed(op);
    if (ExportRule(slot, out, 0) < 0) return -1;
    EndRead();

    for (int32_t folderId : folders) {
        if (m_jobStop.load()) break;
        // The folder's conferences by id, read under one short hold.
        std::vector<int32_t> confs;
        if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
        RestoreStatus(slot, -1);
        if (FindBbs(bbsId) != 0 || FindPerson(ownId) != 0) return BBS_FAIL(op, "FindKey");
        if (FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(folderId)) != 0) return BBS_FAIL(op, "FindKey");
        unsigned char group[Group::Size];
        if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
        uint32_t gf = GetU32(group, Group::Flags);
        if (type == Bbs::News && !(gf & 1)) {
            EndRead();
            continue;
        }
        if (out.Write({Num(EXP_FOLDER), Field(group, Group::Name, Group::NameCap), ExportFlag(gf & 4),
                       ExportFlag(gf & 2)}) < 0)
            return ExportWriteFailed(op);
        long nc = GetCount(TABLE_CONF, TABLE_GROUP, 0);
        if (nc < 0) return BBS_FAIL(op, "GetCount");
        unsigned char conf[Conf::Size];
        for (long c = 0; c < nc; ++c) {
            if (FindIndex(TABLE_CONF, TABLE_GROUP, 0, c) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            confs.push_back(GetI32(conf, Conf::Id));
        }
        EndRead();
        for (size_t c = 0; c < confs.size(); ++c) {
            if (m_jobStop.load()) break;
            util.Progress(PROGRESS_EXPORT_CONF).Set(int(c), int(confs.size()));
            if (lines) std::this_thread::sleep_for(kBetweenHolds);
            if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
            RestoreStatus(slot, -1);
            if (FindBbs(bbsId) != 0 || FindPerson(ownId) != 0) return BBS_FAIL(op, "FindKey");
            int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confs[c]));
            if (r == DB_NOTFOUND || FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confs[c])) != 0) {
                ClearError();
                EndRead();
                continue;  // no membership, or gone meanwhile
            }
            if (r < 0) return BBS_FAIL(op, "FindKey");
            unsigned char loco[Loco::Size];
            if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            uint32_t cf = GetU32(conf, Conf::Flags);
            if (out.Write({Num(EXP_CONF), Field(conf, Conf::Name, Conf::NameCap), Num(GetU32(conf, Conf::Number)),
                           ExportFlag(cf & 1), ExportFlag(cf >> 10 & 1), ExportFlag(cf >> 9 & 1),
                           Num(GetI32(conf, Conf::KeepDays)), Num(GetI32(conf, Conf::MaxTexts))}) < 0 ||
                out.Write({Num(EXP_MEMBER), Num(GetI32(loco, Loco::Next)), Num(GetI32(loco, Loco::OwnLimit)),
                           ExportFlag(GetBit(loco, Loco::Flags, Loco::OwnLimitBit))}) < 0)
                return ExportWriteFailed(op);
            if (ExportRule(slot, out, 1) < 0) return -1;
            if (lines && ExportTexts(slot, out, *lines, bbsId, confs[c], util) < 0) return -1;
            EndRead();
        }
    }

    // Send lists with their entries.
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0 || FindPerson(ownId) != 0) return BBS_FAIL(op, "FindKey");
    long ns = m_jobStop.load() ? 0 : GetCount(TABLE_SEND, TABLE_USER, 1);
    if (ns < 0) return BBS_FAIL(op, "GetCount");
    unsigned char send[Send::Size];
    for (long i = 0; i < ns; ++i) {
        if (FindIndex(TABLE_SEND, TABLE_USER, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_SEND, send, Send::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (out.Write({Num(EXP_SENDLIST), Field(send, Send::Name, Send::NameCap)}) < 0)
            return ExportWriteFailed(op);
        if (ExportSenr(slot, out, 0) < 0) return -1;
        if (FindPerson(ownId) != 0) return BBS_FAIL(op, "FindKey");
    }
    // The link history of the service, in time order.
    long nu = m_jobStop.load() ? 0 : GetCount(TABLE_URL, TABLE_BBS, 1);
    if (nu < 0) return BBS_FAIL(op, "GetCount");
    unsigned char url[Url::Size];
    for (long i = 0; i < nu; ++i) {
        if (FindIndex(TABLE_URL, TABLE_BBS, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_URL, url, Url::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (out.Write({Num(EXP_LINK), Num(GetI32(url, Url::Time)),
                       Field(url, Url::Description, Url::DescriptionCap), Field(url, Url::Link, Url::LinkCap)}) < 0)
            return ExportWriteFailed(op);
    }
    EndRead();
    return 0;
}

namespace {

// The sink behind one text's lines: type 21 when the writer starts (with
// its header mark on a LysKOM service), then one type 22 line each.
class cBodySink : public cTextLineSink {
public:
    cBodySink(cExportWriter& out, bool lyskom) : m_out(out), m_lyskom(lyskom) {}
    int Start(bool header) override {
        m_started = true;
        std::string mark = header && m_lyskom ? kBodyWithHeader : "";
        return Written(m_out.Write({Num(EXP_BODY), mark}));
    }
    int Line(std::string_view line) override { return Written(m_out.WriteBodyLine(line)); }
    bool Started() const { return m_started; }
    bool WriteFailed() const { return m_failed; }
    int Error() const { return m_errno; }

private:
    int Written(int r) {
        if (r < 0 && !m_failed) {
            m_failed = true;
            m_errno = errno;
        }
        return r;
    }
    cExportWriter& m_out;
    bool m_lyskom;
    bool m_started = false;
    bool m_failed = false;
    int m_errno = 0;
};

}  // namespace

// The texts of the conference `confId` in reading order, inside the
// caller's read transaction, which is let go and taken again between
// slices; returns with it open (or -1 after a report).
//
// Method: after a break the conference and the last written text are found
// again by id and the walk goes on after that text's present position, so
// texts added or removed meanwhile cannot make the walk skip or repeat one.
int cBbs::ExportTexts(int slot, cExportWriter& out, cTextLineWriter& lines, int32_t bbsId, int32_t confId,
                      cUtil& util) {
    static const char* op = "ExportBbs";
    auto positionConf = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0;
    };
    // The conference's rules may have moved the conference cursor (their
    // entries and move targets name other conferences).
    if (!positionConf()) return BBS_FAIL(op, "FindKey");
    long n = GetCount(TABLE_TEXT, TABLE_CONF, 4);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    auto holdStart = std::chrono::steady_clock::now();
    long inHold = 0;
    int32_t lastId = 0;
    uint32_t lastOrder = 0;
    std::vector<unsigned char> text(Text::Size);
    for (long i = 0; i < n; ++i) {
        if (m_jobStop.load()) break;
        if (inHold >= kTextsPerHold || std::chrono::steady_clock::now() - holdStart >= kLongestHold) {
            EndRead();
            std::this_thread::sleep_for(kBetweenHolds);
            if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
            RestoreStatus(slot, -1);
            holdStart = std::chrono::steady_clock::now();
            inHold = 0;
            if (!positionConf()) {
                ClearError();
                return 0;  // the conference went meanwhile
            }
            n = GetCount(TABLE_TEXT, TABLE_CONF, 4);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (lastId && FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(lastId)) == 0) {
                long at = GetIndex(TABLE_TEXT, TABLE_CONF, 4, long(lastOrder));
                if (at < 0) return BBS_FAIL(op, "GetIndex");
                i = at + 1;
            }
            ClearError();
            if (i >= n) break;
        }
        util.Progress(PROGRESS_EXPORT_TEXT).Set(int(i), int(n));
        if (!positionConf()) return BBS_FAIL(op, "FindKey");
        if (FindIndex(TABLE_TEXT, TABLE_CONF, 4, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
        lastId = GetI32(text.data(), Text::Id);
        lastOrder = GetU32(text.data(), Text::Order);
        ++inHold;
        if (GetBit(text.data(), Text::Flags, 0)) continue;  // written here and not sent: not carried
        if (ExportText(slot, out, lines, text.data()) < 0) return -1;
    }
    util.Progress(PROGRESS_EXPORT_TEXT).Clear();
    return 0;
}

// One text (the current TABLE_TEXT row): types 6 to 10, 16, 21 to 23.
// Recipients are written sorted by their fields: the store keeps them in
// the order of ids that differ between databases, and the same text must
// give the same lines wherever it is stored.
int cBbs::ExportText(int slot, cExportWriter& out, cTextLineWriter& lines, const unsigned char* text) {
    static const char* op = "ExportBbs";
    uint32_t flags = GetU32(text, Text::Flags);
    int32_t bbsId = GetI32(text, Text::BbsId), textId = GetI32(text, Text::Id);
    int32_t confId = GetI32(text, Text::ConfId);
    auto bit = [flags](int b) { return ExportFlag(flags >> b & 1); };
    // Persons and recipient conferences move the cursors; the text is found
    // again by id before each step that works under it.
    auto positionText = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0 &&
               FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) == 0;
    };
    std::vector<std::vector<std::string>> recs;
    recs.push_back({Num(EXP_TEXT), Num(GetU32(text, Text::Number)), Num(GetU32(text, Text::Order)),
                    Num(GetU32(text, Text::CommentNo)), Num(GetU32(text, Text::CommentOrder)),
                    Num(GetU32(text, Text::Date)), Num(GetU32(text, Text::ReadTime)), bit(1), bit(3), bit(5),
                    bit(6), bit(12), bit(11), Field(text, Text::Ident, Text::IdentCap),
                    Field(text, Text::CommentIdent, Text::IdentCap)});
    unsigned char person[User::ShortSize];
    auto personLine = [&](int type, int32_t userId) -> int {
        if (userId == 0) return 0;
        int r = FindPerson(userId);
        if (r == DB_NOTFOUND) {
            ClearError();
            return 0;
        }
        if (r < 0) return BBS_FAIL(op, "FindKey");
        if (FetchCurrent(TABLE_USER, person, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
        recs.push_back({Num(type), Field(person, User::FullName, User::FullNameCap),
                        Field(person, User::Key, User::KeyCap)});
        return 0;
    };
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    if (personLine(EXP_AUTHOR, GetI32(text, Text::Author)) < 0) return -1;
    if (GetI32(text, Text::CommentNo) && personLine(EXP_COMMENTED, GetI32(text, Text::CommentAuthor)) < 0)
        return -1;
    unsigned char subj[Subj::Size] = {};
    if (!positionText()) return BBS_FAIL(op, "FindKey");
    int r = FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0);
    if (r == 0 && FetchCurrent(TABLE_SUBJ, subj, Subj::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindParent");
    ClearError();
    uint32_t sf = GetU32(subj, Subj::Flags);
    recs.push_back({Num(EXP_SUBJECT), Field(subj, Subj::Text, Subj::TextCap), ExportFlag(sf & 1), ExportFlag(sf & 2)});

    std::vector<std::vector<std::string>> receivers;
    long nr = GetCount(TABLE_RECE, TABLE_TEXT, 1);
    if (nr < 0) return BBS_FAIL(op, "GetCount");
    unsigned char rece[Rece::Size];
    for (long i = 0; i < nr; ++i) {
        if (!positionText()) return BBS_FAIL(op, "FindKey");
        if (FindIndex(TABLE_RECE, TABLE_TEXT, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_RECE, rece, Rece::Size) < 0) return BBS_FAIL(op, "Fetch");
        uint32_t rf = GetU32(rece, Rece::Flags);
        int32_t receConf = GetI32(rece, Rece::ConfId), userId = GetI32(rece, Rece::UserId);
        std::string cc = ExportFlag(rf & 1), bcc = ExportFlag(rf & 2);
        if (receConf) {
            unsigned char conf[Conf::Size];
            r = FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(receConf));
            if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
            if (r == 0) {
                if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
                receivers.push_back({Num(EXP_RECIPIENT_CONF), Field(conf, Conf::Name, Conf::NameCap),
                                     Num(GetU32(conf, Conf::Number)), cc, bcc});
                continue;
            }
        } else if (userId) {
            r = FindPerson(userId);
            if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
            if (r == 0) {
                if (FetchCurrent(TABLE_USER, person, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
                receivers.push_back({Num(EXP_RECIPIENT), Field(person, User::FullName, User::FullNameCap),
                                     Field(person, User::Key, User::KeyCap), cc, bcc});
                continue;
            }
        }
        ClearError();
        receivers.push_back({Num(EXP_RECIPIENT), "", Field(rece, Rece::Name, Rece::NameCap), cc, bcc});
    }
    std::sort(receivers.begin(), receivers.end());
    recs.insert(recs.end(), receivers.begin(), receivers.end());
    for (const auto& l : recs)
        if (out.Write(l) < 0) return ExportWriteFailed(op);

    // The body: the line writer finds the text by the engine's cursors.
    if (!positionText()) return BBS_FAIL(op, "FindKey");
    unsigned char bbs[Bbs::Size];
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    cBodySink sink(out, GetI16(bbs, Bbs::Type) == Bbs::LysKOM);
    if (lines.WriteText(*this, slot, sink) < 0) {
        if (sink.WriteFailed()) {
            errno = sink.Error();
            return ExportWriteFailed("ExportLine");
        }
        return -1;  // reported by the writer
    }
    if (!sink.Started() && sink.Start(false) < 0) return ExportWriteFailed("ExportLine");
    if (out.Write({Num(EXP_BODY_END), "import.txt"}) < 0) return ExportWriteFailed(op);
    return 0;
}
