// ImportBbs: reads an export file (store/ExportFile.h) into an existing
// service of the same type, in two passes: pass 0 takes the service, the
// local user's person, folders and conferences; pass 1 everything.
//
// Every store operation runs in its own transaction, so an import that
// stops half-way keeps what it stored. Lines are read whole, whatever their
// length. Any failure, also an exception, ends the import with -1.
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "store/ExportFile.h"

using namespace store;

namespace {

std::string StringOr(int id, const char* fallback) {
    std::string s = LoadString(id);
    return s.empty() ? std::string(fallback) : s;
}

std::string Fill(std::string format, const std::vector<std::string>& args) {
    size_t at = 0;
    for (const auto& a : args) {
        at = format.find("%s", at);
        if (at == std::string::npos) break;
        format.replace(at, 2, a);
        at += a.size();
    }
    return format;
}

void RecordMessage(const char* format, long record) {
    char buf[200];
    std::snprintf(buf, sizeof buf, format, record);
    ShowMessage(std::string(buf), MB_OK | MB_ICONERROR, 0);
}

}  // namespace

// The state of one pass: the implicit "current" folder, conference, rule
// and send list of the lines read so far.
struct cBbs::cImportPass {
    int pass = 0;
    bool quiet = false;
    int type = 0;  // the service's type
    int32_t bbsId = 0;
    long record = 0;
    int previous = -1;
    int32_t ownId = 0;
    int32_t folderId = 0;
    int32_t confId = 0;
    bool confMailbox = false;
    bool haveConf = false;
    bool mailboxFolderSeen = false, otherFolderSeen = false;
    int entryScope = -1;       // 0 entries go to the send list, 1 to the rule, -1 nowhere
    bool skipEntries = false;
    long textsPassedOver = 0;
};

int cBbs::ImportBbs(int slot, int32_t bbsId, const char* path, bool quiet) {
    static const char* op = "ImportBbs";
    if (RunHoldsLong(op)) return -1;
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        char buf[600];
        std::snprintf(buf, sizeof buf, "%s\n%s\n%s", op, "fopen", std::strerror(errno));
        ShowMessage(std::string(buf), MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    int result = 0;
    for (int pass = 0; pass < 2 && result == 0; ++pass) {
        try {
            result = ImportPass(slot, bbsId, file, pass, quiet);
        } catch (const std::exception& e) {
            LogTrace("cBbs::ImportBbs  Exception %s\n", e.what());
            result = -1;
        } catch (...) {
            LogTrace("cBbs::ImportBbs  Exception\n");
            result = -1;
        }
    }
    cUtil().Progress(PROGRESS_IMPORT).Clear();
    if (std::fclose(file) != 0 && result == 0) {
        char buf[600];
        std::snprintf(buf, sizeof buf, "%s\n%s\n%s", op, "fclose", std::strerror(errno));
        ShowMessage(std::string(buf), MB_OK | MB_ICONERROR, 0);
        result = -1;
    }
    return result;
}

int cBbs::ImportPass(int slot, int32_t bbsId, FILE* file, int pass, bool quiet) {
    static const char* op = "ImportBbs";
    cImportPass st;
    st.pass = pass;
    st.quiet = quiet;
    st.bbsId = bbsId;
    if (SetBbs(slot, bbsId) < 0) return -1;
    unsigned char bbs[Bbs::Size];
    if (GetBbs(slot, bbs, bbsId) < 0) return -1;
    st.type = GetI16(bbs, Bbs::Type);
    std::vector<unsigned char> own(User::Size);
    GetSlotUser(slot, own.data());
    st.ownId = GetI32(own.data(), User::Id);
    if (std::fseek(file, 0, SEEK_END) != 0) return ImportFileError(op, "fseek");
    long size = std::ftell(file);
    if (size < 0) return ImportFileError(op, "tell");
    if (std::fseek(file, 0, SEEK_SET) != 0) return ImportFileError(op, "fseek");
    cUtil util;
    cExportReader reader(file);
    std::string line;
    for (;;) {
        int got = reader.Next(line);
        if (got == 0) break;
        if (got == -1) return ImportFileError(op, "fprintf");
        ++st.record;
        if (got == -2) {
            RecordMessage("Record no %li is to long", st.record);
            return -1;
        }
        util.Progress(PROGRESS_IMPORT).Set(int(reader.BytesRead() >> 10), int(size >> 10));
        cExportRecord rec = SplitRecord(line);
        int r = ImportRecord(slot, st, rec);
        st.previous = rec.type;
        if (r < 0) return -1;
        if (r > 0) break;  // the pass ends early, successfully
    }
    // Texts are not imported yet: say so instead of letting the import look
    // complete, once, after the last pass.
    if (st.textsPassedOver && pass == 1) {
        LogError("cBbs::ImportBbs  %li texts in the file were not imported", st.textsPassedOver);
        if (!quiet)
            ShowMessageF("%li texter i filen har inte l\xE4sts in; resten av tj\xE4nsten har importerats.",
                         st.textsPassedOver);
    }
    return 0;
}

int cBbs::ImportFileError(const char* op, const char* call) {
    char buf[600];
    std::snprintf(buf, sizeof buf, "%s\n%s\n%s", op, call, std::strerror(errno));
    ShowMessage(std::string(buf), MB_OK | MB_ICONERROR, 0);
    return -1;
}

// One record: 0 go on, 1 the pass ends here, -1 failed (shown).
int cBbs::ImportRecord(int slot, cImportPass& st, const cExportRecord& rec) {
    static const int minFields[100] = {
        1, 13, 5, 4, 8, 3, 15, 3, 3, 4, 3, 3, 2, 1, 2, 4, 5, 4, 9, 7, 3, 2, 2, 2};
    int type = rec.type;
    if (type < 0 || (type > EXP_BODY_END && type != EXP_COUNT)) {
        RecordMessage("Record no %li illegal record id", st.record);
        return -1;
    }
    if (!RecordPlaced(type, st.previous)) {
        RecordMessage("Record no %li is misplaced", st.record);
        return -1;
    }
    int need = type == EXP_COUNT ? 2 : minFields[type];
    bool takesEffect = st.pass == 1 || type <= EXP_CONF || type == EXP_COUNT;
    if (takesEffect && rec.count < need) {
        RecordMessage("Record no %li is to short", st.record);
        return -1;
    }
    if (!takesEffect) return 0;
    bool stop = m_jobStop.load();
    switch (type) {
    case EXP_HEADER: return 0;
    case EXP_SERVICE: return ImportService(slot, st, rec);
    case EXP_LUSER: return ImportLuser(slot, st, rec);
    case EXP_FOLDER: return stop ? 0 : ImportFolder(slot, st, rec);
    case EXP_CONF: return stop ? 0 : ImportConf(slot, st, rec);
    case EXP_MEMBER: return stop ? 0 : ImportMember(slot, st, rec);
    case EXP_SENDLIST: {
        unsigned char send[Send::Size] = {};
        SetText(send, Send::Name, Send::NameCap, rec[1]);
        int r = AddSend(slot, send);
        if (r == -1) return -1;
        st.entryScope = 0;
        st.skipEntries = r != 0;  // the list existed: keep its entries as they are
        return 0;
    }
    case EXP_ENTRY:
    case EXP_ENTRY_CONF: return ImportEntry(slot, st, rec);
    case EXP_RULE: return ImportRule(slot, st, rec);
    case EXP_COND: {
        if (st.entryScope != 1) return 0;  // a condition without its rule
        unsigned char cond[Cond::Size] = {};
        SetU32(cond, Cond::Flags, (rec.Flag(5) ? 1u : 0u) | (rec.Flag(6) ? 2u : 0u));
        SetI16(cond, Cond::Field, int16_t(rec.ULong(1)));
        SetI16(cond, Cond::Compare, int16_t(rec.ULong(2)));
        SetI32(cond, Cond::Value, int32_t(rec.ULong(3)));
        SetText(cond, Cond::Text, Cond::TextCap, rec[4]);
        return AddCond(slot, cond) < 0 ? -1 : 0;
    }
    case EXP_LINK: {
        unsigned char url[Url::Size] = {};
        SetI32(url, Url::BbsId, st.bbsId);
        SetI32(url, Url::Time, int32_t(rec.Long(1)));
        SetText(url, Url::Description, Url::DescriptionCap, rec[2]);
        SetText(url, Url::Link, Url::LinkCap, rec[3]);
        return AddUrl(slot, url) < 0 ? -1 : 0;
    }
    case EXP_COUNT:
        if (rec.Long(1) != st.record)
            ShowMessage(std::string("Number of records doesn't match record count"), MB_OK | MB_ICONWARNING, 0);
        return 0;
    default:
        // Texts are not read yet: counted and passed over.
        if (type == EXP_TEXT) ++st.textsPassedOver;
        return 0;
    }
}

int cBbs::ImportService(int slot, cImportPass& st, const cExportRecord& rec) {
    unsigned char bbs[Bbs::Size];
    int32_t bbsId = 0;
    if (GetBbs(slot, bbs, -1) < 0) return -1;
    bbsId = GetI32(bbs, Bbs::Id);
    if (rec.Long(2) != st.type) {
        RecordMessage("Record no %li service type doesn't match", st.record);
        return -1;
    }
    if (st.pass == 0 && !st.quiet) {
        std::string q = Fill(StringOr(1441, "Vill du ers\xE4tta tj\xE4nsten %s med %s?"),
                             {GetText(bbs, Bbs::Name, Bbs::NameCap), rec[1]});
        if (AskMessage(q, MB_YESNO | MB_ICONQUESTION) != IDYES) return -1;
    }
    SetText(bbs, Bbs::Name, Bbs::NameCap, rec[1]);
    SetText(bbs, Bbs::Host, Bbs::HostCap, rec[3]);
    SetI16(bbs, Bbs::Port, int16_t(rec.Long(4)));
    SetText(bbs, Bbs::Host2, Bbs::Host2Cap, rec[5]);
    SetI16(bbs, Bbs::Port2, int16_t(rec.Long(6)));
    SetI32(bbs, Bbs::KeepDays, int32_t(rec.Long(7)));
    SetI32(bbs, Bbs::MaxTexts, int32_t(rec.Long(8)));
    for (int bit = 0; bit < 4; ++bit) SetBit(bbs, Bbs::Flags, bit, rec.Flag(9 + bit));
    if (UpdBbs(slot, bbs, bbsId) < 0) return -1;
    st.haveConf = false;
    st.entryScope = -1;
    return 0;
}

int cBbs::ImportLuser(int slot, cImportPass& st, const cExportRecord& rec) {
    std::vector<unsigned char> user(User::Size);
    GetSlotUser(slot, user.data());
    if (st.pass == 0 && !st.quiet) {
        std::string q = Fill(StringOr(1442, "Vill du ers\xE4tta %s (%s) med %s (%s)?"),
                             {GetText(user.data(), User::FullName, User::FullNameCap),
                              GetText(user.data(), User::Key, User::KeyCap), rec[2], rec[3].empty() ? rec[1] : rec[3]});
        if (AskMessage(q, MB_YESNO | MB_ICONQUESTION) != IDYES) return -1;
    }
    SetText(user.data(), User::Login, User::LoginCap, rec[1]);
    SetText(user.data(), User::FullName, User::FullNameCap, rec[2]);
    SetText(user.data(), User::Key, User::KeyCap, rec[3].empty() ? rec[1] : rec[3]);
    SetText(user.data(), User::Organisation, User::OrganisationCap, rec[4]);
    if (UpdUser(slot, user.data()) < 0) return -1;
    int32_t bbsId = 0;
    unsigned char bbs[Bbs::Size];
    if (GetBbs(slot, bbs, -1) < 0) return -1;
    bbsId = GetI32(bbs, Bbs::Id);
    if (SetBbs(slot, bbsId) < 0) return -1;
    return st.pass == 0 && st.type == Bbs::Mail ? 1 : 0;
}

int cBbs::ImportFolder(int slot, cImportPass& st, const cExportRecord& rec) {
    bool mailbox = rec.Flag(2) && !st.mailboxFolderSeen;
    bool other = rec.Flag(3) && !st.otherFolderSeen;
    st.mailboxFolderSeen |= rec.Flag(2);
    st.otherFolderSeen |= rec.Flag(3);
    unsigned char group[Group::Size] = {};
    if (mailbox) {
        if (GetMaiBoxGroup(slot, group) < 0) return -1;
    } else {
        SetText(group, Group::Name, Group::NameCap, rec[1]);
        int r = GetGroup(slot, group);
        if (r == -1) return -1;
        if (r == kNotFound) {
            std::memset(group, 0, Group::Size);
            SetText(group, Group::Name, Group::NameCap, rec[1]);
            SetBit(group, Group::Flags, Group::OtherBit, other);
            SetI32(group, Group::Owner, st.ownId);
            if (AddGroup(slot, group, false) < 0) return -1;
        }
    }
    st.folderId = GetI32(group, Group::Id);
    return 0;
}

int cBbs::ImportConf(int slot, cImportPass& st, const cExportRecord& rec) {
    unsigned char conf[Conf::Size] = {};
    SetText(conf, Conf::Name, Conf::NameCap, rec[1]);
    SetI32(conf, Conf::Number, int32_t(rec.ULong(2)));
    bool mailbox = rec.Flag(3);
    if (!mailbox) {
        SetBit(conf, Conf::Flags, Conf::OwnCleanBit, rec.Flag(5));
        SetI32(conf, Conf::KeepDays, int32_t(rec.Long(6)));
        SetI32(conf, Conf::MaxTexts, int32_t(rec.Long(7)));
        if (AddConf(slot, conf, false, st.folderId) < 0) return -1;
    } else {
        int32_t number = st.type == Bbs::LysKOM ? int32_t(rec.ULong(2)) : 0;
        if (AddMailBox(slot, rec[1], false, false, number) < 0) return -1;
        int n = CntMailBox(slot);
        if (n < 0) return -1;
        bool found = false;
        for (int i = 0; i < n && !found; ++i) {
            if (GetMailBox(slot, conf, i, false) < 0) return -1;
            found = GetText(conf, Conf::Name, Conf::NameCap) == rec[1];
        }
        if (!found) return BBS_FAIL("ImportBbs", "AddMailBox");
        SetBit(conf, Conf::Flags, Conf::OwnCleanBit, rec.Flag(5));
        SetI32(conf, Conf::KeepDays, int32_t(rec.Long(6)));
        SetI32(conf, Conf::MaxTexts, int32_t(rec.Long(7)));
        if (UpdConf(slot, conf, false) < 0) return -1;
    }
    st.confId = GetI32(conf, Conf::Id);
    st.confMailbox = mailbox;
    st.haveConf = true;
    st.entryScope = -1;
    return 0;
}

int cBbs::ImportMember(int slot, cImportPass& st, const cExportRecord& rec) {
    if (!st.haveConf) return 0;
    unsigned char conf[Conf::Size];
    if (GetConfKey(slot, conf, uint32_t(st.confId), 1, false) != 0) return -1;
    if (!st.confMailbox && JoinConf(slot, conf, st.ownId, true, false) < 0) return -1;
    unsigned char loco[Loco::Size];
    if (GetLocoKey(slot, loco, st.confId) != 0) return 0;
    SetI32(loco, Loco::Next, int32_t(rec.Long(1)));
    SetI32(loco, Loco::OwnLimit, int32_t(rec.Long(2)));
    if (!rec[3].empty()) SetBit(loco, Loco::Flags, Loco::OwnLimitBit, rec.Flag(3));
    return UpdLoco(slot, loco, st.confId) < 0 ? -1 : 0;
}

// A move rule's target is named by its mailbox; a file without the name
// (or with one this user lacks) leaves the rule without a target.
int cBbs::ImportRule(int slot, cImportPass& st, const cExportRecord& rec) {
    unsigned char rule[Rule::Size] = {};
    SetI16(rule, Rule::Action, int16_t(rec.ULong(1)));
    SetI16(rule, Rule::Order, int16_t(rec.ULong(2)));
    uint32_t arg = uint32_t(rec.ULong(3));
    SetText(rule, Rule::Name, Rule::NameCap, rec[4]);
    SetText(rule, Rule::ActionText, Rule::ActionTextCap, rec[5]);
    SetU32(rule, Rule::Flags, (rec.Flag(6) ? 1u : 0u) | (rec.Flag(7) ? 2u : 0u) | (rec.Flag(8) ? 4u : 0u));
    if (GetI16(rule, Rule::Action) == Rule::MoveMail) {
        arg = 0;
        int n = CntMailBox(slot);
        if (n < 0) return -1;
        unsigned char box[Conf::Size];
        for (int i = 0; i < n && !rec[9].empty(); ++i) {
            if (GetMailBox(slot, box, i, false) < 0) return -1;
            if (GetText(box, Conf::Name, Conf::NameCap) == rec[9]) arg = GetU32(box, Conf::Id);
        }
    }
    SetU32(rule, Rule::Arg, arg);
    int scope = st.haveConf ? 1 : 0;
    if (scope == 1) {
        unsigned char conf[Conf::Size];
        if (GetConfKey(slot, conf, uint32_t(st.confId), 1, true) != 0) return -1;
    }
    if (AddRule(slot, rule, scope) < 0) return -1;
    st.entryScope = 1;
    st.skipEntries = false;
    return 0;
}

int cBbs::ImportEntry(int slot, cImportPass& st, const cExportRecord& rec) {
    if (st.skipEntries || st.entryScope < 0) return 0;
    unsigned char senr[Senr::Size] = {};
    if (rec.type == EXP_ENTRY_CONF) {
        unsigned char conf[Conf::Size] = {};
        SetText(conf, Conf::Name, Conf::NameCap, rec[1]);
        int r = GetConfName(slot, conf, false);
        if (r == -1) return -1;
        if (r != 0) return 0;
        SetI32(senr, Senr::ConfId, GetI32(conf, Conf::Id));
        SetText(senr, Senr::Key, Senr::KeyCap, GetText(conf, Conf::Name, Conf::NameCap));
    } else {
        SetText(senr, Senr::Key, Senr::KeyCap, rec[1]);
        if (!rec[3].empty()) {
            std::vector<unsigned char> user(User::Size);
            SetText(user.data(), User::FullName, User::FullNameCap, rec[2]);
            SetText(user.data(), User::Key, User::KeyCap, rec[3]);
            if (AddUser(slot, user.data(), false, false, false) < 0) return -1;
            SetI32(senr, Senr::UserId, GetI32(user.data(), User::Id));
            SetText(senr, Senr::FullName, Senr::FullNameCap, rec[2]);
        }
    }
    return AddSenr(slot, senr, st.entryScope) < 0 ? -1 : 0;
}
