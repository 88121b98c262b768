// TABLE_CONF: the conferences, newsgroups and mailboxes of a service, how
// each local user files them in folders, joining and leaving.
#include <cstring>
#include <vector>

#include "app/Hooks.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"
#include "store/Layout.h"

using namespace store;

namespace {

// Conference flag bits that the server decides and AddConf takes over.
constexpr uint32_t kServerBits = (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7) |
                                 (1u << 12) | (1u << 13) | (1u << 14);

// True when the mailbox bit is set in the conference flags. A mailbox is never entered in the
// service's name-hash key (2) or last-seen key (4), so each change to those keys below tests this
// first.
bool IsMailBox(const unsigned char* conf) { return GetBit(conf, Conf::Flags, Conf::MailBoxBit); }

}  // namespace

int cBbs::CntConf(int slot, int key) {
    static const char* op = "CntConf";
    if (key < 0) key = GetFolderMode(slot);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // Counts the conferences under whichever folder record is current in TABLE_GROUP after
    // RestoreStatus, in the given folder key.
    long n = GetCount(TABLE_CONF, TABLE_GROUP, key);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::CntConfAll(int slot) {
    static const char* op = "CntConfAll";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // Counts every conference of the current service in key 1, mailboxes included, whatever folder
    // files them.
    long n = GetCount(TABLE_CONF, TABLE_BBS, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::CntMailBox(int slot) {
    static const char* op = "CntMailBox";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    // Counts the logged-on user's mailboxes, which AddMailBox relates to the person in key 1.
    long n = GetCount(TABLE_CONF, TABLE_USER, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// The count of texts asked for with a count flag lives in the slot, so two
// threads asking at once each get their own.
static void StoreCount(std::mutex& m, std::array<long, cBbs::kSlots>& counts, int slot, long n) {
    std::lock_guard<std::mutex> lock(m);
    counts[size_t(slot)] = n;
}

// A non-negative index picks that position in the folder list. A negative index takes the current
// conference and looks up its position instead. On success the result is that position.
int cBbs::GetConf(int slot, unsigned char* conf, long index, int key, bool save, bool count) {
    static const char* op = "GetConf";
    if (key < 0) key = GetFolderMode(slot);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (index >= 0) {
        long n = GetCount(TABLE_CONF, TABLE_GROUP, key);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (index >= n) {  // an empty position: no failure
            std::memset(conf, 0, Conf::Size);
            EndRead();
            return 1;
        }
        if (FindIndex(TABLE_CONF, TABLE_GROUP, key, index) < 0) return BBS_FAIL(op, "FindIndex");
    }
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (index < 0) {
        index = GetIndex(TABLE_CONF, TABLE_GROUP, key, -1);
        if (index < 0) return BBS_FAIL(op, "GetIndex");
    }
    // With count set, the number of the conference's texts in key 1 is kept in this slot's entry
    // of m_confCount.
    if (count) {
        long n = GetCount(TABLE_TEXT, TABLE_CONF, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        StoreCount(m_slotMutex, m_confCount, slot, n);
    }
    if (save) SaveStatus(slot, -1);
    EndRead();
    return int(index);
}

// Picks the conference at a position of the service's full list (key 1). The index is passed on
// unchecked and returned.
int cBbs::GetConfAll(int slot, unsigned char* conf, long index) {
    static const char* op = "GetConfAll";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_CONF, TABLE_BBS, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return int(index);
}

int cBbs::GetConfKey(int slot, unsigned char* conf, uint32_t value, int key, bool save) {
    static const char* op = "GetConfKey";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindKey(TABLE_CONF, TABLE_BBS, key, value);
    // A missing key is an ordinary result: the read is ended and kNotFound is returned without a
    // failure report, leaving the buffer untouched.
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (save) SaveStatus(slot, TABLE_CONF);
    EndRead();
    return 0;
}

int cBbs::GetConfNumber(int slot, unsigned char* conf, int32_t number, bool save) {
    // Key 5 holds the server number, as AddConf and AddMailBox relate it. Only kNotFound zeroes
    // the buffer; a failure does not.
    int r = GetConfKey(slot, conf, uint32_t(number), 5, save);
    if (r == kNotFound) std::memset(conf, 0, Conf::Size);
    return r;
}

// Returns the conference's position in the folder that files it under the slot's folder mode, and
// copies that folder when group is non-null.
int cBbs::GetConfIndex(int slot, int32_t confId, unsigned char* group) {
    static const char* op = "GetConfIndex";
    int mode = GetFolderMode(slot);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char folder[Group::Size];
    int r = FindConfFolder(mode, SlotUserId(slot), folder);
    // FindConfFolder gives -1 for a failure, which is reported here. Any other non-zero value
    // means no folder files the conference in this mode; then -1 comes back with the read ended
    // and nothing reported.
    if (r == -1) return BBS_FAIL(op, "FindParent");
    if (r != 0) {
        EndRead();
        return -1;
    }
    long index = GetIndex(TABLE_CONF, TABLE_GROUP, mode, -1);
    if (index < 0) return BBS_FAIL(op, "GetIndex");
    if (group) std::memcpy(group, folder, Group::Size);
    EndRead();
    return int(index);
}

// Reads the logged-on user's mailbox at a position of the person's key 1. Unlike GetConf, it
// always saves the positions for the slot.
int cBbs::GetMailBox(int slot, unsigned char* conf, long index, bool count) {
    static const char* op = "GetMailBox";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    if (FindIndex(TABLE_CONF, TABLE_USER, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (count) {
        long n = GetCount(TABLE_TEXT, TABLE_CONF, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        StoreCount(m_slotMutex, m_confCount, slot, n);
    }
    SaveStatus(slot, -1);
    EndRead();
    return int(index);
}

// Method: by server number when the record has one; else the name hash
// leads into key 2, and the run of equal hashes is scanned both ways for
// the exact name. 0 found (current and copied into `found`), 1 not found,
// -1 engine failure (not reported).
int cBbs::LocateConf(int slot, const unsigned char* conf, unsigned char* found) {
    // A record with a server number is looked up only by that number, never by name. A numbered
    // record whose number is not stored yet therefore reports not found.
    if (int32_t number = GetI32(conf, Conf::Number)) {
        int r = FindKey(TABLE_CONF, TABLE_BBS, 5, uint32_t(number));
        if (r == DB_NOTFOUND) return 1;
        if (r < 0) return -1;
        return FetchCurrent(TABLE_CONF, found, Conf::Size) < 0 ? -1 : 0;
    }
    // The name lookup reaches only rows in key 2, which holds no mailboxes, so a mailbox without a
    // number is never found here.
    std::string name = GetText(conf, Conf::Name, Conf::NameCap);
    int32_t hash = NameHash(name.c_str(), name.size());
    int r = FindKey(TABLE_CONF, TABLE_BBS, 2, uint32_t(hash));
    if (r == DB_NOTFOUND) return 1;
    if (r < 0) return -1;
    // The row found is the first of the run to look at; it is nearly always
    // the one, so the run is only walked when its name differs.
    if (FetchCurrent(TABLE_CONF, found, Conf::Size) < 0) return -1;
    if (GetText(found, Conf::Name, Conf::NameCap) == name) return 0;
    // start is the position GetIndex gives for this hash. The scan then goes forward from start+1
    // and back from start-1, stopping each way at the first different key or at an end. With equal
    // hashes at 7, 8 and 9 and start 8, it checks 9 and stops at 10, then checks 7 and stops at 6.
    long start = GetIndex(TABLE_CONF, TABLE_BBS, 2, uint32_t(hash));
    long count = GetCount(TABLE_CONF, TABLE_BBS, 2);
    if (start < 0 || count < 0) return -1;
    for (int dir : {1, -1}) {
        for (long i = dir > 0 ? start + 1 : start - 1; i >= 0 && i < count; i += dir) {
            uint32_t key = 0;
            if (FindIndex(TABLE_CONF, TABLE_BBS, 2, i, &key) < 0) return -1;
            if (key != uint32_t(hash)) break;
            // found is overwritten by every row scanned, so on a result of 1 it holds the last row
            // checked, not a match.
            if (FetchCurrent(TABLE_CONF, found, Conf::Size) < 0) return -1;
            if (GetText(found, Conf::Name, Conf::NameCap) == name) return 0;
        }
    }
    return 1;
}

int cBbs::GetConfName(int slot, unsigned char* conf, bool save) {
    static const char* op = "GetConfName";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    unsigned char found[Conf::Size];
    int r = LocateConf(slot, conf, found);
    if (r < 0) return BBS_FAIL(op, "FindKey");
    // The caller's buffer is replaced only when the conference was found; with kNotFound it stays
    // as passed in.
    if (r == 0) std::memcpy(conf, found, Conf::Size);
    if (r == 0 && save) SaveStatus(slot, TABLE_CONF);
    EndRead();
    return r == 0 ? 0 : kNotFound;
}

// Method: LocateConf finds the conference through indexes only (server
// number, or hash then a short run of equal hashes), and a new one is
// related by numeric keys and filed once per local user: no call walks the
// service's whole conference list, so a full news list stays linear.
int cBbs::AddConf(int slot, unsigned char* conf, bool merge, int32_t groupId) {
    static const char* op = "AddConf";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    unsigned char stored[Conf::Size];
    int r = LocateConf(slot, conf, stored);
    if (r < 0) return BBS_FAIL(op, "FindKey");
    // For a new conference, the seen time defaults to now and the name hash is computed. The
    // current service record supplies the service id and any keep-days or max-texts value left at
    // zero.
    if (r == 1) {
        if (GetI32(conf, Conf::SeenTime) == 0) SetI32(conf, Conf::SeenTime, int32_t(CurrentTime()));
        std::string name = GetText(conf, Conf::Name, Conf::NameCap);
        SetI32(conf, Conf::Hash, NameHash(name.c_str(), name.size()));
        unsigned char bbs[Bbs::Size];
        if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
        SetI32(conf, Conf::BbsId, GetI32(bbs, Bbs::Id));
        if (!GetI32(conf, Conf::KeepDays)) SetI32(conf, Conf::KeepDays, GetI32(bbs, Bbs::KeepDays));
        if (!GetI32(conf, Conf::MaxTexts)) SetI32(conf, Conf::MaxTexts, GetI32(bbs, Bbs::MaxTexts));
        // The row is inserted before its id exists. The hash, last-seen and number keys use values
        // already in the record.
        if (Insert(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Insert");
        if (!IsMailBox(conf)) {
            if (Relate(TABLE_CONF, TABLE_BBS, 2, uint32_t(GetI32(conf, Conf::Hash))) < 0) return BBS_FAIL(op, "Relate");
            if (Relate(TABLE_CONF, TABLE_BBS, 4, uint32_t(GetI32(conf, Conf::SeenTime))) < 0) return BBS_FAIL(op, "Relate");
        }
        if (int32_t no = GetI32(conf, Conf::Number))
            if (Relate(TABLE_CONF, TABLE_BBS, 5, uint32_t(no)) < 0) return BBS_FAIL(op, "Relate");
        // GenerateKey gives the id only after the insert, so the record is updated with it and
        // then related in key 1, the id key that every other function here uses.
        long id = GenerateKey(TABLE_CONF);
        if (id < 0) return BBS_FAIL(op, "GenerateKey");
        SetI32(conf, Conf::Id, int32_t(id));
        if (Update(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Update");
        if (Relate(TABLE_CONF, TABLE_BBS, 1, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
        // The new conference is filed for each person in the service's key 2, with join true as
        // JoinConf's send flag. A failure in MakeConfAvail was already reported there, so -1 is
        // returned as is.
        long persons = GetCount(TABLE_USER, TABLE_BBS, 2);
        if (persons < 0) return BBS_FAIL(op, "GetCount");
        std::vector<unsigned char> person(User::Size);
        for (long i = 0; i < persons; ++i) {
            if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (MakeConfAvail(slot, bbs, conf, person.data(), true, groupId) < 0) return -1;
        }
        // MakeConfAvail moves the cursors, so the new conference is made current again before its
        // positions are saved. The result 0 means created; 1 below means it was already there.
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
        SaveStatus(slot, TABLE_CONF);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        return 0;
    }
    bool merged = false;
    // A merge is written only when the server's view differs: the name, the bits in kServerBits,
    // the status block, or a stored gone bit, which a conference seen again must lose.
    if (merge) {
        uint32_t sf = GetU32(stored, Conf::Flags), gf = GetU32(conf, Conf::Flags);
        bool differs = GetText(stored, Conf::Name, Conf::NameCap) != GetText(conf, Conf::Name, Conf::NameCap) ||
                       (sf & kServerBits) != (gf & kServerBits) ||
                       std::memcmp(stored + Conf::Status, conf + Conf::Status, Conf::StatusCount * 4) != 0 ||
                       (sf >> Conf::GoneBit & 1);  // seen again: no longer gone
        if (differs) {
            if (int32_t seen = GetI32(conf, Conf::SeenTime)) SetI32(stored, Conf::SeenTime, seen);
            // The stored name is replaced only for a record located by server number; a record
            // located by name already has this name.
            if (GetI32(conf, Conf::Number))
                SetText(stored, Conf::Name, Conf::NameCap, GetText(conf, Conf::Name, Conf::NameCap));
            // Only the server-decided bits come from the server; the other bits of the stored
            // flags are kept.
            sf = (sf & ~kServerBits) | (gf & kServerBits);
            sf &= ~(1u << Conf::GoneBit);
            SetU32(stored, Conf::Flags, sf);
            std::memcpy(stored + Conf::Status, conf + Conf::Status, Conf::StatusCount * 4);
            // UpdConf runs inside this transaction (held) and rewrites the hash and last-seen keys
            // and the folder lists for the new record.
            if (UpdConf(slot, stored, true) < 0) return -1;
            merged = true;
        }
    }
    int32_t seen = GetI32(conf, Conf::SeenTime);
    // Without a merge, a different non-zero seen time still moves the conference in key 4. The
    // entry is unlinked by its old value before the update and linked by the new value after it.
    if (!merged && seen != 0 && seen != GetI32(stored, Conf::SeenTime)) {
        // A mailbox is never in the last-seen key (key 4), also when it was
        // found through its server number.
        bool mailbox = IsMailBox(stored);
        if (!mailbox && UnRelate(TABLE_CONF, TABLE_BBS, 4, GetI32(stored, Conf::SeenTime)) < 0)
            return BBS_FAIL(op, "UnRelate");
        SetI32(stored, Conf::SeenTime, seen);
        if (Update(TABLE_CONF, stored, Conf::Size) < 0) return BBS_FAIL(op, "Update");
        if (!mailbox && Relate(TABLE_CONF, TABLE_BBS, 4, uint32_t(seen)) < 0) return BBS_FAIL(op, "Relate");
    }
    // The caller receives the stored record, merged or not, including its id.
    std::memcpy(conf, stored, Conf::Size);
    // LocateConf left the conference current and the seen-time relink keeps
    // it there; the merge goes through UpdConf, which moves cursors.
    if (merged && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(stored, Conf::Id))) != 0)
        return BBS_FAIL(op, "FindKey");
    SaveStatus(slot, TABLE_CONF);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 1;
}

// Re-sorts the current conference in a folder list of each local user's
// own person whose folder holds it there.
int cBbs::FolderRelinkConf(int32_t confId, bool mailbox, bool) {
    // The conference is found again by id before each folder key, because FindConfFolder and the
    // relinks move the cursors.
    long persons = GetCount(TABLE_USER, TABLE_BBS, 2);
    if (persons < 0) return -1;
    for (long i = 0; i < persons; ++i) {
        if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return -1;
        unsigned char person[User::ShortSize];
        if (FetchCurrent(TABLE_USER, person, User::ShortSize) < 0) return -1;
        int32_t userId = GetI32(person, User::Id);
        for (int key : {0, 1, 2}) {
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return -1;
            unsigned char group[Group::Size];
            int r = FindConfFolder(key, userId, group);
            if (r == DB_NOTFOUND) continue;
            if (r < 0) return -1;
            // An UnRelate followed by a Relate on the same folder key re-enters the conference at
            // the place its updated record sorts to.
            if (UnRelate(TABLE_CONF, TABLE_GROUP, key, -1) < 0) return -1;
            if (Relate(TABLE_CONF, TABLE_GROUP, key) < 0) return -1;
        }
        if (mailbox) {
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return -1;
            // For a mailbox, the owner's mailbox list (user key 1) is relinked only when this
            // person is the owner that FindParent gives.
            if (FindParent(TABLE_CONF, TABLE_USER, 1, 0) == 0 && CurrentBlock(TABLE_USER) != 0) {
                unsigned char owner[User::ShortSize];
                if (FetchCurrent(TABLE_USER, owner, User::ShortSize) < 0) return -1;
                if (GetI32(owner, User::Id) == userId) {
                    if (UnRelate(TABLE_CONF, TABLE_USER, 1, -1) < 0) return -1;
                    if (Relate(TABLE_CONF, TABLE_USER, 1) < 0) return -1;
                }
            }
        }
    }
    return 0;
}

// The conference is found by the id in the caller's record. The stored row is read first because
// the old key entries are unlinked by its old hash and seen time. For a mailbox the hash is left
// as given and neither key is touched.
int cBbs::UpdConf(int slot, unsigned char* conf, bool held) {
    static const char* op = "UpdConf";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    int32_t confId = GetI32(conf, Conf::Id);
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char stored[Conf::Size];
    if (FetchCurrent(TABLE_CONF, stored, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    bool mailbox = IsMailBox(stored);
    std::string name = GetText(conf, Conf::Name, Conf::NameCap);
    if (!mailbox) SetI32(conf, Conf::Hash, NameHash(name.c_str(), name.size()));
    if (!mailbox) {
        if (UnRelate(TABLE_CONF, TABLE_BBS, 2, GetI32(stored, Conf::Hash)) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnRelate(TABLE_CONF, TABLE_BBS, 4, GetI32(stored, Conf::SeenTime)) < 0) return BBS_FAIL(op, "UnRelate");
    }
    if (Update(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Update");
    if (!mailbox) {
        if (Relate(TABLE_CONF, TABLE_BBS, 2, uint32_t(GetI32(conf, Conf::Hash))) < 0) return BBS_FAIL(op, "Relate");
        if (Relate(TABLE_CONF, TABLE_BBS, 4, uint32_t(GetI32(conf, Conf::SeenTime))) < 0) return BBS_FAIL(op, "Relate");
    }
    // The folder lists are re-sorted after the update, and then the conference is made current
    // again for the caller.
    if (FolderRelinkConf(confId, mailbox, true) < 0) return BBS_FAIL(op, "Relate");
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// For the logged-on user, moves a conference from the folder that files it in key 0 to folder
// groupId. Its key-1 and key-2 listings, the folders' user links and the loco record's folder and
// unread count move with it.
int cBbs::MoveConf(int slot, int32_t confId, int32_t groupId) {
    static const char* op = "MoveConf";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    unsigned char bbs[Bbs::Size], lubbs[Lubbs::Size];
    if (FindUserLoggedOn(slot, bbs, lubbs) < 0) return -1;
    int32_t userId = GetI32(lubbs, Lubbs::UserId);
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char source[Group::Size], target[Group::Size], other[Group::Size];
    if (FindConfFolder(0, userId, source) != 0) return BBS_FAIL(op, "FindGroup");
    int32_t sourceId = GetI32(source, Group::Id);
    // Moving into the same folder changes nothing but still closes the transaction.
    if (sourceId == groupId) return Commit() < 0 ? BBS_FAIL(op, "Commit") : 0;
    // The key-1 and key-2 listings move only when they are in the source folder itself; a listing
    // in another folder stays where it is.
    bool inMember = FindConfFolder(1, userId, other) == 0 && GetI32(other, Group::Id) == sourceId;
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    bool inFound = FindConfFolder(2, userId, other) == 0 && GetI32(other, Group::Id) == sourceId;
    auto positionFolder = [&](int32_t id, unsigned char* group) {
        if (FindPerson(userId) != 0 || FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(id)) != 0) return -1;
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return -1;
        return FetchCurrent(TABLE_GROUP, group, Group::Size);
    };
    // The target is looked up before anything is unlinked, so an unknown groupId fails with the
    // lists unchanged. The source is then made current for the unlinks.
    if (positionFolder(groupId, target) < 0) return BBS_FAIL(op, "FindKey");
    if (positionFolder(sourceId, source) < 0) return BBS_FAIL(op, "FindKey");
    if (UnRelate(TABLE_CONF, TABLE_GROUP, 0, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (inMember) {
        if (UnRelate(TABLE_CONF, TABLE_GROUP, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        // When the source's last key-1 listing goes, its member bit is cleared and it is unlinked
        // from the user's key 1, where JoinConf links folders whose member bit is set.
        if (GetCount(TABLE_CONF, TABLE_GROUP, 1) == 0) {
            SetBit(source, Group::Flags, Group::MemberBit, false);
            if (Update(TABLE_GROUP, source, Group::Size) < 0) return BBS_FAIL(op, "Update");
            if (UnRelate(TABLE_GROUP, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        }
    }
    if (inFound) {
        if (UnRelate(TABLE_CONF, TABLE_GROUP, 2, -1) < 0) return BBS_FAIL(op, "UnRelate");
        // Likewise, a source with no key-2 listing left is unlinked from the user's key 5 if it is
        // there.
        if (GetCount(TABLE_CONF, TABLE_GROUP, 2) == 0 &&
            UnlinkIfLinked(TABLE_GROUP, TABLE_USER, 5, -1) < 0)
            return BBS_FAIL(op, "UnRelate");
    }
    // The unlinks moved the cursors, so the target is made current again before anything is
    // linked.
    if (positionFolder(groupId, target) < 0) return BBS_FAIL(op, "FindKey");
    if (Relate(TABLE_CONF, TABLE_GROUP, 0) < 0) return BBS_FAIL(op, "Relate");
    if (inMember) {
        if (!GetBit(target, Group::Flags, Group::MemberBit)) {
            SetBit(target, Group::Flags, Group::MemberBit, true);
            if (Update(TABLE_GROUP, target, Group::Size) < 0) return BBS_FAIL(op, "Update");
            if (Relate(TABLE_GROUP, TABLE_USER, 1) < 0) return BBS_FAIL(op, "Relate");
        }
        if (Relate(TABLE_CONF, TABLE_GROUP, 1) < 0) return BBS_FAIL(op, "Relate");
    }
    if (inFound) {
        if (Relate(TABLE_CONF, TABLE_GROUP, 2) < 0) return BBS_FAIL(op, "Relate");
        // The target is linked into the user's key 5 only when it is not there already, with the
        // person made current again first.
        if (FindParent(TABLE_GROUP, TABLE_USER, 5, 0) == DB_NOTFOUND) {
            if (FindPerson(userId) != 0) return BBS_FAIL(op, "FindKey");
            if (Relate(TABLE_GROUP, TABLE_USER, 5) < 0) return BBS_FAIL(op, "Relate");
        }
    }
    if (FindPerson(userId) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
    if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
    if (r == 0) {
        unsigned char loco[Loco::Size];
        if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
        SetI32(loco, Loco::GroupId, groupId);
        if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
        // The unread count moves with the conference. With 4 unread, a source folder at 10 goes to
        // 6 and a target at 3 goes to 7.
        int32_t unread = GetI32(loco, Loco::Unread);
        if (unread) {
            for (int32_t id : {sourceId, groupId}) {
                unsigned char g[Group::Size];
                if (FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
                if (FetchCurrent(TABLE_GROUP, g, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
                SetI32(g, Group::Unread, GetI32(g, Group::Unread) + (id == groupId ? unread : -unread));
                if (Update(TABLE_GROUP, g, Group::Size) < 0) return BBS_FAIL(op, "Update");
            }
        }
    }
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The person, the conference and the folder that files the conference for
// the person: the member folder when the conference is listed there, else
// the folder it came from (listed = false). Join and leave start here.
int cBbs::FindMembershipFolder(const char* op, int32_t confId, int32_t userId, unsigned char* group, bool& listed) {
    if (FindPerson(userId) != 0) return BBS_FAIL(op, "FindKey");
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    // listed tells the caller whether the conference is already in a key-1 list: JoinConf adds it
    // when not, and LeaveConf removes it only when it is.
    listed = true;
    int r = FindConfFolder(1, userId, group);
    if (r == DB_NOTFOUND) {
        listed = false;
        r = FindConfFolder(0, userId, group);
    }
    // A conference that no folder files in either key is a reported failure.
    if (r != 0) return BBS_FAIL(op, "FindGroup");
    return 0;
}

// Makes userId a member. The folder gets its member bit and user key-1 link if missing, the
// conference is listed in key 1 if it is not, and the loco record carries the member bit, plus the
// join bit when send is set.
int cBbs::JoinConf(int slot, const unsigned char* conf, int32_t userId, bool send, bool held) {
    static const char* op = "JoinConf";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    int32_t confId = GetI32(conf, Conf::Id);
    unsigned char group[Group::Size];
    bool listed = true;
    if (FindMembershipFolder(op, confId, userId, group, listed) < 0) return -1;
    int r;
    if (!GetBit(group, Group::Flags, Group::MemberBit)) {
        SetBit(group, Group::Flags, Group::MemberBit, true);
        if (Update(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Update");
        if (Relate(TABLE_GROUP, TABLE_USER, 1) < 0) return BBS_FAIL(op, "Relate");
    }
    if (!listed && Relate(TABLE_CONF, TABLE_GROUP, 1) < 0) return BBS_FAIL(op, "Relate");
    r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
    if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
    if (r == 0) {
        unsigned char loco[Loco::Size];
        if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
        uint32_t flags = GetU32(loco, Loco::Flags), was = flags;
        flags |= 1u << Loco::MemberBit;
        // A set leave bit and this join cancel out: both bits are cleared whatever send is.
        // Otherwise the join bit is set or cleared to match send. The row is written only when the
        // flags changed.
        if (flags >> Loco::LeaveBit & 1) flags &= ~((1u << Loco::JoinBit) | (1u << Loco::LeaveBit));
        else if (bool(flags >> Loco::JoinBit & 1) != send)
            flags = send ? flags | (1u << Loco::JoinBit) : flags & ~(1u << Loco::JoinBit);
        if (flags != was) {
            SetU32(loco, Loco::Flags, flags);
            if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
        }
    } else {
        // Without a loco record, one is added under the folder found, with the same bits.
        uint32_t flags = (1u << Loco::MemberBit) | (send ? 1u << Loco::JoinBit : 0u);
        if (AddLoco(op, confId, GetI32(group, Group::Id), flags) < 0) return -1;
    }
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Refuses while the user still has texts in the conference (result 1) or unread texts (2); 1 wins
// when both hold. A refusal changes nothing and commits only when not held. Otherwise the result
// is 0.
int cBbs::LeaveConf(int slot, const unsigned char* conf, int32_t userId, bool send, bool held) {
    static const char* op = "LeaveConf";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    int32_t confId = GetI32(conf, Conf::Id);
    unsigned char group[Group::Size];
    bool listed = true;
    if (FindMembershipFolder(op, confId, userId, group, listed) < 0) return -1;
    int r;
    int32_t groupId = GetI32(group, Group::Id);
    r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
    if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
    if (r == 0) {
        long written = GetCount(TABLE_TEXT, TABLE_LOCO, 1);
        long unread = GetCount(TABLE_LOTE, TABLE_LOCO, 1);
        if (written < 0 || unread < 0) return BBS_FAIL(op, "GetCount");
        if (written > 0 || unread > 0) {
            if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
            return written > 0 ? 1 : 2;
        }
        unsigned char loco[Loco::Size];
        if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
        uint32_t flags = GetU32(loco, Loco::Flags) & ~(1u << Loco::MemberBit);
        // With the join bit still set, or send false, the whole loco tree is deleted. Otherwise
        // the record stays, with the member bit cleared and the leave bit set.
        if ((flags >> Loco::JoinBit & 1) || !send) {
            if (DeleteLocoTree(op) < 0) return -1;
        } else {
            SetU32(loco, Loco::Flags, flags | (1u << Loco::LeaveBit));
            if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
        }
    }
    // Only the key-1 listing is removed, and the key-0 filing stays. Person, folder and conference
    // are found again because the loco work moved the cursors.
    if (listed) {
        if (FindPerson(userId) != 0 || FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) != 0 ||
            FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0)
            return BBS_FAIL(op, "FindKey");
        if (UnRelate(TABLE_CONF, TABLE_GROUP, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        long left = GetCount(TABLE_CONF, TABLE_GROUP, 1);
        if (left < 0) return BBS_FAIL(op, "GetCount");
        // The folder is read again after the unlink. When it has no key-1 listing left, its member
        // bit is cleared and it leaves the user's key 1.
        if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (left == 0 && GetBit(group, Group::Flags, Group::MemberBit)) {
            SetBit(group, Group::Flags, Group::MemberBit, false);
            if (Update(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Update");
            if (UnRelate(TABLE_GROUP, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        }
    }
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Returns 1 when a mailbox already answers the request, committing if not held, 0 after creating
// one, and a negative value on failure.
int cBbs::AddMailBox(int slot, const std::string& name, bool personal, bool held, int32_t number) {
    static const char* op = "AddMailBox";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    auto existed = [&]() {
        if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
        return 1;
    };
    unsigned char bbs[Bbs::Size], lubbs[Lubbs::Size];
    if (FindUserLoggedOn(slot, bbs, lubbs) < 0) return -1;
    std::vector<unsigned char> person(User::Size, 0);
    if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t userId = GetI32(person.data(), User::Id);
    unsigned char conf[Conf::Size];
    auto giveNumber = [&]() {  // the current mailbox gets the number and name
        SetI32(conf, Conf::Number, number);
        SetText(conf, Conf::Name, Conf::NameCap, name);
        if (Update(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Update");
        if (Relate(TABLE_CONF, TABLE_BBS, 5, uint32_t(number)) < 0) return BBS_FAIL(op, "Relate");
        return 0;
    };
    // The count is taken under the person that FindUserLoggedOn left current, which the fetch
    // above also reads.
    long boxes = GetCount(TABLE_CONF, TABLE_USER, 1);
    if (boxes < 0) return BBS_FAIL(op, "GetCount");
    bool create = false;
    // A number already in key 5 means the mailbox exists. A number equal to the person's own
    // number gives the first mailbox that number and the name if it has none, and creates a box
    // only for a user without mailboxes. Any other unused number goes on to creation with no name
    // check.
    if (number != 0) {
        int r = FindKey(TABLE_CONF, TABLE_BBS, 5, uint32_t(number));
        if (r == 0) return existed();
        if (r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        if (number == GetI32(person.data(), User::Number)) {
            if (boxes == 0) {
                create = true;
            } else {
                if (FindIndex(TABLE_CONF, TABLE_USER, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
                if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
                if (GetI32(conf, Conf::Number) == 0 && giveNumber() < 0) return -1;
                return existed();
            }
        }
    } else {
        // Without a number, a mailbox with exactly the same name counts as existing.
        for (long i = 0; i < boxes; ++i) {
            if (FindIndex(TABLE_CONF, TABLE_USER, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (GetText(conf, Conf::Name, Conf::NameCap) == name) return existed();
        }
    }
    if (FindPerson(userId) != 0) return BBS_FAIL(op, "FindKey");
    // Mailboxes go into the user's first folder of key 4; a user without one is a reported
    // failure.
    long folders = GetCount(TABLE_GROUP, TABLE_USER, 4);
    if (folders < 0) return BBS_FAIL(op, "GetCount");
    if (folders == 0) return BBS_FAIL(op, "FindIndex");
    if (FindIndex(TABLE_GROUP, TABLE_USER, 4, 0) < 0) return BBS_FAIL(op, "FindIndex");
    unsigned char group[Group::Size];
    if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    // A personal mailbox is not made twice. The first conference in that folder with the personal
    // bit is taken, and given the number if it has none.
    if (personal && !create) {
        long n = GetCount(TABLE_CONF, TABLE_GROUP, 0);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        for (long i = 0; i < n; ++i) {
            if (FindIndex(TABLE_CONF, TABLE_GROUP, 0, i) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (!GetBit(conf, Conf::Flags, Conf::PersonalBit)) continue;
            if (number != 0 && GetI32(conf, Conf::Number) == 0 && giveNumber() < 0) return -1;
            return existed();
        }
    }
    std::memset(conf, 0, Conf::Size);
    SetText(conf, Conf::Name, Conf::NameCap, name);
    SetU32(conf, Conf::Flags, (1u << Conf::MailBoxBit) | (personal ? 1u << Conf::PersonalBit : 0u));
    SetI32(conf, Conf::KeepDays, 90);
    SetI32(conf, Conf::MaxTexts, 200);
    SetI32(conf, Conf::Number, number);
    SetI32(conf, Conf::SeenTime, int32_t(CurrentTime()));
    // The new row is linked to the person (user key 1) and to the folder in keys 0 and 1 before
    // its id exists. It is never linked in the hash or last-seen key.
    if (Insert(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_CONF, TABLE_USER, 1) < 0) return BBS_FAIL(op, "Relate");
    if (Relate(TABLE_CONF, TABLE_GROUP, 0) < 0) return BBS_FAIL(op, "Relate");
    if (Relate(TABLE_CONF, TABLE_GROUP, 1) < 0) return BBS_FAIL(op, "Relate");
    SetI32(conf, Conf::BbsId, GetI32(bbs, Bbs::Id));
    // As in AddConf, the id is generated after the insert and written back before the key-1 link.
    long id = GenerateKey(TABLE_CONF);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    SetI32(conf, Conf::Id, int32_t(id));
    if (Update(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_CONF, TABLE_BBS, 1, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
    if (number != 0 && Relate(TABLE_CONF, TABLE_BBS, 5, uint32_t(number)) < 0) return BBS_FAIL(op, "Relate");
    if (!GetBit(group, Group::Flags, Group::MemberBit)) {
        SetBit(group, Group::Flags, Group::MemberBit, true);
        if (Update(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Update");
        if (Relate(TABLE_GROUP, TABLE_USER, 1) < 0) return BBS_FAIL(op, "Relate");
    }
    // The loco record is added under the same folder, with the member bit only.
    if (AddLoco(op, int32_t(id), GetI32(group, Group::Id), 1u << Loco::MemberBit) < 0) return -1;
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Deletes the current conference inside the caller's transaction; 1 or 2
// when a local user's LeaveConf refuses (nothing is rolled back here).
int cBbs::DelConfInTrans(int slot, int32_t confId) {
    static const char* op = "DelConf";
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char conf[Conf::Size];
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t bbsId = GetI32(conf, Conf::BbsId);
    // positionConf makes the service and the conference current again by id. Nearly every step
    // below moves cursors, so it comes before each one.
    auto positionConf = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0;
    };
    // A mailbox is detached from its owner, with the owner's loco tree, and then from every folder
    // list in keys 0, 1 and 2. The inner loop unlinks each folder that FindParent finds until none
    // is left.
    if (IsMailBox(conf)) {
        if (FindParent(TABLE_CONF, TABLE_USER, 1, 0) == 0) {
            int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
            if (r == 0 && DeleteLocoTree(op) < 0) return -1;
            if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
            if (!positionConf()) return BBS_FAIL(op, "FindKey");
            if (UnlinkIfLinked(TABLE_CONF, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        }
        for (int key : {0, 1, 2}) {
            if (!positionConf()) return BBS_FAIL(op, "FindKey");
            while (FindParent(TABLE_CONF, TABLE_GROUP, key, 0) == 0)
                if (UnRelate(TABLE_CONF, TABLE_GROUP, key, -1) < 0) return BBS_FAIL(op, "UnRelate");
        }
    } else {
        // An ordinary conference is left by every person in the service's key 2 with send false,
        // which deletes any loco tree. A refusal (1 or 2) is returned at once for the caller to
        // roll back.
        long persons = GetCount(TABLE_USER, TABLE_BBS, 2);
        if (persons < 0) return BBS_FAIL(op, "GetCount");
        for (long i = 0; i < persons; ++i) {
            if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
            if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
            unsigned char person[User::ShortSize];
            if (FetchCurrent(TABLE_USER, person, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
            int32_t userId = GetI32(person, User::Id);
            if (!positionConf()) return BBS_FAIL(op, "FindKey");
            unsigned char group[Group::Size];
            // The folder that files the conference in key 0 must exist for each person; its id is
            // kept so it can be found again after LeaveConf.
            if (FindConfFolder(0, userId, group) != 0) return BBS_FAIL(op, "FindGroup");
            int32_t groupId = GetI32(group, Group::Id);
            int r = LeaveConf(slot, conf, userId, false, true);
            if (r != 0) return r;
            if (FindPerson(userId) != 0 || FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) != 0 ||
                !positionConf())
                return BBS_FAIL(op, "FindKey");
            if (UnRelate(TABLE_CONF, TABLE_GROUP, 0, -1) < 0) return BBS_FAIL(op, "UnRelate");
            unsigned char found[Group::Size];
            // A key-2 listing is removed too, and a folder left with none is unlinked from the
            // user's key 5.
            if (FindConfFolder(2, userId, found) == 0) {
                if (UnRelate(TABLE_CONF, TABLE_GROUP, 2, -1) < 0) return BBS_FAIL(op, "UnRelate");
                if (GetCount(TABLE_CONF, TABLE_GROUP, 2) == 0) {
                    if (FindPerson(userId) != 0) return BBS_FAIL(op, "FindKey");
                    if (UnlinkIfLinked(TABLE_GROUP, TABLE_USER, 5, -1) < 0) return BBS_FAIL(op, "UnRelate");
                }
            }
        }
    }
    // Texts that no local user still needs (none unread, none unsent: the
    // leaves above would have refused) go with the conference; a row left
    // under a deleted conference would point at nothing.
    long users = LocalUserCount(bbsId);
    if (users < 0) return BBS_FAIL(op, "GetCount");
    // Texts are removed from the end of key 0 one at a time, and the count is read fresh each
    // round until it is zero.
    for (;;) {
        if (!positionConf()) return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_TEXT, TABLE_CONF, 0);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_TEXT, TABLE_CONF, 0, n - 1) < 0) return BBS_FAIL(op, "FindIndex");
        std::vector<unsigned char> text(Text::Size, 0);
        if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
        long removed = 0;
        if (RemoveText(slot, conf, text.data(), int(users), &removed, true) < 0) return -1;
    }
    if (!positionConf()) return BBS_FAIL(op, "FindKey");
    if (DeleteRulesUnder(slot, op, TABLE_CONF) < 0) return -1;
    if (!positionConf()) return BBS_FAIL(op, "FindKey");
    if (DeleteAuxiUnder(op, TABLE_CONF) < 0) return -1;
    // Recipient rows and send-list or rule entries naming the conference
    // would point at a row that no longer exists.
    if (!positionConf()) return BBS_FAIL(op, "FindKey");
    if (DeleteReceUnderConf(op) < 0) return -1;
    if (!positionConf()) return BBS_FAIL(op, "FindKey");
    if (DeleteSenrUnderConf(op) < 0) return -1;
    if (!positionConf()) return BBS_FAIL(op, "FindKey");
    // The service keys are unlinked last, by the values stored in the record: key 3 only when an
    // entry for this id is there, key 5 only for a numbered conference, and key 1 just before the
    // row is deleted.
    if (!IsMailBox(conf)) {
        if (UnRelate(TABLE_CONF, TABLE_BBS, 2, GetI32(conf, Conf::Hash)) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnRelate(TABLE_CONF, TABLE_BBS, 4, GetI32(conf, Conf::SeenTime)) < 0) return BBS_FAIL(op, "UnRelate");
    }
    if (UnlinkIfLinked(TABLE_CONF, TABLE_BBS, 3, confId) < 0) return BBS_FAIL(op, "UnRelate");
    if (!positionConf()) return BBS_FAIL(op, "FindKey");
    if (int32_t no = GetI32(conf, Conf::Number))
        if (UnRelate(TABLE_CONF, TABLE_BBS, 5, no) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnRelate(TABLE_CONF, TABLE_BBS, 1, confId) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_CONF) < 0) return BBS_FAIL(op, "Delete");
    return 0;
}

int cBbs::DelConf(int slot, int32_t confId, bool held) {
    static const char* op = "DelConf";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    int r = DelConfInTrans(slot, confId);
    if (r < 0) return -1;
    if (r > 0) {  // a local user still has texts there: nothing is deleted
        // RollBack runs even with held set, undoing the caller's transaction too, and the refusal
        // code 1 or 2 becomes -1.
        RollBack();
        return -1;
    }
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The folder that the layout file of a LysKOM service names for the
// conference; false when the file does not list it.
int cBbs::LayoutFolder(const unsigned char* bbs, const unsigned char* conf, std::string& folder,
                       bool& join) {
    cUtil util;
    // The path is built from the state directory and the service name, and FindLayoutEntry's
    // result is passed on.
    std::string path = LayoutFilePath(util.StateDir(), GetText(bbs, Bbs::Name, Bbs::NameCap));
    return FindLayoutEntry(path, GetText(conf, Conf::Name, Conf::NameCap), folder, join);
}

// Files a conference for one person in key 0 of a folder and joins it when asked. The folder comes
// from the service type: a news name prefix, a LysKOM layout entry, or the id given for mail and
// test services. Failing those, it is the person's first folder in key 3. Returns 0 also when
// there is nowhere to file.
int cBbs::MakeConfAvail(int slot, const unsigned char* bbs, const unsigned char* conf,
                        const unsigned char* person, bool join, int32_t groupId) {
    static const char* op = "MakeConfAvail";
    int32_t userId = GetI32(person, User::Id);
    int type = GetI16(bbs, Bbs::Type);
    std::string name = GetText(conf, Conf::Name, Conf::NameCap);
    std::string folderName;
    bool layoutJoin = false;
    if (type == Bbs::News) {
        // A news group is filed under its name up to the last dot, so comp.lang.c goes to
        // comp.lang. A name without a dot gets no folder name.
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) folderName = name.substr(0, dot);
    } else if (type == Bbs::LysKOM) {
        // The result is not checked; only folderName and layoutJoin are used.
        LayoutFolder(bbs, conf, folderName, layoutJoin);
    }
    if (FindPerson(userId) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char group[Group::Size] = {};
    int r = DB_NOTFOUND;
    if (!folderName.empty()) {
        r = FindFolderByName(op, userId, folderName, group);
        if (r == -1) return -1;
        // A named folder that does not exist yet is created with the auto bit and that name.
        if (r == DB_NOTFOUND) {
            std::memset(group, 0, Group::Size);
            SetU32(group, Group::Flags, 1u << Group::AutoBit);
            SetText(group, Group::Name, Group::NameCap, folderName);
            if (CreateFolder(op, group, userId, {0}) < 0) return -1;
            r = 0;
        }
    } else if ((type == Bbs::Mail || type == Bbs::Test) && groupId != -1) {
        r = FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId));
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        if (r == 0 && FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    }
    if (r == DB_NOTFOUND) {  // the user's other folder
        long n = GetCount(TABLE_GROUP, TABLE_USER, 3);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) return 0;  // a service without one (test): nowhere to file
        if (FindIndex(TABLE_GROUP, TABLE_USER, 3, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    }
    // The folder lookups moved the cursors, so the conference is made current again before it is
    // filed.
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf, Conf::Id))) != 0) return BBS_FAIL(op, "FindKey");
    if (Relate(TABLE_CONF, TABLE_GROUP, 0) < 0) return BBS_FAIL(op, "Relate");
    // Bit 9 of the person's settings, or a join entry in the layout file, joins the user at once
    // inside this transaction, with join passed as JoinConf's send flag.
    bool joinAll = GetU32(person, User::Settings) >> 9 & 1;
    if (joinAll || layoutJoin) return JoinConf(slot, conf, userId, join, true);
    return 0;
}
