// The text search and the conference search, each on a worker thread with
// its progress cells and the store's search flag; their result lists (the
// own person's found texts, key 1; the searched folders and conferences,
// person key 5 and folder key 2).
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "store/Collate.h"

using namespace store;

namespace {

// A search slice ends after this long, so that the windows get the store's
// lock between slices.
constexpr auto kSliceTime = std::chrono::milliseconds(20);

// Works on a copy. Each byte is passed through FoldLatin1, so the needle and the text being
// searched are folded the same way before comparing.
std::string Lower(std::string s) {
    for (char& ch : s) ch = char(FoldLatin1(static_cast<unsigned char>(ch)));
    return s;
}

// An empty needle never matches. Only the text being searched is folded here, so in a
// case-insensitive search the caller must pass an already folded needle, as StartFindText and
// FindCo do.
bool Contains(const std::string& hay, const std::string& needle, bool caseSensitive) {
    if (needle.empty()) return false;
    return (caseSensitive ? hay : Lower(hay)).find(needle) != std::string::npos;
}

}  // namespace

void cBbs::JoinSearch() {
    // Blocks until the running worker returns. This must come before m_searchJob is reset, because
    // destroying a std::thread that is still joinable calls std::terminate.
    if (m_searchJob && m_searchJob->thread.joinable()) m_searchJob->thread.join();
}

// The previous search's job goes before the flag is cleared: its end sets
// the flag.

int cBbs::StartFindText(int slot, const std::string& text, bool caseSensitive, bool subject, bool body,
                        bool header, bool oneConf, int32_t confId, uint32_t fromDate, uint32_t toDate) {
    JoinSearch();
    m_searchJob.reset();
    m_search.slot = slot;
    // The needle is cut to its first 79 characters and, unless the search is case-sensitive,
    // folded once here rather than for every text.
    m_search.text = caseSensitive ? text.substr(0, 79) : Lower(text.substr(0, 79));
    m_search.caseSensitive = caseSensitive;
    m_search.subject = subject;
    m_search.body = body;
    m_search.header = header;
    m_search.oneConf = oneConf;
    m_search.confId = confId;
    m_search.fromDate = fromDate;
    m_search.toDate = toDate;
    // A flag of 0 means the search is running. FindTe and SearchOneConf stop once it is nonzero,
    // and the thread sets it to 1 when FindTe returns, whether it succeeded or failed.
    m_searchFlag = 0;
    m_searchJob = std::make_unique<cSearchJob>();
    m_searchJob->flag = &m_searchFlag;
    // The lambda captures this, so JoinSearch must run before the cBbs object goes away.
    m_searchJob->thread = std::thread([this]() {
        PostThreadMessage(UM_JOB1_STARTED);
        FindTe();
        m_searchFlag = 1;
    });
    return 0;
}

// Whether the current text matches: its subject, else its parts.
int cBbs::TextMatches(const unsigned char* text, const std::string& needle) {
    const cSearchState& s = m_search;
    if (s.subject) {
        unsigned char subj[Subj::Size] = {};
        if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0 && FetchCurrent(TABLE_SUBJ, subj, Subj::Size) >= 0 &&
            Contains(GetText(subj, Subj::Text, Subj::TextCap), needle, s.caseSensitive))
            return 1;
    }
    if (!s.body && !s.header) return 0;
    (void)text;
    // A negative count runs no passes and returns 0. For each part, the header record is read by
    // position in the key-1 list, and its data at the same position in the key-2 list.
    long parts = GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
    std::vector<unsigned char> data;
    for (long i = 0; i < parts; ++i) {
        unsigned char header[Object::Size];
        if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, i) < 0) return -1;
        if (FetchCurrent(TABLE_OBJECT, header, Object::Size) < 0) return -1;
        // Bit 0 of the header's flags marks a header part. A part is skipped when its kind was not
        // selected.
        bool isHeader = GetBit(header, Object::Flags, 0);
        if (isHeader ? !s.header : !s.body) continue;
        if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, i) < 0) return -1;
        // The result of a Fetch with no buffer is taken as the part's length and sizes the buffer.
        // An empty part is searched as an empty string, which never matches.
        int n = Fetch(TABLE_OBJECT, nullptr, 0);
        if (n < 0) return -1;
        data.assign(size_t(n), 0);
        if (n > 0 && Fetch(TABLE_OBJECT, data.data(), n) < 0) return -1;
        if (Contains(std::string(data.begin(), data.end()), needle, s.caseSensitive)) return 1;
    }
    return 0;
}

// Method: a conference's texts are read in date order in slices of at most
// kSliceTime, each its own transaction; a found text goes under the own
// person (key 1) with the running counter, so the list keeps the order of
// finding.
int cBbs::SearchOneConf(int slot, int32_t confId, int32_t personId, long* found) {
    static const char* op = "FindTe";
    cUtil util;
    int32_t bbsId = 0;
    // count starts at 1 so the outer loop runs once and reads the real text count inside the
    // transaction.
    long pos = 0, count = 1;
    std::vector<unsigned char> text(Text::Size);
    while (pos < count) {
        if (m_searchFlag.load()) return 0;
        auto t0 = std::chrono::steady_clock::now();
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
        // The service id is read once, from the row current in the first slice. Every slice,
        // including the first, then positions the service and conference again by their ids.
        if (!bbsId) {
            unsigned char bbs[Bbs::Size];
            if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
            bbsId = GetI32(bbs, Bbs::Id);
        }
        // If the service or the conference is no longer found, the search of this conference ends
        // with 0 instead of failing.
        if (FindBbs(bbsId) != 0 || FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) {
            ClearError();
            Commit();
            return 0;
        }
        // The count is read again in every slice, so the loop follows texts added or removed
        // between slices.
        count = GetCount(TABLE_TEXT, TABLE_CONF, 2);
        if (count < 0) return BBS_FAIL(op, "GetCount");
        while (pos < count && std::chrono::steady_clock::now() - t0 < kSliceTime && !m_searchFlag.load()) {
            // The conference is positioned again for every text because TextMatches and the
            // relating below move the cursors.
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
            if (FindIndex(TABLE_TEXT, TABLE_CONF, 2, pos) < 0) return BBS_FAIL(op, "FindIndex");
            // pos is advanced before progress is shown, so after the third of ten texts the
            // progress reads 3 of 10.
            ++pos;
            util.Progress(PROGRESS_SEARCH_TEXT).Set(int(pos), int(count));
            if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
            uint32_t date = GetU32(text.data(), Text::Date);
            // A date bound of 0 means no bound on that side.
            if (m_search.fromDate && date < m_search.fromDate) continue;
            if (m_search.toDate && date > m_search.toDate) continue;
            int m = TextMatches(text.data(), m_search.text);
            if (m < 0) return BBS_FAIL(op, "Fetch");
            if (m == 0) continue;
            if (FindPerson(personId) != 0) return BBS_FAIL(op, "FindKey");
            if (FindKey(TABLE_TEXT, TABLE_USER, 1, 0) == DB_ERROR) return BBS_FAIL(op, "FindKey");
            // Positioning the person moves the cursors, so the found text is positioned again at
            // pos - 1 before it is related to the person.
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0 ||
                FindIndex(TABLE_TEXT, TABLE_CONF, 2, pos - 1) < 0)
                return BBS_FAIL(op, "FindIndex");
            // The counter is not reset here. It keeps increasing across conferences and searches
            // until FindClear sets it to 0.
            if (Relate(TABLE_TEXT, TABLE_USER, 1, uint32_t(m_search.counter++)) < 0) return BBS_FAIL(op, "Relate");
            ++*found;
        }
        ClearError();
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        // NoteHold is given the length of the slice's transaction in microseconds.
        NoteHold(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    return 0;
}

int cBbs::FindTe() {
    static const char* op = "FindTe";
    cUtil util;
    int slot = m_search.slot;
    // When no field is selected, the method returns before reading anything.
    m_longestHold = 0;
    if (!m_search.subject && !m_search.body && !m_search.header) return 0;
    std::vector<int32_t> confs;
    if (m_search.oneConf) {
        confs.push_back(m_search.confId);
    } else {
        if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
        RestoreStatus(slot, -1);
        long n = GetCount(TABLE_CONF, TABLE_BBS, 3);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        // The conferences are read from the key-3 list, last position first, inside one read
        // transaction. Each is then searched in its own transactions.
        for (long i = n - 1; i >= 0; --i) {
            uint32_t id = 0;
            if (FindIndex(TABLE_CONF, TABLE_BBS, 3, i, &id) < 0) return BBS_FAIL(op, "FindIndex");
            confs.push_back(int32_t(id));
        }
        EndRead();
    }
    int32_t personId = SlotUserId(slot);
    long found = 0;
    // The flag is checked between conferences. A stop request therefore ends the search after the
    // current slice, and the found list keeps whatever was related so far.
    for (size_t i = 0; i < confs.size() && !m_searchFlag.load(); ++i) {
        util.Progress(PROGRESS_SEARCH_CONF).Set(int(i + 1), int(confs.size()));
        if (SearchOneConf(slot, confs[i], personId, &found) < 0) return -1;
    }
    return 0;
}

int cBbs::FindClear(int slot) {
    static const char* op = "FindClear";
    for (;;) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
        if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_TEXT, TABLE_USER, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        // Each transaction unlinks at most 500 found texts, from the end of the list so the
        // positions still to be taken stay valid. With 1200 found, the passes take 500, 500 and
        // 200.
        for (int i = 0; i < 500 && n > 0; ++i, --n) {
            uint32_t key = 0;
            if (FindIndex(TABLE_TEXT, TABLE_USER, 1, n - 1, &key) < 0) return BBS_FAIL(op, "FindIndex");
            if (UnRelate(TABLE_TEXT, TABLE_USER, 1, long(key)) < 0) return BBS_FAIL(op, "UnRelate");
        }
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        // The count is read again at the start of each pass. When nothing is found, one empty
        // transaction runs before the loop ends.
        if (n == 0) break;
    }
    // The counter restarts at 0 only after the list is empty, so new keys cannot collide with keys
    // still in the list.
    m_search.counter = 0;
    return 0;
}

// ---- the conference search ------------------------------------------------------

int cBbs::StartFindConf(int slot) {
    JoinSearch();
    m_searchJob.reset();
    m_search.slot = slot;
    m_searchFlag = 0;
    m_searchJob = std::make_unique<cSearchJob>();
    m_searchJob->flag = &m_searchFlag;
    m_searchJob->thread = std::thread([this]() {
        // Follows the same sequence as StartFindText: join, reset, clear the flag, then run FindCo
        // on a new thread that sets the flag when it ends.
        PostThreadMessage(UM_JOB2_STARTED);
        FindCo();
        m_searchFlag = 1;
    });
    return 0;
}

// When held is true, the caller's transaction is used. FindCo passes true, so each conference is
// listed in the same transaction that tested it.
int cBbs::FoundConf(int slot, const unsigned char* conf, bool held) {
    static const char* op = "FoundConf";
    if (!held) {
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    int32_t own = SlotUserId(slot), confId = GetI32(conf, Conf::Id);
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char group[Group::Size];
    // A negative result fails. A result above zero lists nothing, but the transaction is still
    // committed.
    int r = FindConfFolder(0, own, group);
    if (r < 0) return BBS_FAIL(op, "FindParent");
    if (r == 0) {
        // Folder current: the conference into its key-2 list, the folder into
        // the person's key-5 list, each once.
        bool listed = false;
        // The loop walks every folder that already holds the conference in its key-2 list, so a
        // conference found twice is related only once.
        for (int n = 0;; ++n) {
            int p = FindParent(TABLE_CONF, TABLE_GROUP, 2, n);
            if (p == DB_NOTFOUND) break;
            if (p < 0) return BBS_FAIL(op, "FindParent");
            unsigned char g[Group::Size];
            if (FetchCurrent(TABLE_GROUP, g, Group::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (GetI32(g, Group::Id) == GetI32(group, Group::Id)) listed = true;
        }
        // The folder is made current under the own person through key 2, which the Relate below
        // needs.
        if (PositionOwnPerson(slot) != 0 || FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(GetI32(group, Group::Id))) != 0)
            return BBS_FAIL(op, "FindKey");
        if (!listed) {
            if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
            if (Relate(TABLE_CONF, TABLE_GROUP, 2) < 0) return BBS_FAIL(op, "Relate");
        }
        bool inList = false;
        // Every person holding the folder in the key-5 list is checked. The folder is added to the
        // own person's list only when it is not there yet.
        for (int n = 0;; ++n) {
            int p = FindParent(TABLE_GROUP, TABLE_USER, 5, n);
            if (p == DB_NOTFOUND) break;
            if (p < 0) return BBS_FAIL(op, "FindParent");
            unsigned char u[User::ShortSize];
            if (FetchCurrent(TABLE_USER, u, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
            if (GetI32(u, User::Id) == own) inList = true;
        }
        if (!inList) {
            if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
            if (Relate(TABLE_GROUP, TABLE_USER, 5) < 0) return BBS_FAIL(op, "Relate");
        }
    }
    ClearError();
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::FindCo() {
    static const char* op = "FindCo";
    cUtil util;
    int slot = m_search.slot;
    unsigned char bbs[Bbs::Size], lubbs[Lubbs::Size] = {};
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t bbsId = GetI32(bbs, Bbs::Id);
    EndRead();
    // The search text and option bits come from the own user's per-service row. They are read
    // once, before the loop, so changes made during a running search are not picked up.
    if (GetLubbs(slot, lubbs, bbsId) < 0) return -1;
    std::string needle = Lower(GetText(lubbs, Lubbs::FindConf, Lubbs::FindConfCap));
    uint32_t options = GetU32(lubbs, Lubbs::Flags);
    int32_t own = SlotUserId(slot);
    // The flag is cleared again here, so a flag left set before the thread began its work cannot
    // stop the search.
    m_searchFlag = 0;
    long count = 1;
    for (long i = 0; i < count && !m_searchFlag.load(); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        // The count is read again in every transaction. If conferences are removed so that i
        // reaches the count, the loop commits and ends.
        count = GetCount(TABLE_CONF, TABLE_BBS, 2);
        if (count < 0) return BBS_FAIL(op, "GetCount");
        util.Progress(PROGRESS_CONF_SEARCH).Set(int(i), int(count));
        if (i >= count) {
            Commit();
            break;
        }
        unsigned char conf[Conf::Size];
        if (FindIndex(TABLE_CONF, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
        uint32_t cf = GetU32(conf, Conf::Flags);
        auto opt = [&](int b) { return bool(options >> b & 1); };
        // The name test is used only when the search text is not empty, so an empty search text
        // finds conferences only through the option bits.
        bool hit = !needle.empty() && Lower(GetText(conf, Conf::Name, Conf::NameCap)).find(needle) != std::string::npos;
        // Option bit 8 finds a conference whose flag bit 0 is clear and whose seen time is earlier
        // than the service's list time.
        hit = hit || (opt(8) && !(cf & 1) && GetU32(conf, Conf::SeenTime) < GetU32(bbs, Bbs::ListTime));
        // Each pair links an option bit to a conference flag bit. With option bit 10 and
        // conference flag bit 6 both set, the conference is a hit.
        static const struct { int option, flag; } flagged[] = {{9, 3}, {10, 6}, {11, 2}, {12, 5}, {13, 7}};
        for (const auto& f : flagged) hit = hit || (opt(f.option) && (cf >> f.flag & 1));
        // Option bits 6 and 7 are tested only when no earlier test has hit, and only if the own
        // person has a row for this conference. Option 7 hits when that row has texts under key 1,
        // and option 6 hits when its unread count is not zero.
        if (!hit && (opt(6) || opt(7)) && FindPerson(own) == 0 &&
            FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(GetI32(conf, Conf::Id))) == 0) {
            unsigned char loco[Loco::Size];
            if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
            hit = (opt(7) && GetCount(TABLE_TEXT, TABLE_LOCO, 1) > 0) || (opt(6) && GetI32(loco, Loco::Unread) != 0);
        }
        ClearError();
        if (hit && FoundConf(slot, conf, true) < 0) return -1;
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        // Progress shows i of count before the test and i + 1 after it, so the last conference
        // ends at count of count.
        util.Progress(PROGRESS_CONF_SEARCH).Set(int(i + 1), int(count));
        NoteHold(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    return 0;
}

int cBbs::FindCoClear(int slot) {
    static const char* op = "FindCoClear";
    // The whole clearing runs in one transaction.
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    // Each pass takes the folder at position 0 in the own person's key-5 list and empties that
    // folder's key-2 conference list from the end. It then removes the folder from the person's
    // list, until no folder is left.
    for (;;) {
        if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
        long folders = GetCount(TABLE_GROUP, TABLE_USER, 5);
        if (folders < 0) return BBS_FAIL(op, "GetCount");
        if (folders == 0) break;
        if (FindIndex(TABLE_GROUP, TABLE_USER, 5, 0) < 0) return BBS_FAIL(op, "FindIndex");
        for (;;) {
            long n = GetCount(TABLE_CONF, TABLE_GROUP, 2);
            if (n < 0) return BBS_FAIL(op, "GetCount");
            if (n == 0) break;
            if (FindIndex(TABLE_CONF, TABLE_GROUP, 2, n - 1) < 0) return BBS_FAIL(op, "FindIndex");
            if (UnRelate(TABLE_CONF, TABLE_GROUP, 2, -1) < 0) return BBS_FAIL(op, "UnRelate");
        }
        if (UnRelate(TABLE_GROUP, TABLE_USER, 5, -1) < 0) return BBS_FAIL(op, "UnRelate");
    }
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
