// Removal of one text from its conference with everything that hangs under
// it and every list that names it: used by the maintenance clean, text
// deletion and the removal of a local user's service data.
#include <chrono>
#include <cstring>
#include <vector>

#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "store/Bbs.h"

using namespace store;

// Positions the service row first because GetCount counts the children of the current parent row.
// It gives -1 when the service is not found, otherwise the number of persons on the service's key
// 2 list, which CleanStep0 also uses as the count of local users.
long cBbs::LocalUserCount(int32_t bbsId) {
    if (FindBbs(bbsId) != 0) return -1;
    return GetCount(TABLE_USER, TABLE_BBS, 2);
}

// Unlinks the current child from the one parent row at (blk, rec) among its
// parents of that table under key k; nothing when it is not linked there.
static int UnlinkFromRow(cBbs& db, int child, int parent, int key, long value, int32_t blk,
                         uint16_t rec) {
    // Walks the parents of the current child one at a time by FindParent index n and compares the
    // parent cursor's block and record with the wanted row; the first match is unlinked with
    // UnRelate. Reaching DB_NOTFOUND counts as success (0), since the child was simply not linked
    // to that row. This is needed where one child hangs under several rows of the same parent
    // table, such as a text on many local users' lists.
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
    // The buffer is zero-filled at the full row size. The length Fetch returns, not size, is what
    // goes back to Update, so the row keeps its stored length.
    std::vector<unsigned char> rec(size_t(size), 0);
    int len = db.Fetch(table, rec.data(), size);
    if (len < 0) return -1;
    SetI32(rec.data(), offset, GetI32(rec.data(), offset) + delta);
    return db.Update(table, rec.data(), len);
}

// Whether any local user of the service still has the text unread (kept).
int cBbs::RemoveTextChecks(const unsigned char* conf, const unsigned char* text, int localUsers, bool* kept) {
    // For each local user, taken by index on the service's key 2 list, it looks up that user's
    // membership of the conference and, when present, a mark keyed by the text id. The service is
    // found again on each round because the look-ups move the cursors. The loop stops at the first
    // user with a mark. A missing membership or mark is not an error.
    int32_t bbsId = GetI32(conf, Conf::BbsId), confId = GetI32(conf, Conf::Id);
    *kept = false;
    for (int i = 0; i < localUsers && !*kept; ++i) {
        if (FindBbs(bbsId) != 0) return -1;
        if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return -1;
        int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
        if (r == DB_NOTFOUND) continue;
        if (r < 0) return -1;
        r = FindKey(TABLE_LOTE, TABLE_LOCO, 1, GetU32(text, Text::Id));
        if (r < 0 && r != DB_NOTFOUND) return -1;
        *kept = r == 0;
    }
    // Runs after look-ups that may have ended in DB_NOTFOUND.
    ClearError();
    return 0;
}

// Returns 1 when the text is kept (only without force, when a local user still has it unread), 0
// when it is removed and counted into *removed, and negative on failure. It opens no transaction
// of its own. The order is: per local user the marks and lists, then the objects, replies and
// recipients under the text, then the text's links and row, then emptied subject and author rows,
// the commented text's reply link, and last the conference's key 3 link.
int cBbs::RemoveText(int slot, const unsigned char* conf, const unsigned char* text, int localUsers,
                     long* removed, bool force) {
    static const char* op = "Clean";
    int32_t bbsId = GetI32(conf, Conf::BbsId), confId = GetI32(conf, Conf::Id);
    int32_t textId = GetI32(text, Text::Id);
    uint32_t flags = GetU32(text, Text::Flags);
    long date = long(GetU32(text, Text::Date));
    // Finds the service, the conference and the text by id (key 0) again, so the text is the
    // current TABLE_TEXT row. It is called after every step that moves cursors, and it is false
    // when any look-up fails.
    auto positionText = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0 &&
               FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) == 0;
    };
    // Whether a local user still has the text unread is decided for all of
    // them before anything changes: a kept text keeps every user's lists.
    if (!force) {
        bool kept = false;
        if (RemoveTextChecks(conf, text, localUsers, &kept) < 0) return BBS_FAIL(op, "FindKey");
        if (kept) return 1;
    }
    // pBlk and pRec remember this user's row so that the user-list unlinks below can pick this
    // user among all the TABLE_USER rows the text hangs under.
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
            // The text must be current before it is unlinked from this membership's row (lBlk,
            // lRec) under key 1.
            if (!positionText()) return BBS_FAIL(op, "FindKey");
            bool dropLoco = false;
            if (UnlinkFromRow(*this, TABLE_TEXT, TABLE_LOCO, 1, textId, lBlk, lRec) < 0)
                return BBS_FAIL(op, "UnRelate");
            // Back on the membership (FindParent moved the cursor).
            if (FindBbs(bbsId) != 0 || FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0 ||
                FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0)
                return BBS_FAIL(op, "FindKey");
            // Once the membership lists no texts and its written bit is set, a member keeps the
            // row with the bit cleared. A non-member's row is only flagged for removal here; it is
            // deleted after the mark handling below, which still needs the membership.
            if (GetCount(TABLE_TEXT, TABLE_LOCO, 1) == 0 && GetBit(loco, Loco::Flags, Loco::WrittenBit)) {
                if (GetBit(loco, Loco::Flags, Loco::MemberBit)) {
                    SetBit(loco, Loco::Flags, Loco::WrittenBit, false);
                    if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
                } else {
                    dropLoco = true;
                }
            }
            // Looks for this user's mark for the text, keyed by text id under the membership.
            r = FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(textId));
            if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
            if (r == 0) {
                if (!force) return 1;  // still unread for this user: kept
                // The group id is read before the cursors move, so that the group's counter can be
                // found again later.
                int32_t groupId = GetI32(loco, Loco::GroupId);
                // When the mark hangs under a subject state, that state's unread counter drops by
                // one.
                if (FindParent(TABLE_LOTE, TABLE_LOSU, 1, 0) == 0) {
                    unsigned char losu[Losu::Size];
                    if (FetchCurrent(TABLE_LOSU, losu, Losu::Size) < 0) return BBS_FAIL(op, "Fetch");
                    if (AddToCounter(*this, TABLE_LOSU, Losu::Size, Losu::Unread, -1) < 0)
                        return BBS_FAIL(op, "Update");
                }
                // Marks are keyed by text id (1) and by the text's order key
                // (2): with the key the mark's place is found by a look-up
                // instead of a walk of every mark of the membership.
                long order = long(GetU32(text, Text::Order));
                // The mark is unlinked from both its subject state and its membership under both
                // keys. Key 1 takes the text id and key 2 the order. A parent the mark is not
                // linked to is skipped.
                for (int parent : {TABLE_LOSU, TABLE_LOCO})
                    for (int key : {1, 2}) {
                        int f = FindParent(TABLE_LOTE, parent, key, 0);
                        if (f == DB_NOTFOUND) continue;
                        if (f < 0 || UnRelate(TABLE_LOTE, parent, key, key == 1 ? textId : order) < 0)
                            return BBS_FAIL(op, "UnRelate");
                    }
                // After the mark row is deleted, the membership is found again because FindParent
                // moved the cursors. Then the unread counters of the membership and, when it
                // exists, of the user's group (key 2 by group id) each drop by one.
                if (Delete(TABLE_LOTE) < 0) return BBS_FAIL(op, "Delete");
                if (FindBbs(bbsId) != 0 || FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0 ||
                    FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0)
                    return BBS_FAIL(op, "FindKey");
                if (AddToCounter(*this, TABLE_LOCO, Loco::Size, Loco::Unread, -1) < 0) return BBS_FAIL(op, "Update");
                if (FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(groupId)) == 0 &&
                    AddToCounter(*this, TABLE_GROUP, Group::Size, Group::Unread, -1) < 0)
                    return BBS_FAIL(op, "Update");
                // The person's count and the slot copies of it.
                unsigned char person[User::ShortSize];
                // Only the short person row is needed, for the id that AddToNews adjusts.
                if (FetchCurrent(TABLE_USER, person, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
                if (AddToNews(GetI32(person, User::Id), -1) < 0) return BBS_FAIL(op, "Update");
                int32_t userId = GetI32(loco, Loco::ConfId);
                (void)userId;
                // Empty subject states go with their last mark.
                for (;;) {
                    // Each pass counts the subject states again and deletes the first one that has
                    // no marks left. Deleting shifts the indexes, so the scan restarts. A pass
                    // that drops nothing ends the loop. For example, with states 0..2 and state 1
                    // empty, the first pass drops it and the second scans two states and stops.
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
            // The membership is found again because the mark handling moved the cursor, and
            // DeleteLocoTree removes it with what hangs under it.
            if (dropLoco) {
                if (FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
                if (DeleteLocoTree(op) < 0) return -1;
            }
        }
        if (!positionText()) return BBS_FAIL(op, "FindKey");
        // The text's flag bits choose which of the user's lists it is on. Key 1 always applies.
        // Key 3, keyed by date, applies when bit 0 is set. Key 2 applies when bit 1 is set and bit
        // 2 is clear, or bit 19 is set and bit 20 is clear. Key 4 applies when bits 19 and 21 are
        // both set. For flags 0x2 this gives keys 1 and 2.
        bool letterUnread = (flags >> 1 & 1) && !(flags >> 2 & 1);
        bool confirmOpen = (flags >> 19 & 1) && !(flags >> 20 & 1);
        struct { int key; bool when; } lists[] = {
            {1, true}, {3, bool(flags & 1)}, {2, letterUnread || confirmOpen},
            {4, (flags >> 19 & 1) && (flags >> 21 & 1)},
        };
        for (const auto& l : lists) {
            if (!l.when) continue;
            // Each unlink is matched to this user's row, and the text is found again afterwards
            // because the FindParent walk moves the cursors.
            if (UnlinkFromRow(*this, TABLE_TEXT, TABLE_USER, l.key, l.key == 3 ? date : textId, pBlk, pRec) < 0)
                return BBS_FAIL(op, "UnRelate");
            if (!positionText()) return BBS_FAIL(op, "FindKey");
        }
    }
    if (!positionText()) return BBS_FAIL(op, "FindKey");
    // Parts, comment links and recipients under the text.
    for (;;) {
        // Objects under key 3 are only unlinked and their rows stay, unlike those under keys 1 and
        // 2 below, which are also deleted. Index 0 is taken each round because every unlink
        // shortens the list, until the count reaches zero.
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
        // Reply rows under the text are unlinked and deleted the same way, always from index 0.
        long n = GetCount(TABLE_REPLY, TABLE_TEXT, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (n == 0) break;
        uint32_t k = 0;
        if (FindIndex(TABLE_REPLY, TABLE_TEXT, 1, 0, &k) < 0) return BBS_FAIL(op, "FindIndex");
        if (UnRelate(TABLE_REPLY, TABLE_TEXT, 1, long(k)) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_REPLY) < 0) return BBS_FAIL(op, "Delete");
    }
    for (;;) {
        // The text is found again on each round, since DeleteCurrentRece may move the cursors
        // before the next count.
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
    // The conference lists the text under key 0 by id, key 1 by number, key 2 by date and key 4 by
    // order. Key 3 goes through UnlinkIfLinked with -1 because the text need not be on that list.
    const struct { int key; long value; } confKeys[] = {{0, textId}, {1, number}, {2, date}, {4, order}};
    for (const auto& k : confKeys)
        if (UnRelate(TABLE_TEXT, TABLE_CONF, k.key, k.value) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnlinkIfLinked(TABLE_TEXT, TABLE_CONF, 3, -1) < 0) return BBS_FAIL(op, "UnRelate");
    // The subject row's position is remembered before the unlinks so that it can be recognised
    // among the conference's subjects once the text is gone. The text is unlinked from that row
    // under the same four keys.
    bool hadSubject = FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0;
    int32_t sBlk = CurrentBlock(TABLE_SUBJ);
    uint16_t sRec = CurrentRecord(TABLE_SUBJ);
    if (hadSubject)
        for (const auto& k : confKeys)
            if (UnlinkFromRow(*this, TABLE_TEXT, TABLE_SUBJ, k.key, k.value, sBlk, sRec) < 0)
                return BBS_FAIL(op, "UnRelate");
    // On the service lists, key 1 is keyed by the text's number and keys 2, 3, 4 and 7 by its id.
    // Each is unlinked only when linked.
    for (int key : {1, 2, 3, 4, 7}) {
        long value = key == 1 ? number : textId;
        if (UnlinkIfLinked(TABLE_TEXT, TABLE_BBS, key, value) < 0) return BBS_FAIL(op, "UnRelate");
    }
    // The author-per-conference row is remembered the same way, then the text leaves it and the
    // author's key 5 list, both keyed by date.
    bool hadUsco = FindParent(TABLE_TEXT, TABLE_USCO, 1, 0) == 0;
    int32_t uBlk = CurrentBlock(TABLE_USCO);
    uint16_t uRec = CurrentRecord(TABLE_USCO);
    if (hadUsco && UnRelate(TABLE_TEXT, TABLE_USCO, 1, date) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnlinkIfLinked(TABLE_TEXT, TABLE_USER, 5, date) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_TEXT) < 0) return BBS_FAIL(op, "Delete");
    // A subject or an author-per-conference row without texts goes too.
    if (hadSubject) {
        // The conference's subjects are walked to find the remembered row. The walk stops at that
        // row whether or not it is deleted; it is deleted only when no texts remain under it.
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
        // The author row counts only when it is found through the author's person and this
        // conference and is the same row that held the text; it is removed when its text list is
        // empty.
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
        // Bit 12 decides whether the commented number is looked up among the whole service's texts
        // or among those of the conference CommentConf. Several texts can share a number, so the
        // scan runs forward from the index found and back from the one before, while the keys
        // match. For example, at=5 with matches at 5 and 6 covers 5 and 6, then 4 and stops. A
        // failed GetIndex (at < 0) skips the scan.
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
                    // Counts the replies of the text just positioned at index i, and only the
                    // first reply naming this text is removed.
                    long replies = GetCount(TABLE_REPLY, TABLE_TEXT, 1);
                    for (long k = 0; k < replies; ++k) {
                        unsigned char reply[Reply::Size];
                        uint32_t rk = 0;
                        if (FindIndex(TABLE_REPLY, TABLE_TEXT, 1, k, &rk) < 0) return BBS_FAIL(op, "FindIndex");
                        if (FetchCurrent(TABLE_REPLY, reply, Reply::Size) < 0) return BBS_FAIL(op, "Fetch");
                        // The link names this very text: where numbers are per
                        // newsgroup another text may carry the same number.
                        if (GetI32(reply, Reply::TextId) != textId) continue;
                        if (UnRelate(TABLE_REPLY, TABLE_TEXT, 1, long(rk)) < 0) return BBS_FAIL(op, "UnRelate");
                        if (Delete(TABLE_REPLY) < 0) return BBS_FAIL(op, "Delete");
                        break;
                    }
                }
        }
    }
    // A conference left without texts leaves the service's key 3 list, the list CleanTexts walks,
    // which is why CleanTexts clamps its position.
    if (FindBbs(bbsId) != 0 || FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0)
        return BBS_FAIL(op, "FindKey");
    if (GetCount(TABLE_TEXT, TABLE_CONF, 0) == 0 && UnlinkIfLinked(TABLE_CONF, TABLE_BBS, 3, confId) < 0)
        return BBS_FAIL(op, "UnRelate");
    if (removed) ++*removed;
    return 0;
}

// ---- the maintenance clean, one small step per call ---------------------------

namespace {
// Seconds per day, used to turn the kept days into an oldest kept date.
constexpr uint32_t kDay = 86400;

long long MicrosSince(std::chrono::steady_clock::time_point t0) {
    // Elapsed time on the steady clock, in microseconds.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

void cBbs::NoteHold(long long micros) {
    // Keeps the longest hold without a lock. On failure compare_exchange_weak reloads seen, so the
    // loop ends once the stored value is at least micros. For example, with 300 stored and micros
    // 500, it stores 500; a later 400 then sees 500 and stops.
    long long seen = m_longestHold.load();
    while (micros > seen && !m_longestHold.compare_exchange_weak(seen, micros)) {
    }
}

cBbs::cCleanCounts cBbs::CleanCounts() const {
    // The counts and the phase are copied under the same mutex that StartClean and step 2 use, so
    // the reader gets one consistent snapshot.
    std::lock_guard<std::mutex> lock(m_textMutex);
    cCleanCounts c = m_clean.counts;
    c.phase = m_clean.phase;
    return c;
}

int cBbs::StartClean(int slot, int32_t bbsId) {
    // The slot's service is set first. The whole state, including the text tree caches, is reset
    // under the mutex before step 0 runs.
    if (SetBbs(slot, bbsId) < 0) return -1;
    {
        std::lock_guard<std::mutex> lock(m_textMutex);
        m_clean = cCleanState();
        m_clean.bbsId = bbsId;
        m_clean.slot = slot;
        m_tree.clear();
        m_treeIndex.clear();
        m_treeConf = 0;
    }
    m_longestHold = 0;
    return Clean(slot, 0);
}

// A read-only step that snapshots the service row and the list sizes. The conferences (key 3) and
// persons (key 1) are then walked from their last index down, and the last-seen list (key 4) from
// index 0 up.
int cBbs::CleanStep0(int slot) {
    static const char* op = "Clean";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    cCleanState& c = m_clean;
    c.now = CurrentTime();
    c.bbs.assign(Bbs::Size, 0);
    if (FindBbs(c.bbsId) != 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_BBS, c.bbs.data(), Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    c.confCount = GetCount(TABLE_CONF, TABLE_BBS, 3);
    c.seenCount = GetCount(TABLE_CONF, TABLE_BBS, 4);
    long persons = GetCount(TABLE_USER, TABLE_BBS, 1);
    c.localUsers = GetCount(TABLE_USER, TABLE_BBS, 2);
    if (c.confCount < 0 || c.seenCount < 0 || persons < 0 || c.localUsers < 0) return BBS_FAIL(op, "GetCount");
    c.confPos = c.confCount - 1;
    c.textPos = -1;
    c.confId = 0;
    c.personPos = persons - 1;
    c.seenPos = 0;
    c.phase = 1;
    c.counts = cCleanCounts();
    EndRead();
    return 0;
}

// Phase 1: one text of the current conference, newest first.
int cBbs::CleanTexts(int slot) {
    static const char* op = "Clean";
    cCleanState& c = m_clean;
    // With all conferences done, service flag bit 1 decides whether the persons phase runs or
    // phase 3 follows at once.
    if (c.confPos < 0) {
        c.phase = GetBit(c.bbs.data(), Bbs::Flags, 1) ? 2 : 3;
        return 0;
    }
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindBbs(c.bbsId) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char conf[Conf::Size];
    // confId 0 means a new conference. confPos is clamped because RemoveText can take emptied
    // conferences off the key 3 list.
    if (c.confId == 0) {
        long n = GetCount(TABLE_CONF, TABLE_BBS, 3);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        if (c.confPos >= n) c.confPos = n - 1;
        if (c.confPos < 0) return Commit() < 0 ? BBS_FAIL(op, "Commit") : 0;
        if (FindIndex(TABLE_CONF, TABLE_BBS, 3, c.confPos) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
        c.confId = GetI32(conf, Conf::Id);
        bool own = GetBit(conf, Conf::Flags, Conf::OwnCleanBit);
        // The kept days and the maximum come from the conference when its own-clean bit is set,
        // otherwise from the service. oldest is clamped at 0. For example, now=1,000,000 with 30
        // days gives 1,000,000-2,592,000 < 0, so oldest is 0 and no text is too old.
        long days = own ? GetI32(conf, Conf::KeepDays) : GetI32(c.bbs.data(), Bbs::KeepDays);
        c.maxTexts = own ? GetI32(conf, Conf::MaxTexts) : GetI32(c.bbs.data(), Bbs::MaxTexts);
        int64_t oldest = c.now - int64_t(days) * kDay;
        c.oldest = oldest < 0 ? 0 : uint32_t(oldest);
        c.inactive = false;
        // With service flag bit 3, a conference that no local user is a member of counts as
        // inactive, and none of its texts are kept by date.
        if (GetBit(c.bbs.data(), Bbs::Flags, 3)) {
            c.inactive = true;
            for (long i = 0; i < c.localUsers && c.inactive; ++i) {
                if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
                int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(c.confId));
                if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
                if (r == 0) c.inactive = false;
            }
            ClearError();
        }
        c.counts.kept = 0;
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(c.confId)) != 0) return BBS_FAIL(op, "FindKey");
        // Texts are walked on the date list (key 2) from the last index down. The kept counter
        // restarts for each conference, so the maximum applies per conference.
        c.textCount = GetCount(TABLE_TEXT, TABLE_CONF, 2);
        if (c.textCount < 0) return BBS_FAIL(op, "GetCount");
        c.textPos = c.textCount - 1;
    } else {
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(c.confId)) != 0) return BBS_FAIL(op, "FindKey");
        if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    }
    // The conference is finished, and the next call takes the one below it.
    if (c.textPos < 0) {
        c.confId = 0;
        --c.confPos;
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        return 0;
    }
    if (FindIndex(TABLE_TEXT, TABLE_CONF, 2, c.textPos) < 0) return BBS_FAIL(op, "FindIndex");
    --c.textPos;
    std::vector<unsigned char> text(Text::Size);
    if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
    uint32_t tf = GetU32(text.data(), Text::Flags);
    // Texts with bit 13 set are neither kept nor removed, and they do not count toward the
    // maximum.
    if (!(tf >> 13 & 1)) {
        unsigned char subj[Subj::Size] = {};
        if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0 && FetchCurrent(TABLE_SUBJ, subj, Subj::Size) < 0)
            return BBS_FAIL(op, "Fetch");
        uint32_t sf = GetU32(subj, Subj::Flags);
        bool deletion = tf >> 6 & 1;
        // A text is always kept for text bit 0 or 5, or for subject bit 0 unless text bit 6 is
        // set. Otherwise it needs a date at or after oldest, fewer than maxTexts already kept, no
        // text bit 6, no subject bit 1 and an active conference. With maxTexts 2, the third recent
        // text is removed. Without a subject, subj stays zero-filled.
        bool keep = (tf & 1) || (tf >> 5 & 1) || ((sf & 1) && !deletion) ||
                    (GetU32(text.data(), Text::Date) >= c.oldest && c.counts.kept < c.maxTexts && !deletion &&
                     !(sf >> 1 & 1) && !c.inactive);
        if (keep) {
            ++c.counts.kept;
        } else {
            // The text is found by id again because FindParent moved the cursors. Service flag bit
            // 0 decides whether unread texts are removed anyway.
            if (FindKey(TABLE_TEXT, TABLE_CONF, 0, GetU32(text.data(), Text::Id)) != 0) return BBS_FAIL(op, "FindKey");
            bool force = GetBit(c.bbs.data(), Bbs::Flags, 0);
            if (RemoveText(slot, conf, text.data(), int(c.localUsers), &c.counts.texts, force) < 0) return -1;
        }
    }
    ClearError();
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Phase 2: one person, from the last to the first. A person that nothing
// refers to goes, with its aux items.
int cBbs::CleanPersons(int slot) {
    static const char* op = "Clean";
    cCleanState& c = m_clean;
    if (c.personPos < 0) {
        c.phase = 3;
        return 0;
    }
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindBbs(c.bbsId) != 0) return BBS_FAIL(op, "FindKey");
    long n = GetCount(TABLE_USER, TABLE_BBS, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    // The list can shrink between calls, so the position is clamped.
    if (c.personPos >= n) c.personPos = n - 1;
    if (c.personPos < 0) return Commit() < 0 ? BBS_FAIL(op, "Commit") : 0;
    if (FindIndex(TABLE_USER, TABLE_BBS, 1, c.personPos) < 0) return BBS_FAIL(op, "FindIndex");
    --c.personPos;
    unsigned char user[User::ShortSize];
    if (FetchCurrent(TABLE_USER, user, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
    uint32_t uf = GetU32(user, User::Flags);
    // Local, kept and friend persons stay. Any other person stays only while an author row, a text
    // (key 5), a recipient or a sender row refers to it.
    bool keep = (uf >> User::LocalBit & 1) || (uf >> User::KeepBit & 1) || (uf >> User::FriendBit & 1);
    const struct { int table, key; } refs[] = {
        {TABLE_USCO, 1}, {TABLE_TEXT, 5}, {TABLE_RECE, 1}, {TABLE_SENR, 0}, {TABLE_SENR, 1}};
    for (const auto& r : refs) {
        if (keep) break;
        long k = GetCount(r.table, TABLE_USER, r.key);
        if (k < 0) return BBS_FAIL(op, "GetCount");
        keep = k > 0;
    }
    if (!keep) {
        // Aux items go first. The person then leaves service keys 1 and 5 at its current position,
        // key 3 by id, and key 4 by number only when the number is non-zero.
        if (DeleteAuxiUnder(op, TABLE_USER) < 0) return -1;
        int32_t id = GetI32(user, User::Id), number = GetI32(user, User::Number);
        if (UnRelate(TABLE_USER, TABLE_BBS, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnRelate(TABLE_USER, TABLE_BBS, 5, -1) < 0) return BBS_FAIL(op, "UnRelate");
        if (UnRelate(TABLE_USER, TABLE_BBS, 3, id) < 0) return BBS_FAIL(op, "UnRelate");
        if (number && UnlinkIfLinked(TABLE_USER, TABLE_BBS, 4, number) < 0) return BBS_FAIL(op, "UnRelate");
        if (Delete(TABLE_USER) < 0) return BBS_FAIL(op, "Delete");
        ++c.counts.persons;
    }
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Phase 3: conferences in last-seen order up to the last complete list.
int cBbs::CleanConfs(int slot) {
    static const char* op = "Clean";
    cCleanState& c = m_clean;
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindBbs(c.bbsId) != 0) return BBS_FAIL(op, "FindKey");
    long n = GetCount(TABLE_CONF, TABLE_BBS, 4);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    // Conferences are taken in last-seen order. Entries with no time are skipped, and the phase
    // ends at the first one seen at or after the service's list time.
    if (c.seenPos >= n) {
        c.phase = 4;
        return Commit() < 0 ? BBS_FAIL(op, "Commit") : 0;
    }
    uint32_t seen = 0;
    if (FindIndex(TABLE_CONF, TABLE_BBS, 4, c.seenPos, &seen) < 0) return BBS_FAIL(op, "FindIndex");
    unsigned char conf[Conf::Size];
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (seen == 0) {
        ++c.seenPos;
    } else if (seen >= GetU32(c.bbs.data(), Bbs::ListTime)) {
        c.phase = 4;
    } else {
        long texts = GetCount(TABLE_TEXT, TABLE_CONF, 0);
        if (texts < 0) return BBS_FAIL(op, "GetCount");
        // A conference that still has texts stays. Otherwise service flag bit 2 decides between
        // deleting it, with its recipients and senders, and only setting its gone bit. After a
        // deletion seenPos is not advanced, since the next entry moves into the same index.
        if (texts > 0) {
            ++c.seenPos;
        } else if (GetBit(c.bbs.data(), Bbs::Flags, 2)) {
            if (DeleteReceUnderConf(op) < 0 || DeleteSenrUnderConf(op) < 0) return -1;
            if (DelConf(slot, GetI32(conf, Conf::Id), true) < 0) return -1;
            ++c.counts.confs;
        } else {
            ++c.seenPos;
            if (!GetBit(conf, Conf::Flags, Conf::GoneBit)) {
                SetBit(conf, Conf::Flags, Conf::GoneBit, true);
                if (Update(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Update");
            }
        }
    }
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Phase 4: log entries older than the kept days and link history entries
// marked for removal, each in committed slices of its own.
int cBbs::CleanHistory(int slot) {
    cCleanState& c = m_clean;
    // Returning 1 reports the clean finished, and phase 5 makes any later step 1 return 1 as well.
    if (DelLogOld(slot, c.now, false) < 0) return -1;
    if (DelUrlMarked(slot, false) < 0) return -1;
    c.phase = 5;
    return 1;
}

// Step 0 counts and resets; step 1 does one small piece of the current
// phase and gives 1 when the clean has finished; step 2 ends it and tells
// the progress window, which reads the counts with CleanCounts.
int cBbs::Clean(int slot, int step) {
    // Every step is timed, so NoteHold keeps the longest single step the clean took.
    auto t0 = std::chrono::steady_clock::now();
    int r = 0;
    if (step == 0) {
        r = CleanStep0(slot);
    } else if (step == 1) {
        switch (m_clean.phase) {
        case 1: r = CleanTexts(slot); break;
        case 2: r = CleanPersons(slot); break;
        case 3: r = CleanConfs(slot); break;
        case 4: r = CleanHistory(slot); break;
        default: r = 1; break;
        }
    } else {
        // The count of removed texts and the service are read under the mutex and posted to the
        // thread as UM_CLEAN_ENDED.
        long texts = 0;
        int32_t bbsId = 0;
        {
            std::lock_guard<std::mutex> lock(m_textMutex);
            texts = m_clean.counts.texts;
            bbsId = m_clean.bbsId;
        }
        PostThreadMessage(UM_CLEAN_ENDED, bbsId, texts);
    }
    NoteHold(MicrosSince(t0));
    return r;
}
