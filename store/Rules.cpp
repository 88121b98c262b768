// TABLE_RULE and TABLE_COND: the filter rules of a service (scope 0) or of
// a conference or mailbox (scope 1), with their conditions and entries.
#include <cstring>

#include "app/Hooks.h"
#include "store/Bbs.h"

using namespace store;

namespace {
// Scope 0 selects TABLE_BBS. Any other scope value, not only 1, selects TABLE_CONF, so a scope of
// 2 also files the rule under the current conference.
int ParentTable(int scope) { return scope == 0 ? TABLE_BBS : TABLE_CONF; }
}  // namespace

// Deletes the current rule with its conditions and entries; the parent row
// is found again from the rule, since deleting entries moves cursors.
int cBbs::DeleteCurrentRule(const char* op) {
    // The rule record is read before anything is removed because its order field is the key for
    // unlinking it from its parent at the end. The block and record fix the rule's position so the
    // entry loop can check that the rule cursor has not moved.
    unsigned char rule[Rule::Size];
    if (FetchCurrent(TABLE_RULE, rule, Rule::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t blk = CurrentBlock(TABLE_RULE);
    uint16_t rec = CurrentRecord(TABLE_RULE);
    // Each pass takes the condition at index 0 and recounts, because every UnRelate and Delete
    // shifts the remaining positions. The key comes from FindIndex because UnRelate needs it. With
    // three conditions the loop runs three times and breaks on a count of zero.
    for (;;) {
        long n = GetCount(TABLE_COND, TABLE_RULE, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        uint32_t key = 0;
        if (FindIndex(TABLE_COND, TABLE_RULE, 1, 0, &key) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_COND, TABLE_RULE, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_COND) < 0) return BBS_FAIL(op, "Delete");
    }
    for (;;) {
        long n = GetCount(TABLE_SENR, TABLE_RULE, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_SENR, TABLE_RULE, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        // DeleteCurrentSenr reports its own failure, so only -1 is passed up here.
        if (DeleteCurrentSenr(op) < 0) return -1;
        // After each entry is removed, the rule cursor must still be on the saved block and
        // record. Otherwise the method fails with "FindParent" instead of going on against a
        // different rule.
        if (CurrentBlock(TABLE_RULE) != blk || CurrentRecord(TABLE_RULE) != rec)
            return BBS_FAIL(op, "FindParent");
    }
    // The order field is read as signed 16 bits and widened through uint16_t, matching the key
    // that AddRule and UpdRule relate with. A stored -1 becomes 65535, not -1.
    long order = long(uint16_t(GetI16(rule, Rule::Order)));
    // This method is not told the rule's scope, so it tries to unlink the rule from both parent
    // tables.
    for (int parent : {TABLE_BBS, TABLE_CONF})
        if (UnlinkIfLinked(TABLE_RULE, parent, 1, order) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_RULE) < 0) return BBS_FAIL(op, "Delete");
    return 0;
}

// Every rule under the current row of `parent` (TABLE_BBS or TABLE_CONF);
// that row stays current.
int cBbs::DeleteRulesUnder(int slot, const char* op, int parent) {
    // The parent's position is saved so that, after each rule is deleted, the method can confirm
    // that the same parent row is still current. The loop always deletes the rule at index 0 and
    // stops when the count reaches zero, so a parent with no rules returns 0 at once.
    int32_t blk = CurrentBlock(parent);
    uint16_t rec = CurrentRecord(parent);
    for (;;) {
        long n = GetCount(TABLE_RULE, parent, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) return 0;
        if (FindIndex(TABLE_RULE, parent, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentRule(op) < 0) return -1;
        if (CurrentBlock(parent) != blk || CurrentRecord(parent) != rec) return BBS_FAIL(op, "FindParent");
    }
}

// The count is taken under whichever service or conference RestoreStatus makes current for the
// slot.
int cBbs::CntRule(int slot, int scope) {
    static const char* op = "CntRule";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_RULE, ParentTable(scope), 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::AddRule(int slot, unsigned char* rule, int scope) {
    static const char* op = "AddRule";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    // The rule is inserted first and then related under the parent, with its order number as the
    // key, so the parent's key-1 list stays sorted by order.
    if (Insert(TABLE_RULE, rule, Rule::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_RULE, ParentTable(scope), 1, uint16_t(GetI16(rule, Rule::Order))) < 0)
        return BBS_FAIL(op, "Relate");
    // Saving TABLE_RULE makes the new rule the slot's current rule. Later condition calls on this
    // slot (CntCond, AddCond, GetCond) then restore to it.
    SaveStatus(slot, TABLE_RULE);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::DelRule(int slot, long index, int scope, bool held) {
    static const char* op = "DelRule";
    // When held is true, the caller already has an open transaction with the slot's status
    // restored, so this method neither begins nor commits.
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    // The index is a position in the parent's order-number list, not an order number itself.
    if (FindIndex(TABLE_RULE, ParentTable(scope), 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (DeleteCurrentRule(op) < 0) return -1;
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::CntCond(int slot) {
    static const char* op = "CntCond";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // Counts the conditions of the rule that the slot last saved as current, through AddRule,
    // UpdRule or GetRule with save set.
    long n = GetCount(TABLE_COND, TABLE_RULE, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// Conditions keep their creation order: the key is the creation time, or
// the last key + 1 when that is not later (the conditions of one rule are
// mostly added within one second), so no two conditions share a key.
int cBbs::AddCond(int slot, unsigned char* cond) {
    static const char* op = "AddCond";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    // Worked example: the time is 1000 and the last key is 1000, so the key becomes 1001. If the
    // last key is 998, the key stays 1000.
    uint32_t key = uint32_t(CurrentTime());
    long count = GetCount(TABLE_COND, TABLE_RULE, 1);
    if (count < 0) return BBS_FAIL(op, "GetCount");
    if (count > 0) {
        uint32_t last = 0;
        // Position count - 1 is the last condition in key order, so last holds the largest key so
        // far.
        if (FindIndex(TABLE_COND, TABLE_RULE, 1, count - 1, &last) < 0) return BBS_FAIL(op, "FindIndex");
        if (last >= key) key = last + 1;
    }
    if (Insert(TABLE_COND, cond, Cond::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_COND, TABLE_RULE, 1, key) < 0) return BBS_FAIL(op, "Relate");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The slot's current rule as a position among the scope's rules.
int cBbs::GetRuleIndex(int slot, int scope) {
    static const char* op = "GetRuleIndex";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // The position is computed for the rule that RestoreStatus made current, within the list of
    // the parent that the scope selects.
    long index = GetIndex(TABLE_RULE, ParentTable(scope), 1, -1);
    if (index < 0) return BBS_FAIL(op, "GetIndex");
    EndRead();
    return int(index);
}

int cBbs::GetRule(int slot, unsigned char* rule, long index, bool save, int scope) {
    static const char* op = "GetRule";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_RULE, ParentTable(scope), 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_RULE, rule, Rule::Size) < 0) return BBS_FAIL(op, "Fetch");
    // Pass save as true before working on the rule's conditions. Only then does the fetched rule
    // become the slot's current rule.
    if (save) SaveStatus(slot, TABLE_RULE);
    EndRead();
    return 0;
}

// The order number is the rule's key: the rule leaves its parent's index
// and comes back under the new number.
int cBbs::UpdRule(int slot, unsigned char* rule, long index, int scope) {
    static const char* op = "UpdRule";
    int parent = ParentTable(scope);
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    uint32_t key = 0;
    // The key read here is the rule's old order number. UnRelate needs it because the new record
    // may carry a different order.
    if (FindIndex(TABLE_RULE, parent, 1, index, &key) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_RULE, parent, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_RULE, rule, Rule::Size) < 0) return BBS_FAIL(op, "Update");
    // Relating under the new order moves the rule within the list. Changing order 3 to 7 places it
    // after rules 4 to 6, so the caller's index no longer points at it.
    if (Relate(TABLE_RULE, parent, 1, uint16_t(GetI16(rule, Rule::Order))) < 0)
        return BBS_FAIL(op, "Relate");
    SaveStatus(slot, TABLE_RULE);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::GetCond(int slot, unsigned char* cond, long index) {
    static const char* op = "GetCond";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // Indexes follow the condition keys, which is creation order.
    if (FindIndex(TABLE_COND, TABLE_RULE, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_COND, cond, Cond::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}

int cBbs::UpdCond(int slot, unsigned char* cond, long index) {
    static const char* op = "UpdCond";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_COND, TABLE_RULE, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    // A condition's key is kept outside its record, so an update needs no unlink and relink.
    if (Update(TABLE_COND, cond, Cond::Size) < 0) return BBS_FAIL(op, "Update");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::DelCond(int slot, long index) {
    static const char* op = "DelCond";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    uint32_t key = 0;
    // The condition's key is read so that UnRelate can remove exactly this link.
    if (FindIndex(TABLE_COND, TABLE_RULE, 1, index, &key) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_COND, TABLE_RULE, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_COND) < 0) return BBS_FAIL(op, "Delete");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
