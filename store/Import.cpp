// ImportBbs: reads an export file (store/ExportFile.h) into an existing
// service of the same type, in two passes: pass 0 takes the service, the
// local user's person, folders and conferences; pass 1 everything.
//
// Every store operation runs in its own transaction, so an import that
// stops half-way keeps what it stored. The passes run inside the store's
// long transaction, made durable every few thousand records, as a
// connection run stores what it fetches: a commit of its own for each of a
// large file's records would make the import wait for the disk hundreds of
// thousands of times. Lines are read whole, whatever their length. Any
// failure, also an exception, ends the import with -1.
//
// A text is stored when its subject line comes (AddText, or AddMail in a
// mailbox), its recipients go under it, and its body lines
// are read as a MIME message whose parts become its objects at the text's
// end line. Older files carry parts as types 11 to 13 instead.
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <strings.h>
#include <vector>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "mime/Mime.h"
#include "mime/Text.h"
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

// Stands in for an author the exporting store did not have: AddText needs
// one, and a LysKOM person 0 is nobody.
constexpr const char* kUnknownAuthorKey = "0";
// The second field of a type 21 line whose LysKOM text begins with header
// lines (Export.cpp).
constexpr const char* kBodyWithHeader = "mime";
// Room for one part of an older file (types 11 to 13) and for a text's
// header lines, as the file format has always had them.
constexpr size_t kPartBuffer = 60000;
constexpr size_t kHeaderBuffer = 65535;

constexpr int kTextMimeBit = 7;
// Records between two flushes of the long transaction.
constexpr long kRecordsPerFlush = 5000;

bool StartsWithField(const std::string& line, const char* field) {
    return strncasecmp(line.c_str(), field, std::strlen(field)) == 0;
}

// The MIME lines the export writes itself: they alone make no header block.
bool IsBuilderHeader(const std::string& line) {
    return StartsWithField(line, "Mime-Version:") || StartsWithField(line, "Content-Type:") ||
           StartsWithField(line, "Content-Transfer-Encoding:");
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
    long textsPassedOver = 0;  // texts before any conference line: nowhere to go

    // The text being read (types 6 to 23).
    std::vector<unsigned char> conf = std::vector<unsigned char>(Conf::Size);  // the current conference
    std::vector<unsigned char> text = std::vector<unsigned char>(Text::Size);
    std::vector<unsigned char> author = std::vector<unsigned char>(User::Size);
    std::vector<unsigned char> commented = std::vector<unsigned char>(User::Size);
    bool inText = false;      // a type 6 line started a text
    bool textStored = false;  // AddText stored it: recipients and parts go under it
    bool mimeText = false;    // a Mime-Version header line was read
    // Its body in MIME form (types 21 to 23).
    std::unique_ptr<mime::cMime> mime;
    bool inBody = false;
    bool bodyHeader = false;  // still in the header lines
    std::string logical;      // the header line being joined from its folds
    std::string header;       // the header lines kept for "header.txt"
    bool headerOwnLines = false;  // a header line other than the export's MIME lines
    // A part of an older file (types 11 to 13).
    std::string partName;
    uint32_t partFlags = 0;
    std::string partData;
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
    // A cut or foreign file is refused before anything of it is stored.
    std::string why;
    if (CheckWholeFile(file, why) < 0) {
        std::fclose(file);
        ShowMessage(std::string(op) + "\n" + why, MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    if (BeginLong() < 0) {
        std::fclose(file);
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
    // What was stored stays, also after a failure.
    if (CommitLong() < 0) result = -1;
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
        if (st.record % kRecordsPerFlush == 0 && FlushLong() < 0) return BBS_FAIL(op, "FlushLong");
        cExportRecord rec = SplitRecord(line);
        int r = ImportRecord(slot, st, rec);
        st.previous = rec.type;
        if (r < 0) return -1;
        if (r > 0) break;  // the pass ends early, successfully
    }
    // Texts before any conference line had nowhere to go: say so instead
    // of letting the import look complete, once, after the last pass.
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
        return ImportText(slot, st, rec);
    }
}

// Types 6 to 13 and 21 to 23: a text, its author, subject, recipients and
// body.
int cBbs::ImportText(int slot, cImportPass& st, const cExportRecord& rec) {
    if (rec.type == EXP_TEXT) {
        st.inText = st.textStored = st.mimeText = st.inBody = false;
        if (m_jobStop.load()) return 0;
        if (!st.haveConf) {
            ++st.textsPassedOver;
            return 0;
        }
        st.inText = true;
        unsigned char* t = st.text.data();
        std::memset(t, 0, Text::Size);
        SetI32(t, Text::Number, int32_t(rec.ULong(1)));
        SetI32(t, Text::Order, int32_t(rec.ULong(2)));
        SetI32(t, Text::CommentNo, int32_t(rec.ULong(3)));
        SetI32(t, Text::CommentOrder, int32_t(rec.ULong(4)));
        SetI32(t, Text::Date, int32_t(rec.ULong(5)));
        SetI32(t, Text::ReadTime, int32_t(rec.ULong(6)));
        static const int bits[] = {1, 3, 5, 6, 12, 11};
        for (int i = 0; i < 6; ++i) SetBit(t, Text::Flags, bits[i], rec.Flag(7 + i));
        SetBit(t, Text::Flags, 2, GetI32(t, Text::ReadTime) != 0);
        SetText(t, Text::Ident, Text::IdentCap, rec[13]);
        SetText(t, Text::CommentIdent, Text::IdentCap, rec[14]);
        std::fill(st.author.begin(), st.author.end(), 0);
        std::fill(st.commented.begin(), st.commented.end(), 0);
        return 0;
    }
    if (!st.inText) return 0;  // the text is passed over
    switch (rec.type) {
    case EXP_AUTHOR: {
        std::string key = rec[2];
        if (st.type != Bbs::LysKOM && key.find('@') == std::string::npos) {
            std::vector<unsigned char> own(User::Size);
            GetSlotUser(slot, own.data());
            if (!key.empty() && key == GetText(own.data(), User::Login, User::LoginCap))
                key = GetText(own.data(), User::Key, User::KeyCap);
        }
        SetText(st.author.data(), User::FullName, User::FullNameCap, rec[1]);
        SetText(st.author.data(), User::Key, User::KeyCap, key);
        return 0;
    }
    case EXP_COMMENTED:
        if (GetBit(st.text.data(), Text::Flags, 1)) return 0;
        SetText(st.commented.data(), User::FullName, User::FullNameCap, rec[1]);
        SetText(st.commented.data(), User::Key, User::KeyCap, rec[2]);
        return 0;
    case EXP_SUBJECT: {
        unsigned char subj[Subj::Size] = {};
        SetText(subj, Subj::Text, Subj::TextCap, rec[1]);
        SetU32(subj, Subj::Flags, (rec.Flag(2) ? 1u : 0u) | (rec.Flag(3) ? 2u : 0u));
        if (GetText(st.author.data(), User::Key, User::KeyCap).empty())
            SetText(st.author.data(), User::Key, User::KeyCap, kUnknownAuthorKey);
        std::vector<unsigned char> conf = st.conf;  // AddText fills it in
        int r;
        if (st.confMailbox) {
            // The letter's addressee is the commented author's record; a
            // letter that names none was to the user himself.
            SetBit(st.text.data(), Text::Flags, 1, true);
            if (GetText(st.commented.data(), User::Key, User::KeyCap).empty()) GetSlotUser(slot, st.commented.data());
            r = AddMail(slot, false, false, st.commented.data(), subj, st.author.data(), st.text.data(), nullptr,
                        false, st.conf.data());
            if (r == 2) r = 1;  // a duplicate: its recipients and parts are there
        } else {
            r = AddText(slot, false, st.commented.data(), conf.data(), subj, st.author.data(), st.text.data(),
                        false);
        }
        if (r < 0) return -1;
        st.textStored = r == 0;
        return 0;
    }
    case EXP_RECIPIENT:
    case EXP_RECIPIENT_CONF: {
        if (!st.textStored) return 0;
        unsigned char rece[Rece::Size] = {};
        bool conf = rec.type == EXP_RECIPIENT_CONF;
        SetU32(rece, Rece::Flags, (rec.Flag(3) ? 1u : 0u) | (rec.Flag(4) ? 2u : 0u));
        if (conf) {
            unsigned char c[Conf::Size] = {};
            SetText(c, Conf::Name, Conf::NameCap, rec[1]);
            SetI32(c, Conf::Number, int32_t(rec.ULong(2)));
            if (AddConf(slot, c, false, -1) < 0) return -1;
            SetI32(rece, Rece::ConfId, GetI32(c, Conf::Id));
            SetText(rece, Rece::Name, Rece::NameCap, rec[1]);
        } else if (!rec[1].empty()) {
            std::vector<unsigned char> user(User::Size);
            SetText(user.data(), User::FullName, User::FullNameCap, rec[1]);
            SetText(user.data(), User::Key, User::KeyCap, rec[2]);
            if (AddUser(slot, user.data(), false, false, false) < 0) return -1;
            SetI32(rece, Rece::UserId, GetI32(user.data(), User::Id));
            SetText(rece, Rece::Name, Rece::NameCap, rec[1]);
        } else {
            SetText(rece, Rece::Name, Rece::NameCap, rec[2]);
        }
        return AddRece(slot, rece, false) < 0 ? -1 : 0;
    }
    case EXP_PART:
        st.partName = rec[1];
        st.partFlags = rec.Flag(2) ? 1u : 0u;
        st.partData.clear();
        return 0;
    case EXP_PART_LINE:
        if (rec[1].size() + st.partData.size() < kPartBuffer - 2) st.partData += rec[1] + "\r\n";
        return 0;
    case EXP_PART_END: {
        while (st.partData.size() >= 2 && st.partData.compare(st.partData.size() - 2, 2, "\r\n") == 0)
            st.partData.resize(st.partData.size() - 2);
        if (!st.textStored) return 0;
        unsigned char head[Object::Size] = {};
        SetU32(head, Object::Flags, st.partFlags);
        SetText(head, Object::Name, Object::NameCap, st.partName);
        return AddObject(slot, head, reinterpret_cast<const unsigned char*>(st.partData.data()),
                         int(st.partData.size()), 0, 0, false) < 0
                   ? -1
                   : 0;
    }
    case EXP_BODY:
        if (!st.mime) st.mime = std::make_unique<mime::cMime>();
        st.mime->Reset();
        st.inBody = true;
        st.bodyHeader = st.type != Bbs::LysKOM || rec[1] == kBodyWithHeader;
        st.logical.clear();
        st.header.clear();
        st.headerOwnLines = false;
        return 0;
    case EXP_BODY_LINE: return st.inBody ? ImportBody(slot, st, rec) : 0;
    case EXP_BODY_END: return st.inBody ? ImportBodyEnd(slot, st, rec) : 0;
    default: return 0;
    }
}

// One body line. Header lines are joined from their folds before they are
// looked at, as the clients do with a fetched message.
int cBbs::ImportBody(int slot, cImportPass& st, const cExportRecord& rec) {
    (void)slot;
    const std::string& line = rec[1];
    auto applyHeader = [&]() {
        if (st.logical.empty()) return;
        std::string_view value;
        if (mime::HeaderValue(st.logical, "Mime-Version:", value)) {
            st.mimeText = true;
        } else if (mime::HeaderValue(st.logical, "Content-Type:", value)) {
            st.mime->SetContentType(value, 0);
        } else if (mime::HeaderValue(st.logical, "Content-Transfer-Encoding:", value)) {
            st.mime->SetEncoding(value, 0);
        }
        st.logical.clear();
    };
    if (!st.bodyHeader) {
        if (st.mime->AddLine(line) < 0) {
            RecordMessage("Record no %li can't allocate memory", st.record);
            return -1;
        }
        return 0;
    }
    if (line.empty()) {
        applyHeader();
        st.bodyHeader = false;
        return 0;
    }
    bool fold = (line[0] == ' ' || line[0] == '\t') && !st.logical.empty();
    if (!fold) {
        applyHeader();
        st.headerOwnLines |= !IsBuilderHeader(line);
    }
    if (st.logical.size() + line.size() < 4096) st.logical += line;
    if (line.size() + st.header.size() < kHeaderBuffer - 2) st.header += line + "\r\n";
    return 0;
}

// The text's end: its header block and parts become its objects; a MIME
// text gets its flag.
int cBbs::ImportBodyEnd(int slot, cImportPass& st, const cExportRecord& rec) {
    st.inBody = false;
    if (st.bodyHeader && !st.logical.empty()) {
        // A header without the empty line that ends it: what came is header.
        std::string_view value;
        if (mime::HeaderValue(st.logical, "Content-Type:", value)) st.mime->SetContentType(value, 0);
        st.logical.clear();
    }
    if (st.mime->End(rec[1].empty() ? "import.txt" : rec[1]) < 0) {
        RecordMessage("Record no %li can't allocate memory", st.record);
        return -1;
    }
    int result = 0;
    if (st.textStored) {
        auto add = [&](uint32_t flags, const std::string& name, const std::string& data) {
            unsigned char head[Object::Size] = {};
            SetU32(head, Object::Flags, flags);
            SetText(head, Object::Name, Object::NameCap, name);
            return AddObject(slot, head, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()), 0, 0,
                             false);
        };
        if (st.type != Bbs::LysKOM && st.headerOwnLines && add(1u, "header.txt", st.header) < 0) result = -1;
        for (int i = 0; result == 0 && i < st.mime->PartCount(); ++i)
            if (st.mime->PartSize(i) > 0 && add(st.mime->PartFlags(i), st.mime->PartName(i), st.mime->PartData(i)) < 0)
                result = -1;
        unsigned char* t = st.text.data();
        if (result == 0 && st.mimeText && !GetBit(t, Text::Flags, kTextMimeBit)) {
            SetBit(t, Text::Flags, kTextMimeBit, true);
            if (UpdText(slot, t, nullptr) < 0) result = -1;
        }
    }
    st.mime->Free();
    st.inText = false;
    return result;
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
    std::memcpy(st.conf.data(), conf, Conf::Size);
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
        unsigned char box[Conf::Size];
        int r = rec[9].empty() ? kNotFound : FindMailBoxNamed(slot, rec[9], box);
        if (r == -1) return -1;
        if (r == 0) arg = GetU32(box, Conf::Id);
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

int cBbs::FindMailBoxNamed(int slot, const std::string& name, unsigned char* box) {
    int n = CntMailBox(slot);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
        if (GetMailBox(slot, box, i, false) < 0) return -1;
        if (GetText(box, Conf::Name, Conf::NameCap) == name) return 0;
    }
    return kNotFound;
}

int cBbs::ImportEntry(int slot, cImportPass& st, const cExportRecord& rec) {
    if (st.skipEntries || st.entryScope < 0) return 0;
    unsigned char senr[Senr::Size] = {};
    if (rec.type == EXP_ENTRY_CONF) {
        unsigned char conf[Conf::Size] = {};
        SetText(conf, Conf::Name, Conf::NameCap, rec[1]);
        int r = GetConfName(slot, conf, false);
        // Mailboxes are not in the service's conference index.
        if (r == kNotFound) r = FindMailBoxNamed(slot, rec[1], conf);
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
