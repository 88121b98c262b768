// TABLE_USER: the persons known on a service, and each local user's own
// person with its connection settings, made and unmade by MakeLocalUser and
// MakeNormalUser.
#include <cstring>
#include <ctime>
#include <vector>

#include "app/Hooks.h"
#include "app/Strings.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"

using namespace store;

namespace {

// Returns the loaded string unless it is empty, in which case the built-in fallback text is used
// instead.
std::string StringOr(int id, const char* fallback) {
    std::string s = LoadString(id);
    return s.empty() ? std::string(fallback) : s;
}

// MakeNormalUser commits part-way in its folder and conference loops: after
// each item whose 0-based counter has this bit.
constexpr long kNormalCommitBit = 8;
// MakeLocalUser commits after every so many conferences made available.
constexpr long kLocalCommitEvery = 50;

}  // namespace

// Reads the person id from the slot's cached user record. The lock is needed because UpdUser
// rewrites these cached records.
int32_t cBbs::SlotUserId(int slot) const {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return GetI32(m_slotUser[size_t(slot)].data(), User::Id);
}

// Makes the slot's own person current. Returns FindPerson's result, which is 0 on success.
int cBbs::PositionOwnPerson(int slot) { return FindPerson(SlotUserId(slot)); }

// Counts the persons under the current service in the order given by key. The slot's saved
// positions are restored first, so "current service" means the slot's service.
int cBbs::CntUser(int slot, int key) {
    static const char* op = "CntUser";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_USER, TABLE_BBS, key);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// Whether anything refers to the current person: texts, authorship per
// conference, recipient rows, send-list or rule entries.
static bool Unreferenced(cBbs& db) {
    // Each pair is a child table and key under TABLE_USER. A count that fails (negative) is also
    // not 0, so an error reads as "referenced".
    static const struct { int table, key; } refs[] = {
        {TABLE_TEXT, 5}, {TABLE_USCO, 1}, {TABLE_RECE, 1}, {TABLE_SENR, 0}, {TABLE_SENR, 1},
    };
    for (const auto& r : refs)
        if (db.GetCount(r.table, TABLE_USER, r.key) != 0) return false;
    return true;
}

// Positions the index-th person in key order and fetches the full record. The unreferenced bit is
// recomputed on every read rather than taken from storage. The return value is the index passed
// in.
int cBbs::GetUser(int slot, unsigned char* user, long index, int key, bool save, long* count,
                  unsigned char* lastText) {
    static const char* op = "GetUser";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_USER, TABLE_BBS, key, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_USER, user, User::Size) < 0) return BBS_FAIL(op, "Fetch");
    // Computed while the person is current and before the text cursor is moved by the lookup
    // below.
    SetBit(user, User::Flags, User::UnreferencedBit, Unreferenced(*this));
    // Texts under key 5 of the person. This is the same count Unreferenced tests first.
    long texts = GetCount(TABLE_TEXT, TABLE_USER, 5);
    if (texts < 0) return BBS_FAIL(op, "GetCount");
    if (count) *count = texts;
    if (lastText) {
        // Zeroed first, so a person with no texts yields an all-zero text record.
        std::memset(lastText, 0, Text::Size);
        if (texts > 0) {
            // Index texts-1 is the last in key 5 order. For example, 4 texts fetch index 3.
            if (FindIndex(TABLE_TEXT, TABLE_USER, 5, texts - 1) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_TEXT, lastText, Text::Size) < 0) return BBS_FAIL(op, "Fetch");
        }
    }
    if (save) SaveStatus(slot, TABLE_USER);
    EndRead();
    return int(index);
}

// Looks a person up by the first User::ShortSize bytes of the record, after normalising the key
// the same way AddUser and UpdUser do before storing. Returns the person's index under key, or
// kNotFound with the read ended.
int cBbs::GetUser(int slot, unsigned char* user, int key, bool save) {
    static const char* op = "GetUser";
    NormalizeUserKey(user);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindRecord(TABLE_USER, TABLE_BBS, key, user, User::ShortSize);
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindRecord");
    // -1 asks for the index of the record just found, not of a given value.
    long index = GetIndex(TABLE_USER, TABLE_BBS, key, -1);
    if (index < 0) return BBS_FAIL(op, "GetIndex");
    if (FetchCurrent(TABLE_USER, user, User::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (save) SaveStatus(slot, TABLE_USER);
    EndRead();
    return int(index);
}

// Looks a person up by a numeric key value. Returns 0 rather than an index. On a miss, the short
// part of the caller's buffer is zeroed before kNotFound is returned.
int cBbs::GetUserKey(int slot, unsigned char* user, uint32_t value, int key, bool save) {
    static const char* op = "GetUserKey";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindKey(TABLE_USER, TABLE_BBS, key, value);
    if (r == DB_NOTFOUND) {
        std::memset(user, 0, User::ShortSize);
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_USER, user, User::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (save) SaveStatus(slot, TABLE_USER);
    EndRead();
    return 0;
}

// Merges what a client learnt of a person into the stored record; true when
// something changed.
static bool MergePerson(unsigned char* stored, const unsigned char* given) {
    // The full name is written back even when the given one is empty. Client and last-login texts
    // only overwrite when the given text is non-empty. For example, a given empty client leaves a
    // stored non-empty client untouched.
    bool changed = false;
    auto mergeText = [&](int off, int cap, bool always) {
        std::string g = GetText(given, off, cap);
        if (!always && g.empty()) return;
        if (g != GetText(stored, off, cap)) {
            SetText(stored, off, cap, g);
            changed = true;
        }
    };
    mergeText(User::FullName, User::FullNameCap, true);
    mergeText(User::Client, User::ClientCap, false);
    mergeText(User::LastLogin, User::LastLoginCap, false);
    // The status block is StatusCount 32-bit words, compared and copied as one byte range.
    if (std::memcmp(stored + User::Status, given + User::Status, User::StatusCount * 4) != 0) {
        std::memcpy(stored + User::Status, given + User::Status, User::StatusCount * 4);
        changed = true;
    }
    return changed;
}

// Method: the lookup goes by user id, else server number (both numeric
// keys), else record order: each a search in an index, never a walk, so
// the cost per fetched text stays flat as the person table grows.
int cBbs::AddUser(int slot, unsigned char* user, bool merge, bool held, bool save) {
    // A record with neither a key nor a full name is ignored and 0 is returned, with no
    // transaction begun.
    static const char* op = "AddUser";
    if (GetText(user, User::Key, User::KeyCap).empty() &&
        GetText(user, User::FullName, User::FullNameCap).empty())
        return 0;
    NormalizeUserKey(user);
    // When held is true the caller already holds the transaction. No lookup is made, the record is
    // always inserted, and the transaction is left open for the caller.
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
        int r;
        // Lookup order: user id (key 3) if nonzero, else server number (key 4) if nonzero, else
        // record match on the short part (key 1). For example, id 0 and number 77 search key 4 for
        // 77.
        if (int32_t id = GetI32(user, User::Id)) r = FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(id));
        else if (int32_t no = GetI32(user, User::Number)) r = FindKey(TABLE_USER, TABLE_BBS, 4, uint32_t(no));
        else r = FindRecord(TABLE_USER, TABLE_BBS, 1, user, User::ShortSize);
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        // Found: the stored record wins. It is updated only when a merge was asked for, a full
        // name was given, and MergePerson reports a change. The stored bytes are then copied back
        // over the caller's record.
        if (r == 0) {
            std::vector<unsigned char> stored(User::Size, 0);
            int len = Fetch(TABLE_USER, stored.data(), User::Size);
            if (len < 0) return BBS_FAIL(op, "Fetch");
            if (merge && !GetText(user, User::FullName, User::FullNameCap).empty() &&
                MergePerson(stored.data(), user)) {
                if (Update(TABLE_USER, stored.data(), len) < 0) return BBS_FAIL(op, "Update");
            }
            std::memcpy(user, stored.data(), size_t(len));
            if (save) SaveStatus(slot, TABLE_USER);
            if (Commit() < 0) return BBS_FAIL(op, "Commit");
            return 0;
        }
    }
    // New person. It is related by record order under keys 1 and 5 before it has an id, then gets
    // a generated id written into it and is related by that id under key 3.
    if (Insert(TABLE_USER, user, User::ShortSize) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_USER, TABLE_BBS, 1) < 0) return BBS_FAIL(op, "Relate");
    if (Relate(TABLE_USER, TABLE_BBS, 5) < 0) return BBS_FAIL(op, "Relate");
    long id = GenerateKey(TABLE_USER);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    SetI32(user, User::Id, int32_t(id));
    if (Update(TABLE_USER, user, User::ShortSize) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_USER, TABLE_BBS, 3, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
    // Key 4 holds only persons with a nonzero server number.
    if (int32_t no = GetI32(user, User::Number))
        if (Relate(TABLE_USER, TABLE_BBS, 4, uint32_t(no)) < 0) return BBS_FAIL(op, "Relate");
    // Held callers get the new id in the record but must save status and commit themselves.
    if (held) return 0;
    if (save) SaveStatus(slot, TABLE_USER);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Rewrites a person found by its id. The keys ordered by record content (1, 5, and 2 for a local
// person) and the number key are unlinked before the update and relinked after it. Key 3 is left
// alone because the id does not change.
int cBbs::UpdUser(int slot, unsigned char* user) {
    static const char* op = "UpdUser";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    int32_t id = GetI32(user, User::Id);
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    std::vector<unsigned char> stored(User::Size, 0);
    int len = Fetch(TABLE_USER, stored.data(), User::Size);
    if (len < 0) return BBS_FAIL(op, "Fetch");
    // Flag and number are taken from the stored record, not the new one, since they decide which
    // old links exist.
    bool local = GetBit(stored.data(), User::Flags, User::LocalBit);
    int32_t oldNo = GetI32(stored.data(), User::Number);
    if (UnRelate(TABLE_USER, TABLE_BBS, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnRelate(TABLE_USER, TABLE_BBS, 5, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (local && UnRelate(TABLE_USER, TABLE_BBS, 2, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (oldNo && UnRelate(TABLE_USER, TABLE_BBS, 4, oldNo) < 0) return BBS_FAIL(op, "UnRelate");
    NormalizeUserKey(user);
    // Writes len bytes, the stored record's length, from the caller's buffer.
    if (Update(TABLE_USER, user, len) < 0) return BBS_FAIL(op, "Update");
    {
        // Every slot whose cached user has this id gets the new record. Bytes past len are zeroed
        // first, so no stale tail remains.
        std::lock_guard<std::mutex> lock(m_slotMutex);
        for (auto& su : m_slotUser)
            if (GetI32(su.data(), User::Id) == id) {
                std::fill(su.begin(), su.end(), 0);
                std::memcpy(su.data(), user, size_t(len));
            }
    }
    // Relinked after the update so the record sorts by its new contents.
    if (Relate(TABLE_USER, TABLE_BBS, 1) < 0) return BBS_FAIL(op, "Relate");
    if (Relate(TABLE_USER, TABLE_BBS, 5) < 0) return BBS_FAIL(op, "Relate");
    if (local && Relate(TABLE_USER, TABLE_BBS, 2) < 0) return BBS_FAIL(op, "Relate");
    if (int32_t no = GetI32(user, User::Number))
        if (Relate(TABLE_USER, TABLE_BBS, 4, uint32_t(no)) < 0) return BBS_FAIL(op, "Relate");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Deletes a person found by id together with the aux rows under it, the send-list and rule entries
// naming it, and the recipient rows naming it, then unlinks it from the service and deletes it,
// all in one transaction.
int cBbs::DelUser(int slot, const unsigned char* user) {
    static const char* op = "DelUser";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    int32_t id = GetI32(user, User::Id);
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char stored[User::ShortSize];
    // Only the short part is needed, for the server number used when unlinking key 4.
    if (FetchCurrent(TABLE_USER, stored, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
    if (DeleteAuxiUnder(op, TABLE_USER) < 0) return -1;
    // Recipient and entry rows that name the person would point at nothing.
    for (int key : {0, 1}) {
        // Always index 0, because each deletion shifts the remaining rows. The person is found
        // again before each count, so the count is taken under it whatever the deletion left
        // current.
        for (;;) {
            if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
            long n = GetCount(TABLE_SENR, TABLE_USER, key);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            if (FindIndex(TABLE_SENR, TABLE_USER, key, 0) < 0) return BBS_FAIL(op, "FindIndex");
            if (DeleteCurrentSenr(op) < 0) return -1;
        }
    }
    for (;;) {
        if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_RECE, TABLE_USER, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_RECE, TABLE_USER, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentRece(op) < 0) return -1;
    }
    // Positioned again because the deletion loops leave other rows current.
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    if (UnRelate(TABLE_USER, TABLE_BBS, 3, id) < 0) return BBS_FAIL(op, "UnRelate");
    if (int32_t no = GetI32(stored, User::Number))
        if (UnRelate(TABLE_USER, TABLE_BBS, 4, no) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnRelate(TABLE_USER, TABLE_BBS, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnRelate(TABLE_USER, TABLE_BBS, 5, -1) < 0) return BBS_FAIL(op, "UnRelate");
    // Key 2 exists only for local persons, hence the conditional unlink.
    if (UnlinkIfLinked(TABLE_USER, TABLE_BBS, 2, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_USER) < 0) return BBS_FAIL(op, "Delete");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Runs inside the caller's transaction; none is begun here. It takes the current service, finds
// its logged-on row by service id, and leaves the person that row names current, with both records
// copied out. Returns 0 on success.
int cBbs::FindUserLoggedOn(int slot, unsigned char* bbs, unsigned char* lubbs) {
    static const char* op = "FindUserLoggedOn";
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(GetI32(bbs, Bbs::Id))) != 0)
        return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (FindPerson(GetI32(lubbs, Lubbs::UserId)) != 0) return BBS_FAIL(op, "FindKey");
    return 0;
}

// A new folder of the current person: inserted, related by record order
// under the given keys, given its id and related by it (key 2).
int cBbs::CreateFolder(const char* op, unsigned char* group, int32_t owner,
                       const std::vector<int>& keys) {
    // The owner is written before the insert. The id exists only after GenerateKey, so the record
    // is updated again and then related by id under key 2.
    SetI32(group, Group::Owner, owner);
    if (Insert(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Insert");
    for (int k : keys)
        if (Relate(TABLE_GROUP, TABLE_USER, k) < 0) return BBS_FAIL(op, "Relate");
    long id = GenerateKey(TABLE_GROUP);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    SetI32(group, Group::Id, int32_t(id));
    if (Update(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_GROUP, TABLE_USER, 2, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
    return 0;
}

// Turns an existing person into a local user. The open flag is shared with the caller: it is set
// true once a transaction is begun here and false only after the final commit, so on a failure it
// returns still true.
int cBbs::MakeLocalUser(int slot, unsigned char* user, bool& open) {
    static const char* op = "MakeLocalUser";
    if (!open) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
        open = true;
    }
    int32_t id = GetI32(user, User::Id);
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    std::vector<unsigned char> person(User::Size, 0);
    // The person and the service must be current. FindPerson positioned the person; the service is
    // taken as currently positioned.
    if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
    unsigned char bbs[Bbs::Size];
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    int type = GetI16(bbs, Bbs::Type);
    unsigned char* p = person.data();
    SetBit(p, User::Flags, User::LocalBit, true);
    uint32_t settings = GetU32(p, User::Settings);
    // Sets bits 1–8 and 15 and clears 9, 11, 12 and 14. Bit 11 is then set again on a Mail
    // service. From 0 this gives 0x81FE, or 0x89FE on Mail.
    for (int bit : {1, 2, 3, 4, 5, 6, 7, 8, 15}) settings |= 1u << bit;
    for (int bit : {9, 11, 12, 14}) settings &= ~(1u << bit);
    if (type == Bbs::Mail) settings |= 1u << 11;
    SetU32(p, User::Settings, settings);
    SetI32(p, User::Local15, 15);
    SetI32(p, User::FetchLimit, 50);
    SetI32(p, User::ConfCheckTime, int32_t(CurrentTime()));
    // The full record is written, including the settings part beyond ShortSize.
    if (Update(TABLE_USER, p, User::Size) < 0) return BBS_FAIL(op, "Update");
    // Relates the person under key 2 by record order, the link that UpdUser and DelUser treat as
    // present only for local persons.
    if (Relate(TABLE_USER, TABLE_BBS, 2) < 0) return BBS_FAIL(op, "Relate");
    std::memcpy(user, p, User::Size);

    // LysKOM and Mail services get a mailbox folder under keys 0, 1 and 4 plus a mailbox. LysKOM
    // and News get a second folder under keys 0, 1 and 3 together with the conferences, so LysKOM
    // gets both.
    if (type == Bbs::LysKOM || type == Bbs::Mail) {
        unsigned char group[Group::Size] = {};
        SetU32(group, Group::Flags, (1u << Group::MemberBit) | (1u << Group::MailBoxBit));
        SetText(group, Group::Name, Group::NameCap, StringOr(32896, " Brevl\xE5" "dor"));
        if (CreateFolder(op, group, id, {0, 1, 4}) < 0) return -1;
        if (AddMailBox(slot, StringOr(32928, "Brevl\xE5" "da"), true, true, 0) < 0) return -1;
    }
    if (type == Bbs::LysKOM || type == Bbs::News) {
        // The folder is created under whichever person is current, so the person is positioned
        // again after the mailbox calls above.
        if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
        unsigned char group[Group::Size] = {};
        SetU32(group, Group::Flags, (1u << Group::MemberBit) | (1u << Group::OtherBit));
        SetText(group, Group::Name, Group::NameCap, StringOr(32897, "\xD6vrigt"));
        if (CreateFolder(op, group, id, {0, 1, 3}) < 0) return -1;
        long confs = GetCount(TABLE_CONF, TABLE_BBS, 1);
        if (confs < 0) return BBS_FAIL(op, "GetCount");
        long made = 0;
        // Each iteration looks the conference up by index under the service afresh, because
        // MakeConfAvail and the commits move the current rows.
        for (long i = 0; i < confs; ++i) {
            if (FindIndex(TABLE_CONF, TABLE_BBS, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
            unsigned char conf[Conf::Size];
            if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (GetBit(conf, Conf::Flags, Conf::MailBoxBit)) continue;
            if (MakeConfAvail(slot, bbs, conf, p, true, -1) < 0) return -1;
            // Example: 120 conferences of which 10 are mailboxes gives 110 made available, with
            // commits after the 50th and the 100th and the last 10 in the final commit. SaveStatus
            // before the commit and RestoreStatus after Begin carry the slot's positions across.
            if (++made % kLocalCommitEvery == 0) {
                SaveStatus(slot, -1);
                if (Commit() < 0) return BBS_FAIL(op, "Commit");
                if (Begin() < 0) return BBS_FAIL(op, "Begin");
                RestoreStatus(slot, -1);
            }
        }
    }
    // Repositioned so the saved status has the person current.
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    open = false;
    return 0;
}

// Commits part-way through MakeNormalUser's loops and positions on the
// person again.
int cBbs::NormalCheckpoint(int slot, const char* op, long counter, int32_t id) {
    // Commits only for counters whose bit 3 is set (8–15, 24–31, …). The person is made current
    // again either way, because the caller's next step works under it.
    if (counter & kNormalCommitBit) {
        SaveStatus(slot, -1);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    return 0;
}

// Removes the texts of one conference that the person owns there: a
// mailbox's texts, else those written under the person's membership.
int cBbs::RemoveOwnTexts(int slot, const char* op, int32_t personId, const unsigned char* conf) {
    // Deletes the newest text, at index n-1, one at a time, with a commit and a new transaction
    // after each. This commits whatever the caller's open transaction already holds.
    bool mailbox = GetBit(conf, Conf::Flags, Conf::MailBoxBit);
    int32_t confId = GetI32(conf, Conf::Id);
    // The local user count of the conference's service is passed through to RemoveText.
    long users = LocalUserCount(GetI32(conf, Conf::BbsId));
    for (;;) {
        if (FindPerson(personId) != 0) return BBS_FAIL(op, "FindKey");
        // Person and conference are found again on each pass, since the commit and RemoveText
        // leave other rows current.
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
        int parent = TABLE_CONF;
        if (!mailbox) {
            // Non-mailbox texts sit under the person's membership row for this conference. Without
            // a membership there is nothing to remove.
            int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
            if (r == DB_NOTFOUND) return 0;
            if (r < 0) return BBS_FAIL(op, "FindKey");
            parent = TABLE_LOCO;
        }
        long n = GetCount(TABLE_TEXT, parent, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        // The loop ends only here, at the missing membership, or on an error.
        if (n == 0) return 0;
        if (FindIndex(TABLE_TEXT, parent, 1, n - 1) < 0) return BBS_FAIL(op, "FindIndex");
        std::vector<unsigned char> text(Text::Size, 0);
        if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
        long removed = 0;
        if (RemoveText(slot, conf, text.data(), int(users), &removed, true) < 0) return -1;
        SaveStatus(slot, -1);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
}

// Turns a local user back into a normal person. It clears the local bit and then removes
// everything the person owned as a local user. The open flag works as in MakeLocalUser, and
// intermediate commits mean a failure leaves the work done so far committed.
int cBbs::MakeNormalUser(int slot, unsigned char* user, bool& open) {
    static const char* op = "MakeNormalUser";
    if (!open) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
        open = true;
    }
    int32_t id = GetI32(user, User::Id);
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    std::vector<unsigned char> person(User::Size, 0);
    if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
    SetBit(person.data(), User::Flags, User::LocalBit, false);
    // Only the short part is written back. The caller's buffer gets that part and zeros in place
    // of the settings beyond it.
    if (Update(TABLE_USER, person.data(), User::ShortSize) < 0) return BBS_FAIL(op, "Update");
    std::memcpy(user, person.data(), User::ShortSize);
    std::memset(user + User::ShortSize, 0, User::Size - User::ShortSize);

    // Folders are only unlinked from the member list here (key 1). They are deleted in the next
    // loop under key 0.
    for (;;) {  // the member-folder list
        long n = GetCount(TABLE_GROUP, TABLE_USER, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        // Index 0 each pass, since unlinking shifts the rest.
        if (FindIndex(TABLE_GROUP, TABLE_USER, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_GROUP, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    }
    long counter = 0;
    for (;;) {  // every folder, with the conferences filed in it
        if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
        long folders = GetCount(TABLE_GROUP, TABLE_USER, 0);
        if (folders < 0) return BBS_FAIL(op, "GetCount");
        if (folders == 0) break;
        if (FindIndex(TABLE_GROUP, TABLE_USER, 0, 0) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char group[Group::Size];
        if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
        int32_t groupId = GetI32(group, Group::Id);
        // Conferences filed under the folder by key 1 are only unlinked.
        for (;;) {
            long n = GetCount(TABLE_CONF, TABLE_GROUP, 1);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            if (FindIndex(TABLE_CONF, TABLE_GROUP, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
            if (UnRelate(TABLE_CONF, TABLE_GROUP, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        }
        // Conferences under key 0 are worked one at a time. After RemoveOwnTexts has committed,
        // person, folder and conference are each found again by id before any unlink.
        for (;;) {
            if (FindPerson(id) != 0 || FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) != 0)
                return BBS_FAIL(op, "FindKey");
            long n = GetCount(TABLE_CONF, TABLE_GROUP, 0);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            if (FindIndex(TABLE_CONF, TABLE_GROUP, 0, 0) < 0) return BBS_FAIL(op, "FindIndex");
            unsigned char conf[Conf::Size];
            if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (RemoveOwnTexts(slot, op, id, conf) < 0) return -1;
            int32_t confId = GetI32(conf, Conf::Id);
            if (FindPerson(id) != 0 || FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) != 0 ||
                FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0)
                return BBS_FAIL(op, "FindKey");
            if (UnRelate(TABLE_CONF, TABLE_GROUP, 0, -1) < 0) return BBS_FAIL(op, "UnRelate");
            // The folder is found again before unlinking the conference from key 2, because the
            // preceding unlink moves the current rows.
            if (FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) != 0) return BBS_FAIL(op, "FindKey");
            if (UnlinkIfLinked(TABLE_CONF, TABLE_GROUP, 2, -1) < 0) return BBS_FAIL(op, "UnRelate");
            // A mailbox conference is deleted entirely: its rules, aux rows, recipient rows and
            // entry rows first, then its links under the person and the service, then the record.
            if (GetBit(conf, Conf::Flags, Conf::MailBoxBit)) {
                if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
                if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
                if (DeleteRulesUnder(slot, op, TABLE_CONF) < 0) return -1;
                if (DeleteAuxiUnder(op, TABLE_CONF) < 0) return -1;
                if (DeleteReceUnderConf(op) < 0 || DeleteSenrUnderConf(op) < 0) return -1;
                if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
                if (UnlinkIfLinked(TABLE_CONF, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
                // The conference's own service is made current so the service-level unlinks hit
                // the right parent.
                if (FindBbs(GetI32(conf, Conf::BbsId)) != 0) return BBS_FAIL(op, "FindKey");
                // Key 5 holds only conferences with a nonzero number.
                if (GetI32(conf, Conf::Number) &&
                    UnRelate(TABLE_CONF, TABLE_BBS, 5, GetI32(conf, Conf::Number)) < 0)
                    return BBS_FAIL(op, "UnRelate");
                if (UnRelate(TABLE_CONF, TABLE_BBS, 1, confId) < 0) return BBS_FAIL(op, "UnRelate");
                if (Delete(TABLE_CONF) < 0) return BBS_FAIL(op, "Delete");
            }
            // The counter is shared by conference and folder steps, so checkpoints fall by
            // position in that combined sequence. The pre-increment value is passed.
            if (NormalCheckpoint(slot, op, counter++, id) < 0) return -1;
        }
        // The folder is unlinked from every key it might be under and then deleted.
        if (FindPerson(id) != 0 || FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) != 0)
            return BBS_FAIL(op, "FindKey");
        if (UnlinkIfLinked(TABLE_GROUP, TABLE_USER, 5, -1) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnlinkIfLinked(TABLE_GROUP, TABLE_USER, 4, -1) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnlinkIfLinked(TABLE_GROUP, TABLE_USER, 3, -1) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnRelate(TABLE_GROUP, TABLE_USER, 2, groupId) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnRelate(TABLE_GROUP, TABLE_USER, 0, -1) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_GROUP) < 0) return BBS_FAIL(op, "Delete");
        if (NormalCheckpoint(slot, op, counter++, id) < 0) return -1;
    }
    for (;;) {  // send lists with their entries
        // Each send list is unlinked from the person, its entries deleted with it, then the list
        // deleted.
        if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_SEND, TABLE_USER, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_SEND, TABLE_USER, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_SEND, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        if (DeleteSendEntries(op) < 0) return -1;
        if (Delete(TABLE_SEND) < 0) return BBS_FAIL(op, "Delete");
    }
    for (;;) {  // memberships with their read state
        if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_LOCO, TABLE_USER, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_LOCO, TABLE_USER, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        // The membership at index 0 is deleted with everything under it each pass, until none
        // remain.
        if (DeleteLocoTree(op) < 0) return -1;
    }
    // Lists of texts kept under the own person (search result, read checks,
    // written texts, confirmations to send) end with it.
    for (int key : {1, 2, 3, 4}) {
        // Only the links are removed; the texts themselves stay.
        for (;;) {
            if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
            long n = GetCount(TABLE_TEXT, TABLE_USER, key);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            if (FindIndex(TABLE_TEXT, TABLE_USER, key, 0) < 0) return BBS_FAIL(op, "FindIndex");
            if (UnRelate(TABLE_TEXT, TABLE_USER, key, -1) < 0) return BBS_FAIL(op, "UnRelate");
        }
    }
    if (FindPerson(id) != 0) return BBS_FAIL(op, "FindKey");
    // Ends the person's key 2 link, the one MakeLocalUser created.
    if (UnlinkIfLinked(TABLE_USER, TABLE_BBS, 2, -1) < 0) return BBS_FAIL(op, "UnRelate");
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    open = false;
    return 0;
}
