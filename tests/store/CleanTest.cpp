// The maintenance clean (keep rules, persons, vanished conferences), the
// removal of one text with several local users, the searches, the fetch
// list, and a model-free property test of the four unread counters.
#include <algorithm>
#include <cstring>
#include <random>

#include "app/ThreadMessages.h"

#include "TextFixture.h"

using namespace store;

namespace {

// The fixture adds a full clean run and a per-conference text count on top of the shared
// text-store fixture.
class Clean : public cTextStoreTest {
protected:
    // Runs the clean of the service to its end.
    void RunClean(int slot = 0) {
        // Clean(slot, 1) returns 0 while work remains and 1 when it is done. The guard turns a
        // clean that never ends into a failure instead of a hang. Clean(slot, 2) then finishes and
        // must return 0.
        ASSERT_EQ(0, db->StartClean(slot, bbsId)) << db->LastErrorLine();
        int r = 0;
        for (int guard = 0; guard < 100000 && (r = db->Clean(slot, 1)) == 0; ++guard) {
        }
        ASSERT_EQ(1, r) << db->LastErrorLine();
        ASSERT_EQ(0, db->Clean(slot, 2));
    }
    // The conference is first made current by its Id, so the count under relation 1 is that
    // conference's texts.
    long TextsIn(Row& conf, int slot = 0) {
        EXPECT_EQ(0, db->GetConfKey(slot, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
        EXPECT_EQ(0, db->SetTextRelation(slot, 1));
        return db->CntText(slot);
    }
};

// Each case reopens the store and adds 150 texts one minute apart. With nothing protected the
// newest 100 stay. Two saved and one local among the oldest stay on top of those, giving 103, and
// three damaged texts likewise give 103. Forty-day-old texts all go. Following the case fields,
// bit 5 marks saved, bit 0 with local marks local and bit 13 marks damaged.
TEST_F(Clean, KeepRules) {
    static const struct {
        const char* name;
        uint32_t bbsFlags;   // bit 0: unread texts may go
        bool unread;         // texts arrive unread
        int ageDays;         // age of the newest text
        int saved, local, damaged;  // among the oldest texts
        long left;
    } cases[] = {
        {"newest 100 of 150", 1, false, 0, 0, 0, 0, 100},
        {"unread stay", 0, true, 0, 0, 0, 0, 150},
        {"unread go when allowed", 1, true, 0, 0, 0, 0, 100},
        {"saved and local stay", 1, false, 0, 2, 1, 0, 103},
        {"damaged passed over", 1, false, 0, 0, 0, 3, 103},
        {"older than the kept days", 1, false, 40, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's store is closed before Setup opens a fresh one.
        if (db) db->Close();
        Setup(Bbs::LysKOM, 1, c.bbsFlags);
        auto conf = Conf("M\xF6te", true, 1);
        for (int i = 0; i < 150; ++i) {
            cNewText t;
            t.number = i + 1;
            // Text i is dated (150 - i) minutes before kNow minus ageDays days, so i = 149, one
            // minute back, is the newest.
            t.date = kNow - c.ageDays * 86400 - (150 - i) * 60;  // text 150 newest
            t.noMarks = !c.unread;
            int oldest = i;  // texts 0.. are the oldest
            if (oldest < c.saved) t.flags |= 1u << 5;
            else if (oldest < c.saved + c.local) t.flags |= 1u, t.local = true, t.noMarks = true;
            else if (oldest < c.saved + c.local + c.damaged) t.flags |= 1u << 13;
            ASSERT_EQ(0, Add(conf, t)) << db->LastErrorLine();
        }
        RunClean();
        EXPECT_EQ(c.left, TextsIn(conf));
        // An empty fault means every counter still matches a recount of the rows after the clean.
        EXPECT_EQ("", Recount(0).fault);
    }
}

// A newer save-marked text takes one of the kept places.
TEST_F(Clean, SavedTextCountsTowardsTheLargestCount) {
    Setup(Bbs::LysKOM, 1, 1);
    auto conf = Conf("M\xF6te", true, 1);
    for (int i = 0; i < 120; ++i) {
        cNewText t;
        t.number = i + 1;
        t.date = kNow - (120 - i) * 60;
        t.noMarks = true;
        if (i == 119) t.flags = 1u << 5;
        ASSERT_EQ(0, Add(conf, t));
    }
    // Earlier messages are drained so that only those posted by the clean are seen afterwards.
    poster.Take();
    RunClean();
    EXPECT_EQ(100, TextsIn(conf));
    EXPECT_EQ(20, db->CleanCounts().texts);
    // The last step tells the progress window, once.
    auto posted = poster.Take();
    ASSERT_EQ(1u, std::count_if(posted.begin(), posted.end(), [](const cPosted& p) { return p.message == UM_CLEAN_ENDED; }));
    // The last message carries the service id and the 20 removed texts.
    EXPECT_EQ((cPosted{UM_CLEAN_ENDED, bbsId, 20}), posted.back());
}

// The first user has read the text and found it by a search; the second
// still has it unread. The clean keeps it — and the first user's lists
// must be left as they were.
TEST_F(Clean, KeptTextKeepsEveryUsersLists) {
    // The text is 40 days old. Slot 0 marks it and finds it by a search, whose results are read
    // under relation 4. Slot 1 leaves it unread, and that is what keeps it.
    Setup(Bbs::LysKOM, 2, 0);
    auto conf = Conf("M\xF6te");
    cNewText t;
    t.number = 1;
    t.date = kNow - 40 * 86400;
    Row text;
    ASSERT_EQ(0, Add(conf, t, &text));
    ASSERT_EQ(0, db->MarkText(0, text.data()));
    unsigned char header[Object::Size] = {};
    const std::string body = "hemlig text";
    ASSERT_EQ(0, db->AddObject(0, header, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()), 0, 0, false));
    ASSERT_EQ(0, db->StartFindText(0, "hemlig", false, false, true, false, false, 0, 0, 0));
    // The search results are read only after JoinSearch.
    db->JoinSearch();
    ASSERT_EQ(0, db->SetTextRelation(0, 4));
    ASSERT_EQ(1, db->CntText(0));
    RunClean();
    EXPECT_EQ(1, TextsIn(conf));
    ASSERT_EQ(0, db->SetTextRelation(0, 4));
    EXPECT_EQ(1, db->CntText(0));
    EXPECT_EQ(1, Unread(1, conf));
    for (int slot : {0, 1}) EXPECT_EQ("", Recount(slot).fault);
}

// Outside the clean a removal is for real: DelText takes an unread text.
TEST_F(Clean, DelTextRemovesAnUnreadText) {
    Setup(Bbs::LysKOM, 2, 0);
    auto conf = Conf("M\xF6te");
    for (int i = 1; i <= 3; ++i) {
        cNewText t;
        t.number = i;
        ASSERT_EQ(0, Add(conf, t));
    }
    EXPECT_EQ(3, TextsIn(conf));
    // TextsIn left the conference current under relation 1, so index 1 is its second text.
    // Afterwards both users count two unread, so the removal also updated the other user's
    // counter.
    ASSERT_EQ(0, db->DelText(0, 1)) << db->LastErrorLine();
    EXPECT_EQ(2, TextsIn(conf));
    for (int slot : {0, 1}) {
        EXPECT_EQ(2, Unread(slot, conf));
        EXPECT_EQ("", Recount(slot).fault);
    }
}

// Flags 1|2 are set for this service. The 90-day-old text by person 300 goes, and person 300 then
// goes too, together with the aux row added while 300 was read. Person 301 authors the kept text
// and 302 is only a recipient; both stay. CleanCounts reports exactly one person removed.
TEST_F(Clean, PersonsNothingRefersToGoWithTheirAuxItems) {
    Setup(Bbs::LysKOM, 1, 1u | 2u);
    auto conf = Conf("M\xF6te", true, 1);
    cNewText old;
    old.number = 1;
    old.author = "300";
    old.date = kNow - 90 * 86400;
    old.noMarks = true;
    ASSERT_EQ(0, Add(conf, old));
    Row person(User::Size, 0);
    ASSERT_EQ(0, db->GetUserKey(0, person.data(), 300, 4, true));
    unsigned char auxi[Auxi::Size] = {};
    SetI32(auxi, Auxi::Number, 1);
    ASSERT_EQ(0, db->AddAuxi(0, auxi, TABLE_USER, false)) << db->LastErrorLine();
    cNewText kept;
    kept.number = 2;
    kept.author = "301";
    kept.noMarks = true;
    ASSERT_EQ(0, Add(conf, kept));
    // A person who is only a recipient stays.
    Row recipient(User::Size, 0);
    SetText(recipient.data(), User::Key, User::KeyCap, "302");
    ASSERT_EQ(0, db->AddUser(0, recipient.data(), false, false, false));
    unsigned char rece[Rece::Size] = {};
    SetI32(rece, Rece::UserId, GetI32(recipient.data(), User::Id));
    // The conference and its second text, number 2, are made current so that AddRece attaches the
    // recipient to the kept text.
    ASSERT_EQ(0, db->SetTextRelation(0, 1));
    ASSERT_EQ(0, db->GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->GetTextAt(0, 1, nullptr));
    ASSERT_EQ(0, db->AddRece(0, rece, false));
    ASSERT_EQ(1, RowCount(TABLE_AUXI));
    RunClean();
    EXPECT_EQ(1, db->CleanCounts().persons);
    EXPECT_EQ(0, RowCount(TABLE_AUXI));
    Row found(User::Size);
    EXPECT_EQ(cBbs::kNotFound, db->GetUserKey(0, found.data(), 300, 4, false));
    EXPECT_EQ(0, db->GetUserKey(0, found.data(), 301, 4, false));
    EXPECT_EQ(0, db->GetUserKey(0, found.data(), 302, 4, false));
}

// The test runs twice. With flag 4 a conference last seen before the service's ListTime is
// deleted; without it the conference stays with GoneBit set. "Borta" was seen at kNow - 1000,
// before ListTime kNow - 10, while "Kvar" was seen at kNow, after it.
TEST_F(Clean, ConferencesGoneFromTheServer) {
    for (bool mayDelete : {false, true}) {
        SCOPED_TRACE(mayDelete);
        if (db) db->Close();
        Setup(Bbs::LysKOM, 1, mayDelete ? 4u : 0u);
        Row gone(Conf::Size, 0), seen(Conf::Size, 0);
        SetText(gone.data(), Conf::Name, Conf::NameCap, "Borta");
        SetI32(gone.data(), Conf::SeenTime, kNow - 1000);
        SetText(seen.data(), Conf::Name, Conf::NameCap, "Kvar");
        SetI32(seen.data(), Conf::SeenTime, kNow);
        ASSERT_EQ(0, db->AddConf(0, gone.data(), false, -1));
        ASSERT_EQ(0, db->AddConf(0, seen.data(), false, -1));
        unsigned char bbs[Bbs::Size];
        ASSERT_EQ(0, db->GetBbs(0, bbs, bbsId));
        SetI32(bbs, Bbs::ListTime, kNow - 10);
        ASSERT_EQ(0, db->UpdBbs(0, bbs, bbsId));
        RunClean();
        EXPECT_EQ(mayDelete ? 1 : 0, db->CleanCounts().confs);
        Row now(Conf::Size);
        int r = db->GetConfKey(0, now.data(), GetI32(gone.data(), Conf::Id), 1, false);
        if (mayDelete) {
            EXPECT_EQ(cBbs::kNotFound, r);
        } else {
            ASSERT_EQ(0, r);
            EXPECT_TRUE(GetBit(now.data(), Conf::Flags, Conf::GoneBit));
        }
        ASSERT_EQ(0, db->GetConfKey(0, now.data(), GetI32(seen.data(), Conf::Id), 1, false));
        EXPECT_FALSE(GetBit(now.data(), Conf::Flags, Conf::GoneBit));
    }
}

// Of the entries aged 90, 61, 59 and 1 days, two remain, so under this Setup the kept days lie
// between 59 and 61.
TEST_F(Clean, LogEntriesOlderThanTheKeptDaysGo) {
    Setup(Bbs::LysKOM, 1, 0);
    static const struct { int32_t ageDays; bool stays; } cases[] = {
        {90, false}, {61, false}, {59, true}, {1, true},
    };
    for (const auto& c : cases) {
        unsigned char log[Log::Size] = {};
        SetI32(log, Log::BbsId, bbsId);
        SetI32(log, Log::Start, kNow - c.ageDays * 86400);
        ASSERT_EQ(0, db->AddLog(0, log));
    }
    RunClean();
    EXPECT_EQ(2, db->CntLog(0, -1));
}

// The limit jan31 is one second before feb1, so text 2 falls outside. Text 3 lacks the word, and
// texts 1 and 4 match without regard to case, in date order.
TEST_F(Clean, TextSearchDateLimitsAndOrder) {
    Setup(Bbs::LysKOM, 1, 0);
    auto conf = Conf("M\xF6te", true, 1);
    const int32_t jan15 = 1705276800, feb1 = 1706745600, jan1 = 1704067200, jan31 = 1706745599;
    static const struct { int32_t number; int32_t date; const char* body; } texts[] = {
        {1, 1705276800, "Hemligt m\xF6te"}, {2, 1706745600, "hemligt igen"}, {3, 1705276900, "inget"},
        {4, 1705277000, "HEMLIGT"},
    };
    for (const auto& t : texts) {
        cNewText n;
        n.number = t.number;
        n.date = t.date;
        ASSERT_EQ(0, Add(conf, n));
        unsigned char header[Object::Size] = {};
        ASSERT_EQ(0, db->AddObject(0, header, reinterpret_cast<const unsigned char*>(t.body), int(strlen(t.body)), 0, 0, false));
    }
    (void)jan15, (void)feb1;
    ASSERT_EQ(0, db->StartFindText(0, "hemligt", false, false, true, false, false, 0, uint32_t(jan1), uint32_t(jan31)));
    db->JoinSearch();
    EXPECT_EQ(1, db->SearchFlag());
    EXPECT_EQ(1u, poster.Count(UM_JOB1_STARTED));
    ASSERT_EQ(0, db->SetTextRelation(0, 4));
    ASSERT_EQ(2, db->CntText(0));
    Row text(Text::Size);
    ASSERT_EQ(0, db->GetTextAt(0, 0, text.data()));
    EXPECT_EQ(1, GetI32(text.data(), Text::Number));  // date order: found first
    ASSERT_EQ(0, db->GetTextAt(0, 1, text.data()));
    EXPECT_EQ(4, GetI32(text.data(), Text::Number));
    // Case-sensitive, no limits.
    ASSERT_EQ(0, db->FindClear(0));
    ASSERT_EQ(0, db->StartFindText(0, "hemligt", true, false, true, false, false, 0, 0, 0));
    db->JoinSearch();
    EXPECT_EQ(1, db->CntText(0));
}

// "LINUX" matches both Linux names but not "Mat". The results appear under folder mode 2 as one
// group holding two conferences, and FindCoClear removes that group.
TEST_F(Clean, ConferenceSearchByName) {
    Setup(Bbs::LysKOM, 1, 0);
    Conf("Linux", false, 1);
    Conf("Linuxhj\xE4lp", false, 1);
    Conf("Mat", false, 1);
    unsigned char lubbs[Lubbs::Size];
    ASSERT_EQ(0, db->GetLubbs(0, lubbs, bbsId));
    SetText(lubbs, Lubbs::FindConf, Lubbs::FindConfCap, "LINUX");
    ASSERT_EQ(0, db->UpdLubbs(0, lubbs, bbsId));
    ASSERT_EQ(0, db->StartFindConf(0));
    db->JoinSearch();
    EXPECT_EQ(1u, poster.Count(UM_JOB2_STARTED));
    ASSERT_EQ(0, db->SetFolderMode(0, 2));
    EXPECT_EQ(1, db->CntGroup(0, -1));
    unsigned char group[Group::Size];
    ASSERT_EQ(0, db->GetGroup(0, group, 0, -1, true));
    EXPECT_EQ(2, db->CntConf(0, 2));
    ASSERT_EQ(0, db->FindCoClear(0));
    EXPECT_EQ(0, db->CntGroup(0, -1));
}

// 40 is added twice but stored once, giving 3 rows. The list is ordered by number, 10, 20, 40, so
// 20 sits at index 1 and 30 is not found. Removing index 0 drops 10 and leaves 20 first.
TEST_F(Clean, FetchListHoldsOneRequestPerNumber) {
    Setup(Bbs::LysKOM, 1, 0);
    for (int32_t no : {40, 10, 40, 20}) {
        unsigned char f[Fetch::Size] = {};
        SetI32(f, Fetch::TextNo, no);
        ASSERT_EQ(0, db->AddFetch(0, f, false));
    }
    EXPECT_EQ(3, db->CntFetch(0));
    unsigned char f[Fetch::Size];
    ASSERT_EQ(0, db->GetFetchKey(0, f, 20));
    EXPECT_EQ(1, db->IndexFetch(0));
    EXPECT_EQ(cBbs::kNotFound, db->GetFetchKey(0, f, 30));
    ASSERT_EQ(0, db->DelFetch(0, 0, false));
    ASSERT_EQ(0, db->GetFetch(0, f, 0));
    EXPECT_EQ(20, GetI32(f, Fetch::TextNo));
}

// Random adds, marks, unmarks, moves, removals and mark-alls by two local
// users; after every step each counter equals a recount of its rows.
TEST_F(Clean, CountersAlwaysEqualARecount) {
    // Actions 0 to 3 add a text to a conference. 4 marks a text, 5 unmarks it, 6 changes its
    // subject, 7 deletes it and 8 marks by subject. 9 marks all one time in four. 10 and 11
    // deliver a letter, and 12 moves one.
    Setup(Bbs::LysKOM, 2, 0);
    std::vector<Row> confs = {Conf("Ett"), Conf("Tv\xE5"), Conf("Tre")};
    // Two mailboxes of each user: letters arrive in them and move between them.
    std::vector<Row> boxes[2];
    for (int u : {0, 1}) {
        // Each user gets an "Arkiv" box next to the first, so GetMailBox must return index 0 and
        // index 1.
        ASSERT_EQ(0, db->AddMailBox(u, "Arkiv", false, false, 0)) << db->LastErrorLine();
        for (long i = 0; i < 2; ++i) {
            Row box(Conf::Size);
            ASSERT_EQ(i, db->GetMailBox(u, box.data(), i, false));
            boxes[u].push_back(box);
        }
    }
    std::mt19937 rng(4711);
    static const char* const subjects[] = {"A", "B", "C"};
    int32_t number = 0;
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int step = 0; step < 400; ++step) {
        int slot = pick(2);
        Row& conf = confs[size_t(pick(3))];
        int action = pick(13);
        SCOPED_TRACE("step " + std::to_string(step) + " action " + std::to_string(action));
        if (action == 10 || action == 11) {  // a letter arrives
            Row text(Text::Size, 0), subj(Subj::Size, 0), author(User::Size, 0), to(User::Size, 0);
            SetI32(text.data(), Text::Number, ++number);
            // Each letter's date, kNow + step, is never earlier than the one before.
            SetI32(text.data(), Text::Date, kNow + step);
            SetU32(text.data(), Text::Flags, 1u << 12);
            SetText(subj.data(), Subj::Text, Subj::TextCap, subjects[pick(3)]);
            SetText(author.data(), User::Key, User::KeyCap, "100");
            db->GetSlotUser(slot, to.data());
            Row& box = boxes[slot][size_t(pick(2))];
            ASSERT_EQ(0, db->AddMail(slot, false, false, to.data(), subj.data(), author.data(), text.data(), nullptr,
                                     pick(4) == 0, box.data()))
                << db->LastErrorLine();
        } else if (action == 12) {  // a letter moves to the user's other mailbox
            int from = pick(2);
            Row box = boxes[slot][size_t(from)];
            // The box row is read again rather than taken from the copy stored at setup.
            ASSERT_EQ(from, db->GetMailBox(slot, box.data(), from, false));
            ASSERT_EQ(0, db->SetTextRelation(slot, 1));
            int n = db->CntText(slot);
            // An empty box or conference skips the step, including its recount; the same holds
            // below.
            if (n == 0) continue;
            Row letter(Text::Size);
            ASSERT_EQ(0, db->GetTextAt(slot, pick(n), letter.data()));
            if (pick(3) == 0) ASSERT_EQ(0, db->MarkText(slot, letter.data()));
            ASSERT_EQ(0, db->MoveMail(slot, letter.data(), boxes[slot][size_t(1 - from)].data())) << db->LastErrorLine();
        } else if (action < 4) {
            cNewText t;
            t.number = ++number;
            t.subject = subjects[pick(3)];
            // About a third of the texts after the first comment a random earlier number from 1 to
            // number - 1.
            t.comments = number > 1 && pick(3) == 0 ? 1 + pick(number - 1) : 0;
            t.flags = 1u << 12;
            t.local = pick(8) == 0;
            if (t.local) t.flags |= 1u;
            t.slot = slot;
            ASSERT_GE(Add(conf, t), 0) << db->LastErrorLine();
        } else {
            ASSERT_EQ(0, db->GetConfKey(slot, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
            ASSERT_EQ(0, db->SetTextRelation(slot, 1));
            int n = db->CntText(slot);
            if (n == 0) continue;
            int index = pick(n);
            Row text(Text::Size), subj(Subj::Size);
            ASSERT_EQ(0, db->GetTextAt(slot, index, text.data(), nullptr, subj.data()));
            switch (action) {
            case 4: ASSERT_EQ(0, db->MarkText(slot, text.data())); break;
            case 5:
                ASSERT_EQ(0, db->UnMarkText(slot, GetI32(conf.data(), Conf::Id), text.data(), subj.data(), false));
                break;
            case 6: {
                Row to(Subj::Size, 0);
                SetText(to.data(), Subj::Text, Subj::TextCap, subjects[pick(3)]);
                ASSERT_EQ(0, db->UpdText(slot, text.data(), to.data())) << db->LastErrorLine();
                break;
            }
            case 7: ASSERT_EQ(0, db->DelText(slot, index)) << db->LastErrorLine(); break;
            case 8:
                // This MarkText form takes the conference id and the subject id of the chosen text
                // rather than a text row.
                ASSERT_EQ(0, db->MarkText(slot, 0, GetI32(conf.data(), Conf::Id), GetI32(subj.data(), Subj::Id), -1, false));
                break;
            default:
                if (pick(4) == 0) ASSERT_EQ(0, db->MarkAll(slot, -1)) << db->LastErrorLine();
                break;
            }
        }
        for (int s : {0, 1}) {
            auto c = Recount(s);
            ASSERT_EQ("", c.fault) << "slot " << s;
        }
    }
}

}  // namespace
