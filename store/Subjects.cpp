// TABLE_SUBJ (subjects of a conference) and TABLE_REPLY (comment links of
// the current text): finding or adding a subject, its save and deletion
// marks that every text of the subject inherits, and the subject states of
// the read state.
#include <cstring>
#include <vector>

#include "store/Bbs.h"

using namespace store;

// Counts the subjects of the conference that the slot's restored status makes current, through
// relation key 1 from TABLE_SUBJ to TABLE_CONF. It returns the count, or BBS_FAIL's result when
// the read or the count fails.
int cBbs::CntSubj(int slot) {
    static const char* op = "CntSubj";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_SUBJ, TABLE_CONF, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// The record is cleared first, so a failing call leaves zeros in it. A negative index keeps
// whatever subject the restored status already holds as current; any other index positions on that
// subject of the conference. With count, the number of texts under the subject (key 0) goes into
// m_confCount for this slot, under m_slotMutex. With save, the slot's status is stored with this
// subject current, so later calls that restore the slot start from it.
int cBbs::GetSubj(int slot, unsigned char* subj, long index, bool save, bool count) {
    static const char* op = "GetSubj";
    std::memset(subj, 0, Subj::Size);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (index >= 0 && FindIndex(TABLE_SUBJ, TABLE_CONF, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_SUBJ, subj, Subj::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (count) {
        long n = GetCount(TABLE_TEXT, TABLE_SUBJ, 0);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        std::lock_guard<std::mutex> lock(m_slotMutex);
        m_confCount[size_t(slot)] = n;
    }
    if (save) SaveStatus(slot, TABLE_SUBJ);
    EndRead();
    return 0;
}

// Finds the subject by its text under the current conference or adds it;
// the stored record comes back. Inside the caller's transaction.
int cBbs::FindOrAddSubject(unsigned char* subj) {
    // A result of 0 means the text was found. The record is then read again, so the caller gets
    // the stored id and flags and not just the text it passed in.
    int r = FindRecord(TABLE_SUBJ, TABLE_CONF, 1, subj, Subj::Size);
    if (r == 0) {
        std::memset(subj, 0, Subj::Size);
        return Fetch(TABLE_SUBJ, subj, Subj::Size) < 0 ? -1 : 0;
    }
    // Any result other than found or DB_NOTFOUND is a failure.
    if (r != DB_NOTFOUND) return -1;
    // A new subject is inserted and linked under the current conference before its key is
    // generated. The id is then written into the record and stored with Update.
    if (Insert(TABLE_SUBJ, subj, Subj::Size) < 0) return -1;
    if (Relate(TABLE_SUBJ, TABLE_CONF, 1) < 0) return -1;
    long id = GenerateKey(TABLE_SUBJ);
    if (id < 0) return -1;
    SetI32(subj, Subj::Id, int32_t(id));
    return Update(TABLE_SUBJ, subj, Subj::Size);
}

// The whole find-or-add runs in its own write transaction. The slot's status is saved with the
// subject current before the commit.
int cBbs::AddSubj(int slot, unsigned char* subj) {
    static const char* op = "AddSubj";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindOrAddSubject(subj) < 0) return BBS_FAIL(op, "Insert");
    SaveStatus(slot, TABLE_SUBJ);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Method: a subject's save or deletion mark puts every text of the subject
// that does not decide for itself on the service's save or deletion list;
// clearing it takes them off again. The texts are walked by their id list
// (subject key 0), the subject is re-sorted last because its text may have
// changed.
int cBbs::UpdSubj(int slot, unsigned char* subj, long index) {
    static const char* op = "UpdSubj";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (index >= 0 && FindIndex(TABLE_SUBJ, TABLE_CONF, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    unsigned char old[Subj::Size];
    if (FetchCurrent(TABLE_SUBJ, old, Subj::Size) < 0) return BBS_FAIL(op, "Fetch");
    // The id always comes from the stored record, so the caller's buffer cannot change which
    // subject is updated.
    SetI32(subj, Subj::Id, GetI32(old, Subj::Id));
    uint32_t was = GetU32(old, Subj::Flags), now = GetU32(subj, Subj::Flags);
    // Each entry pairs a subject flag bit with the text flag bit that lets a text decide for
    // itself, and with the relation key under TABLE_BBS that holds the list. Subject bit 0 goes
    // with text bit 5 and key 2, and subject bit 1 with text bit 6 and key 3.
    struct { int subjBit, textBit, bbsKey; } lists[] = {{0, 5, 2}, {1, 6, 3}};
    for (const auto& l : lists) {
        bool before = was >> l.subjBit & 1, after = now >> l.subjBit & 1;
        // Only a bit that changed starts a walk over the texts. For example, was = 0b01 and now =
        // 0b11 walks the texts once, for the second entry, and relates them under key 3.
        if (before == after) continue;
        long n = GetCount(TABLE_TEXT, TABLE_SUBJ, 0);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        std::vector<unsigned char> text(Text::Size);
        for (long i = 0; i < n; ++i) {
            if (FindIndex(TABLE_TEXT, TABLE_SUBJ, 0, i) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
            uint32_t tf = GetU32(text.data(), Text::Flags);
            // A text with flag bit 0 set, or with this entry's own text bit set, is left as it is.
            if ((tf & 1) || (tf >> l.textBit & 1)) continue;
            int32_t id = GetI32(text.data(), Text::Id);
            // The text's service is made current before the parent test, so the test looks at that
            // service's list. It is made current again afterwards, so that Relate or UnRelate act
            // on that service.
            if (FindBbs(GetI32(text.data(), Text::BbsId)) != 0) return BBS_FAIL(op, "FindKey");
            bool linked = FindParent(TABLE_TEXT, TABLE_BBS, l.bbsKey, 0) == 0;
            if (FindBbs(GetI32(text.data(), Text::BbsId)) != 0) return BBS_FAIL(op, "FindKey");
            // A text is related only when the mark is set and the text is not on the list yet. It
            // is unrelated only when the mark is cleared and the text is linked, so running the
            // update again changes nothing.
            if (after && !linked && Relate(TABLE_TEXT, TABLE_BBS, l.bbsKey, uint32_t(id)) < 0)
                return BBS_FAIL(op, "Relate");
            if (!after && linked && UnRelate(TABLE_TEXT, TABLE_BBS, l.bbsKey, id) < 0)
                return BBS_FAIL(op, "UnRelate");
        }
    }
    // The subject is unlinked from the conference before the update and linked again after it.
    // This is the re-sort named above.
    if (UnRelate(TABLE_SUBJ, TABLE_CONF, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_SUBJ, subj, Subj::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_SUBJ, TABLE_CONF, 1) < 0) return BBS_FAIL(op, "Relate");
    SaveStatus(slot, TABLE_SUBJ);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// First finds the own person's TABLE_LOCO entry for the current conference (key 1, by conference
// id), then the TABLE_LOSU entry under it for subjId. If either is missing, the read is ended and
// kNotFound comes back with losu all zeros.
int cBbs::GetLosuKey(int slot, unsigned char* losu, int32_t subjId) {
    static const char* op = "GetLosuKey";
    std::memset(losu, 0, Losu::Size);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    unsigned char conf[Conf::Size];
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(GetI32(conf, Conf::Id)));
    if (r == 0) r = FindKey(TABLE_LOSU, TABLE_LOCO, 1, uint32_t(subjId));
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_LOSU, losu, Losu::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}

// Counts the TABLE_REPLY records linked under key 1 to the text that the slot's restored status
// makes current.
int cBbs::CntReply(int slot) {
    static const char* op = "CntReply";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_REPLY, TABLE_TEXT, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// The index must lie in 0 up to CntReply minus 1. Unlike GetSubj, there is no negative-index
// shortcut, and the buffer is not cleared first.
int cBbs::GetReply(int slot, unsigned char* reply, long index) {
    static const char* op = "GetReply";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_REPLY, TABLE_TEXT, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_REPLY, reply, Reply::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}
