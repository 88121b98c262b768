// TABLE_GROUP: the folders of a local user's own person on a service, and
// the per-slot folder-view mode that picks which lists the windows show.
#include <cstring>

#include "store/Bbs.h"

using namespace store;

// The folder key of a folder-view mode (0 all, 1 member, 2 searched); the
// conference key of a mode is the mode itself.
int cBbs::FolderKey(int mode) { return mode == 2 ? 5 : mode; }

// Counts the folders of the slot's own person under one folder key. A negative key means the key
// of the slot's folder-view mode: mode 2 gives key 5, modes 0 and 1 give keys 0 and 1. Every
// failure after BeginRead goes through BBS_FAIL, and only the success path ends the read with
// EndRead.
int cBbs::CntGroup(int slot, int key) {
    static const char* op = "CntGroup";
    if (key < 0) key = FolderKey(GetFolderMode(slot));
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    long n = GetCount(TABLE_GROUP, TABLE_USER, key);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// With index >= 0 it fetches the folder at that position under the key. With a negative index it
// fetches the folder that is current after RestoreStatus, then looks up that folder's position
// under the key. Either way it returns the position. With save set, the slot's status is saved so
// the new positions become the slot's.
int cBbs::GetGroup(int slot, unsigned char* group, long index, int key, bool save) {
    static const char* op = "GetGroup";
    if (key < 0) key = FolderKey(GetFolderMode(slot));
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (index >= 0) {
        if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
        if (FindIndex(TABLE_GROUP, TABLE_USER, key, index) < 0) return BBS_FAIL(op, "FindIndex");
    }
    if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    // The folder is fetched before the person is positioned, so the index lookup afterwards is for
    // the folder just read, not a newly chosen one.
    if (index < 0) {
        if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
        index = GetIndex(TABLE_GROUP, TABLE_USER, key, -1);
        if (index < 0) return BBS_FAIL(op, "GetIndex");
    }
    if (save) SaveStatus(slot, -1);
    EndRead();
    return int(index);
}

// Uses the caller's group buffer as the key-0 search record and overwrites it with the stored
// folder when found. Returns the folder's key-0 position, or kNotFound when there is no match.
int cBbs::GetGroup(int slot, unsigned char* group) {
    static const char* op = "GetGroup";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindRecord(TABLE_GROUP, TABLE_USER, 0, group, Group::Size);
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindRecord");
    long index = GetIndex(TABLE_GROUP, TABLE_USER, 0, -1);
    if (index < 0) return BBS_FAIL(op, "GetIndex");
    if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return int(index);
}

// Returns the first folder of the person under key 4 and 0. When the person has none, it returns
// kNotFound and the buffer is zeroed, so the caller never sees stale bytes.
int cBbs::GetMaiBoxGroup(int slot, unsigned char* group) {
    static const char* op = "GetMaiBoxGroup";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    long n = GetCount(TABLE_GROUP, TABLE_USER, 4);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    if (n == 0) {
        std::memset(group, 0, Group::Size);
        EndRead();
        return kNotFound;
    }
    if (FindIndex(TABLE_GROUP, TABLE_USER, 4, 0) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}

// With held set, the caller already has a transaction open and the slot status restored, so this
// neither begins nor commits one. The owner must be a person of the current service. The member
// bit is always cleared before the folder is created.
int cBbs::AddGroup(int slot, unsigned char* group, bool held) {
    static const char* op = "AddGroup";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (FindPerson(GetI32(group, Group::Owner)) != 0) return BBS_FAIL(op, "FindKey");
    SetBit(group, Group::Flags, Group::MemberBit, false);
    if (CreateFolder(op, group, GetI32(group, Group::Owner), {0}) < 0) return -1;
    if (!held) {
        SaveStatus(slot, TABLE_GROUP);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
    }
    return 0;
}

// The stored copy is read first so that key 1 is unrelated only if the old record was a member.
// Key 0 is searched by name and owner (see FindFolderByName). The record is therefore taken out of
// key 0, and out of key 1 when it was a member, before the update. It is then related again after
// the update, so both keys follow the new contents and member bit.
int cBbs::UpdGroup(int slot, unsigned char* group) {
    static const char* op = "UpdGroup";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindPerson(GetI32(group, Group::Owner)) != 0) return BBS_FAIL(op, "FindKey");
    if (FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(GetI32(group, Group::Id))) != 0)
        return BBS_FAIL(op, "FindKey");
    unsigned char stored[Group::Size];
    if (FetchCurrent(TABLE_GROUP, stored, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    bool wasMember = GetBit(stored, Group::Flags, Group::MemberBit);
    if (UnRelate(TABLE_GROUP, TABLE_USER, 0, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (wasMember && UnRelate(TABLE_GROUP, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_GROUP, TABLE_USER, 0) < 0) return BBS_FAIL(op, "Relate");
    if (GetBit(group, Group::Flags, Group::MemberBit) && Relate(TABLE_GROUP, TABLE_USER, 1) < 0)
        return BBS_FAIL(op, "Relate");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The index counts positions under key 0, the key that holds all of the person's folders. Keys 1,
// 3, 4 and 5 are unlinked only when the folder is linked there. Keys 0 and 2, by name and by id,
// are removed unconditionally before the row itself is deleted.
int cBbs::DelGroup(int slot, long index) {
    static const char* op = "DelGroup";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    if (FindIndex(TABLE_GROUP, TABLE_USER, 0, index) < 0) return BBS_FAIL(op, "FindIndex");
    unsigned char group[Group::Size];
    if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    for (int key : {1, 3, 4, 5})
        if (UnlinkIfLinked(TABLE_GROUP, TABLE_USER, key, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnRelate(TABLE_GROUP, TABLE_USER, 0, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnRelate(TABLE_GROUP, TABLE_USER, 2, GetI32(group, Group::Id)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_GROUP) < 0) return BBS_FAIL(op, "Delete");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The folder of person `userId` that holds the current conference in the
// given folder key: 0 with the folder current and fetched, DB_NOTFOUND when
// none, -1 on an engine failure.
int cBbs::FindConfFolder(int key, int32_t userId, unsigned char* group) {
    // Walks the conference's folder parents under the key in order (n = 0, 1, ...) and stops at
    // the first one owned by userId. The engine's DB_NOTFOUND after the last parent ends the
    // search.
    for (int n = 0;; ++n) {
        int r = FindParent(TABLE_CONF, TABLE_GROUP, key, n);
        if (r == DB_NOTFOUND) return DB_NOTFOUND;
        if (r < 0) return -1;
        if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return -1;
        if (GetI32(group, Group::Owner) == userId) return 0;
    }
}

// Returns 0 when the person has a folder holding the current conference under that key. It returns
// 1 when none does, and engine failures go through BBS_FAIL.
int cBbs::FindGroup(int slot, unsigned char* group, int key, int32_t userId) {
    static const char* op = "FindGroup";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindConfFolder(key, userId, group);
    if (r == -1) return BBS_FAIL(op, "FindParent");
    EndRead();
    return r == 0 ? 0 : 1;
}

// Finds the folder by id under key 2. For key 0 every folder is counted. Under any other key, the
// folder must also be related there, otherwise the result is kNotFound rather than a position
// under the wrong key.
int cBbs::GetGroupIndex(int slot, int32_t groupId) {
    static const char* op = "GetGroupIndex";
    int key = FolderKey(GetFolderMode(slot));
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId));
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (key != 0 && FindParent(TABLE_GROUP, TABLE_USER, key, 0) != 0) {
        EndRead();
        return kNotFound;
    }
    long index = GetIndex(TABLE_GROUP, TABLE_USER, key, -1);
    if (index < 0) return BBS_FAIL(op, "GetIndex");
    EndRead();
    return int(index);
}

// The person's folder of that name, current and fetched; DB_NOTFOUND when
// there is none. The person must be current.
int cBbs::FindFolderByName(const char* op, int32_t ownerId, const std::string& name,
                           unsigned char* group) {
    // The search record is zeroed, so only the name and owner fields take part in the key-0
    // comparison. A DB_NOTFOUND is passed back unreported, and any other failure is reported.
    unsigned char search[Group::Size] = {};
    SetText(search, Group::Name, Group::NameCap, name);
    SetI32(search, Group::Owner, ownerId);
    int r = FindRecord(TABLE_GROUP, TABLE_USER, 0, search, Group::Size);
    if (r != 0) return r == DB_NOTFOUND ? r : BBS_FAIL(op, "FindRecord");
    if (FetchCurrent(TABLE_GROUP, group, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
    return 0;
}
