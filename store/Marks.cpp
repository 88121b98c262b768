// The read state of the local users: unread marks (TABLE_LOTE) under a
// membership and its subject state (TABLE_LOSU), and the four unread
// counters that move with them — membership, subject state, folder and the
// own person on the service. Marking, unmarking, marking all, and the
// choice of the first and the next unread text.
#include <cstring>
#include <vector>

#include "app/Hooks.h"
#include "store/Bbs.h"

using namespace store;

namespace {

// MarkAll commits after this many removed marks, so that a subject with
// thousands of unread texts never holds the store's lock for long.
constexpr long kMarkSlice = 500;

// Adds delta to an i32 field of the current row of a table.
int AddToField(cBbs& db, int table, int size, int offset, long delta) {
    std::vector<unsigned char> rec(size_t(size), 0);
    int len = db.Fetch(table, rec.data(), size);
    if (len < 0) return -1;
    SetI32(rec.data(), offset, int32_t(GetI32(rec.data(), offset) + delta));
    return db.Update(table, rec.data(), len);
}

// Unlinks the current mark from its membership and subject state (both
// current) and deletes it.
int DeleteMark(cBbs& db, int32_t textId, long order, bool underLosu) {
    if (underLosu) {
        if (db.UnRelate(TABLE_LOTE, TABLE_LOSU, 1, textId) < 0) return -1;
        if (db.UnRelate(TABLE_LOTE, TABLE_LOSU, 2, order) < 0) return -1;
    }
    if (db.UnRelate(TABLE_LOTE, TABLE_LOCO, 1, textId) < 0) return -1;
    if (db.UnRelate(TABLE_LOTE, TABLE_LOCO, 2, order) < 0) return -1;
    return db.Delete(TABLE_LOTE);
}

}  // namespace

// The own person's unread count on the service, and the slot copies of it.
int cBbs::AddToNews(int32_t personId, int delta) {
    if (FindPerson(personId) != 0) return -1;
    return AddToCurrentNews(personId, delta);
}

// As AddToNews, with the person already current.
int cBbs::AddToCurrentNews(int32_t personId, int delta) {
    std::vector<unsigned char> user(User::Size, 0);
    int len = Fetch(TABLE_USER, user.data(), User::Size);
    if (len < 0) return -1;
    if (len < User::Unread + 4) return 0;
    int32_t unread = GetI32(user.data(), User::Unread) + delta;
    SetI32(user.data(), User::Unread, unread);
    if (Update(TABLE_USER, user.data(), len) < 0) return -1;
    std::lock_guard<std::mutex> lock(m_slotMutex);
    for (auto& copy : m_slotUser)
        if (GetI32(copy.data(), User::Id) == personId) SetI32(copy.data(), User::Unread, unread);
    return 0;
}

int cBbs::UpdNews(int slot, int delta) {
    static const char* op = "UpdNews";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (AddToNews(SlotUserId(slot), delta) < 0) return BBS_FAIL(op, "Update");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Method: a text that already has a mark for the person is left alone, so
// the counters only move when a mark is really added; then the membership,
// its folder, the subject state (made when missing) and the person go up
// together. The service must be current.
int cBbs::MarkUnreadFor(int32_t personId, int32_t confId, const unsigned char* text, int32_t subjId) {
    if (FindPerson(personId) != 0) return -1;
    int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
    if (r == DB_NOTFOUND) return 0;
    if (r < 0) return -1;
    return MarkUnreadInLoco(personId, text, subjId, 0, false);
}

// The person and his membership in the text's conference are current.
// folderId names the folder already current (0: none), so that the
// membership's own folder is only looked up when it is another one. A new
// text (its id just generated, never used before) cannot have a mark yet,
// so the look for one is left out.
int cBbs::MarkUnreadInLoco(int32_t personId, const unsigned char* text, int32_t subjId, int32_t folderId,
                           bool newText) {
    int32_t textId = GetI32(text, Text::Id);
    uint32_t order = GetU32(text, Text::Order);
    if (!newText) {
        int r = FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(textId));
        if (r == 0) return 0;
        if (r != DB_NOTFOUND) return -1;
    }
    unsigned char loco[Loco::Size] = {};
    int len = Fetch(TABLE_LOCO, loco, Loco::Size);
    if (len < 0) return -1;
    SetI32(loco, Loco::Unread, GetI32(loco, Loco::Unread) + 1);
    if (Update(TABLE_LOCO, loco, len) < 0) return -1;
    int32_t groupId = GetI32(loco, Loco::GroupId);
    int r = groupId != 0 && groupId == folderId ? 0 : FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId));
    if (r == 0 && AddToField(*this, TABLE_GROUP, Group::Size, Group::Unread, 1) < 0) return -1;
    if (r < 0 && r != DB_NOTFOUND) return -1;
    r = FindKey(TABLE_LOSU, TABLE_LOCO, 1, uint32_t(subjId));
    if (r == DB_NOTFOUND) {
        unsigned char losu[Losu::Size] = {};
        if (Insert(TABLE_LOSU, losu, Losu::Size) < 0) return -1;
        if (Relate(TABLE_LOSU, TABLE_LOCO, 1, uint32_t(subjId)) < 0) return -1;
    } else if (r < 0) {
        return -1;
    }
    if (AddToField(*this, TABLE_LOSU, Losu::Size, Losu::Unread, 1) < 0) return -1;
    unsigned char mark[Lote::Size];
    SetI32(mark, Lote::One, 1);
    SetI32(mark, Lote::TextId, textId);
    if (Insert(TABLE_LOTE, mark, Lote::Size) < 0) return -1;
    if (Relate(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(textId)) < 0) return -1;
    if (Relate(TABLE_LOTE, TABLE_LOCO, 2, order) < 0) return -1;
    if (Relate(TABLE_LOTE, TABLE_LOSU, 1, uint32_t(textId)) < 0) return -1;
    if (Relate(TABLE_LOTE, TABLE_LOSU, 2, order) < 0) return -1;
    if (AddToCurrentNews(personId, 1) < 0) return -1;
    TreeMarkRead(textId, true);
    return 0;
}

// Removes the person's mark of one text (textId) or of a whole subject
// (textId -1); gives the number removed. The service must be current.
long cBbs::MarkReadFor(int32_t personId, int32_t confId, int32_t subjId, int32_t textId) {
    int r = FindPerson(personId);
    if (r == DB_NOTFOUND) return 0;
    if (r < 0) return -1;
    r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
    if (r == DB_NOTFOUND) return 0;
    if (r < 0) return -1;
    unsigned char loco[Loco::Size];
    if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return -1;
    long removed = 0;
    if (textId != -1) {
        long order = -1;
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0 &&
            FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) == 0) {
            unsigned char head[Text::Order + 4];
            if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return -1;
            order = long(GetU32(head, Text::Order));
        }
        r = FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(textId));
        if (r == DB_NOTFOUND) {
            ClearError();
            return 0;
        }
        if (r < 0) return -1;
        bool underLosu = FindParent(TABLE_LOTE, TABLE_LOSU, 1, 0) == 0;
        if (DeleteMark(*this, textId, order, underLosu) < 0) return -1;
        removed = 1;
        if (underLosu) {
            unsigned char losu[Losu::Size];
            if (FetchCurrent(TABLE_LOSU, losu, Losu::Size) < 0) return -1;
            if (GetI32(losu, Losu::Unread) <= 1 || GetCount(TABLE_LOTE, TABLE_LOSU, 1) == 0) {
                if (UnRelate(TABLE_LOSU, TABLE_LOCO, 1, -1) < 0) return -1;
                if (Delete(TABLE_LOSU) < 0) return -1;
            } else if (AddToField(*this, TABLE_LOSU, Losu::Size, Losu::Unread, -1) < 0) {
                return -1;
            }
        }
    } else {
        r = FindKey(TABLE_LOSU, TABLE_LOCO, 1, uint32_t(subjId));
        if (r == DB_NOTFOUND) return 0;
        if (r < 0) return -1;
        for (;;) {
            long n = GetCount(TABLE_LOTE, TABLE_LOSU, 2);
            if (n < 0) return -1;
            if (n == 0) break;
            uint32_t order = 0;
            unsigned char mark[Lote::Size];
            if (FindIndex(TABLE_LOTE, TABLE_LOSU, 2, n - 1, &order) < 0) return -1;
            if (FetchCurrent(TABLE_LOTE, mark, Lote::Size) < 0) return -1;
            int32_t id = GetI32(mark, Lote::TextId);
            if (DeleteMark(*this, id, long(order), true) < 0) return -1;
            TreeMarkRead(id, false);
            ++removed;
        }
        if (UnRelate(TABLE_LOSU, TABLE_LOCO, 1, subjId) < 0) return -1;
        if (Delete(TABLE_LOSU) < 0) return -1;
    }
    if (removed == 0) return 0;
    if (AddToField(*this, TABLE_LOCO, Loco::Size, Loco::Unread, -removed) < 0) return -1;
    r = FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(GetI32(loco, Loco::GroupId)));
    if (r == 0 && AddToField(*this, TABLE_GROUP, Group::Size, Group::Unread, -removed) < 0) return -1;
    if (r < 0 && r != DB_NOTFOUND) return -1;
    if (AddToNews(personId, int(-removed)) < 0) return -1;
    if (textId != -1) TreeMarkRead(textId, false);
    return removed;
}

int cBbs::UnMarkText(int slot, int32_t confId, const unsigned char* text, const unsigned char* subj, bool held) {
    static const char* op = "UnMarkText";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (FindBbs(GetI32(text, Text::BbsId)) != 0) return BBS_FAIL(op, "FindKey");
    if (MarkUnreadFor(SlotUserId(slot), confId, text, GetI32(subj, Subj::Id)) < 0) return BBS_FAIL(op, "Insert");
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::MarkText(int slot, int32_t groupId, int32_t confId, int32_t subjId, int32_t textId, bool held) {
    static const char* op = "MarkText";
    (void)groupId;
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    if (MarkReadFor(SlotUserId(slot), confId, subjId, textId) < 0) return BBS_FAIL(op, "Delete");
    ClearError();
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Method: a globally numbered text is marked read in every conference that
// holds a copy of it (same number and date, service key 1).
int cBbs::MarkText(int slot, const unsigned char* text) {
    static const char* op = "MarkText";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    int32_t bbsId = GetI32(text, Text::BbsId);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    std::vector<std::pair<int32_t, int32_t>> copies;  // conference id, text id
    if (GetBit(text, Text::Flags, 12)) {
        uint32_t number = GetU32(text, Text::Number), date = GetU32(text, Text::Date);
        int r = FindKey(TABLE_TEXT, TABLE_BBS, 1, number);
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        if (r == 0) {
            long at = GetIndex(TABLE_TEXT, TABLE_BBS, 1, long(number));
            long count = GetCount(TABLE_TEXT, TABLE_BBS, 1);
            for (int dir : {1, -1})
                for (long i = dir > 0 ? at : at - 1; i >= 0 && i < count; i += dir) {
                    uint32_t k = 0;
                    if (FindIndex(TABLE_TEXT, TABLE_BBS, 1, i, &k) < 0) return BBS_FAIL(op, "FindIndex");
                    if (k != number) break;
                    unsigned char head[Text::Date + 4];
                    if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return BBS_FAIL(op, "Fetch");
                    if (GetU32(head, Text::Date) == date)
                        copies.emplace_back(GetI32(head, Text::ConfId), GetI32(head, Text::Id));
                }
        }
    }
    if (copies.empty()) copies.emplace_back(GetI32(text, Text::ConfId), GetI32(text, Text::Id));
    for (const auto& c : copies) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        if (MarkReadFor(SlotUserId(slot), c.first, 0, c.second) < 0) return BBS_FAIL(op, "Delete");
    }
    ClearError();
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Method: marks are removed subject state by subject state, in slices of
// kMarkSlice; each slice lowers the subject state, membership, folder and
// person counts by what it removed and is committed, so the counters agree
// with the marks at every commit.
int cBbs::MarkAll(int slot, long confPos) {
    static const char* op = "MarkAll";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    int32_t own = SlotUserId(slot);
    std::vector<int32_t> confs;
    if (confPos >= 0) {
        if (FindIndex(TABLE_CONF, TABLE_GROUP, 1, confPos) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char conf[Conf::Size];
        if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
        confs.push_back(GetI32(conf, Conf::Id));
    } else {
        if (FindPerson(own) != 0) return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_LOCO, TABLE_USER, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        for (long i = 0; i < n; ++i) {
            uint32_t k = 0;
            if (FindIndex(TABLE_LOCO, TABLE_USER, 1, i, &k) < 0) return BBS_FAIL(op, "FindIndex");
            confs.push_back(int32_t(k));
        }
    }
    for (int32_t confId : confs) {
        for (;;) {
            if (FindPerson(own) != 0) return BBS_FAIL(op, "FindKey");
            int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
            if (r == DB_NOTFOUND) break;
            if (r < 0) return BBS_FAIL(op, "FindKey");
            unsigned char loco[Loco::Size];
            if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
            long states = GetCount(TABLE_LOSU, TABLE_LOCO, 1);
            if (states < 0) return BBS_FAIL(op, "GetCount");
            long removed = 0;
            if (states == 0) {
                // No marks left: whatever the membership still counts is stale.
                removed = GetI32(loco, Loco::Unread);
                if (removed == 0) break;
            } else {
                uint32_t subjId = 0;
                if (FindIndex(TABLE_LOSU, TABLE_LOCO, 1, 0, &subjId) < 0) return BBS_FAIL(op, "FindIndex");
                while (removed < kMarkSlice) {
                    long n = GetCount(TABLE_LOTE, TABLE_LOSU, 2);
                    if (n < 0) return BBS_FAIL(op, "GetCount");
                    if (n == 0) break;
                    uint32_t order = 0;
                    unsigned char mark[Lote::Size];
                    if (FindIndex(TABLE_LOTE, TABLE_LOSU, 2, n - 1, &order) < 0) return BBS_FAIL(op, "FindIndex");
                    if (FetchCurrent(TABLE_LOTE, mark, Lote::Size) < 0) return BBS_FAIL(op, "Fetch");
                    int32_t id = GetI32(mark, Lote::TextId);
                    if (DeleteMark(*this, id, long(order), true) < 0) return BBS_FAIL(op, "Delete");
                    TreeMarkRead(id, false);
                    ++removed;
                }
                if (GetCount(TABLE_LOTE, TABLE_LOSU, 2) == 0) {
                    if (UnRelate(TABLE_LOSU, TABLE_LOCO, 1, long(subjId)) < 0) return BBS_FAIL(op, "UnRelate");
                    if (Delete(TABLE_LOSU) < 0) return BBS_FAIL(op, "Delete");
                } else if (AddToField(*this, TABLE_LOSU, Losu::Size, Losu::Unread, -removed) < 0) {
                    return BBS_FAIL(op, "Update");
                }
            }
            if (AddToField(*this, TABLE_LOCO, Loco::Size, Loco::Unread, -removed) < 0) return BBS_FAIL(op, "Update");
            r = FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(GetI32(loco, Loco::GroupId)));
            if (r == 0 && AddToField(*this, TABLE_GROUP, Group::Size, Group::Unread, -removed) < 0)
                return BBS_FAIL(op, "Update");
            if (AddToNews(own, int(-removed)) < 0) return BBS_FAIL(op, "Update");
            ClearError();
            SaveStatus(slot, -1);
            if (Commit() < 0) return BBS_FAIL(op, "Commit");
            if (Begin() < 0) return BBS_FAIL(op, "Begin");
            RestoreStatus(slot, -1);
            if (states == 0) break;
        }
    }
    ClearError();
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::FindFirstNew(int slot) {
    static const char* op = "FindFirstNew";
    int mode = GetTextRelation(slot);
    if (mode != 1 && mode != 2) return -1;
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    unsigned char conf[Conf::Size];
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    int result = -1;
    int markParent = TABLE_LOCO;
    bool ok = PositionOwnPerson(slot) == 0 &&
              FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(GetI32(conf, Conf::Id))) == 0;
    if (ok && mode == 2) {
        unsigned char subj[Subj::Size];
        ok = FetchCurrent(TABLE_SUBJ, subj, Subj::Size) >= 0 &&
             FindKey(TABLE_LOSU, TABLE_LOCO, 1, uint32_t(GetI32(subj, Subj::Id))) == 0;
        markParent = TABLE_LOSU;
    }
    uint32_t order = 0;
    if (ok && GetCount(TABLE_LOTE, markParent, 2) > 0 && FindIndex(TABLE_LOTE, markParent, 2, 0, &order) == 0) {
        unsigned char mark[Lote::Size];
        if (FetchCurrent(TABLE_LOTE, mark, Lote::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(GetI32(mark, Lote::TextId))) == 0) {
            long at = GetIndex(TABLE_TEXT, mode == 1 ? TABLE_CONF : TABLE_SUBJ, 4, long(order));
            if (at >= 0) result = int(at);
        }
    }
    ClearError();
    EndRead();
    return result;
}

// Method: folders of the member list from the given one on, cyclically; in
// the first with unread texts its member conferences from the given one on;
// in subject order the subjects likewise; then the first unread text in
// reading order, or in comment-tree order.
int cBbs::NextText(int slot, long* folderPos, long* confPos, long* subjPos, long* textIndex,
                   unsigned char* group, unsigned char* conf, unsigned char* subj, bool commentOrder,
                   bool wait) {
    static const char* op = "NextText";
    int mode = GetTextRelation(slot);
    if (!commentOrder) {
        std::lock_guard<std::mutex> lock(m_textMutex);
        m_treeConf = 0;
        m_tree.clear();
        m_treeIndex.clear();
    }
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int32_t own = SlotUserId(slot);
    if (FindPerson(own) != 0) {
        ClearError();
        EndRead();
        return 0;
    }
    long folders = GetCount(TABLE_GROUP, TABLE_USER, 1);
    if (folders <= 0) {
        ClearError();
        EndRead();
        return 0;
    }
    long start = *folderPos >= 0 && *folderPos < folders ? *folderPos : 0;
    std::vector<unsigned char> g(Group::Size), c(Conf::Size), s(Subj::Size);
    for (long step = 0; step < folders; ++step) {
        long f = (start + step) % folders;
        if (FindPerson(own) != 0 || FindIndex(TABLE_GROUP, TABLE_USER, 1, f) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_GROUP, g.data(), Group::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (GetI32(g.data(), Group::Unread) == 0) continue;
        long confs = GetCount(TABLE_CONF, TABLE_GROUP, 1);
        if (confs < 0) return BBS_FAIL(op, "GetCount");
        long cstart = step == 0 && *confPos >= 0 && *confPos < confs ? *confPos : 0;
        for (long cs = 0; cs < confs; ++cs) {
            long ci = (cstart + cs) % confs;
            if (FindIndex(TABLE_CONF, TABLE_GROUP, 1, ci) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_CONF, c.data(), Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
            int32_t confId = GetI32(c.data(), Conf::Id);
            unsigned char loco[Loco::Size];
            if (FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0) continue;
            if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (GetI32(loco, Loco::Unread) == 0) continue;
            int listParent = TABLE_CONF, markParent = TABLE_LOCO;
            long si = 0;
            if (mode == 2) {
                long subjects = GetCount(TABLE_SUBJ, TABLE_CONF, 1);
                long sstart = step == 0 && cs == 0 && *subjPos >= 0 && *subjPos < subjects ? *subjPos : 0;
                bool found = false;
                for (long ss = 0; ss < subjects && !found; ++ss) {
                    si = (sstart + ss) % subjects;
                    if (FindIndex(TABLE_SUBJ, TABLE_CONF, 1, si) < 0) return BBS_FAIL(op, "FindIndex");
                    if (FetchCurrent(TABLE_SUBJ, s.data(), Subj::Size) < 0) return BBS_FAIL(op, "Fetch");
                    unsigned char losu[Losu::Size];
                    if (FindKey(TABLE_LOSU, TABLE_LOCO, 1, uint32_t(GetI32(s.data(), Subj::Id))) == 0 &&
                        FetchCurrent(TABLE_LOSU, losu, Losu::Size) >= 0 && GetI32(losu, Losu::Unread) != 0)
                        found = true;
                }
                if (!found) {
                    ClearError();
                    EndRead();
                    return 0;
                }
                listParent = TABLE_SUBJ;
                markParent = TABLE_LOSU;
            }
            int32_t textId = 0;
            uint32_t order = 0;
            if (commentOrder) {
                {
                    cWaitCursorScope busy(wait);
                    if (BuildComTree(slot, true) < 0) return -1;
                }
                std::lock_guard<std::mutex> lock(m_textMutex);
                for (const auto& node : m_tree)
                    if (node.unread) {
                        textId = node.textId;
                        break;
                    }
            }
            if (textId == 0) {
                if (FindIndex(TABLE_LOTE, markParent, 2, 0, &order) < 0) return BBS_FAIL(op, "FindIndex");
                unsigned char mark[Lote::Size];
                if (FetchCurrent(TABLE_LOTE, mark, Lote::Size) < 0) return BBS_FAIL(op, "Fetch");
                textId = GetI32(mark, Lote::TextId);
            }
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0 ||
                FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) != 0)
                return BBS_FAIL(op, "FindKey");
            unsigned char head[Text::Order + 4];
            if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return BBS_FAIL(op, "Fetch");
            if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0 && FetchCurrent(TABLE_SUBJ, s.data(), Subj::Size) < 0)
                return BBS_FAIL(op, "Fetch");
            long at = GetIndex(TABLE_TEXT, listParent, 4, long(GetU32(head, Text::Order)));
            if (at < 0) return BBS_FAIL(op, "GetIndex");
            *folderPos = f;
            *confPos = ci;
            if (mode == 2) *subjPos = si;
            *textIndex = at;
            if (group) std::memcpy(group, g.data(), Group::Size);
            if (conf) std::memcpy(conf, c.data(), Conf::Size);
            if (subj) std::memcpy(subj, s.data(), Subj::Size);
            ClearError();
            SaveStatus(slot, -1);
            EndRead();
            return 1;
        }
        ClearError();
        EndRead();
        return 0;
    }
    ClearError();
    EndRead();
    return 0;
}
