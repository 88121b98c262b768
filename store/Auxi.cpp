// TABLE_AUXI: the aux items that LysKOM attaches to persons, conferences
// and services; they hang under the slot's current row of the parent table.
#include <cstdlib>
#include <cstring>

#include "store/Bbs.h"

using namespace store;

namespace {
// The numeric value of the data text, as atol reads its decimal prefix.
void SetAuxiValue(unsigned char* auxi) {
    // Value is recomputed from the text on every add and update: "12abc" gives 12, and text
    // without leading digits gives 0.
    std::string text = GetText(auxi, Auxi::Text, Auxi::TextCap);
    SetI32(auxi, Auxi::Value, int32_t(std::atol(text.c_str())));
}
}  // namespace

// Deletes every aux item under the parent's current row inside the caller's transaction. It always
// takes index 0 and counts again, since each deletion shifts the remaining items down; it returns
// 0 once the count reaches 0.
int cBbs::DeleteAuxiUnder(const char* op, int parent) {
    for (;;) {
        long n = GetCount(TABLE_AUXI, parent, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) return 0;
        uint32_t key = 0;
        if (FindIndex(TABLE_AUXI, parent, 1, 0, &key) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_AUXI, parent, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_AUXI) < 0) return BBS_FAIL(op, "Delete");
    }
}

// With held, the caller's open transaction and cursor position are used as they are; without it, a
// read transaction starts and the slot's cursors are restored first.
int cBbs::CntAuxi(int slot, int parent, bool held) {
    static const char* op = "CntAuxi";
    if (!held) {
        if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
        RestoreStatus(slot, -1);
    }
    long n = GetCount(TABLE_AUXI, parent, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    if (!held) EndRead();
    return int(n);
}

// Returns the index itself on success; the row is copied into auxi, which must hold Auxi::Size
// bytes.
int cBbs::GetAuxi(int slot, unsigned char* auxi, long index, int parent) {
    static const char* op = "GetAuxi";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_AUXI, parent, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_AUXI, auxi, Auxi::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return int(index);
}

int cBbs::AddAuxi(int slot, unsigned char* auxi, int parent, bool held) {
    static const char* op = "AddAuxi";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    // Fixes Value in the caller's buffer before the insert, so the stored row and the buffer
    // agree.
    SetAuxiValue(auxi);
    if (Insert(TABLE_AUXI, auxi, Auxi::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_AUXI, parent, 1, uint32_t(GetI32(auxi, Auxi::Number))) < 0) return BBS_FAIL(op, "Relate");
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::UpdAuxi(int slot, unsigned char* auxi, long index, int parent) {
    static const char* op = "UpdAuxi";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    uint32_t key = 0;
    // The key of the stored row is taken before the update, so UnRelate removes the link that row
    // really has; Relate then links the row under its possibly new Number.
    if (FindIndex(TABLE_AUXI, parent, 1, index, &key) < 0) return BBS_FAIL(op, "FindIndex");
    SetAuxiValue(auxi);
    if (UnRelate(TABLE_AUXI, parent, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_AUXI, auxi, Auxi::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_AUXI, parent, 1, uint32_t(GetI32(auxi, Auxi::Number))) < 0) return BBS_FAIL(op, "Relate");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::DelAuxi(int slot, long index, int parent, bool held) {
    static const char* op = "DelAuxi";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    uint32_t key = 0;
    if (FindIndex(TABLE_AUXI, parent, 1, index, &key) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_AUXI, parent, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_AUXI) < 0) return BBS_FAIL(op, "Delete");
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::ReplaceAuxi(int slot, const std::vector<std::array<unsigned char, Auxi::Size>>& list,
                      int parent) {
    static const char* op = "ReplaceAuxi";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    // The helper has already reported and rolled back, so -1 is passed on without another report.
    if (DeleteAuxiUnder(op, parent) < 0) return -1;
    // Each item is copied because AddAuxi writes Value into its buffer and list is const. An empty
    // list just removes every item.
    for (auto item : list)
        if (AddAuxi(slot, item.data(), parent, true) < 0) return -1;
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
