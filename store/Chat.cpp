// TABLE_CHAT and TABLE_CHAL: the persons seen logged on to a LysKOM server
// (one row per person number) and the chat lines sent and received, both
// under the slot's current service. The LysKOM and test clients write them
// during a run; the chat window reads them and adds the user's lines.
#include "store/Bbs.h"

using namespace store;

// ---- chat partners -----------------------------------------------------------

int cBbs::CntChat(int slot) { return CntHistory(slot, TABLE_CHAT, -1, "CntChat"); }

int cBbs::GetChat(int slot, unsigned char* chat, long index) {
    return GetHistory(slot, TABLE_CHAT, chat, index, -1, true, "GetChat");
}

int cBbs::GetChatKey(int slot, unsigned char* chat, int32_t person, bool save) {
    static const char* op = "GetChatKey";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindKey(TABLE_CHAT, TABLE_BBS, 1, uint32_t(person));
    if (r == DB_NOTFOUND) {
        std::fill(chat, chat + Chat::Size, 0);
        EndRead();
        return 1;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_CHAT, chat, Chat::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (save) SaveStatus(slot, TABLE_CHAT);
    EndRead();
    return 0;
}

int cBbs::GetChatKeyIndex(int slot, int32_t person) {
    static const char* op = "GetChatKeyIndex";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindKey(TABLE_CHAT, TABLE_BBS, 1, uint32_t(person));
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    long index = GetIndex(TABLE_CHAT, TABLE_BBS, 1, long(uint32_t(person)));
    if (index < 0) return BBS_FAIL(op, "GetIndex");
    EndRead();
    return int(index);
}

// The caller asks GetChatKey first, so a person has at most one row.
int cBbs::AddChat(int slot, unsigned char* chat) {
    static const char* op = "AddChat";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (InsertHistory(slot, TABLE_CHAT, chat, op) < 0) return -1;
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::UpdChat(int slot, unsigned char* chat, long index) {
    return UpdHistory(slot, TABLE_CHAT, chat, index, -1, "UpdChat", nullptr);
}

int cBbs::DelChat(int slot, long index, bool held) { return DelHistory(slot, TABLE_CHAT, index, held, "DelChat"); }

// ---- chat lines --------------------------------------------------------------

int cBbs::CntChal(int slot) { return CntHistory(slot, TABLE_CHAL, -1, "CntChal"); }

int cBbs::GetChal(int slot, unsigned char* chal, long index) {
    return GetHistory(slot, TABLE_CHAL, chal, index, -1, true, "GetChal");
}

// The time is the line's key and unique within the service: lines of one
// second are stored one second apart, in the order they were added. The
// caller's record comes back with the time stored.
int cBbs::AddChal(int slot, unsigned char* chal) {
    static const char* op = "AddChal";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    uint32_t time = GetU32(chal, Chal::Time);
    for (;;) {
        int r = FindKey(TABLE_CHAL, TABLE_BBS, 1, time);
        if (r == DB_NOTFOUND) break;
        if (r < 0) return BBS_FAIL(op, "FindKey");
        ++time;
    }
    SetU32(chal, Chal::Time, time);
    if (InsertHistory(slot, TABLE_CHAL, chal, op) < 0) return -1;
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::UpdChal(int slot, unsigned char* chal, long index) {
    return UpdHistory(slot, TABLE_CHAL, chal, index, -1, "UpdChal", nullptr);
}

int cBbs::DelChal(int slot, long index, bool held) { return DelHistory(slot, TABLE_CHAL, index, held, "DelChal"); }
