// Letters: storing a fetched or written letter in a mailbox of the slot's
// own person (AddMail), and moving a letter to another mailbox (MoveMail).
// A letter is a TABLE_TEXT row with flag bit 1 under a mailbox conference;
// only the mailbox's owner has a membership in it, so only he gets it
// unread.
#include <cstring>
#include <vector>

#include "store/Bbs.h"
#include "store/Catalogue.h"

using namespace store;

namespace {

bool IsMailBox(const unsigned char* conf) { return GetBit(conf, Conf::Flags, Conf::MailBoxBit); }

// Unlinks the current text from the person `personId` among its parents
// of TABLE_USER under `key`; nothing when it is not listed there.
int UnlinkFromPerson(cBbs& db, int key, int32_t personId, long value) {
    for (int n = 0;; ++n) {
        int r = db.FindParent(TABLE_TEXT, TABLE_USER, key, n);
        if (r == DB_NOTFOUND) return 0;
        if (r < 0) return -1;
        unsigned char p[User::Id + 4];
        if (db.Fetch(TABLE_USER, p, int(sizeof p)) < 0) return -1;
        if (GetI32(p, User::Id) == personId) return db.UnRelate(TABLE_TEXT, TABLE_USER, key, value);
    }
}

// Texts of the relation keyed (conference or subject keys 0, 1, 2, 4).
struct cTextKeys {
    int key;
    uint32_t value;
};
std::vector<cTextKeys> ListKeys(const unsigned char* text) {
    return {{0, GetU32(text, Text::Id)},
            {1, GetU32(text, Text::Number)},
            {2, GetU32(text, Text::Date)},
            {4, GetU32(text, Text::Order)}};
}

}  // namespace

// Inside a transaction, the service current: the stored person of that key
// (copied back) or a new one. A person without key text or name is left.
int cBbs::FindOrAddPerson(int slot, const char* op, unsigned char* user) {
    if (GetText(user, User::Key, User::KeyCap).empty() && GetText(user, User::FullName, User::FullNameCap).empty())
        return 0;
    NormalizeUserKey(user);
    int r;
    if (int32_t id = GetI32(user, User::Id)) r = FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(id));
    else if (int32_t no = GetI32(user, User::Number)) r = FindKey(TABLE_USER, TABLE_BBS, 4, uint32_t(no));
    else r = FindRecord(TABLE_USER, TABLE_BBS, 1, user, User::ShortSize);
    if (r == DB_NOTFOUND) return AddUser(slot, user, false, true, false);
    if (r < 0) return BBS_FAIL(op, "FindKey");
    std::vector<unsigned char> stored(User::Size, 0);
    int len = Fetch(TABLE_USER, stored.data(), User::Size);
    if (len < 0) return BBS_FAIL(op, "Fetch");
    std::memcpy(user, stored.data(), size_t(len));
    return 0;
}

// Method: the given target when it is a mailbox of the service; else,
// among the own person's mailboxes (person key 1), for a locally written
// answer the one holding the commented letter, else the personal mailbox,
// else the first. The chosen mailbox is current and copied into `box`;
// DB_NOTFOUND when the person has no mailbox, -1 for an engine failure.
int cBbs::ChooseMailBox(int slot, const unsigned char* text, const unsigned char* target, unsigned char* box) {
    int32_t bbsId = GetI32(text, Text::BbsId);
    if (target && GetI32(target, Conf::Id) != 0) {
        int r = FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(target, Conf::Id)));
        if (r < 0 && r != DB_NOTFOUND) return -1;
        if (r == 0) {
            if (FetchCurrent(TABLE_CONF, box, Conf::Size) < 0) return -1;
            if (IsMailBox(box)) return 0;
        }
    }
    (void)bbsId;
    if (PositionOwnPerson(slot) != 0) return DB_NOTFOUND;
    long boxes = GetCount(TABLE_CONF, TABLE_USER, 1);
    if (boxes < 0) return -1;
    if (boxes == 0) return DB_NOTFOUND;
    long chosen = -1, personal = -1;
    int32_t commented = GetI32(text, Text::CommentNo);
    bool answer = commented != 0 && GetBit(text, Text::Flags, 0);
    for (long i = 0; i < boxes && chosen < 0; ++i) {
        if (FindIndex(TABLE_CONF, TABLE_USER, 1, i) < 0) return -1;
        if (FetchCurrent(TABLE_CONF, box, Conf::Size) < 0) return -1;
        if (personal < 0 && GetBit(box, Conf::Flags, Conf::PersonalBit)) personal = i;
        if (answer) {
            int r = FindKey(TABLE_TEXT, TABLE_CONF, 1, uint32_t(commented));
            if (r < 0 && r != DB_NOTFOUND) return -1;
            if (r == 0) chosen = i;
        }
    }
    ClearError();
    if (chosen < 0) chosen = personal >= 0 ? personal : 0;
    if (FindIndex(TABLE_CONF, TABLE_USER, 1, chosen) < 0) return -1;
    return FetchCurrent(TABLE_CONF, box, Conf::Size) < 0 ? -1 : 0;
}

// Lists the current text among the letters person `personId` wrote in
// mailbox `boxId`, adding the person's entry for the mailbox where it has
// none. The text is current; the person becomes current.
int cBbs::ListAsWritten(const char* op, int32_t personId, int32_t boxId, int32_t textId) {
    if (FindPerson(personId) != 0) return BBS_FAIL(op, "FindKey");
    int r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(boxId));
    if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
    if (r == DB_NOTFOUND) {
        unsigned char group[Group::Size];
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(boxId)) != 0) return BBS_FAIL(op, "FindKey");
        if (FindConfFolder(0, personId, group) != 0) return BBS_FAIL(op, "FindGroup");
        if (FindPerson(personId) != 0) return BBS_FAIL(op, "FindKey");
        if (AddLoco(op, boxId, GetI32(group, Group::Id), 0) < 0) return -1;
    }
    unsigned char loco[Loco::Size];
    if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (!GetBit(loco, Loco::Flags, Loco::WrittenBit)) {
        SetBit(loco, Loco::Flags, Loco::WrittenBit, true);
        if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
    }
    if (Relate(TABLE_TEXT, TABLE_LOCO, 1, uint32_t(textId)) < 0) return BBS_FAIL(op, "Relate");
    return 0;
}

// The current text on the own person's lists as a letter of his: the
// read-check list while the read status is open (LysKOM), the written
// lists when it is written here; otherwise unread for him. The service,
// the mailbox and the text are current.
int cBbs::LinkLetterForOwner(int slot, const char* op, const unsigned char* text, int32_t subjId, bool written,
                             bool readCheck, bool noMarks) {
    int32_t bbsId = GetI32(text, Text::BbsId), boxId = GetI32(text, Text::ConfId), id = GetI32(text, Text::Id);
    int32_t ownId = SlotUserId(slot);
    auto positionText = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(boxId)) == 0 &&
               FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) == 0;
    };
    if (readCheck) {
        if (!positionText() || FindPerson(ownId) != 0) return BBS_FAIL(op, "FindKey");
        if (Relate(TABLE_TEXT, TABLE_USER, 2, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
    }
    if (written) {
        if (!positionText()) return BBS_FAIL(op, "FindKey");
        if (ListAsWritten(op, ownId, boxId, id) < 0) return -1;
        if (Relate(TABLE_TEXT, TABLE_USER, 3, GetU32(text, Text::Date)) < 0) return BBS_FAIL(op, "Relate");
    } else if (!noMarks) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        if (MarkUnreadFor(ownId, boxId, text, subjId) < 0) return BBS_FAIL(op, "Insert");
    }
    if (!positionText()) return BBS_FAIL(op, "FindKey");
    ClearError();
    return 0;
}

// Method: as AddText, but the letter goes into a mailbox of the slot's own
// person (ChooseMailBox) and only he reads it. Duplicates are found by
// number and identifier within that mailbox; a duplicate that says all
// recipients read it (bit 2) passes that on to the stored copy (result 2).
int cBbs::AddMail(int slot, bool held, bool merge, unsigned char* addressee, unsigned char* subj,
                  unsigned char* author, unsigned char* text, unsigned char* conf, bool noMarks,
                  const unsigned char* target) {
    static const char* op = "AddMail";
    if (GetText(author, User::Key, User::KeyCap).empty()) return 1;
    std::vector<unsigned char> own(User::Size);
    GetSlotUser(slot, own.data());
    int32_t ownId = GetI32(own.data(), User::Id);
    bool authorIsOwn = SameUserKey(author, own.data());
    uint32_t flags = GetU32(text, Text::Flags);
    int32_t commented = GetI32(text, Text::CommentNo);
    // The conference of a text that a personal answer comments.
    bool commentConf = commented != 0 && (flags >> 3 & 1) && conf &&
                       !GetText(conf, Conf::Name, Conf::NameCap).empty() && !IsMailBox(conf);
    bool hasAddressee = addressee && !GetText(addressee, User::Key, User::KeyCap).empty();
    if (!held) {
        if (AddUser(slot, author, !authorIsOwn, false, false) < 0) return -1;
        if (hasAddressee && !merge && AddUser(slot, addressee, false, false, false) < 0) return -1;
        if (commentConf && AddConf(slot, conf, false, -1) < 0) return -1;
        if (Begin() < 0) return BBS_FAIL(op, "Begin");
        RestoreStatus(slot, -1);
    }
    unsigned char bbs[Bbs::Size];
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t bbsId = GetI32(bbs, Bbs::Id);
    if (held) {
        // Inside the caller's transaction nothing may begin one: the
        // persons are found or added here, and the commented conference
        // is only looked up (a missing one leaves the link waiting).
        if (FindOrAddPerson(slot, op, author) < 0) return -1;
        if (hasAddressee && !merge && FindOrAddPerson(slot, op, addressee) < 0) return -1;
        if (commentConf) {
            unsigned char found[Conf::Size];
            if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
            int r = LocateConf(slot, conf, found);
            if (r < 0) return BBS_FAIL(op, "FindKey");
            if (r == 0) std::memcpy(conf, found, Conf::Size);
            else commentConf = false;
        }
    }
    // A merged addressee is known already: only his id is taken.
    if (hasAddressee && merge && GetI32(addressee, User::Id) == 0) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        if (FindOrAddPerson(slot, op, addressee) < 0) return -1;
    }
    SetI32(text, Text::BbsId, bbsId);
    unsigned char box[Conf::Size];
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    int r = ChooseMailBox(slot, text, target, box);
    if (r == DB_NOTFOUND) {
        Error(op, "No mailbox");
        return BBS_FAIL(op, "FindIndex");
    }
    if (r < 0) return BBS_FAIL(op, "FindIndex");
    int32_t boxId = GetI32(box, Conf::Id);
    auto positionBox = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(boxId)) == 0;
    };
    if (!positionBox()) return BBS_FAIL(op, "FindKey");
    if (FindOrAddSubject(subj) < 0) return BBS_FAIL(op, "Insert");
    int32_t subjId = GetI32(subj, Subj::Id);
    if (!(flags & 1)) {
        bool duplicate = false;
        if (!positionBox()) return BBS_FAIL(op, "FindKey");
        if (NextFreeNumber(text, &duplicate) < 0) return BBS_FAIL(op, "FindIndex");
        if (duplicate) {
            // The stored copy is current.
            std::vector<unsigned char> stored(Text::Size);
            if (FetchCurrent(TABLE_TEXT, stored.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
            int result = 1;
            if (GetBit(text, Text::Flags, 2) && !GetBit(stored.data(), Text::Flags, 2)) {
                SetBit(stored.data(), Text::Flags, 2, true);
                SetI32(stored.data(), Text::ReadTime, GetI32(text, Text::ReadTime));
                if (Update(TABLE_TEXT, stored.data(), Text::Size) < 0) return BBS_FAIL(op, "Update");
                if (!GetBit(stored.data(), Text::Flags, 19) &&
                    UnlinkFromPerson(*this, 2, ownId, GetI32(stored.data(), Text::Id)) < 0)
                    return BBS_FAIL(op, "UnRelate");
                result = 2;
            }
            ClearError();
            if (!positionBox() ||
                FindKey(TABLE_TEXT, TABLE_CONF, 0, GetU32(stored.data(), Text::Id)) != 0)
                return BBS_FAIL(op, "FindKey");
            SaveStatus(slot, -1);
            if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
            return result;
        }
    }
    flags |= 1u << 1;
    SetU32(text, Text::Flags, flags);
    SetI32(text, Text::ConfId, boxId);
    SetI32(text, Text::Author, GetI32(author, User::Id));
    if (hasAddressee) SetI32(text, Text::CommentAuthor, GetI32(addressee, User::Id));
    long id = GiveTextId(text);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    if (FixTextReply(text, commentConf ? GetI32(conf, Conf::Id) : boxId, 0) < 0) return BBS_FAIL(op, "FindKey");
    if (!positionBox()) return BBS_FAIL(op, "FindKey");
    if (FindRecord(TABLE_SUBJ, TABLE_CONF, 1, subj, Subj::Size) != 0) return BBS_FAIL(op, "FindRecord");
    if (Insert(TABLE_TEXT, text, Text::Size) < 0) return BBS_FAIL(op, "Insert");
    if (RelateNewText(text, subj, subjId) < 0) return BBS_FAIL(op, "Relate");
    r = FindKey(TABLE_CONF, TABLE_BBS, 3, uint32_t(boxId));
    if (r == DB_NOTFOUND) {
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(boxId)) != 0) return BBS_FAIL(op, "FindKey");
        if (Relate(TABLE_CONF, TABLE_BBS, 3, uint32_t(boxId)) < 0) return BBS_FAIL(op, "Relate");
    } else if (r < 0) {
        return BBS_FAIL(op, "FindKey");
    }
    if (!positionBox() || FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
    if (LinkAuthor(text) < 0) return BBS_FAIL(op, "Relate");
    if (LinkWaitingComments(text) < 0) return BBS_FAIL(op, "FindIndex");
    bool ownLetter = GetI32(text, Text::Author) == ownId;
    bool readOpen = !(flags >> 2 & 1) || ((flags >> 19 & 1) && !(flags >> 20 & 1));
    bool readCheck = ownLetter && GetI16(bbs, Bbs::Type) == Bbs::LysKOM && readOpen;
    if (LinkLetterForOwner(slot, op, text, subjId, merge && ownLetter, readCheck, noMarks) < 0) return -1;
    SaveStatus(slot, -1);
    if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Method: the letter is moved in place: its row, with its parts,
// recipients and comment links under it, its id and every list that names
// it by id, stays; it leaves the old mailbox's and subject's lists and its
// author's row for that mailbox, joins the same lists of the new one (its
// subject found or made there by text), and whoever had it unread has it
// unread there. A letter the own person wrote here moves his written lists
// with it.
int cBbs::MoveMail(int slot, const unsigned char* letter, const unsigned char* target) {
    static const char* op = "MoveMail";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    int32_t bbsId = GetI32(letter, Text::BbsId), fromId = GetI32(letter, Text::ConfId);
    int32_t id = GetI32(letter, Text::Id);
    auto position = [&](int32_t confId) {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0 &&
               FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) == 0;
    };
    if (!position(fromId)) return BBS_FAIL(op, "FindKey");
    std::vector<unsigned char> text(Text::Size);
    if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
    unsigned char* t = text.data();
    if (!GetBit(t, Text::Flags, 1)) {
        Error(op, "Not a letter");
        return BBS_FAIL(op, "Not a letter");
    }
    unsigned char subj[Subj::Size] = {};
    if (FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0 && FetchCurrent(TABLE_SUBJ, subj, Subj::Size) < 0)
        return BBS_FAIL(op, "Fetch");
    int32_t oldSubj = GetI32(subj, Subj::Id);
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    unsigned char box[Conf::Size];
    int r = ChooseMailBox(slot, t, target, box);
    if (r == DB_NOTFOUND || (r == 0 && target && GetI32(target, Conf::Id) != 0 &&
                             GetI32(box, Conf::Id) != GetI32(target, Conf::Id))) {
        Error(op, "Not a mailbox");
        return BBS_FAIL(op, "Not a mailbox");
    }
    if (r < 0) return BBS_FAIL(op, "FindIndex");
    int32_t toId = GetI32(box, Conf::Id);
    if (toId == fromId) {
        ClearError();
        if (!position(fromId)) return BBS_FAIL(op, "FindKey");
        SaveStatus(slot, -1);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
        return 0;
    }
    // Who has it unread, and whether a local user wrote it here.
    long persons = 0;
    if (FindBbs(bbsId) != 0 || (persons = GetCount(TABLE_USER, TABLE_BBS, 2)) < 0) return BBS_FAIL(op, "GetCount");
    std::vector<int32_t> unreadFor, writtenBy;
    for (long i = 0; i < persons; ++i) {
        if (FindBbs(bbsId) != 0 || FindIndex(TABLE_USER, TABLE_BBS, 2, i) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char p[User::Id + 4];
        if (Fetch(TABLE_USER, p, int(sizeof p)) < 0) return BBS_FAIL(op, "Fetch");
        int32_t personId = GetI32(p, User::Id);
        r = FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(fromId));
        if (r == DB_NOTFOUND) continue;
        if (r < 0) return BBS_FAIL(op, "FindKey");
        r = FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(id));
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        if (r == 0) unreadFor.push_back(personId);
        r = FindKey(TABLE_TEXT, TABLE_LOCO, 1, uint32_t(id));
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        if (r == 0) writtenBy.push_back(personId);
    }
    ClearError();
    for (int32_t personId : unreadFor) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        if (MarkReadFor(personId, fromId, oldSubj, id) < 0) return BBS_FAIL(op, "Delete");
    }
    for (int32_t personId : writtenBy) {
        if (FindBbs(bbsId) != 0 || FindPerson(personId) != 0 ||
            FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(fromId)) != 0)
            return BBS_FAIL(op, "FindKey");
        unsigned char loco[Loco::Size];
        if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (FindKey(TABLE_TEXT, TABLE_LOCO, 1, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
        if (UnRelate(TABLE_TEXT, TABLE_LOCO, 1, id) < 0) return BBS_FAIL(op, "UnRelate");
        if (GetCount(TABLE_TEXT, TABLE_LOCO, 1) == 0) {
            if (GetBit(loco, Loco::Flags, Loco::MemberBit)) {
                SetBit(loco, Loco::Flags, Loco::WrittenBit, false);
                if (Update(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Update");
            } else if (DeleteLocoTree(op) < 0) {
                return -1;
            }
        }
    }
    // The subject and number it will have in the new mailbox: a number
    // another letter holds there is left for the next free one.
    auto positionBox = [&]() {
        return FindBbs(bbsId) == 0 && FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(toId)) == 0;
    };
    if (!positionBox()) return BBS_FAIL(op, "FindKey");
    if (FindOrAddSubject(subj) < 0) return BBS_FAIL(op, "Insert");
    int32_t newSubj = GetI32(subj, Subj::Id);
    const std::vector<unsigned char> old = text;
    if (!GetBit(t, Text::Flags, 12) && !GetBit(t, Text::Flags, 0)) {
        bool duplicate = false;
        if (!positionBox()) return BBS_FAIL(op, "FindKey");
        if (NextFreeNumber(t, &duplicate) < 0) return BBS_FAIL(op, "FindIndex");
        // The very letter there already: this one keeps its number.
        if (duplicate) SetU32(t, Text::Number, GetU32(old.data(), Text::Number));
    }
    SetI32(t, Text::ConfId, toId);
    // From here on the row stays current: only other tables' cursors move.
    if (!position(fromId)) return BBS_FAIL(op, "FindKey");
    for (const auto& k : ListKeys(old.data()))
        if (UnRelate(TABLE_TEXT, TABLE_CONF, k.key, long(k.value)) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnlinkIfLinked(TABLE_TEXT, TABLE_CONF, 3, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (UnlinkTextFromSubject(old.data()) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_TEXT, t, Text::Size) < 0) return BBS_FAIL(op, "Update");
    NoteWaitingComment(t);
    if (!positionBox()) return BBS_FAIL(op, "FindKey");
    if (FindRecord(TABLE_SUBJ, TABLE_CONF, 1, subj, Subj::Size) != 0) return BBS_FAIL(op, "FindRecord");
    for (const auto& k : ListKeys(t)) {
        if (Relate(TABLE_TEXT, TABLE_CONF, k.key, k.value) < 0) return BBS_FAIL(op, "Relate");
        if (Relate(TABLE_TEXT, TABLE_SUBJ, k.key, k.value) < 0) return BBS_FAIL(op, "Relate");
    }
    // The author's row per mailbox: out of the old one (which goes when it
    // lists nothing more), into the new one.
    uint32_t date = GetU32(t, Text::Date);
    int32_t authorId = GetI32(t, Text::Author);
    bool hadUsco = FindParent(TABLE_TEXT, TABLE_USCO, 1, 0) == 0;
    if (hadUsco && UnRelate(TABLE_TEXT, TABLE_USCO, 1, long(date)) < 0) return BBS_FAIL(op, "UnRelate");
    if (FindBbs(bbsId) == 0 && FindPerson(authorId) == 0) {
        r = FindKey(TABLE_USCO, TABLE_USER, 1, uint32_t(toId));
        if (r == DB_NOTFOUND) {
            unsigned char usco[Usco::Size];
            SetI32(usco, Usco::ConfId, toId);
            if (Insert(TABLE_USCO, usco, Usco::Size) < 0) return BBS_FAIL(op, "Insert");
            if (Relate(TABLE_USCO, TABLE_USER, 1, uint32_t(toId)) < 0) return BBS_FAIL(op, "Relate");
        } else if (r < 0) {
            return BBS_FAIL(op, "FindKey");
        }
        if (Relate(TABLE_TEXT, TABLE_USCO, 1, date) < 0) return BBS_FAIL(op, "Relate");
        if (FindKey(TABLE_USCO, TABLE_USER, 1, uint32_t(fromId)) == 0 && GetCount(TABLE_TEXT, TABLE_USCO, 1) == 0) {
            if (UnRelate(TABLE_USCO, TABLE_USER, 1, fromId) < 0) return BBS_FAIL(op, "UnRelate");
            if (Delete(TABLE_USCO) < 0) return BBS_FAIL(op, "Delete");
        }
    }
    ClearError();
    // The save and deletion lists follow the new subject's marks.
    uint32_t tf = GetU32(t, Text::Flags), sf = GetU32(subj, Subj::Flags);
    if (!(tf & 1)) {
        const struct { int key; bool want; } lists[] = {{2, (tf >> 5 & 1) || (sf & 1)}, {3, (tf >> 6 & 1) || (sf >> 1 & 1)}};
        for (const auto& l : lists) {
            bool linked = FindParent(TABLE_TEXT, TABLE_BBS, l.key, 0) == 0;
            if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
            if (l.want && !linked && Relate(TABLE_TEXT, TABLE_BBS, l.key, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
            if (!l.want && linked && UnRelate(TABLE_TEXT, TABLE_BBS, l.key, id) < 0) return BBS_FAIL(op, "UnRelate");
        }
    }
    ClearError();
    if (FindBbs(bbsId) != 0 || FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(fromId)) != 0) return BBS_FAIL(op, "FindKey");
    if (GetCount(TABLE_TEXT, TABLE_CONF, 0) == 0 && UnlinkIfLinked(TABLE_CONF, TABLE_BBS, 3, fromId) < 0)
        return BBS_FAIL(op, "UnRelate");
    if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
    r = FindKey(TABLE_CONF, TABLE_BBS, 3, uint32_t(toId));
    if (r == DB_NOTFOUND) {
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(toId)) != 0) return BBS_FAIL(op, "FindKey");
        if (Relate(TABLE_CONF, TABLE_BBS, 3, uint32_t(toId)) < 0) return BBS_FAIL(op, "Relate");
    } else if (r < 0) {
        return BBS_FAIL(op, "FindKey");
    }
    ClearError();
    // The commented letter's link names the new mailbox.
    if (GetI32(t, Text::CommentNo) != 0) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        if (FixTextReply(t, GetI32(t, Text::CommentConf), 0) < 0) return BBS_FAIL(op, "FindKey");
        if (!positionBox() || FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
        if (Update(TABLE_TEXT, t, Text::Size) < 0) return BBS_FAIL(op, "Update");
    }
    for (int32_t personId : unreadFor) {
        if (FindBbs(bbsId) != 0) return BBS_FAIL(op, "FindKey");
        if (MarkUnreadFor(personId, toId, t, newSubj) < 0) return BBS_FAIL(op, "Insert");
    }
    for (int32_t personId : writtenBy) {
        if (!positionBox() || FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
        if (ListAsWritten(op, personId, toId, id) < 0) return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_textMutex);
        m_treeConf = 0;
    }
    if (!positionBox() || FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) != 0) return BBS_FAIL(op, "FindKey");
    ClearError();
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
