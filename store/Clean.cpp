// Removal of one text from its conference with everything that hangs under
// it and every list that names it: used by the maintenance clean, text
// deletion and the removal of a local user's service data.
#include <cstring>
#include <vector>

#include "store/Bbs.h"

using namespace store;

long cBbs::LocalUserCount(int32_t bbsId) {
    if (FindBbs(bbsId) != 0) return -1;
    return GetCount(TABLE_USER, TABLE_BBS, 2);
}

// Unlinks the current child from the one parent row at (blk, rec) among its
// parents of that table under key k; nothing when it is not linked there.
static int UnlinkFromRow(cBbs& db, int child, int parent, int key, long value, int32_t blk,
                         uint16_t rec) {
    for (int n = 0;; ++n) {
        int r = db.FindParent(child, parent, key, n);
        if (r == DB_NOTFOUND) return 0;
        if (r < 0) return -1;
        if (db.CurrentBlock(parent) == blk && db.CurrentRecord(parent) == rec)
            return db.UnRelate(child, parent, key, value);
    }
}

// Adds delta to an i32 counter of the current row of a table.
static int AddToCounter(cBbs& db, int table, int size, int offset, int delta) {
    std::vector<unsigned char> rec(size_t(size), 0);
    int len = db.Fetch(table, rec.data(), size);
    if (len < 0) return -1;
    SetI32(rec.data(), offset, GetI32(rec.data(), offset) + delta);
    return db.Update(table, rec.data(), len);
}

int cBbs::RemoveText(int slot, const unsigned char* conf, const unsigned char* text, int localUsers,
                     long* removed, bool force) {
    static const char* op = "Clean";
    int32_t bbsId = GetI32(conf, Conf::BbsId), confId = GetI32(conf, Conf::Id);
    int32_t textId = GetI32(text, Text::Id);
    uint32_t flags = GetU32(text, Text::Flags);
    long date = long(GetU32(text, Text::Date));
    auto positionText = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0 &&
               FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) == 0;
    };
    for (int i = 0; i < localUsers; ++i) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
        int32_t pBlk = CurrentBlock(TABLE_USER);
        uint16_t pRec = CurrentRecord(TABLE_USER);
        int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        if (r == 0) {
            unsigned char loco[Loco::Size];
            if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
            int32_t lBlk = CurrentBlock(TABLE_LOCO);
            uint16_t lRec = CurrentRecord(TABLE_LOCO);
            if (!positionText()) return BBS_FAIL(op, "FindKey");
            bool dropLoco = false;
            if (UnlinkFromRow(*this, TABLE_TEXT, TABLE_LOCO, 1, textId, lBlk, lRec) < 0)
                return BBS_FAIL(op, "UnRelate");
            // Back on the membership (FindParent moved the cursor).
            if (FindBbs(bbsId) != 0 || FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0 ||
                FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0)
                return BBS_FAIL(op, "FindKey");
            if (GetCount(TABLE_TEXT, TABLE_LOCO, 1) == 0 && GetBit(loco, Loco::Flags, Loco::WrittenBit)) {
                if (GetBit(loco, Loco::Flags, Loco::MemberBit)) {
                    SetBit(loco, Loco::Flags, Loco::WrittenBit, false);
                    if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
                } else {
                    dropLoco = true;
                }
            }
            r = FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(textId));
            if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
            if (r == 0) {
                if (!force) return 1;  // still unread for this user: kept
                int32_t groupId = GetI32(loco, Loco::GroupId);
                if (FindParent(TABLE_LOTE, TABLE_LOSU, 1, 0) == 0) {
                    unsigned char losu[Losu::Size];
                    if (FetchCurrent(TABLE_LOSU, losu, Losu::Size) < 0) return BBS_FAIL(op, "Fetch");
                    if (AddToCounter(*this, TABLE_LOSU, Losu::Size, Losu::Unread, -1) < 0)
                        return BBS_FAIL(op, "Update");
                }
                for (int parent : {TABLE_LOSU, TABLE_LOCO})
                    for (int key : {1, 2}) {
                        int f = FindParent(TABLE_LOTE, parent, key, 0);
                        if (f == DB_NOTFOUND) continue;
                        if (f < 0 || UnRelate(TABLE_LOTE, parent, key, key == 1 ? textId : -1) < 0)
                            return BBS_FAIL(op, "UnRelate");
                    }
                if (Delete(TABLE_LOTE) < 0) return BBS_FAIL(op, "Delete");
                if (FindBbs(bbsId) != 0 || FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0 ||
                    FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0)
                    return BBS_FAIL(op, "FindKey");
                if (AddToCounter(*this, TABLE_LOCO, Loco::Size, Loco::Unread, -1) < 0) return BBS_FAIL(op, "Update");
                if (FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) == 0 &&
                    AddToCounter(*this, TABLE_GROUP, Group::Size, Group::Unread, -1) < 0)
                    return BBS_FAIL(op, "Update");
                if (AddToCounter(*this, TABLE_USER, User::Size, User::Unread, -1) < 0) return BBS_FAIL(op, "Update");
                int32_t userId = GetI32(loco, Loco::ConfId);
                (void)userId;
                // Empty subject states go with their last mark.
                for (;;) {
                    long n = GetCount(TABLE_LOSU, TABLE_LOCO, 1);
                    if (n < 0) return BBS_FAIL(op, "GetCount");
                    bool dropped = false;
                    for (long s = 0; s < n && !dropped; ++s) {
                        uint32_t subj = 0;
                        if (FindIndex(TABLE_LOSU, TABLE_LOCO, 1, s, &subj) < 0) return BBS_FAIL(op, "FindIndex");
                        if (GetCount(TABLE_LOTE, TABLE_LOSU, 1) != 0) continue;
                        if (UnRelate(TABLE_LOSU, TABLE_LOCO, 1, long(subj)) < 0) return BBS_FAIL(op, "UnRelate");
                        if (Delete(TABLE_LOSU) < 0) return BBS_FAIL(op, "Delete");
                        dropped = true;
                    }
                    if (!dropped) break;
                }
            }
            if (dropLoco) {
                if (FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
                if (DeleteLocoTree(op) < 0) return -1;
            }
        }
        if (!positionText()) return BBS_FAIL(op, "FindKey");
        bool letterUnread = (flags >> 1 & 1) && !(flags >> 2 & 1);
        bool confirmOpen = (flags >> 19 & 1) && !(flags >> 20 & 1);
        struct { int key; bool when; } lists[] = {
            {1, true}, {3, bool(flags & 1)}, {2, letterUnread || confirmOpen},
            {4, (flags >> 19 & 1) && (flags >> 21 & 1)},
        };
        for (const auto& l : lists) {
            if (!l.when) continue;
            if (UnlinkFromRow(*this, TABLE_TEXT, TABLE_USER, l.key, l.key == 3 ? date : textId, pBlk, pRec) < 0)
                return BBS_FAIL(op, "UnRelate");
            if (!positionText()) return BBS_FAIL(op, "FindKey");
        }
    }
    if (!positionText()) return BBS_FAIL(op, "FindKey");
    // Parts, comment links and recipients under the text.
    for (;;) {
        long n = GetCount(TABLE_OBJECT, TABLE_TEXT, 3);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        uint32_t k = 0;
        if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 3, 0, &k) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_OBJECT, TABLE_TEXT, 3, long(k)) < 0) return BBS_FAIL(op, "UnRelate");
    }
    for (int key : {1, 2}) {
        for (;;) {
            long n = GetCount(TABLE_OBJECT, TABLE_TEXT, key);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            uint32_t k = 0;
            if (FindIndex(TABLE_OBJECT, TABLE_TEXT, key, 0, &k) < 0) return BBS_FAIL(op, "FindIndex");
            if (UnRelate(TABLE_OBJECT, TABLE_TEXT, key, long(k)) < 0) return BBS_FAIL(op, "UnRelate");
            if (Delete(TABLE_OBJECT) < 0) return BBS_FAIL(op, "Delete");
        }
    }
    for (;;) {
        long n = GetCount(TABLE_REPLY, TABLE_TEXT, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        uint32_t k = 0;
        if (FindIndex(TABLE_REPLY, TABLE_TEXT, 1, 0, &k) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_REPLY, TABLE_TEXT, 1, long(k)) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_REPLY) < 0) return BBS_FAIL(op, "Delete");
    }
    for (;;) {
        if (!positionText()) return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_RECE, TABLE_TEXT, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        if (FindIndex(TABLE_RECE, TABLE_TEXT, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
        if (DeleteCurrentRece(op) < 0) return -1;
    }
    // The text out of every list.
    if (!positionText()) return BBS_FAIL(op, "FindKey");
    long number = long(GetU32(text, Text::Number)), order = long(GetU32(text, Text::Order));
    const struct { int key; long value; } confKeys[] = {{0, textId}, {1, number}, {2, date}, {4, order}};
    for (const auto& k : confKeys)
        if (UnRelate(TABLE_TEXT, TABLE_CONF, k.key, k.value) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnlinkIfLinked(TABLE_TEXT, TABLE_CONF, 3, -1) < 0) return BBS_FAIL(op, "UnRelate");
    bool hadSubject = FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0;
    int32_t sBlk = CurrentBlock(TABLE_SUBJ);
    uint16_t sRec = CurrentRecord(TABLE_SUBJ);
    if (hadSubject)
        for (const auto& k : confKeys)
            if (UnlinkFromRow(*this, TABLE_TEXT, TABLE_SUBJ, k.key, k.value, sBlk, sRec) < 0)
                return BBS_FAIL(op, "UnRelate");
    for (int key : {1, 2, 3, 4, 7}) {
        long value = key == 1 ? number : textId;
        if (UnlinkIfLinked(TABLE_TEXT, TABLE_BBS, key, value) < 0) return BBS_FAIL(op, "UnRelate");
    }
    bool hadUsco = FindParent(TABLE_TEXT, TABLE_USCO, 1, 0) == 0;
    int32_t uBlk = CurrentBlock(TABLE_USCO);
    uint16_t uRec = CurrentRecord(TABLE_USCO);
    if (hadUsco && UnRelate(TABLE_TEXT, TABLE_USCO, 1, date) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnlinkIfLinked(TABLE_TEXT, TABLE_USER, 5, date) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_TEXT) < 0) return BBS_FAIL(op, "Delete");
    // A subject or an author-per-conference row without texts goes too.
    if (hadSubject) {
        if (!(FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0))
            return BBS_FAIL(op, "FindKey");
        long subjects = GetCount(TABLE_SUBJ, TABLE_CONF, 1);
        for (long s = 0; s < subjects; ++s) {
            if (FindIndex(TABLE_SUBJ, TABLE_CONF, 1, s) < 0) return BBS_FAIL(op, "FindIndex");
            if (CurrentBlock(TABLE_SUBJ) != sBlk || CurrentRecord(TABLE_SUBJ) != sRec) continue;
            if (GetCount(TABLE_TEXT, TABLE_SUBJ, 0) == 0) {
                if (UnRelate(TABLE_SUBJ, TABLE_CONF, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
                if (Delete(TABLE_SUBJ) < 0) return BBS_FAIL(op, "Delete");
            }
            break;
        }
    }
    if (hadUsco) {
        int32_t author = GetI32(text, Text::Author);
        if (FindBbs(bbsId) == 0 && FindPerson(author) == 0 &&
            FindKey(TABLE_USCO, TABLE_USER, 1, uint32_t(confId)) == 0 &&
            CurrentBlock(TABLE_USCO) == uBlk && CurrentRecord(TABLE_USCO) == uRec &&
            GetCount(TABLE_TEXT, TABLE_USCO, 1) == 0) {
            if (UnRelate(TABLE_USCO, TABLE_USER, 1, confId) < 0) return BBS_FAIL(op, "UnRelate");
            if (Delete(TABLE_USCO) < 0) return BBS_FAIL(op, "Delete");
        }
    }
    // The commented text's links to this one.
    if (int32_t commented = GetI32(text, Text::CommentNo)) {
        bool global = flags >> 12 & 1;
        int32_t cConf = GetI32(text, Text::CommentConf);
        int parent = global ? TABLE_BBS : TABLE_CONF;
        bool positioned = FindBbs(bbsId) == 0 &&
                          (global || FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(cConf)) == 0);
        if (positioned && FindKey(TABLE_TEXT, parent, 1, uint32_t(commented)) == 0) {
            long at = GetIndex(TABLE_TEXT, parent, 1, uint32_t(commented));
            long count = GetCount(TABLE_TEXT, parent, 1);
            for (int dir : {1, -1})
                for (long i = dir > 0 ? at : at - 1; at >= 0 && i >= 0 && i < count; i += dir) {
                    uint32_t key = 0;
                    if (FindIndex(TABLE_TEXT, parent, 1, i, &key) < 0) return BBS_FAIL(op, "FindIndex");
                    if (key != uint32_t(commented)) break;
                    long replies = GetCount(TABLE_REPLY, TABLE_TEXT, 1);
                    for (long k = 0; k < replies; ++k) {
                        unsigned char reply[Reply::Size];
                        uint32_t rk = 0;
                        if (FindIndex(TABLE_REPLY, TABLE_TEXT, 1, k, &rk) < 0) return BBS_FAIL(op, "FindIndex");
                        if (FetchCurrent(TABLE_REPLY, reply, Reply::Size) < 0) return BBS_FAIL(op, "Fetch");
                        if (GetI32(reply, Reply::BbsId) != bbsId || GetU32(reply, Reply::Number) != uint32_t(number))
                            continue;
                        if (UnRelate(TABLE_REPLY, TABLE_TEXT, 1, long(rk)) < 0) return BBS_FAIL(op, "UnRelate");
                        if (Delete(TABLE_REPLY) < 0) return BBS_FAIL(op, "Delete");
                        break;
                    }
                }
        }
    }
    if (FindBbs(bbsId) != 0 || FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0)
        return BBS_FAIL(op, "FindKey");
    if (GetCount(TABLE_TEXT, TABLE_CONF, 0) == 0 && UnlinkIfLinked(TABLE_CONF, TABLE_BBS, 3, confId) < 0)
        return BBS_FAIL(op, "UnRelate");
    if (removed) ++*removed;
    return 0;
}
