// TABLE_BBS: the configured services, their creation with every local
// user's per-service data, and their deletion with everything under them.
#include <cstring>
#include <vector>

#include "app/Strings.h"
#include "store/Bbs.h"

using namespace store;

namespace {
// These are the tables whose rows under a service DelBbs removes one at a time through DelChat,
// DelUhdr and DelChal, with index 0 and held set to true.
constexpr int kCountHistoryTables[] = {TABLE_CHAT, TABLE_UHDR, TABLE_CHAL};
}

int cBbs::CntBbs(int slot) {
    static const char* op = "CntBbs";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // Counts the services under the top row's key-1 list. The status is saved afterwards so the
    // slot keeps the position RestoreStatus gave it.
    long n = GetCount(TABLE_BBS, TABLE_TOP, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    SaveStatus(slot, -1);
    EndRead();
    return int(n);
}

int cBbs::SetBbs(int slot, int32_t bbsId) {
    static const char* op = "SetBbs";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    std::vector<unsigned char> person(User::Size, 0);
    // A block of 0 means that no local user is current, and the slot's person is then left all
    // zeros. A missing per-service row (DB_NOTFOUND) also leaves it zeroed and is not an error.
    if (CurrentBlock(TABLE_LUSER) != 0) {
        int r = FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(bbsId));
        if (r == 0) {
            unsigned char lubbs[Lubbs::Size];
            if (FetchCurrent(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (FindPerson(GetI32(lubbs, Lubbs::UserId)) != 0) return BBS_FAIL(op, "FindKey");
            if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
        } else if (r != DB_NOTFOUND) {
            return BBS_FAIL(op, "FindKey");
        }
    }
    {
        // The zeroed record is stored as well, so a slot switching to a service without its own
        // person does not keep the previous service's person.
        std::lock_guard<std::mutex> lock(m_slotMutex);
        m_slotUser[size_t(slot)] = person;
    }
    SaveStatus(slot, -1);
    EndRead();
    return 0;
}

int cBbs::GetBbs(int slot, unsigned char* bbs, int32_t bbsId) {
    static const char* op = "GetBbs";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // A bbsId of -1 uses the slot's current service without looking it up.
    if (bbsId != -1 && FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}

int cBbs::GetBbsIndex(int slot, unsigned char* bbs, long index) {
    static const char* op = "GetBbsIndex";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_BBS, TABLE_TOP, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}

int cBbs::UpdBbs(int slot, unsigned char* bbs, int32_t bbsId) {
    static const char* op = "UpdBbs";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (bbsId != -1 && FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char stored[Bbs::Size];
    if (FetchCurrent(TABLE_BBS, stored, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    // Only the id is carried over from the stored record. Every other field comes from the
    // caller's buffer.
    SetI32(bbs, Bbs::Id, GetI32(stored, Bbs::Id));  // the id is the key: never rewritten
    // The row leaves the key-1 list before the update and rejoins it afterwards, so its place in
    // that list follows the new contents. The key-2 link is keyed by the unchanged id and stays as
    // it is.
    if (UnRelate(TABLE_BBS, TABLE_TOP, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_BBS, TABLE_TOP, 1) < 0) return BBS_FAIL(op, "Relate");
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::DelBbsCheck(int slot, int32_t bbsId) {
    static const char* op = "DelBbsCheck";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    long confs = GetCount(TABLE_CONF, TABLE_BBS, 1);
    if (confs < 0) return BBS_FAIL(op, "GetCount");
    int result = 0;
    // The scan stops at the first conference holding any text. The result is 1 in that case, 0
    // when no conference has texts, and negative on failure.
    for (long i = 0; i < confs && !result; ++i) {
        if (FindIndex(TABLE_CONF, TABLE_BBS, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        long texts = GetCount(TABLE_TEXT, TABLE_CONF, 1);
        if (texts < 0) return BBS_FAIL(op, "GetCount");
        result = texts > 0;
    }
    EndRead();
    return result;
}

// The per-service data of one local user (the current TABLE_LUSER row):
// its TABLE_LUBBS row and its own person, made local. Inside the caller's
// transaction; `open` follows MakeLocalUser.
int cBbs::AddLubbsAndOwnPerson(int slot, const char* op, int32_t bbsId, const unsigned char* luser,
                               bool& open) {
    unsigned char lubbs[Lubbs::Size] = {};
    SetI32(lubbs, Lubbs::BbsId, bbsId);
    // The per-service row is inserted with only the service id, because the person's id is not
    // known until AddUser has assigned it. The row is then updated with that id.
    if (Insert(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(bbsId)) < 0) return BBS_FAIL(op, "Relate");
    std::vector<unsigned char> person(User::Size, 0);
    char key[32];
    // The person's key is "ID" followed by the local user's id, so an id of 42 gives "ID42".
    std::snprintf(key, sizeof key, "ID%li", long(GetI32(luser, Luser::Id)));
    SetText(person.data(), User::Key, User::KeyCap, key);
    SetText(person.data(), User::FullName, User::FullNameCap,
            GetText(luser, Luser::FullName, Luser::FullNameCap));
    if (AddUser(slot, person.data(), false, true, true) < 0) return -1;
    SetI32(lubbs, Lubbs::UserId, GetI32(person.data(), User::Id));
    if (Update(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Update");
    return MakeLocalUser(slot, person.data(), open);
}

int cBbs::AddBbs(int slot, unsigned char* bbs) {
    static const char* op = "AddBbs";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    // Flag bit 0 is cleared and bits 2 and 3 are set. Bit 1 is then set for a News service and
    // cleared for any other type.
    uint32_t flags = (GetU32(bbs, Bbs::Flags) & ~1u) | (1u << 2) | (1u << 3);
    int type = GetI16(bbs, Bbs::Type);
    flags = type == Bbs::News ? flags | (1u << 1) : flags & ~(1u << 1);
    SetU32(bbs, Bbs::Flags, flags);
    SetI32(bbs, Bbs::KeepDays, 30);
    SetI32(bbs, Bbs::MaxTexts, 100);
    std::string name = LoadString(20100);
    SetText(bbs, Bbs::Name, Bbs::NameCap, name.empty() ? "Ny tj\xE4nst" : name);
    // The ports are set before InitConnSecurity because the default TLS modes are derived from
    // them. A Mail service gets 25 and 110, both of which map to mode 0.
    if (type == Bbs::LysKOM) SetI16(bbs, Bbs::Port, 4894);
    if (type == Bbs::Mail) {
        SetI16(bbs, Bbs::Port, 25);
        SetI16(bbs, Bbs::Port2, 110);
    }
    if (type == Bbs::News) SetI16(bbs, Bbs::Port, 119);
    InitConnSecurity(bbs);
    if (Insert(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_BBS, TABLE_TOP, 1) < 0) return BBS_FAIL(op, "Relate");
    // The id is generated after the row is inserted. The row is then related by id under the top
    // row's key 2, and rewritten so that it holds its own id.
    long id = GenerateKey(TABLE_BBS);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    SetI32(bbs, Bbs::Id, int32_t(id));
    if (Relate(TABLE_BBS, TABLE_TOP, 2, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
    if (Update(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Update");
    SaveStatus(slot, -1);
    bool open = true;
    long lusers = GetCount(TABLE_LUSER, TABLE_TOP, 1);
    if (lusers < 0) return BBS_FAIL(op, "GetCount");
    // MakeLocalUser may close the transaction, so a new one is begun when needed. The service is
    // positioned again for every local user because the previous user's work moves the cursors.
    for (long i = 0; i < lusers; ++i) {
        if (!open) {
            if (Begin() < 0) return BBS_FAIL(op, "Begin");
            RestoreStatus(slot, -1);
            open = true;
        }
        if (FindBbs(int32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
        if (FindIndex(TABLE_LUSER, TABLE_TOP, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char luser[Luser::Size];
        if (FetchCurrent(TABLE_LUSER, luser, Luser::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (AddLubbsAndOwnPerson(slot, op, int32_t(id), luser, open) < 0) return -1;
    }
    // The last commit is made only while a transaction is still open. If MakeLocalUser closed it
    // during the last local user, nothing is left to commit.
    if (open) {
        SaveStatus(slot, -1);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
    }
    return 0;
}

// Method: nothing is deleted while a text remains. Then, in an order that
// never leaves a row pointing at something already gone: the local users'
// data (MakeNormalUser), the service's rules (their entries name persons
// and conferences), the conferences (each takes its rules, aux items and
// the recipient and send-list rows naming it), the persons, and last the
// rows hanging directly under the service and the service itself.
int cBbs::DelBbs(int slot, int32_t bbsId) {
    static const char* op = "DelBbs";
    // Any nonzero result from DelBbsCheck stops the method here with 1, before any transaction is
    // begun.
    if (DelBbsCheck(slot, bbsId) != 0) return 1;
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    SaveStatus(slot, -1);
    long lusers = GetCount(TABLE_LUSER, TABLE_TOP, 1);
    if (lusers < 0) return BBS_FAIL(op, "GetCount");
    // When a local user has no per-service row, it is skipped. When the row names a person that is
    // not found, the row is still removed.
    for (long i = 0; i < lusers; ++i) {
        if (FindIndex(TABLE_LUSER, TABLE_TOP, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        int r = FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(bbsId));
        if (r == DB_NOTFOUND) continue;
        if (r < 0) return BBS_FAIL(op, "FindKey");
        unsigned char lubbs[Lubbs::Size];
        if (FetchCurrent(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Fetch");
        r = FindPerson(GetI32(lubbs, Lubbs::UserId));
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        if (r == 0) {
            std::vector<unsigned char> person(User::Size, 0);
            if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
            bool open = true;
            SaveStatus(slot, -1);
            if (MakeNormalUser(slot, person.data(), open) < 0) return -1;
            // MakeNormalUser may close the transaction. In that case a new one is begun, and the
            // service, the local user at position i and that user's per-service row are positioned
            // again before the row is unlinked.
            if (!open) {
                if (Begin() < 0) return BBS_FAIL(op, "Begin");
                RestoreStatus(slot, -1);
            }
            if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
            if (FindIndex(TABLE_LUSER, TABLE_TOP, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
            if (FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(bbsId)) != 0) return BBS_FAIL(op, "FindKey");
        }
        if (UnRelate(TABLE_LUBBS, TABLE_LUSER, 1, bbsId) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_LUBBS) < 0) return BBS_FAIL(op, "Delete");
    }
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    // The rules are deleted and committed before the conferences, and each conference is then
    // deleted in its own DelConf transaction.
    if (DeleteRulesUnder(slot, op, TABLE_BBS) < 0) return -1;
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");

    // Each pass reads the count and the first conference in a short read transaction. It then
    // deletes that conference, until the count is 0.
    for (;;) {  // conferences, first in id order until none is left
        if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
        RestoreStatus(slot, -1);
        long n = GetCount(TABLE_CONF, TABLE_BBS, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        unsigned char conf[Conf::Size] = {};
        if (n > 0) {
            if (FindIndex(TABLE_CONF, TABLE_BBS, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
        }
        EndRead();
        if (n == 0) break;
        if (DelConf(slot, GetI32(conf, Conf::Id), false) < 0) return -1;
    }
    // Persons are removed the same way, always the first one, through DelUser.
    for (;;) {  // persons
        if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
        RestoreStatus(slot, -1);
        long n = GetCount(TABLE_USER, TABLE_BBS, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        std::vector<unsigned char> person(User::Size, 0);
        if (n > 0) {
            if (FindIndex(TABLE_USER, TABLE_BBS, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
        }
        EndRead();
        if (n == 0) break;
        if (DelUser(slot, person.data()) < 0) return -1;
    }

    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    if (DeleteAuxiUnder(op, TABLE_BBS) < 0) return -1;
    for (int table : kCountHistoryTables) {
        // The count is taken once per table. Each deletion takes position 0, and the service is
        // positioned again afterwards because the Del methods move the cursors.
        long n = GetCount(table, TABLE_BBS, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        for (long i = 0; i < n; ++i) {
            int r = table == TABLE_CHAT ? DelChat(slot, 0, true)
                    : table == TABLE_UHDR ? DelUhdr(slot, 0, true)
                                          : DelChal(slot, 0, true);
            if (r < 0) return -1;
            if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        }
    }
    // The log entries, the link history and the fetch requests of the
    // service: nothing can reach them once the service is gone.
    static const struct { int table, keyOffset, size; bool underTop; } lists[] = {
        {TABLE_LOG, Log::Start, Log::Size, true},
        {TABLE_URL, Url::Time, Url::Size, true},
        {TABLE_FETCH, Fetch::TextNo, Fetch::Size, false},
    };
    for (const auto& l : lists) {
        for (;;) {
            long n = GetCount(l.table, TABLE_BBS, 1);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            std::vector<unsigned char> rec(size_t(l.size), 0);
            if (FindIndex(l.table, TABLE_BBS, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
            // The key is read from the record at the table's key offset and used for both unlinks.
            // Log and link-history rows are also unlinked from the top row, and fetch requests
            // only from the service.
            if (Fetch(l.table, rec.data(), l.size) < 0) return BBS_FAIL(op, "Fetch");
            long key = long(GetU32(rec.data(), l.keyOffset));
            if (UnRelate(l.table, TABLE_BBS, 1, key) < 0) return BBS_FAIL(op, "UnRelate");
            if (l.underTop && UnlinkIfLinked(l.table, TABLE_TOP, 1, key) < 0) return BBS_FAIL(op, "UnRelate");
            if (Delete(l.table) < 0) return BBS_FAIL(op, "Delete");
        }
    }
    // The top row is made current before the service is unlinked from its key-1 and key-2 lists.
    if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
    if (UnRelate(TABLE_BBS, TABLE_TOP, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnRelate(TABLE_BBS, TABLE_TOP, 2, bbsId) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_BBS) < 0) return BBS_FAIL(op, "Delete");
    long left = GetCount(TABLE_BBS, TABLE_TOP, 1);
    // If services remain, the first one is made current, so the status saved for the slot points
    // at an existing service.
    if (left > 0 && FindIndex(TABLE_BBS, TABLE_TOP, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// ---- connection protection ----

namespace store {

cConnSecurity ConnSecurity(const unsigned char* bbs, int which) {
    cConnSecurity s;
    // A service whose security bit was never stored is treated as legacy, and the method returns
    // before reading any mode. For the mode, which 0 reads the first mode's bits and any other
    // value reads the second mode's bits.
    s.legacy = !GetBit(bbs, Bbs::Flags, Bbs::SecurityStoredBit);
    if (s.legacy) return s;
    uint32_t flags = GetU32(bbs, Bbs::Flags);
    // The mode takes two bits, so the raw value ranges from 0 to 3.
    s.tlsMode = int(flags >> (which == 0 ? Bbs::TlsModeBit : Bbs::TlsMode2Bit)) & 3;
    if (s.tlsMode > 2) s.tlsMode = 2;  // an unknown mode is taken as the strictest
    s.plainPassword = (flags >> Bbs::PlainPasswordBit) & 1u;
    return s;
}

void SetTlsMode(unsigned char* bbs, int which, int mode) {
    int bit = which == 0 ? Bbs::TlsModeBit : Bbs::TlsMode2Bit;
    // Only the two bits of the chosen mode are cleared before the new mode is written. The mode is
    // masked to two bits, so a mode of 5 is stored as 1.
    uint32_t flags = GetU32(bbs, Bbs::Flags) & ~(3u << bit);
    // Setting the stored bit makes ConnSecurity read the modes from now on instead of reporting
    // legacy.
    SetU32(bbs, Bbs::Flags, flags | (uint32_t(mode & 3) << bit) | (1u << Bbs::SecurityStoredBit));
}

void SetPlainPassword(unsigned char* bbs, bool allowed) {
    SetBit(bbs, Bbs::Flags, Bbs::PlainPasswordBit, allowed);
    // The stored bit is set here too, so setting only the password permission also ends legacy
    // handling.
    SetBit(bbs, Bbs::Flags, Bbs::SecurityStoredBit, true);
}

int DefaultTlsMode(int port) {
    switch (port) {
        // Ports 995, 465 and 563 are the implicit-TLS ports of POP3, SMTP and NNTP, and map to 2.
        // Submission port 587 maps to 1, and every other port maps to 0.
        case 995: case 465: case 563: return 2;
        case 587: return 1;
        default: return 0;
    }
}

// Every service passed through here ends with its security bits stored and plain passwords
// disallowed.
void InitConnSecurity(unsigned char* bbs) {
    SetTlsMode(bbs, 0, DefaultTlsMode(uint16_t(GetI16(bbs, Bbs::Port))));
    SetTlsMode(bbs, 1, DefaultTlsMode(uint16_t(GetI16(bbs, Bbs::Port2))));
    SetPlainPassword(bbs, false);
}

}  // namespace store

int cBbs::GetCertificatePin(int slot, int32_t bbsId, int which, std::string& pin) {
    static const char* op = "GetCertificatePin";
    // The pin is cleared first, so it is left empty when the method fails or no pin row exists.
    pin.clear();
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    // Each side has its own aux item number: the base number plus which. DB_NOTFOUND simply means
    // that no pin is stored.
    int r = FindKey(TABLE_AUXI, TABLE_BBS, 1, Bbs::PinAuxNumber + uint32_t(which));
    if (r == 0) {
        unsigned char auxi[Auxi::Size];
        if (FetchCurrent(TABLE_AUXI, auxi, Auxi::Size) < 0) return BBS_FAIL(op, "Fetch");
        pin = GetText(auxi, Auxi::Text, Auxi::TextCap);
    } else if (r != DB_NOTFOUND) {
        return BBS_FAIL(op, "FindKey");
    }
    EndRead();
    return 0;
}

int cBbs::SetCertificatePin(int slot, int32_t bbsId, int which, const std::string& pin) {
    static const char* op = "SetCertificatePin";
    uint32_t number = Bbs::PinAuxNumber + uint32_t(which);
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindKey(TABLE_AUXI, TABLE_BBS, 1, number);
    // Any existing pin row is removed first. An empty pin therefore deletes the stored pin, and a
    // non-empty pin replaces it.
    if (r == 0) {
        if (UnRelate(TABLE_AUXI, TABLE_BBS, 1, long(number)) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_AUXI) < 0) return BBS_FAIL(op, "Delete");
    } else if (r != DB_NOTFOUND) {
        return BBS_FAIL(op, "FindKey");
    }
    if (!pin.empty()) {
        unsigned char auxi[Auxi::Size] = {};
        // The new row's number is the same number it is related under, so a later FindKey by that
        // number finds it.
        SetI32(auxi, Auxi::Tag, -1);
        SetI32(auxi, Auxi::Number, int32_t(number));
        SetText(auxi, Auxi::Text, Auxi::TextCap, pin);
        if (Insert(TABLE_AUXI, auxi, Auxi::Size) < 0) return BBS_FAIL(op, "Insert");
        if (Relate(TABLE_AUXI, TABLE_BBS, 1, number) < 0) return BBS_FAIL(op, "Relate");
    }
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
