// TABLE_RECE (recipients of a text), TABLE_SEND (send lists) and TABLE_SENR
// (entries of send lists and filter rules): the rows that name persons and
// conferences, and their removal with what they name.
#include <cstring>

#include "store/Bbs.h"

using namespace store;

namespace {
int OwnerTable(int scope) { return scope == 0 ? TABLE_SEND : TABLE_RULE; }
}  // namespace

// Deletes the current recipient row, unlinked from its text, person and
// conference.
int cBbs::DeleteCurrentRece(const char* op) {
    unsigned char rece[Rece::Size];
    if (FetchCurrent(TABLE_RECE, rece, Rece::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (UnlinkIfLinked(TABLE_RECE, TABLE_TEXT, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (int32_t user = GetI32(rece, Rece::UserId))
        if (UnlinkIfLinked(TABLE_RECE, TABLE_USER, 1, user) < 0) return BBS_FAIL(op, "UnRelate");
    if (int32_t conf = GetI32(rece, Rece::ConfId))
        if (UnlinkIfLinked(TABLE_RECE, TABLE_CONF, 1, conf) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_RECE) < 0) return BBS_FAIL(op, "Delete");
    return 0;
}

// Deletes the current entry row, unlinked from its send list or rule and
// from the person and conference it names.
int cBbs::DeleteCurrentSenr(const char* op) {
    unsigned char senr[Senr::Size];
    if (FetchCurrent(TABLE_SENR, senr, Senr::Size) < 0) return BBS_FAIL(op, "Fetch");
    for (int owner : {TABLE_SEND, TABLE_RULE})
        if (UnlinkIfLinked(TABLE_SENR, owner, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    for (int key : {0, 1}) {
        if (int32_t user = GetI32(senr, Senr::UserId))
            if (UnlinkIfLinked(TABLE_SENR, TABLE_USER, key, user) < 0) return BBS_FAIL(op, "UnRelate");
        if (int32_t conf = GetI32(senr, Senr::ConfId))
            if (UnlinkIfLinked(TABLE_SENR, TABLE_CONF, key, conf) < 0) return BBS_FAIL(op, "UnRelate");
    }
    if (Delete(TABLE_SENR) < 0) return BBS_FAIL(op, "Delete");
    return 0;
}

// Every recipient row naming the current conference; the conference stays
// current.
int cBbs::DeleteReceUnderConf(const char* op) {
    int32_t blk = CurrentBlock(TABLE_CONF);
    for (;;) {
        long n = GetCount(TABLE_RECE, TABLE_CONF, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) return 0;
        if (FindIndex(TABLE_RECE, TABLE_CONF, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentRece(op) < 0) return -1;
        if (CurrentBlock(TABLE_CONF) != blk) return BBS_FAIL(op, "FindParent");
    }
}

// Every send-list or rule entry naming the current conference.
int cBbs::DeleteSenrUnderConf(const char* op) {
    int32_t blk = CurrentBlock(TABLE_CONF);
    for (int key : {0, 1}) {
        for (;;) {
            long n = GetCount(TABLE_SENR, TABLE_CONF, key);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            if (FindIndex(TABLE_SENR, TABLE_CONF, key, 0) < 0) return BBS_FAIL(op, "FindIndex");
            if (DeleteCurrentSenr(op) < 0) return -1;
            if (CurrentBlock(TABLE_CONF) != blk) return BBS_FAIL(op, "FindParent");
        }
    }
    return 0;
}

// The entries of the current send list.
int cBbs::DeleteSendEntries(const char* op) {
    for (;;) {
        long n = GetCount(TABLE_SENR, TABLE_SEND, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) return 0;
        if (FindIndex(TABLE_SENR, TABLE_SEND, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentSenr(op) < 0) return -1;
    }
}

int cBbs::CntSenr(int slot, int scope) {
    static const char* op = "CntSenr";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_SENR, OwnerTable(scope), 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::DelSenr(int slot, long index, int scope, bool held) {
    static const char* op = "DelSenr";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (FindIndex(TABLE_SENR, OwnerTable(scope), 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (DeleteCurrentSenr(op) < 0) return -1;
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::AddSenr(int slot, unsigned char* senr, int scope) {
    static const char* op = "AddSenr";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (Insert(TABLE_SENR, senr, Senr::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_SENR, OwnerTable(scope), 1) < 0) return BBS_FAIL(op, "Relate");
    if (int32_t user = GetI32(senr, Senr::UserId)) {
        if (FindPerson(user) != 0) return BBS_FAIL(op, "FindKey");
        if (Relate(TABLE_SENR, TABLE_USER, scope, uint32_t(user)) < 0) return BBS_FAIL(op, "Relate");
    }
    if (int32_t conf = GetI32(senr, Senr::ConfId)) {
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(conf)) != 0) return BBS_FAIL(op, "FindKey");
        if (Relate(TABLE_SENR, TABLE_CONF, scope, uint32_t(conf)) < 0) return BBS_FAIL(op, "Relate");
    }
    SaveStatus(slot, TABLE_SENR);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::CntSend(int slot) {
    static const char* op = "CntSend";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    long n = GetCount(TABLE_SEND, TABLE_USER, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::AddSend(int slot, unsigned char* send) {
    static const char* op = "AddSend";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindRecord(TABLE_SEND, TABLE_USER, 1, send, Send::Size);
    if (r == 0) {
        SaveStatus(slot, TABLE_SEND);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        return -2;
    }
    if (r != DB_NOTFOUND) return BBS_FAIL(op, "FindRecord");
    if (Insert(TABLE_SEND, send, Send::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_SEND, TABLE_USER, 1) < 0) return BBS_FAIL(op, "Relate");
    SaveStatus(slot, TABLE_SEND);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::DelSend(int slot, long index) {
    static const char* op = "DelSend";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    if (FindIndex(TABLE_SEND, TABLE_USER, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (DeleteSendEntries(op) < 0) return -1;
    if (UnlinkIfLinked(TABLE_SEND, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_SEND) < 0) return BBS_FAIL(op, "Delete");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// A recipient of the current text, also under the person and conference it
// names.
int cBbs::AddRece(int slot, unsigned char* rece, bool held) {
    static const char* op = "AddRece";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (Insert(TABLE_RECE, rece, Rece::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_RECE, TABLE_TEXT, 1) < 0) return BBS_FAIL(op, "Relate");
    if (int32_t user = GetI32(rece, Rece::UserId)) {
        if (FindPerson(user) != 0) return BBS_FAIL(op, "FindKey");
        if (Relate(TABLE_RECE, TABLE_USER, 1, uint32_t(user)) < 0) return BBS_FAIL(op, "Relate");
    }
    if (int32_t conf = GetI32(rece, Rece::ConfId)) {
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(conf)) != 0) return BBS_FAIL(op, "FindKey");
        if (Relate(TABLE_RECE, TABLE_CONF, 1, uint32_t(conf)) < 0) return BBS_FAIL(op, "Relate");
    }
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
