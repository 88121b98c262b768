// TABLE_RECE (recipients of a text), TABLE_SEND (send lists) and TABLE_SENR
// (entries of send lists and filter rules): the rows that name persons and
// conferences, and their removal with what they name.
#include <cstring>
#include <utility>
#include <vector>

#include "store/Bbs.h"

using namespace store;

namespace {
// Scope 0 selects send lists. Every other value selects rules, so 1 and 2 both give TABLE_RULE.
int OwnerTable(int scope) { return scope == 0 ? TABLE_SEND : TABLE_RULE; }
}  // namespace

// Deletes the current recipient row, unlinked from its text, person and
// conference.
int cBbs::DeleteCurrentRece(const char* op) {
    // The recipient row must be current. A zero person or conference id means no link was made
    // (see AddRece), so nothing is unlinked for it.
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
    // The row's owner kind is not recorded in the row, so both the send-list and rule links are
    // tried.
    unsigned char senr[Senr::Size];
    if (FetchCurrent(TABLE_SENR, senr, Senr::Size) < 0) return BBS_FAIL(op, "Fetch");
    for (int owner : {TABLE_SEND, TABLE_RULE})
        if (UnlinkIfLinked(TABLE_SENR, owner, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    // AddSenr relates under person and conference with the key equal to its scope, so keys 0 and 1
    // are both tried.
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
    // Keeps the conference's block to check after each deletion that the conference is still
    // current. If not, it fails as "FindParent" instead of deleting under another parent.
    int32_t blk = CurrentBlock(TABLE_CONF);
    for (;;) {
        long n = GetCount(TABLE_RECE, TABLE_CONF, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) return 0;
        // Index 0 each pass; deletion shifts the rest.
        if (FindIndex(TABLE_RECE, TABLE_CONF, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentRece(op) < 0) return -1;
        if (CurrentBlock(TABLE_CONF) != blk) return BBS_FAIL(op, "FindParent");
    }
}

// Every send-list or rule entry naming the current conference.
int cBbs::DeleteSenrUnderConf(const char* op) {
    // Same scheme as DeleteReceUnderConf, over entry keys 0 and 1.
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
    // The send list must be current. Its entries are deleted one by one from index 0 until the
    // count is 0; the list itself stays.
    for (;;) {
        long n = GetCount(TABLE_SENR, TABLE_SEND, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) return 0;
        if (FindIndex(TABLE_SENR, TABLE_SEND, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentSenr(op) < 0) return -1;
    }
}

// Counts the entries under the current send list (scope 0) or the current rule (any other scope).
int cBbs::CntSenr(int slot, int scope) {
    static const char* op = "CntSenr";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_SENR, OwnerTable(scope), 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// Deletes the index-th entry under the current send list or rule. When held is true the caller
// owns the transaction and does the commit.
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

// Inserts the entry under the current owner by record order. It then relates it under the person
// and conference it names, each found by id first, using the scope as the key. A zero id is
// skipped.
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

// Counts the send lists under the slot's own person.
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

// A send list matching an existing one byte for byte is not added again. The existing one becomes
// the saved position and -2 is returned.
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

// Entries go first, while the list is current, then the list is unlinked and deleted.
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
    // The text must be current. The row sorts under it by record order (key 1), and under person
    // and conference by their ids.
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
    // When held is true the commit is left to the caller, as ReceTextGlobal does.
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// ---- the fetch list (TABLE_FETCH under the service, key 1: text number) ----

int cBbs::CntFetch(int slot) {
    // Counts the fetch entries under the current service.
    static const char* op = "CntFetch";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_FETCH, TABLE_BBS, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::GetFetchKey(int slot, unsigned char* fetch, int32_t textNo) {
    static const char* op = "GetFetchKey";
    // Zeroed first, so a miss returns an all-zero entry together with kNotFound.
    std::memset(fetch, 0, Fetch::Size);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindKey(TABLE_FETCH, TABLE_BBS, 1, uint32_t(textNo));
    if (r == DB_NOTFOUND) {
        // A miss is an expected outcome, so the not-found error is cleared before returning.
        ClearError();
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_FETCH, fetch, Fetch::Size) < 0) return BBS_FAIL(op, "Fetch");
    SaveStatus(slot, TABLE_FETCH);
    EndRead();
    return 0;
}

// Fetches the entry at index in text-number order and saves it as the slot's current fetch entry.
int cBbs::GetFetch(int slot, unsigned char* fetch, long index) {
    static const char* op = "GetFetch";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_FETCH, TABLE_BBS, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_FETCH, fetch, Fetch::Size) < 0) return BBS_FAIL(op, "Fetch");
    SaveStatus(slot, TABLE_FETCH);
    EndRead();
    return 0;
}

// Adds an entry unless one with the same text number exists. In that case the existing entry is
// left unchanged and 0 is still returned.
int cBbs::AddFetch(int slot, unsigned char* fetch, bool held) {
    static const char* op = "AddFetch";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    uint32_t number = GetU32(fetch, Fetch::TextNo);
    int r = FindKey(TABLE_FETCH, TABLE_BBS, 1, number);
    if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
    if (r == DB_NOTFOUND) {
        ClearError();
        if (Insert(TABLE_FETCH, fetch, Fetch::Size) < 0) return BBS_FAIL(op, "Insert");
        if (Relate(TABLE_FETCH, TABLE_BBS, 1, number) < 0) return BBS_FAIL(op, "Relate");
    }
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Returns the index of the current fetch entry in text-number order.
int cBbs::IndexFetch(int slot) {
    static const char* op = "IndexFetch";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long at = GetIndex(TABLE_FETCH, TABLE_BBS, 1, -1);
    if (at < 0) return BBS_FAIL(op, "GetIndex");
    EndRead();
    return int(at);
}

// FindIndex also returns the entry's key value, so the old text number can be unlinked before the
// update. The entry is then relinked under the new number, for example moving from 100 to 120 in
// the order.
int cBbs::UpdFetch(int slot, unsigned char* fetch, long index) {
    static const char* op = "UpdFetch";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    uint32_t key = 0;
    if (FindIndex(TABLE_FETCH, TABLE_BBS, 1, index, &key) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_FETCH, TABLE_BBS, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_FETCH, fetch, Fetch::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_FETCH, TABLE_BBS, 1, GetU32(fetch, Fetch::TextNo)) < 0) return BBS_FAIL(op, "Relate");
    SaveStatus(slot, TABLE_FETCH);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The old text number comes from FindIndex, as in UpdFetch.
int cBbs::DelFetch(int slot, long index, bool held) {
    static const char* op = "DelFetch";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    uint32_t key = 0;
    if (FindIndex(TABLE_FETCH, TABLE_BBS, 1, index, &key) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_FETCH, TABLE_BBS, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_FETCH) < 0) return BBS_FAIL(op, "Delete");
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// ---- recipients of the current text ------------------------------------------

int cBbs::CntRece(int slot) {
    // Counts the recipient rows of the current text.
    static const char* op = "CntRece";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_RECE, TABLE_TEXT, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// Returns the index passed in once the row is fetched.
int cBbs::GetRece(int slot, unsigned char* rece, long index) {
    static const char* op = "GetRece";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_RECE, TABLE_TEXT, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_RECE, rece, Rece::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return int(index);
}

// Unlinked and relinked under the text only, so the row sorts by its new contents. Its links under
// person and conference are as AddRece made them.
int cBbs::UpdRece(int slot, unsigned char* rece, long index) {
    static const char* op = "UpdRece";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_RECE, TABLE_TEXT, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_RECE, TABLE_TEXT, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_RECE, rece, Rece::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_RECE, TABLE_TEXT, 1) < 0) return BBS_FAIL(op, "Relate");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The row is found by index under the current text and deleted with all its links.
int cBbs::DelRece(int slot, long index, bool held) {
    static const char* op = "DelRece";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (FindIndex(TABLE_RECE, TABLE_TEXT, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (DeleteCurrentRece(op) < 0) return -1;
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// ---- send lists ------------------------------------------------------------------

int cBbs::GetSend(int slot, unsigned char* send, long index, bool save) {
    // A negative index reads the current send list without positioning. Otherwise the list is
    // looked up by index under the slot's own person.
    static const char* op = "GetSend";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (index >= 0) {
        if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
        if (FindIndex(TABLE_SEND, TABLE_USER, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    }
    if (FetchCurrent(TABLE_SEND, send, Send::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (save) SaveStatus(slot, TABLE_SEND);
    EndRead();
    return 0;
}

// Returns the index of the current send list under the slot's own person.
int cBbs::IndexSend(int slot) {
    static const char* op = "IndexSend";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    long at = GetIndex(TABLE_SEND, TABLE_USER, 1, -1);
    if (at < 0) return BBS_FAIL(op, "GetIndex");
    EndRead();
    return int(at);
}

// Unlinked and relinked around the update so the list sorts by its new contents.
int cBbs::UpdSend(int slot, unsigned char* send, long index) {
    static const char* op = "UpdSend";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    if (FindIndex(TABLE_SEND, TABLE_USER, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_SEND, TABLE_USER, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_SEND, send, Send::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_SEND, TABLE_USER, 1) < 0) return BBS_FAIL(op, "Relate");
    SaveStatus(slot, TABLE_SEND);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Reads the index-th entry under the current send list (scope 0) or rule.
int cBbs::GetSenr(int slot, unsigned char* senr, long index, int scope) {
    static const char* op = "GetSenr";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_SENR, OwnerTable(scope), 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_SENR, senr, Senr::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}

// ---- a recipient list changed on the server ------------------------------------

// Method: per stored copy (at most 50), the stored recipients that the new
// list names again (by conference, by person, or by name when it names
// neither) stay; the others go; the new ones are added. A copy whose own
// conference is no longer a recipient leaves that conference, unless the
// user keeps it (a letter, saved by itself or by its subject).
int cBbs::ReceTextGlobal(int slot, const unsigned char* text, const unsigned char* list, int count, bool held) {
    static const char* op = "ReceTextGlobal";
    constexpr int kMaxCopies = 50;
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    // The text's service is made current, since the copies are looked up under it.
    int32_t bbsId = GetI32(text, Text::BbsId);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    uint32_t number = GetU32(text, Text::Number), date = GetU32(text, Text::Date);
    std::vector<std::pair<int32_t, int32_t>> copies;  // conference id, text id
    // Copies of the text share its number under the service's key 1. The scan runs forward from
    // the found index, then backward from the one before, stopping at a different number or at 50
    // copies. For example, copies at indexes 7–9 found at 8 give 8, 9, then 7.
    int r = FindKey(TABLE_TEXT, TABLE_BBS, 1, number);
    if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
    if (r == 0) {
        long at = GetIndex(TABLE_TEXT, TABLE_BBS, 1, long(number));
        long n = GetCount(TABLE_TEXT, TABLE_BBS, 1);
        for (int dir : {1, -1})
            for (long i = dir > 0 ? at : at - 1; i >= 0 && i < n && copies.size() < size_t(kMaxCopies); i += dir) {
                uint32_t k = 0;
                if (FindIndex(TABLE_TEXT, TABLE_BBS, 1, i, &k) < 0) return BBS_FAIL(op, "FindIndex");
                if (k != number) break;
                unsigned char head[Text::Date + 4];
                // Only the head up to and including the date is read.
                if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return BBS_FAIL(op, "Fetch");
                // A date of 0 accepts every copy. Otherwise only copies with the same date count.
                if (!date || GetU32(head, Text::Date) == date)
                    copies.emplace_back(GetI32(head, Text::ConfId), GetI32(head, Text::Id));
            }
    }
    // Clears any not-found error left by the lookup, so it is not reported later.
    ClearError();
    long users = LocalUserCount(bbsId);
    if (users < 0) return BBS_FAIL(op, "GetCount");
    // Conference ids decide when either row has one, then person ids, then names. For example,
    // conference 0 and person 12 on both sides match, while conference 5 against conference 0 with
    // person 12 does not.
    auto same = [](const unsigned char* a, const unsigned char* b) {
        int32_t ca = GetI32(a, Rece::ConfId), ua = GetI32(a, Rece::UserId);
        if (ca || GetI32(b, Rece::ConfId)) return ca == GetI32(b, Rece::ConfId) && ca != 0;
        if (ua || GetI32(b, Rece::UserId)) return ua == GetI32(b, Rece::UserId) && ua != 0;
        return GetText(a, Rece::Name, Rece::NameCap) == GetText(b, Rece::Name, Rece::NameCap);
    };
    std::vector<unsigned char> row(Text::Size);
    for (const auto& copy : copies) {
        // Service, conference and copy are found again before each step that works under the text,
        // since deletions and additions leave other rows current.
        auto position = [&]() {
            return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(copy.first)) == 0 &&
                   FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(copy.second)) == 0;
        };
        if (!position()) return BBS_FAIL(op, "FindKey");
        // Each new-list item can be matched by one stored row only. So two stored rows for
        // conference 5 against one new item keep one row and delete the other.
        std::vector<bool> kept(size_t(count), false);
        // Stored recipients that the new list no longer names.
        for (long i = GetCount(TABLE_RECE, TABLE_TEXT, 1) - 1; i >= 0; --i) {
            unsigned char stored[Rece::Size];
            if (FindIndex(TABLE_RECE, TABLE_TEXT, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_RECE, stored, Rece::Size) < 0) return BBS_FAIL(op, "Fetch");
            bool named = false;
            for (int k = 0; k < count && !named; ++k)
                if (!kept[size_t(k)] && same(stored, list + size_t(k) * Rece::Size)) named = kept[size_t(k)] = true;
            if (named) continue;
            if (DeleteCurrentRece(op) < 0) return -1;
            if (!position()) return BBS_FAIL(op, "FindKey");
        }
        bool ownConfNamed = false;
        // Every item is checked for the copy's own conference, matched or not. Only unmatched
        // items are added.
        for (int k = 0; k < count; ++k) {
            const unsigned char* item = list + size_t(k) * Rece::Size;
            if (GetI32(item, Rece::ConfId) == copy.first) ownConfNamed = true;
            if (kept[size_t(k)]) continue;
            unsigned char rece[Rece::Size];
            std::memcpy(rece, item, Rece::Size);
            if (!position()) return BBS_FAIL(op, "FindKey");
            if (AddRece(slot, rece, true) < 0) return -1;
        }
        if (ownConfNamed) continue;
        if (!position()) return BBS_FAIL(op, "FindKey");
        if (FetchCurrent(TABLE_TEXT, row.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
        uint32_t tf = GetU32(row.data(), Text::Flags);
        unsigned char subj[Subj::Size] = {};
        // Zero-filled, so a text with no subject reads subject flags 0.
        if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0 && FetchCurrent(TABLE_SUBJ, subj, Subj::Size) < 0)
            return BBS_FAIL(op, "Fetch");
        // Kept when text flag bit 1 or bit 5 is set, or when subject flag bit 0 is set and text
        // flag bit 6 is clear.
        bool keep = (tf >> 1 & 1) || (tf >> 5 & 1) || ((GetU32(subj, Subj::Flags) & 1) && !(tf >> 6 & 1));
        if (keep) continue;
        unsigned char conf[Conf::Size];
        if (!position()) return BBS_FAIL(op, "FindKey");
        if (FindParent(TABLE_TEXT, TABLE_CONF, 0, 0) != 0 || FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0)
            return BBS_FAIL(op, "Fetch");
        if (!position()) return BBS_FAIL(op, "FindKey");
        // The copy is removed from its conference, with the service's local user count passed
        // through.
        if (RemoveText(slot, conf, row.data(), int(users), nullptr, true) < 0) return -1;
    }
    // Clears errors left by lookups that found nothing during the loop.
    ClearError();
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
