// The history tables of a service: connection log (TABLE_LOG), chat
// partners (TABLE_CHAT), chat lines (TABLE_CHAL) and user header lines
// (TABLE_UHDR). All hang under the slot's current service by key 1.
#include <cstring>
#include <vector>

#include "store/Bbs.h"

using namespace store;

namespace {
struct cHistoryTable {
    int table, size, keyOffset;
};
constexpr cHistoryTable kChat{TABLE_CHAT, Chat::Size, Chat::Person};
constexpr cHistoryTable kChal{TABLE_CHAL, Chal::Size, Chal::Time};
constexpr cHistoryTable kUhdr{TABLE_UHDR, Uhdr::Size, Uhdr::Order};
}  // namespace

static int CountUnderService(cBbs& db, int slot, int table, const char* op) {
    if (db.BeginRead() < 0) return -1;
    db.RestoreStatus(slot, -1);
    long n = db.GetCount(table, TABLE_BBS, 1);
    if (n < 0) return -1;
    db.EndRead();
    return int(n);
}

int cBbs::CntChat(int slot) {
    int n = CountUnderService(*this, slot, TABLE_CHAT, "CntChat");
    return n < 0 ? BBS_FAIL("CntChat", "GetCount") : n;
}
int cBbs::CntChal(int slot) {
    int n = CountUnderService(*this, slot, TABLE_CHAL, "CntChal");
    return n < 0 ? BBS_FAIL("CntChal", "GetCount") : n;
}
int cBbs::CntUhdr(int slot) {
    int n = CountUnderService(*this, slot, TABLE_UHDR, "CntUhdr");
    return n < 0 ? BBS_FAIL("CntUhdr", "GetCount") : n;
}

// Inserts a row under the current service by the i32 key at keyOffset.
static int AddUnderService(cBbs& db, const cHistoryTable& t, unsigned char* rec) {
    if (db.Insert(t.table, rec, t.size) < 0) return -1;
    return db.Relate(t.table, TABLE_BBS, 1, GetU32(rec, t.keyOffset));
}

static int DeleteUnderService(cBbs& db, const cHistoryTable& t, long index) {
    std::vector<unsigned char> rec(size_t(t.size), 0);
    uint32_t key = 0;
    if (db.FindIndex(t.table, TABLE_BBS, 1, index, &key) < 0) return -1;
    if (db.UnRelate(t.table, TABLE_BBS, 1, long(key)) < 0) return -1;
    return db.Delete(t.table);
}

int cBbs::AddChat(int slot, unsigned char* chat) {
    static const char* op = "AddChat";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (AddUnderService(*this, kChat, chat) < 0) return BBS_FAIL(op, "Insert");
    SaveStatus(slot, TABLE_CHAT);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Two lines of one second get times one second apart, in the order added.
int cBbs::AddChal(int slot, unsigned char* chal) {
    static const char* op = "AddChal";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    for (;;) {
        int r = FindKey(TABLE_CHAL, TABLE_BBS, 1, GetU32(chal, Chal::Time));
        if (r == DB_NOTFOUND) break;
        if (r < 0) return BBS_FAIL(op, "FindKey");
        SetI32(chal, Chal::Time, GetI32(chal, Chal::Time) + 1);
    }
    if (AddUnderService(*this, kChal, chal) < 0) return BBS_FAIL(op, "Insert");
    SaveStatus(slot, TABLE_CHAL);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::AddUhdr(int slot, unsigned char* uhdr) {
    static const char* op = "AddUhdr";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (AddUnderService(*this, kUhdr, uhdr) < 0) return BBS_FAIL(op, "Insert");
    SaveStatus(slot, TABLE_UHDR);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

#define BBS_DEL_HISTORY(Name, table)                                              \
    int cBbs::Name(int slot, long index, bool held) {                             \
        static const char* op = #Name;                                            \
        if (!held) {                                                              \
            if (Begin() < 0) return BBS_FAIL(op, "Begin");                        \
            RestoreStatus(slot, -1);                                              \
        }                                                                         \
        if (DeleteUnderService(*this, table, index) < 0) return BBS_FAIL(op, "Delete"); \
        if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");                 \
        return 0;                                                                 \
    }
BBS_DEL_HISTORY(DelChat, kChat)
BBS_DEL_HISTORY(DelChal, kChal)
BBS_DEL_HISTORY(DelUhdr, kUhdr)
#undef BBS_DEL_HISTORY

int cBbs::CntLog(int slot, int32_t bbsId) {
    static const char* op = "CntLog";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int parent = TABLE_TOP;
    if (bbsId != -1) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        parent = TABLE_BBS;
    } else if (FindFirst(TABLE_TOP) < 0) {
        return BBS_FAIL(op, "FindFirst");
    }
    long n = GetCount(TABLE_LOG, parent, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::AddLog(int slot, unsigned char* log) {
    static const char* op = "AddLog";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
    int32_t bbsId = GetI32(log, Log::BbsId);
    if (bbsId != -1 && FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    if (Insert(TABLE_LOG, log, Log::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_LOG, TABLE_TOP, 1, GetU32(log, Log::Start)) < 0) return BBS_FAIL(op, "Relate");
    if (bbsId != -1 && Relate(TABLE_LOG, TABLE_BBS, 1, GetU32(log, Log::Start)) < 0)
        return BBS_FAIL(op, "Relate");
    SaveStatus(slot, TABLE_LOG);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
