// TABLE_TEXT: fetched and locally written texts, letters and articles, the
// per-slot text lists, duplicate detection and the comment links made when
// a text arrives; temporary texts of the composer.
#include <cstring>
#include <vector>

#include "app/Strings.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"

using namespace store;

namespace {

// Parent table and key of each text list mode 1..11.
struct cTextList {
    // parent is the table the list hangs under and key the relation key its texts are ordered by
    // there; FixTextRelation hands both to callers and PositionList uses them to count, index and
    // walk the list.
    int parent, key;
    bool ownPerson;  // the list hangs under the logged-on user's own person
};
// Indexed by the mode itself, so row 0 is a filler and modes run 1..11. Keys follow the relations
// made when a text is stored: under a conference or subject key 4 is the order key, so mode 1
// lists the current conference's texts by order; mode 5 is the own person's key 3, where AddText
// relates locally written texts by date; mode 11 is an author's key 5 by date from LinkAuthor.
// Only modes 4, 5 and 10 hang under the logged-on user's own person.
const cTextList kLists[12] = {
    {0, 0, false},           {TABLE_CONF, 4, false}, {TABLE_SUBJ, 4, false}, {TABLE_USCO, 1, false},
    {TABLE_USER, 1, true},   {TABLE_USER, 3, true},  {TABLE_BBS, 2, false},  {TABLE_BBS, 3, false},
    {TABLE_BBS, 4, false},   {TABLE_BBS, 1, false},  {TABLE_USER, 2, true},  {TABLE_USER, 5, false},
};

// Mode 0 and anything above 11 are rejected, so row 0 of kLists is never used.
bool ValidMode(int mode) { return mode >= 1 && mode <= 11; }

// Compares the identifier fields of two text records, at most IdentCap bytes; strncmp stops at the
// first NUL, so a shorter terminated identifier compares correctly.
bool SameIdent(const unsigned char* a, const unsigned char* b) {
    return strncmp(reinterpret_cast<const char*>(a + Text::Ident),
                   reinterpret_cast<const char*>(b + Text::Ident), Text::IdentCap) == 0;
}

}  // namespace

// ---- text list of a slot ---------------------------------------------------

int cBbs::SetTextRelation(int slot, int mode) {
    // Slot numbers run 0..kSlots-1; anything else is reported and fails before the mode array is
    // touched.
    if (slot < 0 || slot >= kSlots) {
        Error("SetTextRelation", "Id to big");
        return BBS_FAIL("SetTextRelation", "SetTextRelation");
    }
    // m_textMode is read and written only under m_textMutex, the same lock GetTextRelation takes,
    // so a mode is never seen half-written.
    std::lock_guard<std::mutex> lock(m_textMutex);
    // The mode is stored as given (cut to int16_t) without a range check; an invalid mode is
    // caught later by ValidMode in the readers.
    m_textMode[size_t(slot)] = int16_t(mode);
    return 0;
}

int cBbs::GetTextRelation(int slot) {
    if (slot < 0 || slot >= kSlots) {
        Error("GetTextRelation", "Id to big");
        return BBS_FAIL("GetTextRelation", "GetTextRelation");
    }
    std::lock_guard<std::mutex> lock(m_textMutex);
    // May return 0 or an out-of-range value when no valid mode was set; callers check it with
    // ValidMode.
    return m_textMode[size_t(slot)];
}

// Gives the parent table and key of the slot's current list, or reports an invalid mode.
int cBbs::FixTextRelation(int slot, int* parent, int* key) {
    int mode = GetTextRelation(slot);
    // A negative mode passes through as -1 without a second report.
    if (mode < 0) return -1;
    if (!ValidMode(mode)) {
        Error("FixTextRelation", "Id to big");
        return BBS_FAIL("FixTextRelation", "FixTextRelation");
    }
    *parent = kLists[mode].parent;
    *key = kLists[mode].key;
    return 0;
}

// Inside a transaction with the slot restored: the list's parent becomes
// current where the list belongs to the own person. -1 for a bad mode
// (already reported), -2 when the own person is missing.
static int PositionList(cBbs& db, int slot, int mode, int32_t ownId, int* parent, int* key) {
    (void)slot;
    // Unlike FixTextRelation, an invalid mode is not reported here; the callers turn the -1 into
    // their own failure.
    if (!ValidMode(mode)) return -1;
    *parent = kLists[mode].parent;
    *key = kLists[mode].key;
    // For own-person lists the logged-on person is found under the service (TABLE_USER under
    // TABLE_BBS key 3 by id) so it becomes the current parent; the other lists rely on the
    // conference, subject or service left current by RestoreStatus.
    if (kLists[mode].ownPerson && db.FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(ownId)) != 0) return -2;
    return 0;
}

// Counts the texts in the slot's current list.
int cBbs::CntText(int slot) {
    static const char* op = "CntText";
    int mode = GetTextRelation(slot);
    // With an invalid mode FixTextRelation reports it and its failure value becomes the result, so
    // a count is never returned for a bad mode.
    if (!ValidMode(mode)) {
        int p, k;
        return FixTextRelation(slot, &p, &k);
    }
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    // The slot's saved cursors come back first, since the list's parent (conference, subject,
    // service) is taken from them.
    RestoreStatus(slot, -1);
    int parent = 0, key = 0;
    if (PositionList(*this, slot, mode, SlotUserId(slot), &parent, &key) < 0) return BBS_FAIL(op, "FindKey");
    // Counts the texts related under the current parent by the list's key.
    long n = GetCount(TABLE_TEXT, parent, key);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    // The read ends here only on success; every failure goes through BBS_FAIL.
    EndRead();
    return int(n);
}

// Counts the texts under a person's key 3, the list AddText relates locally written texts to;
// userId -1 stands for the slot's own user.
int cBbs::CntLocalText(int slot, int32_t userId) {
    static const char* op = "CntLocalText";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // -1 selects the slot's own user; any other id counts that person's local texts.
    if (FindPerson(userId == -1 ? SlotUserId(slot) : userId) != 0) return BBS_FAIL(op, "FindKey");
    long n = GetCount(TABLE_TEXT, TABLE_USER, 3);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// Finds the text whose `key` equals value in the slot's list, then gives its place in the list's
// own order. The search key may differ from the list key: e.g. find by id (key 0) in a conference,
// then return the index in its order-key (key 4) list. -1 means not found, not an error.
int cBbs::GetTextIndex(int slot, uint32_t value, int key) {
    static const char* op = "GetTextIndex";
    int mode = GetTextRelation(slot);
    if (!ValidMode(mode)) return -1;
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int parent = 0, listKey = 0;
    if (PositionList(*this, slot, mode, SlotUserId(slot), &parent, &listKey) < 0) return BBS_FAIL(op, "FindKey");
    int r = FindKey(TABLE_TEXT, parent, key, value);
    // A missing text ends the read quietly with -1, so callers can tell absence from failure only
    // by the error state.
    if (r == DB_NOTFOUND) {
        EndRead();
        return -1;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    // The found text is current, so its position is read in the list's own key order rather than
    // the search key's.
    long at = GetIndex(TABLE_TEXT, parent, listKey, -1);
    // A text that is not in the list gives -1; the error the lookup left is cleared so it is not
    // taken for a failure.
    if (at == DB_NOTFOUND || at < 0) {
        ClearError();
        EndRead();
        return -1;
    }
    EndRead();
    return int(at);
}

// With index >= 0 the text at that place in the slot's list is read; with a negative index the
// text already current in the slot's saved status is read. Each output buffer is optional (null
// skips it).
int cBbs::GetTextAt(int slot, long index, unsigned char* text, unsigned char* author, unsigned char* subj,
                  unsigned char* conf, unsigned char* mark, int slot2) {
    static const char* op = "GetText";
    int mode = GetTextRelation(slot);
    // Zero-filled so bytes not fetched never carry stale data.
    std::vector<unsigned char> row(Text::Size, 0);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // A negative index skips positioning: the text restored with the slot's cursors is the one
    // fetched.
    if (index >= 0) {
        int parent = 0, key = 0;
        if (PositionList(*this, slot, mode, SlotUserId(slot), &parent, &key) < 0)
            return BBS_FAIL(op, "FindKey");
        long n = GetCount(TABLE_TEXT, parent, key);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        // Past the end is -1 without an error: a list of 5 texts has indexes 0..4, so index 5 ends
        // the read and returns -1.
        if (index >= n) {
            EndRead();
            return -1;
        }
        if (FindIndex(TABLE_TEXT, parent, key, index) < 0) return BBS_FAIL(op, "FindIndex");
    }
    if (FetchCurrent(TABLE_TEXT, row.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
    // The slot remembers this text as current, so later calls with a negative index (or with the
    // slot's status restored) find it again.
    SaveStatus(slot, TABLE_TEXT);
    if (text) std::memcpy(text, row.data(), Text::Size);
    int32_t textId = GetI32(row.data(), Text::Id);
    if (subj) {
        // Each output is zeroed first; when the text has no subject (or, below, no conference,
        // author or mark) the buffer stays all zeros rather than failing.
        std::memset(subj, 0, Subj::Size);
        if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0 && FetchCurrent(TABLE_SUBJ, subj, Subj::Size) < 0)
            return BBS_FAIL(op, "Fetch");
    }
    int32_t confId = GetI32(row.data(), Text::ConfId);
    if (conf) {
        std::memset(conf, 0, Conf::Size);
        if (FindParent(TABLE_TEXT, TABLE_CONF, 0, 0) == 0 && FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0)
            return BBS_FAIL(op, "Fetch");
    }
    if (author) {
        std::memset(author, 0, User::ShortSize);
        // The author is looked up in the text's own service by person id; only the short user
        // record is copied.
        if (FindBbs(GetI32(row.data(), Text::BbsId)) == 0 && FindPerson(GetI32(row.data(), Text::Author)) == 0 &&
            Fetch(TABLE_USER, author, User::ShortSize) < 0)
            return BBS_FAIL(op, "Fetch");
    }
    if (mark) {
        std::memset(mark, 0, Lote::Size);
        // The mark is the own person's TABLE_LOTE row for this text under that person's
        // per-conference TABLE_LOCO row; it exists only where a mark was made, otherwise mark
        // stays zeroed.
        if (FindBbs(GetI32(row.data(), Text::BbsId)) == 0 && PositionOwnPerson(slot) == 0 &&
            FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) == 0 &&
            FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(textId)) == 0 &&
            FetchCurrent(TABLE_LOTE, mark, Lote::Size) < 0)
            return BBS_FAIL(op, "Fetch");
    }
    // The lookups above may leave a not-found error behind; it is cleared so the call counts as a
    // success.
    ClearError();
    // A second slot takes over this slot's position: the cursors saved at the fetch (the text
    // current) are restored, saved under slot2, and slot2 gets the same logged-on user under
    // m_slotMutex.
    if (slot2 >= 0 && slot2 < kSlots && slot2 != slot) {
        RestoreStatus(slot, -1);
        SaveStatus(slot2, -1);
        std::lock_guard<std::mutex> lock(m_slotMutex);
        m_slotUser[size_t(slot2)] = m_slotUser[size_t(slot)];
    }
    EndRead();
    return 0;
}

// ---- copies of a globally numbered text -----------------------------------

// Visits the texts under (parent, key) whose key equals value: first the one
// found and those after it, then those before it. The visitor sees each one
// current and returns < 0 to fail, 1 to stop.
template <class F>
static int ForEachWithKey(cBbs& db, int parent, int key, uint32_t value, F visit) {
    // FindKey makes some text with that key current (not necessarily the first), and GetIndex
    // gives its place among the sorted keys.
    int r = db.FindKey(TABLE_TEXT, parent, key, value);
    // No text with the key: nothing is visited and 0 is returned.
    if (r == DB_NOTFOUND) return 0;
    if (r < 0) return -1;
    long at = db.GetIndex(TABLE_TEXT, parent, key, long(value));
    if (at < 0) return -1;
    // The text found is current already: it is visited without a second
    // find, and the list is only walked when the visitor wants more.
    int first = visit();
    // 1 from the visitor stops the walk with 0; a negative value becomes -1.
    if (first != 0) return first < 0 ? -1 : 0;
    long count = db.GetCount(TABLE_TEXT, parent, key);
    if (count < 0) return -1;
    // Walks forward, then backward from the found place. Example with keys [3,5,5,5,7] found at
    // index 2: visits 2, then 3, stops at 4 (key 7), then 1, stops at 0 (key 3).
    for (int dir : {1, -1})
        for (long i = at + dir; i >= 0 && i < count; i += dir) {
            uint32_t k = 0;
            // FindIndex makes the i-th text current and gives its key; the keys are sorted, so the
            // first different key ends that direction.
            if (db.FindIndex(TABLE_TEXT, parent, key, i, &k) < 0) return -1;
            if (k != value) break;
            int v = visit();
            if (v != 0) return v < 0 ? -1 : 0;
        }
    return 0;
}

// Finds copies of a globally numbered text under the service (key 1, related only for texts with
// flag bit 12). `text` is both the filter and the output. With confs the conference of each
// matching copy is collected; without it the copy-th match (zero-based, in walk order) is copied
// into text. held means the caller already holds the read and restored cursors.
int cBbs::GetTextGlobal(int slot, int32_t number, unsigned char* text, long copy, int32_t* confs,
                        int confSize, bool held, bool save) {
    static const char* op = "GetTextGlobal";
    if (!held) {
        if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
        RestoreStatus(slot, -1);
    }
    // Date and identifier are taken before the walk because text is overwritten by the copy found;
    // a zero date or empty identifier matches any copy.
    uint32_t date = GetU32(text, Text::Date);
    std::string ident = GetText(text, Text::Ident, Text::IdentCap);
    std::vector<unsigned char> row(Text::Size);
    long found = 0;
    bool fetched = false;
    if (confs)
        for (int i = 0; i < confSize; ++i) confs[i] = 0;
    int r = ForEachWithKey(*this, TABLE_BBS, 1, uint32_t(number), [&]() {
        if (FetchCurrent(TABLE_TEXT, row.data(), Text::Size) < 0) return -1;
        if (date && GetU32(row.data(), Text::Date) != date) return 0;
        if (!ident.empty() && GetText(row.data(), Text::Ident, Text::IdentCap) != ident) return 0;
        // found counts every match, but only the first confSize conference ids are written.
        if (confs && found < confSize) confs[found] = GetI32(row.data(), Text::ConfId);
        // Copy 0 is the first match in walk order: the text FindKey found, then those after it,
        // then those before.
        if (!confs && found == copy) {
            std::memcpy(text, row.data(), Text::Size);
            fetched = true;
            if (save) SaveStatus(slot, TABLE_TEXT);
            ++found;
            return 1;
        }
        ++found;
        return 0;
    });
    if (r < 0) return BBS_FAIL(op, "FindIndex");
    if (!held) EndRead();
    // 0 when at least one copy matched, 1 when none did.
    if (confs) return found > 0 ? 0 : 1;
    return fetched ? 0 : 1;
}

// ---- adding a text ---------------------------------------------------------

// Method: the new text's number is checked against the stored texts of the
// conference with that number. The same identifier and date is the same
// text (a duplicate). A stored text with another identifier holds the
// number, so the new text tries the next one — and is checked there the same
// way, so that a renumbered text fetched again is still seen as a duplicate.
int cBbs::NextFreeNumber(unsigned char* text, bool* duplicate) {
    *duplicate = false;
    // The loop starts at the text's own number and only ever moves upward.
    uint32_t n = GetU32(text, Text::Number);
    uint32_t date = GetU32(text, Text::Date);
    std::vector<unsigned char> row(Text::Size);
    // Example: a text numbered 100 with identifier A, date D. At 100 a text with identifier B is
    // stored, so try 101; at 101 a text with A and D is stored: a duplicate. Had 101 been empty,
    // the text would take 101.
    for (;;) {
        bool otherIdent = false;
        int r = ForEachWithKey(*this, TABLE_CONF, 1, n, [&]() {
            if (FetchCurrent(TABLE_TEXT, row.data(), Text::Size) < 0) return -1;
            if (!SameIdent(row.data(), text)) {
                otherIdent = true;
                return 0;
            }
            // Same identifier and same date is the same text; the walk stops at once.
            if (GetU32(row.data(), Text::Date) == date) {
                *duplicate = true;
                return 1;
            }
            return 0;
        });
        if (r < 0) return -1;
        if (*duplicate) return 0;
        // No text with another identifier holds n: n is free, or held only by texts with the same
        // identifier and another date, and the new text shares it.
        if (!otherIdent) break;
        ++n;
    }
    // The chosen number is written back into the record the caller stores.
    SetU32(text, Text::Number, n);
    return 0;
}

// Method: the commented text is looked up by number (in the service for a
// globally numbered text, else in the commented conference); every stored
// copy gets a comment link naming this text by its id, so that a number
// used in several newsgroups never links the wrong text. *moved (when
// given) tells whether the service or conference cursor was moved away from
// the text's own service and conference confId.
int cBbs::FixTextReply(unsigned char* text, int32_t confId, int32_t commentAuthor, bool* moved) {
    // moved starts false so a text that is no comment never asks the caller to reposition.
    if (moved) *moved = false;
    int32_t commented = GetI32(text, Text::CommentNo);
    // A text that comments nothing starts its own chain with its own number.
    if (commented == 0) {
        SetI32(text, Text::ChainStart, GetI32(text, Text::Number));
        return 0;
    }
    // Missing comment fields default to the text's own conference, the caller's comment author id
    // and the text's own service.
    if (!GetI32(text, Text::CommentConf)) SetI32(text, Text::CommentConf, confId);
    if (!GetI32(text, Text::CommentAuthor)) SetI32(text, Text::CommentAuthor, commentAuthor);
    if (!GetI32(text, Text::CommentBbs)) SetI32(text, Text::CommentBbs, GetI32(text, Text::BbsId));
    // The chain start is the commented number until a stored copy gives its own chain start.
    SetI32(text, Text::ChainStart, commented);
    // Flag bit 12 marks a globally numbered text: its comment is looked up among the service's
    // texts by number, not in one conference.
    bool global = GetBit(text, Text::Flags, 12);
    int32_t expectConf = GetI32(text, Text::CommentConf);
    // Computed before the lookup: the cursors leave the text's own place when the commented
    // service differs, or, for a text not globally numbered, the commented conference does.
    if (moved)
        *moved = GetI32(text, Text::CommentBbs) != GetI32(text, Text::BbsId) || (!global && expectConf != confId);
    int r = FindBbs(GetI32(text, Text::CommentBbs));
    // An unknown commented service or conference is not an error: the text is stored with its
    // comment fields as defaulted and no link is made.
    if (r == DB_NOTFOUND) return 0;
    if (r < 0) return -1;
    int parent = TABLE_BBS;
    if (!global) {
        r = FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(expectConf));
        if (r == DB_NOTFOUND) return 0;
        if (r < 0) return -1;
        parent = TABLE_CONF;
    }
    // The link record is built once from the new text and written under every copy of the
    // commented text.
    unsigned char reply[Reply::Size];
    FillReply(text, reply);
    int32_t textId = GetI32(text, Text::Id);
    uint32_t number = GetU32(text, Text::Number);
    std::vector<unsigned char> copy(Text::Size);
    bool chosen = false;
    r = ForEachWithKey(*this, parent, 1, uint32_t(commented), [&]() {
        if (FetchCurrent(TABLE_TEXT, copy.data(), Text::Size) < 0) return -1;
        // The first copy visited always fills the comment fields; a later copy replaces them only
        // when it is in the expected conference. Example: copies in conferences 7 and 9, expected
        // 9, 7 found first: 7 is taken, then 9 overrides it.
        if (!chosen || GetI32(copy.data(), Text::ConfId) == expectConf) {
            SetI32(text, Text::CommentConf, GetI32(copy.data(), Text::ConfId));
            SetI32(text, Text::CommentAuthor, GetI32(copy.data(), Text::Author));
            SetI32(text, Text::CommentBbs, GetI32(copy.data(), Text::BbsId));
            SetI32(text, Text::CommentId, GetI32(copy.data(), Text::Id));
            SetI32(text, Text::CommentOrder, GetI32(copy.data(), Text::Order));
            // A copy that already has a chain start passes it on, so the whole comment chain
            // shares one start.
            if (int32_t chain = GetI32(copy.data(), Text::ChainStart)) SetI32(text, Text::ChainStart, chain);
            chosen = true;
        }
        // The link for this text, when the copy has one already.
        long links = GetCount(TABLE_REPLY, TABLE_TEXT, 1);
        if (links < 0) return -1;
        bool have = false;
        // Links are keyed by the commenting text's number, and one number can be used by several
        // texts, so each link with that number is checked by its TextId.
        int f = FindKey(TABLE_REPLY, TABLE_TEXT, 1, number);
        if (f < 0 && f != DB_NOTFOUND) return -1;
        if (f == 0) {
            long at = GetIndex(TABLE_REPLY, TABLE_TEXT, 1, long(number));
            for (long i = at; i >= 0 && i < links; ++i) {
                uint32_t k = 0;
                unsigned char stored[Reply::Size];
                if (FindIndex(TABLE_REPLY, TABLE_TEXT, 1, i, &k) < 0) return -1;
                if (k != number) break;
                if (FetchCurrent(TABLE_REPLY, stored, Reply::Size) < 0) return -1;
                // A link for another text that has the same number is left alone.
                if (GetI32(stored, Reply::TextId) != textId) continue;
                // A link already made (the text fetched again) is rewritten rather than doubled.
                if (Update(TABLE_REPLY, reply, Reply::Size) < 0) return -1;
                have = true;
                break;
            }
        }
        if (!have) {
            // A new link is inserted and related under the copy's key 1 by the new text's number.
            if (Insert(TABLE_REPLY, reply, Reply::Size) < 0) return -1;
            if (Relate(TABLE_REPLY, TABLE_TEXT, 1, number) < 0) return -1;
        }
        return 0;
    });
    // Not-found results inside the walk are cleared; r carries only 0 or -1.
    ClearError();
    return r;
}

// Relates the current (just inserted) text under its conference, subject and
// service lists; the conference, subject and service are current.
int cBbs::RelateNewText(const unsigned char* text, const unsigned char* subj, int32_t) {
    uint32_t flags = GetU32(text, Text::Flags);
    // The four keys (id, number, date, order) are the same under conference and subject;
    // UnlinkTextFromSubject and UpdText use the same set.
    const struct { int key; uint32_t value; } keys[] = {
        {0, GetU32(text, Text::Id)}, {1, GetU32(text, Text::Number)},
        {2, GetU32(text, Text::Date)}, {4, GetU32(text, Text::Order)}};
    for (const auto& k : keys) {
        if (Relate(TABLE_TEXT, TABLE_CONF, k.key, k.value) < 0) return -1;
        if (Relate(TABLE_TEXT, TABLE_SUBJ, k.key, k.value) < 0) return -1;
    }
    // Only globally numbered texts (bit 12) go under the service's key 1 by number, the list
    // GetTextGlobal and FixTextReply search.
    if ((flags >> 12 & 1) && Relate(TABLE_TEXT, TABLE_BBS, 1, GetU32(text, Text::Number)) < 0) return -1;
    // With flag bit 0 set the text goes on neither service list 2 nor 3.
    if (!(flags & 1)) {
        uint32_t sf = GetU32(subj, Subj::Flags);
        // List 2 takes the text when its subject has flag bit 0 or the text bit 5; list 3 when the
        // subject has bit 1 or the text bit 6.
        if (((sf & 1) || (flags >> 5 & 1)) && Relate(TABLE_TEXT, TABLE_BBS, 2, GetU32(text, Text::Id)) < 0)
            return -1;
        if (((sf >> 1 & 1) || (flags >> 6 & 1)) && Relate(TABLE_TEXT, TABLE_BBS, 3, GetU32(text, Text::Id)) < 0)
            return -1;
    }
    // Flag bit 15 puts the text on the service's list 4 by id.
    if ((flags >> 15 & 1) && Relate(TABLE_TEXT, TABLE_BBS, 4, GetU32(text, Text::Id)) < 0) return -1;
    return 0;
}

// The current text under its author's per-conference row and the author.
int cBbs::LinkAuthor(const unsigned char* text) {
    // Relates the text under the author's per-conference row and under the author's key 5, both by
    // date.
    int32_t confId = GetI32(text, Text::ConfId);
    int r = FindPerson(GetI32(text, Text::Author));
    // An author not found in the current service is skipped, not an error.
    if (r == DB_NOTFOUND) return 0;
    if (r < 0) return -1;
    r = FindKey(TABLE_USCO, TABLE_USER, 1, uint32_t(confId));
    // The author's first text in this conference creates the per-conference row and relates it
    // under the person by conference id.
    if (r == DB_NOTFOUND) {
        unsigned char usco[Usco::Size];
        SetI32(usco, Usco::ConfId, confId);
        if (Insert(TABLE_USCO, usco, Usco::Size) < 0) return -1;
        if (Relate(TABLE_USCO, TABLE_USER, 1, uint32_t(confId)) < 0) return -1;
    } else if (r < 0) {
        return -1;
    }
    uint32_t date = GetU32(text, Text::Date);
    // The per-conference row is current after FindKey or Insert, and the person stays current for
    // the second relation.
    if (Relate(TABLE_TEXT, TABLE_USCO, 1, date) < 0) return -1;
    return Relate(TABLE_TEXT, TABLE_USER, 5, date);
}

// A new text's id, and its order key: the date unless the server gave one
// (flag bit 14 says it did). Returns the id, or -1.
long cBbs::GiveTextId(unsigned char* text) {
    // The id is taken from the table's key generator; failure returns -1 before the record is
    // changed.
    long id = GenerateKey(TABLE_TEXT);
    if (id < 0) return -1;
    SetI32(text, Text::Id, int32_t(id));
    // Example: order 0 and date 1000 give order 1000 with bit 14 cleared; an order the server sent
    // is kept and bit 14 set.
    if (GetI32(text, Text::Order) == 0) {
        SetI32(text, Text::Order, GetI32(text, Text::Date));
        SetBit(text, Text::Flags, 14, false);
    } else {
        SetBit(text, Text::Flags, 14, true);
    }
    return id;
}

// Stores a fetched or locally written text. 0 stored, 1 not stored (author key or conference name
// empty, or a duplicate), -1 failure. The conference, users and subject are added first, each on
// its own; the text and its relations then go in one transaction.
int cBbs::AddText(int slot, bool local, unsigned char* commentAuthor, unsigned char* conf, unsigned char* subj,
                  unsigned char* author, unsigned char* text, bool noMarks) {
    static const char* op = "AddText";
    // Without an author key or conference name there is nothing to hang the text under; 1, nothing
    // written.
    if (GetText(author, User::Key, User::KeyCap).empty() || GetText(conf, Conf::Name, Conf::NameCap).empty())
        return 1;
    if (AddConf(slot, conf, false, -1) < 0) return -1;
    int32_t commentAuthorId = 0;
    // The comment author is added only for a comment that names one with a key; otherwise its id
    // stays 0 and FixTextReply keeps any id in the record.
    if (GetI32(text, Text::CommentNo) && commentAuthor &&
        !GetText(commentAuthor, User::Key, User::KeyCap).empty()) {
        if (AddUser(slot, commentAuthor, false, false, false) < 0) return -1;
        commentAuthorId = GetI32(commentAuthor, User::Id);
    }
    std::vector<unsigned char> own(User::Size);
    GetSlotUser(slot, own.data());
    int32_t ownId = GetI32(own.data(), User::Id);
    // Authors other than the slot's own user are added with merge on.
    bool merge = !SameUserKey(author, own.data());
    if (AddUser(slot, author, merge, false, false) < 0) return -1;
    if (AddSubj(slot, subj) < 0) return -1;

    // The slot's cursors are what AddConf and AddSubj left: the service,
    // the conference found under it and the subject found under that. The
    // steps below keep them there unless they say otherwise.
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    // The cursors AddConf and AddSubj saved for the slot come back inside the transaction.
    RestoreStatus(slot, -1);
    int32_t bbsId = GetI32(conf, Conf::BbsId), confId = GetI32(conf, Conf::Id);
    int32_t subjId = GetI32(subj, Subj::Id);
    // Finds the text's own service and conference again; used when FixTextReply moved them.
    auto positionConf = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0;
    };
    uint32_t flags = GetU32(text, Text::Flags);
    // Only fetched texts without flag bit 0 get the duplicate and free-number check; local texts
    // keep their number.
    if (!local && !(flags & 1)) {
        bool duplicate = false;
        if (NextFreeNumber(text, &duplicate) < 0) return BBS_FAIL(op, "FindIndex");
        if (duplicate) {
            // A duplicate still saves the slot's cursors and commits, and returns 1 with nothing
            // inserted.
            SaveStatus(slot, -1);
            if (Commit() < 0) return BBS_FAIL(op, "Commit");
            return 1;
        }
    }
    // Flag bit 1 is cleared on every stored text.
    flags &= ~(1u << 1);
    SetU32(text, Text::Flags, flags);
    SetI32(text, Text::BbsId, bbsId);
    SetI32(text, Text::ConfId, confId);
    SetI32(text, Text::Author, GetI32(author, User::Id));
    // The id must exist before FixTextReply, since the comment link names the text by its id.
    long id = GiveTextId(text);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    bool moved = false;
    if (FixTextReply(text, confId, commentAuthorId, &moved) < 0) return BBS_FAIL(op, "FindKey");
    // FixTextReply moved to the commented text's service or conference; the text's own service and
    // conference are found again before the insert.
    if (moved && !positionConf()) return BBS_FAIL(op, "FindKey");
    if (Insert(TABLE_TEXT, text, Text::Size) < 0) return BBS_FAIL(op, "Insert");
    if (RelateNewText(text, subj, subjId) < 0) return BBS_FAIL(op, "Relate");
    // Whether the conference is on the service's list of conferences with
    // texts is read from the conference's own row (its parent under that
    // key, which can only be this service), not searched in the list.
    int r = FindParent(TABLE_CONF, TABLE_BBS, 3, 0);
    if (r == DB_NOTFOUND) {
        // The conference joins the service's list of conferences with texts, by its id.
        if (Relate(TABLE_CONF, TABLE_BBS, 3, uint32_t(confId)) < 0) return BBS_FAIL(op, "Relate");
    } else if (r < 0) {
        return BBS_FAIL(op, "FindParent");
    }
    if (LinkAuthor(text) < 0) return BBS_FAIL(op, "Relate");
    if (LinkWaitingComments(text) < 0) return BBS_FAIL(op, "FindIndex");
    // The local users: the writer's own membership lists a locally written
    // text; everybody else who reads the conference gets it unread. Nothing
    // in the loop moves the service, conference or text cursor; the person
    // cursor stays on the person of the turn (personAt).
    long persons = GetCount(TABLE_USER, TABLE_BBS, 2);
    if (persons < 0) return BBS_FAIL(op, "GetCount");
    int32_t personAt = 0;
    for (long i = 0; i < persons; ++i) {
        if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char person[User::ShortSize];
        if (Fetch(TABLE_USER, person, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
        int32_t personId = GetI32(person, User::Id);
        personAt = personId;
        // The person's per-conference row for this conference; not found is handled per case
        // below.
        r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId));
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        // The writer of a local text: the membership row is made if missing, its written bit set,
        // and the text related under it by id and under the person's key 3 by date (the list
        // CntLocalText counts). No unread mark is made for the writer.
        if (local && personId == ownId) {
            unsigned char loco[Loco::Size];
            if (r == DB_NOTFOUND) {
                unsigned char group[Group::Size];
                if (FindConfFolder(0, personId, group) != 0) return BBS_FAIL(op, "FindGroup");
                // The person is made current again before AddLoco adds the row under it.
                if (FindPerson(personId) != 0) return BBS_FAIL(op, "FindKey");
                if (AddLoco(op, confId, GetI32(group, Group::Id), 0) < 0) return -1;
            }
            if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
            // The row is rewritten only when the written bit is not set yet.
            if (!GetBit(loco, Loco::Flags, Loco::WrittenBit)) {
                SetBit(loco, Loco::Flags, Loco::WrittenBit, true);
                if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
            }
            if (Relate(TABLE_TEXT, TABLE_LOCO, 1, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
            if (Relate(TABLE_TEXT, TABLE_USER, 3, GetU32(text, Text::Date)) < 0) return BBS_FAIL(op, "Relate");
            continue;
        }
        // Everyone else gets the text unread only when they have a membership row and the caller
        // did not ask for no marks.
        if (r != 0 || noMarks) continue;
        unsigned char group[Group::Size];
        // -1 is a failure; any other nonzero result skips this person without marking.
        r = FindConfFolder(1, personId, group);
        if (r == -1) return BBS_FAIL(op, "FindParent");
        if (r != 0) continue;
        if (MarkUnreadInLoco(personId, text, subjId, GetI32(group, Group::Id), true) < 0)
            return BBS_FAIL(op, "Insert");
    }
    // LinkWaitingComments left the new text current, and the loop kept it.
    if (personAt != SlotUserId(slot) && PositionOwnPerson(slot) < 0) return BBS_FAIL(op, "FindKey");
    ClearError();
    // The slot's cursors are saved before the commit, so the slot's next call starts from the new
    // text.
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// ---- temporary texts ----------------------------------------------------------

int cBbs::AddTempText(int slot, unsigned char* text) {
    // Stores a composer's temporary text under the service's key 7, the list DelTempText searches.
    static const char* op = "AddTempText";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    // The record is inserted first and the id generated after, so the row is written twice: the
    // Update stores the new id into it.
    if (Insert(TABLE_TEXT, text, Text::Size) < 0) return BBS_FAIL(op, "Insert");
    long id = GenerateKey(TABLE_TEXT);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    SetI32(text, Text::Id, int32_t(id));
    if (Update(TABLE_TEXT, text, Text::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_TEXT, TABLE_BBS, 7, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
    // The slot remembers the temporary text as current.
    SaveStatus(slot, TABLE_TEXT);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Deletes the parts under the current text (headers, data, split links).
static int DeleteParts(cBbs& db) {
    // First the key 3 links are only unrelated; the loop needs each round to lower the count, else
    // it would not end.
    for (;;) {
        long n = db.GetCount(TABLE_OBJECT, TABLE_TEXT, 3);
        if (n < 0) return -1;
        if (n == 0) break;
        uint32_t k = 0;
        // Always the first link: the list shrinks by one each round.
        if (db.FindIndex(TABLE_OBJECT, TABLE_TEXT, 3, 0, &k) < 0) return -1;
        if (db.UnRelate(TABLE_OBJECT, TABLE_TEXT, 3, long(k)) < 0) return -1;
    }
    for (int key : {1, 2})
        for (;;) {
            long n = db.GetCount(TABLE_OBJECT, TABLE_TEXT, key);
            if (n < 0) return -1;
            if (n == 0) break;
            uint32_t k = 0;
            // Rows under keys 1 and 2 are taken from the end, unrelated and deleted one by one
            // until none is left.
            if (db.FindIndex(TABLE_OBJECT, TABLE_TEXT, key, n - 1, &k) < 0) return -1;
            if (db.UnRelate(TABLE_OBJECT, TABLE_TEXT, key, long(k)) < 0) return -1;
            if (db.Delete(TABLE_OBJECT) < 0) return -1;
        }
    return 0;
}

// Deletes a temporary text by id with its parts; kNotFound, after an empty commit, when no such
// text is listed.
int cBbs::DelTempText(int slot, int32_t textId) {
    static const char* op = "DelTempText";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    int r = FindKey(TABLE_TEXT, TABLE_BBS, 7, uint32_t(textId));
    if (r == DB_NOTFOUND) {
        ClearError();
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    // The parts go while the text is current, since DeleteParts works under the current text.
    if (DeleteParts(*this) < 0) return BBS_FAIL(op, "Delete");
    if (UnRelate(TABLE_TEXT, TABLE_BBS, 7, textId) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_TEXT) < 0) return BBS_FAIL(op, "Delete");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// ---- rewriting and removing -------------------------------------------------

// Takes the current text out of its subject (keys 0, 1, 2, 4); the subject
// goes when it has no texts left. The text stays current.
int cBbs::UnlinkTextFromSubject(const unsigned char* text) {
    // A text without a subject is left as it is; 0.
    if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) != 0) return 0;
    const struct { int key; long value; } keys[] = {
        {0, long(GetU32(text, Text::Id))}, {1, long(GetU32(text, Text::Number))},
        {2, long(GetU32(text, Text::Date))}, {4, long(GetU32(text, Text::Order))}};
    for (const auto& k : keys)
        if (UnRelate(TABLE_TEXT, TABLE_SUBJ, k.key, k.value) < 0) return -1;
    // A subject left without texts is made current through its conference link, unrelated and
    // deleted.
    if (GetCount(TABLE_TEXT, TABLE_SUBJ, 0) == 0) {
        if (FindParent(TABLE_SUBJ, TABLE_CONF, 1, 0) != 0) return -1;
        if (UnRelate(TABLE_SUBJ, TABLE_CONF, 1, -1) < 0) return -1;
        if (Delete(TABLE_SUBJ) < 0) return -1;
    }
    return 0;
}

// Method: the stored flags are compared with the new ones and each list
// follows its bit; a changed number, date or order key relinks the text in
// the lists keyed by it, so that a text the server accepted (final number
// and date) is found by them again.
int cBbs::UpdText(int slot, unsigned char* text, unsigned char* newSubj) {
    // Rewrites the slot's current text with `text`, which must carry the same id; newSubj, when
    // given, moves it to that subject.
    static const char* op = "UpdText";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    std::vector<unsigned char> old(Text::Size);
    if (FetchCurrent(TABLE_TEXT, old.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t id = GetI32(old.data(), Text::Id);
    // A record with another id than the current text is refused, so the slot's current text cannot
    // be overwritten with another text's data.
    if (id != GetI32(text, Text::Id)) {
        Error(op, "Wrong text");
        return BBS_FAIL(op, "Wrong text");
    }
    int32_t bbsId = GetI32(old.data(), Text::BbsId), confId = GetI32(old.data(), Text::ConfId);
    // Finds service, conference and text again by id; called after every step that moved a cursor.
    auto position = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0 &&
               FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) == 0;
    };
    // Keyed lists: unlink with the old values, relink with the new.
    struct cKeyed { int parent, key, field; };
    // Lists whose key is a field that can change: conference and subject by number, date and
    // order; author's row and key 5 by date; service key 1 by number.
    static const cKeyed keyed[] = {
        {TABLE_CONF, 1, Text::Number}, {TABLE_CONF, 2, Text::Date}, {TABLE_CONF, 4, Text::Order},
        {TABLE_SUBJ, 1, Text::Number}, {TABLE_SUBJ, 2, Text::Date}, {TABLE_SUBJ, 4, Text::Order},
        {TABLE_USCO, 1, Text::Date},   {TABLE_USER, 5, Text::Date}, {TABLE_BBS, 1, Text::Number},
    };
    for (const auto& k : keyed) {
        uint32_t was = GetU32(old.data(), k.field), now = GetU32(text, k.field);
        // An unchanged value leaves that list alone.
        if (was == now) continue;
        if (!position()) return BBS_FAIL(op, "FindKey");
        // A text not on that list (e.g. not globally numbered) is skipped. Example: a local text
        // numbered 0 that the server numbers 4711 is unlinked with 0 and relinked with 4711 under
        // its conference.
        int r = FindParent(TABLE_TEXT, k.parent, k.key, 0);
        if (r == DB_NOTFOUND) continue;
        if (r < 0) return BBS_FAIL(op, "FindParent");
        if (UnRelate(TABLE_TEXT, k.parent, k.key, long(was)) < 0) return BBS_FAIL(op, "UnRelate");
        if (Relate(TABLE_TEXT, k.parent, k.key, now) < 0) return BBS_FAIL(op, "Relate");
    }
    if (!position()) return BBS_FAIL(op, "FindKey");
    if (Update(TABLE_TEXT, text, Text::Size) < 0) return BBS_FAIL(op, "Update");
    NoteWaitingComment(text);
    uint32_t was = GetU32(old.data(), Text::Flags), now = GetU32(text, Text::Flags);
    auto bit = [](uint32_t f, int b) { return bool(f >> b & 1); };
    // Zeroed so a text without a subject gives subject flags 0.
    unsigned char subj[Subj::Size] = {};
    if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0 && FetchCurrent(TABLE_SUBJ, subj, Subj::Size) < 0)
        return BBS_FAIL(op, "Fetch");
    uint32_t sf = GetU32(subj, Subj::Flags);
    // The own person's read-check list loses a text all have read or confirmed.
    if ((bit(now, 19) && bit(now, 20)) || (bit(now, 2) && !bit(now, 19))) {
        if (PositionOwnPerson(slot) == 0) {
            if (!position()) return BBS_FAIL(op, "FindKey");
            int32_t ownBlk = 0;
            {
                int32_t ownId = SlotUserId(slot);
                // Walks the text's parents under TABLE_USER key 2 until the own person is found,
                // and unrelates the text there only.
                for (int n = 0;; ++n) {
                    int r = FindParent(TABLE_TEXT, TABLE_USER, 2, n);
                    if (r == DB_NOTFOUND) break;
                    if (r < 0) return BBS_FAIL(op, "FindParent");
                    unsigned char p[User::ShortSize];
                    if (FetchCurrent(TABLE_USER, p, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
                    if (GetI32(p, User::Id) != ownId) continue;
                    if (UnRelate(TABLE_TEXT, TABLE_USER, 2, id) < 0) return BBS_FAIL(op, "UnRelate");
                    ownBlk = 1;
                    break;
                }
            }
            (void)ownBlk;
        }
    }
    // Service lists.
    auto follow = [&](int key, bool want) -> int {
        if (!position()) return -1;
        bool linked = FindParent(TABLE_TEXT, TABLE_BBS, key, 0) == 0;
        if (FindBbs(bbsId) != 0) return -1;
        if (want && !linked) return Relate(TABLE_TEXT, TABLE_BBS, key, uint32_t(id));
        if (!want && linked) return UnRelate(TABLE_TEXT, TABLE_BBS, key, id);
        return 0;
    };
    // Same rule as RelateNewText, applied only when the text's own bit changed; the subject's flag
    // can keep the text listed.
    if (!bit(now, 0)) {
        if (bit(now, 5) != bit(was, 5) && follow(2, bit(now, 5) || bit(sf, 0)) < 0) return BBS_FAIL(op, "Relate");
        if (bit(now, 6) != bit(was, 6) && follow(3, bit(now, 6) || bit(sf, 1)) < 0) return BBS_FAIL(op, "Relate");
    }
    if (bit(now, 15) != bit(was, 15) && follow(4, bit(now, 15)) < 0) return BBS_FAIL(op, "Relate");
    // Bit 21 follows the own person's key 4 list; setting it when the text is already listed is
    // reported as an error.
    if (bit(now, 21) != bit(was, 21)) {
        if (!position()) return BBS_FAIL(op, "FindKey");
        if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
        int r = FindKey(TABLE_TEXT, TABLE_USER, 4, uint32_t(id));
        if (bit(now, 21) && r == 0) {
            Error(op, "Text already listed");
            return BBS_FAIL(op, "FindKey");
        }
        // The lookup moved the cursors; service, conference, text and own person are found again
        // before the relation.
        if (!position()) return BBS_FAIL(op, "FindKey");
        if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
        if (bit(now, 21) && Relate(TABLE_TEXT, TABLE_USER, 4, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
        if (!bit(now, 21) && r == 0 && UnRelate(TABLE_TEXT, TABLE_USER, 4, id) < 0) return BBS_FAIL(op, "UnRelate");
    }
    // Moving to another subject keeps each local user's unread state: marks are removed under the
    // old subject, the text is relinked, and the same users are marked unread under the new
    // subject.
    if (newSubj) {
        int32_t oldSubj = GetI32(subj, Subj::Id);
        if (!position()) return BBS_FAIL(op, "FindKey");
        // Each local user's mark follows the text into the new subject.
        std::vector<int32_t> unreadFor;
        long persons = GetCount(TABLE_USER, TABLE_BBS, 2);
        for (long i = 0; i < persons; ++i) {
            if (FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
            unsigned char p[User::ShortSize];
            if (FetchCurrent(TABLE_USER, p, User::ShortSize) < 0) return BBS_FAIL(op, "Fetch");
            if (FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) == 0 &&
                FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(id)) == 0)
                unreadFor.push_back(GetI32(p, User::Id));
        }
        for (int32_t person : unreadFor)
            if (MarkReadFor(person, confId, oldSubj, id) < 0) return BBS_FAIL(op, "Delete");
        if (!position()) return BBS_FAIL(op, "FindKey");
        if (UnlinkTextFromSubject(text) < 0) return BBS_FAIL(op, "UnRelate");
        if (!position()) return BBS_FAIL(op, "FindKey");
        // A matching subject under the conference is reused and copied back into newSubj;
        // otherwise it is inserted, related, given a generated id and rewritten with it.
        if (FindRecord(TABLE_SUBJ, TABLE_CONF, 1, newSubj, Subj::Size) == 0) {
            if (FetchCurrent(TABLE_SUBJ, newSubj, Subj::Size) < 0) return BBS_FAIL(op, "Fetch");
        } else {
            if (Insert(TABLE_SUBJ, newSubj, Subj::Size) < 0) return BBS_FAIL(op, "Insert");
            if (Relate(TABLE_SUBJ, TABLE_CONF, 1) < 0) return BBS_FAIL(op, "Relate");
            long sid = GenerateKey(TABLE_SUBJ);
            if (sid < 0) return BBS_FAIL(op, "GenerateKey");
            SetI32(newSubj, Subj::Id, int32_t(sid));
            if (Update(TABLE_SUBJ, newSubj, Subj::Size) < 0) return BBS_FAIL(op, "Update");
        }
        // The text is found again under the conference, since the subject steps moved the text
        // cursor.
        if (FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
        const struct { int key; uint32_t value; } keys[] = {
            {0, uint32_t(id)}, {1, GetU32(text, Text::Number)}, {2, GetU32(text, Text::Date)},
            {4, GetU32(text, Text::Order)}};
        for (const auto& k : keys)
            if (Relate(TABLE_TEXT, TABLE_SUBJ, k.key, k.value) < 0) return BBS_FAIL(op, "Relate");
        for (int32_t person : unreadFor) {
            if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
            if (MarkUnreadFor(person, confId, text, GetI32(newSubj, Subj::Id)) < 0) return BBS_FAIL(op, "Insert");
        }
    }
    // The text is made current last so SaveStatus records it for the slot.
    if (!position()) return BBS_FAIL(op, "FindKey");
    ClearError();
    SaveStatus(slot, TABLE_TEXT);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Deletes the text at index in the slot's current list.
int cBbs::DelText(int slot, long index) {
    static const char* op = "DelText";
    int mode = GetTextRelation(slot);
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    int parent = 0, key = 0;
    if (PositionList(*this, slot, mode, SlotUserId(slot), &parent, &key) < 0) return BBS_FAIL(op, "FindKey");
    if (FindIndex(TABLE_TEXT, parent, key, index) < 0) return BBS_FAIL(op, "FindIndex");
    std::vector<unsigned char> text(Text::Size);
    if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
    unsigned char conf[Conf::Size];
    if (FindParent(TABLE_TEXT, TABLE_CONF, 0, 0) != 0) return BBS_FAIL(op, "FindParent");
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    // The service's local user count is passed to RemoveText.
    long users = LocalUserCount(GetI32(conf, Conf::BbsId));
    if (users < 0) return BBS_FAIL(op, "GetCount");
    // Conference and text are found again, since the count moved the cursors.
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf, Conf::Id))) != 0 ||
        FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(GetI32(text.data(), Text::Id))) != 0)
        return BBS_FAIL(op, "FindKey");
    if (RemoveText(slot, conf, text.data(), int(users), nullptr, true) < 0) return -1;
    {
        std::lock_guard<std::mutex> lock(m_textMutex);
        // m_treeConf is cleared under m_textMutex after a deletion.
        m_treeConf = 0;
    }
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// ---- names of texts ------------------------------------------------------------

std::string cBbs::TextIdentity(int32_t textId, int32_t number, const std::string& ident, int style) {
    // String 20030 from the string table, or the built-in Swedish text when that string is empty.
    auto missing = []() {
        std::string s = LoadString(20030);
        return s.empty() ? std::string("Textidentitet saknas") : s;
    };
    char buf[64];
    // Style 0: number then id, e.g. number 123 and id 45 give "123   [45]"; number 0 gives "[45]".
    if (style == 0) {
        if (number) std::snprintf(buf, sizeof buf, "%li   [%li]", long(number), long(textId));
        else std::snprintf(buf, sizeof buf, "[%li]", long(textId));
        return buf;
    }
    // Style 2 with a number gives the number alone; every other case gives the identifier, or the
    // missing-identity text when it is empty.
    if (style == 2 && number) {
        std::snprintf(buf, sizeof buf, "%li", long(number));
        return buf;
    }
    return ident.empty() ? missing() : ident;
}
