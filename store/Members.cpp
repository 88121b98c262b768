// TABLE_LOCO (memberships), TABLE_USCO (texts of a person per conference)
// and the read state under a membership (TABLE_LOSU, TABLE_LOTE).
#include <cstring>

#include "app/Hooks.h"
#include "store/Bbs.h"

using namespace store;

// Builds a zero-filled membership record with the flags, creation time and both ids, inserts it,
// and links it under key 1 of TABLE_USER with confId as the value. GetLocoKey and UpdLoco later
// find it by that value. Returns 0, or the BBS_FAIL result of the step that failed.
int cBbs::AddLoco(const char* op, int32_t confId, int32_t groupId, uint32_t flags) {
    unsigned char loco[Loco::Size] = {};
    SetU32(loco, Loco::Flags, flags);
    SetI32(loco, Loco::Ten, 10);
    SetI32(loco, Loco::Created, int32_t(CurrentTime()));
    SetI32(loco, Loco::ConfId, confId);
    SetI32(loco, Loco::GroupId, groupId);
    if (Insert(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) < 0) return BBS_FAIL(op, "Relate");
    return 0;
}

// Unlinks and deletes one unread mark (the current TABLE_LOTE row) from
// every list it is in.
static int DeleteCurrentMark(cBbs& db, int32_t locoBlk, uint16_t locoRec) {
    unsigned char mark[Lote::Size];
    // The row is read first because its TextId is the value that removes it from each key-1 list.
    if (db.Fetch(TABLE_LOTE, mark, Lote::Size) < 0) return -1;
    for (int parent : {TABLE_LOSU, TABLE_LOCO})
        for (int key : {1, 2}) {
            // DB_NOTFOUND only means the mark is not in this parent's list, so that list is
            // skipped; any other negative result aborts.
            int r = db.FindParent(TABLE_LOTE, parent, key, 0);
            if (r == DB_NOTFOUND) continue;
            if (r < 0) return -1;
            // Key-1 lists are unlinked by the mark's TextId; key-2 lists are unlinked with -1.
            long value = key == 1 ? long(GetU32(mark, Lote::TextId)) : -1;
            if (db.UnRelate(TABLE_LOTE, parent, key, value) < 0) return -1;
        }
    (void)locoBlk;
    (void)locoRec;
    // The row is deleted only after it has been unlinked from all four lists.
    return db.Delete(TABLE_LOTE);
}

// Deletes the current membership with its subject states, unread marks and
// the links of the texts written under it; the person must own it.
int cBbs::DeleteLocoTree(const char* op) {
    unsigned char loco[Loco::Size];
    // The record is kept so its ConfId can unlink the membership from TABLE_USER at the end.
    if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t blk = CurrentBlock(TABLE_LOCO);
    uint16_t rec = CurrentRecord(TABLE_LOCO);
    for (;;) {  // subject states with their marks
        // Each pass re-counts and takes index 0, because the pass removes that first entry; the
        // loop ends when the count reaches 0.
        long n = GetCount(TABLE_LOSU, TABLE_LOCO, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        uint32_t subjId = 0;
        // The subject id is captured here because it is the value needed to unlink this state once
        // its marks are gone.
        if (FindIndex(TABLE_LOSU, TABLE_LOCO, 1, 0, &subjId) < 0) return BBS_FAIL(op, "FindIndex");
        for (;;) {
            long m = GetCount(TABLE_LOTE, TABLE_LOSU, 1);
            if (m < 0) return BBS_FAIL(op, "GetCount");
            if (m == 0) break;
            if (FindIndex(TABLE_LOTE, TABLE_LOSU, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
            if (DeleteCurrentMark(*this, blk, rec) < 0) return BBS_FAIL(op, "UnRelate");
        }
        // The state's parent has to be found again after the inner loop, and this must return
        // exactly 0 before the state is unlinked.
        if (FindParent(TABLE_LOSU, TABLE_LOCO, 1, 0) != 0) return BBS_FAIL(op, "FindParent");
        if (UnRelate(TABLE_LOSU, TABLE_LOCO, 1, long(subjId)) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_LOSU) < 0) return BBS_FAIL(op, "Delete");
    }
    for (;;) {  // marks outside any subject state
        long n = GetCount(TABLE_LOTE, TABLE_LOCO, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_LOTE, TABLE_LOCO, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentMark(*this, blk, rec) < 0) return BBS_FAIL(op, "UnRelate");
    }
    // Texts are only unlinked with -1, never deleted, so they outlive the membership.
    for (;;) {  // texts written under the membership stay, unlinked from it
        long n = GetCount(TABLE_TEXT, TABLE_LOCO, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_TEXT, TABLE_LOCO, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_TEXT, TABLE_LOCO, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    }
    // The membership is unlinked and deleted last, after all its child lists are empty.
    if (FindParent(TABLE_LOCO, TABLE_USER, 1, 0) != 0) return BBS_FAIL(op, "FindParent");
    if (UnRelate(TABLE_LOCO, TABLE_USER, 1, GetI32(loco, Loco::ConfId)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_LOCO) < 0) return BBS_FAIL(op, "Delete");
    return 0;
}

int cBbs::GetLocoKey(int slot, unsigned char* loco, int32_t confId) {
    static const char* op = "GetLocoKey";
    // The buffer is cleared first, so a caller that gets kNotFound sees an all-zero record.
    std::memset(loco, 0, Loco::Size);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
    // A missing membership is a normal result: the read is ended and kNotFound is returned without
    // BBS_FAIL.
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
    // The saved slot position lets later calls on this slot start at this membership.
    SaveStatus(slot, TABLE_LOCO);
    EndRead();
    return 0;
}

int cBbs::UpdLoco(int slot, const unsigned char* loco, int32_t confId) {
    static const char* op = "UpdLoco";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    // Unlike GetLocoKey, a missing membership is treated as a failure here.
    if (FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::CntUsco(int slot) {
    static const char* op = "CntUsco";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // The count is taken under key 1 of the person restored from the slot.
    long n = GetCount(TABLE_USCO, TABLE_USER, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::GetUsco(int slot, unsigned char* usco, long index, bool save) {
    static const char* op = "GetUsco";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // With a negative index no positioning is done, so the row already current after RestoreStatus
    // is fetched.
    if (index >= 0 && FindIndex(TABLE_USCO, TABLE_USER, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_USCO, usco, Usco::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (save) SaveStatus(slot, TABLE_USCO);
    EndRead();
    return 0;
}
