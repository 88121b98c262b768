// The machinery shared by the five history tables: the connection log
// (TABLE_LOG), the link history (TABLE_URL), the chat partners (TABLE_CHAT),
// the chat lines (TABLE_CHAL) and the user header lines (TABLE_UHDR).
//
// Two shapes of list. Log entries and links hang under the top record by
// their time and, when they name a service, under that service too; a
// service id of -1 selects the list under the top record (the only home of
// a dial-up log entry). Chat partners, chat lines and header lines hang
// only under the slot's current service. Every row is keyed by one i32
// field; an update never moves a row, so it also never changes that field
// (nor the service a log entry or link belongs to): the index and the row
// always agree. The table operations themselves live in Log.cpp, Links.cpp,
// Chat.cpp and UserHeaders.cpp.
#include <vector>

#include "store/Bbs.h"

using namespace store;

namespace {

struct cHistoryTable {
    int table, size, keyOffset;
    int bbsOffset;  // service id of a row listed under the top record; -1: current-service list
};

constexpr cHistoryTable kTables[] = {
    {TABLE_LOG, Log::Size, Log::Start, Log::BbsId},
    {TABLE_URL, Url::Size, Url::Time, Url::BbsId},
    {TABLE_CHAT, Chat::Size, Chat::Person, -1},
    {TABLE_CHAL, Chal::Size, Chal::Time, -1},
    {TABLE_UHDR, Uhdr::Size, Uhdr::Order, -1},
};

const cHistoryTable& Describe(int table) {
    for (const auto& t : kTables)
        if (t.table == table) return t;
    return kTables[0];  // unreachable: every caller names one of the five
}

bool UnderTop(const cHistoryTable& t) { return t.bbsOffset >= 0; }

}  // namespace

// Makes the parent of the list current: the top record or the service with
// bbsId for log and link lists, the current service for the others.
int cBbs::PositionHistoryList(int table, int32_t bbsId, const char* op) {
    const cHistoryTable& t = Describe(table);
    if (!UnderTop(t)) return TABLE_BBS;
    if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
    if (bbsId == -1) return TABLE_TOP;
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    return TABLE_BBS;
}

int cBbs::CntHistory(int slot, int table, int32_t bbsId, const char* op) {
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int parent = PositionHistoryList(table, bbsId, op);
    if (parent < 0) return -1;
    long n = GetCount(table, parent, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// The row at the index of the list into rec; with save the slot keeps the
// position, so that an update with index -1 finds the row again.
int cBbs::GetHistory(int slot, int table, unsigned char* rec, long index, int32_t bbsId, bool save,
                     const char* op) {
    const cHistoryTable& t = Describe(table);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int parent = PositionHistoryList(table, bbsId, op);
    if (parent < 0) return -1;
    if (FindIndex(table, parent, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(table, rec, t.size) < 0) return BBS_FAIL(op, "Fetch");
    if (save) SaveStatus(slot, table);
    EndRead();
    return int(index);
}

// Inserts rec and relates it by its key field, which the caller has made
// final; the slot keeps the new row as its position.
int cBbs::InsertHistory(int slot, int table, unsigned char* rec, const char* op) {
    const cHistoryTable& t = Describe(table);
    uint32_t key = GetU32(rec, t.keyOffset);
    if (UnderTop(t)) {
        int32_t bbsId = GetI32(rec, t.bbsOffset);
        // The service is found before anything is stored: a log entry or
        // link of a service that does not exist is refused whole.
        if (PositionHistoryList(table, bbsId, op) < 0) return -1;
        if (Insert(table, rec, t.size) < 0) return BBS_FAIL(op, "Insert");
        if (bbsId != -1 && Relate(table, TABLE_BBS, 1, key) < 0) return BBS_FAIL(op, "Relate");
        if (Relate(table, TABLE_TOP, 1, key) < 0) return BBS_FAIL(op, "Relate");
    } else {
        if (Insert(table, rec, t.size) < 0) return BBS_FAIL(op, "Insert");
        if (Relate(table, TABLE_BBS, 1, key) < 0) return BBS_FAIL(op, "Relate");
    }
    SaveStatus(slot, table);
    return 0;
}

// Writes rec over the row at the index (or, with index -1, over the row the
// slot last positioned on). The stored key field, and the service of a log
// entry or link, are kept: the row stays where it is and stays true to its
// place. rec comes back as written.
int cBbs::UpdHistory(int slot, int table, unsigned char* rec, long index, int32_t bbsId,
                     const char* op, int (*check)(const unsigned char*)) {
    const cHistoryTable& t = Describe(table);
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (index >= 0) {
        int parent = PositionHistoryList(table, bbsId, op);
        if (parent < 0) return -1;
        if (FindIndex(table, parent, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    }
    std::vector<unsigned char> stored(size_t(t.size), 0);
    if (FetchCurrent(table, stored.data(), t.size) < 0) return BBS_FAIL(op, "Fetch");
    std::vector<unsigned char> row(rec, rec + t.size);
    SetU32(row.data(), t.keyOffset, GetU32(stored.data(), t.keyOffset));
    if (UnderTop(t)) SetI32(row.data(), t.bbsOffset, GetI32(stored.data(), t.bbsOffset));
    if (check && check(row.data()) != 0) {
        Error(op, "Illegal value");
        return BBS_FAIL(op, "Check");
    }
    if (Update(table, row.data(), t.size) < 0) return BBS_FAIL(op, "Update");
    SaveStatus(slot, table);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    std::copy(row.begin(), row.end(), rec);
    return 0;
}

// Inside an open transaction: deletes the row at the index of its list
// (the list of all entries for log entries and links, else the current
// service's). The current service stays current.
int cBbs::DeleteHistoryRow(int table, long index, const char* op) {
    const cHistoryTable& t = Describe(table);
    int parent = PositionHistoryList(table, -1, op);
    if (parent < 0) return -1;
    uint32_t key = 0;
    if (FindIndex(table, parent, 1, index, &key) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(table, parent, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnderTop(t)) {
        // The service row the entry hangs under is found from the entry
        // itself; that moves the service cursor, which is put back after.
        int32_t currentBbs = 0;
        if (CurrentBlock(TABLE_BBS) != 0) {
            unsigned char bbs[Bbs::Size];
            if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
            currentBbs = GetI32(bbs, Bbs::Id);
        }
        int r = FindParent(table, TABLE_BBS, 1, 0);
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindParent");
        if (r == 0 && UnRelate(table, TABLE_BBS, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
        if (currentBbs != 0 && FindBbs(currentBbs) != 0) return BBS_FAIL(op, "FindKey");
    }
    if (Delete(table) < 0) return BBS_FAIL(op, "Delete");
    return 0;
}

int cBbs::DelHistory(int slot, int table, long index, bool held, const char* op) {
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (DeleteHistoryRow(table, index, op) < 0) return -1;
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
