// The command queue's walk over small stores: which commands come, in which
// order, and what confirming or refusing them does to the store.
#include <algorithm>
#include <set>

#include "QueueFixture.h"
#include "app/ThreadMessages.h"

using namespace store;
using namespace outgoing;
using namespace queuetest;

namespace {

// Seconds in a day, used to date texts back.
constexpr int64_t kDay = 86400;

class Queue : public cQueueTest {};

bool Contains(const std::vector<int>& codes, int code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Every text gets its own number (101 to 106), a date ageDays back, and a link in the read-check
// list (TABLE_USER, key 2). Each age sits one day inside or outside its window.
TEST_F(Queue, ReadChecksWithinTheirWindowsAndOlderOnesLeaveTheList) {
    Setup(Bbs::LysKOM);
    SetSettings({});
    auto conf = AddConf("Inl\xE4gg", 10);
    static const struct {
        uint32_t flags;
        int64_t ageDays;
        bool offered;
    } cases[] = {
        {1u << 19, 364, true},                 // confirmation asked, not come: 365 days
        {1u << 19, 366, false},
        {0, 59, true},                         // otherwise 60 days
        {0, 61, false},
        {(1u << 19) | (1u << 20), 61, false},  // confirmed: 60 days
        {(1u << 19) | (1u << 20), 59, true},
    };
    std::set<std::string> expected;
    int32_t number = 100;
    for (const auto& c : cases) {
        ++number;
        // number is raised before use, so the first text is 101 and arg1 of a read check is that
        // number as a string.
        int32_t id = AddText(conf, "Fr\xE5ga", c.flags, {}, {}, number, int32_t(CurrentTime() - c.ageDays * kDay));
        Link(conf, id, TABLE_USER, 2);
        if (c.offered) expected.insert(std::to_string(number));
    }
    auto steps = Walk(RUN_LYSKOM);
    std::set<std::string> offered;
    for (const auto& s : steps)
        if (s.code == CMD_READ_CHECK) offered.insert(s.arg1);
    EXPECT_EQ(offered, expected);
    // The list keeps exactly the offered texts: those outside their window were removed during the
    // walk.
    EXPECT_EQ(Count(TABLE_TEXT, TABLE_USER, 2), long(expected.size()));
    EXPECT_EQ(Codes(steps).back(), CMD_END);
}

TEST_F(Queue, MembershipCommandsFollowTheRunType) {
    static const struct {
        int run;
        std::vector<int> codes;  // membership commands in order
    } cases[] = {
        // LysKOM: creations and deletions first (both conferences), then
        // join and leave of the conference only.
        {RUN_LYSKOM, {CMD_CREATE_CONF, CMD_DELETE_CONF, CMD_CREATE_CONF, CMD_DELETE_CONF, CMD_JOIN, CMD_LEAVE}},
        {RUN_MAIL, {}},                    // mailboxes only, and never 0-4 for them
        {RUN_NEWS, {CMD_JOIN, CMD_LEAVE}}, // the conference only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        Setup(Bbs::LysKOM);
        SetSettings({});
        auto conf = AddConf("Bilar", 7);
        auto box = AddMailBox("Sparat");
        // Both the conference and the mailbox get join, leave and bits 5 and 6 set.
        for (const auto* v : {&conf, &box}) SetLocoBits(*v, {Loco::JoinBit, Loco::LeaveBit, 5, 6});
        std::vector<int> membership;
        // Answering 2 to every step leaves each command unconfirmed. Codes up to CMD_DELETE_CONF
        // are counted as membership commands.
        for (int code : Commands(Walk(c.run, false, [](const cStep&) { return 2; })))
            if (code <= CMD_DELETE_CONF) membership.push_back(code);
        EXPECT_EQ(membership, c.codes);
        // The store is closed and its file deleted, so each case's Setup starts from an empty
        // store.
        db->Close();
        db.reset();
        std::filesystem::remove(path);
    }
}

TEST_F(Queue, ArgumentsOfMembershipCommands) {
    Setup(Bbs::LysKOM);
    SetSettings({});
    auto conf = AddConf("Bilar", 7);
    SetLocoBits(conf, {Loco::JoinBit, 5});
    // Nothing is confirmed, so the second walk below sees the same membership bits.
    auto steps = Walk(RUN_LYSKOM, false, [](const cStep&) { return 2; });
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0].code, CMD_CREATE_CONF);
    EXPECT_EQ(steps[0].arg1, "Bilar");  // a new conference goes by name
    EXPECT_EQ(steps[1].code, CMD_JOIN);
    EXPECT_EQ(steps[1].arg1, "7");      // LysKOM: the server number
    auto news = Walk(RUN_NEWS, false, [](const cStep&) { return 2; });
    EXPECT_EQ(news[0].arg1, "Bilar");   // other services: the name
}

TEST_F(Queue, NoSendGivesOnlyChecksChangesFetchesAndLists) {
    Setup(Bbs::LysKOM);
    // The second argument of Walk being true leaves out sending, so the text waiting to be sent
    // and the join and leave bits produce nothing.
    SetSettings({SET_FETCH_NEW, SET_SEND, SET_LIST_CONFS, SET_NEW_CONFS, SET_LIST_PERSONS, SET_STAY});
    auto conf = AddConf("Bilar", 7);
    SetLocoBits(conf, {Loco::JoinBit, Loco::LeaveBit, 5, 6});
    AddText(conf, "Hej", 1, {{0, "text.txt", "Hej\r\n"}});
    int32_t confirm = AddText(conf, "Tack", 0, {}, {}, 50);
    // In this fixture a link under TABLE_USER key 4 gives a read confirm, key 2 a read check,
    // TABLE_BBS key 4 a move, and AddFetch a fetch; the expected order below shows that sequence.
    Link(conf, confirm, TABLE_USER, 4);
    int32_t check = AddText(conf, "Koll", 0, {}, {}, 51);
    Link(conf, check, TABLE_USER, 2);
    int32_t moved = AddText(conf, "Flytt", 0, {}, {}, 52);
    Link(conf, moved, TABLE_BBS, 4);
    AddFetch(4711);
    auto codes = Commands(Walk(RUN_LYSKOM, true));
    static const std::set<int> allowed = {CMD_READ_CHECK, CMD_READ_CONFIRM, CMD_MOVE_TEXT, CMD_FETCH_TEXT,
                                          CMD_LIST_CONFS, CMD_NEW_CONFS,   CMD_FETCH_NEW, CMD_LIST_PERSONS,
                                          CMD_WAIT,       CMD_END};
    for (int code : codes) EXPECT_TRUE(allowed.count(code)) << code;
    // The confirmed text joins the read-check list and is checked too.
    EXPECT_EQ(codes, (std::vector<int>{CMD_READ_CONFIRM, CMD_READ_CHECK, CMD_READ_CHECK, CMD_MOVE_TEXT, CMD_FETCH_TEXT,
                                       CMD_FETCH_NEW, CMD_LIST_CONFS, CMD_NEW_CONFS, CMD_LIST_PERSONS, CMD_WAIT,
                                       CMD_END}));
}

TEST_F(Queue, ALeaveWithLocalTextsKeepsTheMembership) {
    Setup(Bbs::LysKOM);
    SetSettings({SET_SEND});
    auto kept = AddConf("Bilar", 7);
    auto gone = AddConf("Cyklar", 8);
    auto next = AddConf("Dans", 9);
    SetLocoBits(kept, {Loco::LeaveBit});
    SetLocoBits(gone, {Loco::LeaveBit});
    SetLocoBits(next, {Loco::JoinBit});
    AddText(kept, "Kvar", 1, {{0, "text.txt", "kvar\r\n"}});
    // Every step is confirmed here.
    auto codes = Commands(Walk(RUN_LYSKOM));
    // After a leave the membership's texts are not looked at; the deleted
    // membership does not make the walk skip the one after it.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), CMD_LEAVE), 2);
    EXPECT_TRUE(Contains(codes, CMD_JOIN));
    EXPECT_FALSE(Contains(codes, CMD_TEXT));
    unsigned char loco[Loco::Size];
    // kept still has a local text, so its membership stays with the leave bit cleared. gone's
    // membership is removed, and next's confirmed join has its bit cleared.
    ASSERT_TRUE(Loco(kept, loco));
    EXPECT_FALSE(GetBit(loco, Loco::Flags, Loco::LeaveBit));
    EXPECT_FALSE(Loco(gone, loco));
    ASSERT_TRUE(Loco(next, loco));
    EXPECT_FALSE(GetBit(loco, Loco::Flags, Loco::JoinBit));
}

TEST_F(Queue, ListingConferencesIsNotRepeatedOnceItSucceeded) {
    Setup(Bbs::LysKOM);
    SetSettings({SET_LIST_CONFS});
    auto first = Commands(Walk(RUN_LYSKOM));
    EXPECT_EQ(first, (std::vector<int>{CMD_LIST_CONFS, CMD_END}));
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, bbs, bbsId));
    // A confirmed listing stores ListTime and clears the SET_LIST_CONFS setting, so the second
    // walk offers only CMD_END.
    EXPECT_GT(GetI32(bbs, Bbs::ListTime), 0);
    EXPECT_FALSE(Settings() & (1u << SET_LIST_CONFS));
    EXPECT_EQ(Commands(Walk(RUN_LYSKOM)), (std::vector<int>{CMD_END}));
}

TEST_F(Queue, AListingThatFailsLeavesNoListTime) {
    Setup(Bbs::News);
    SetSettings({SET_LIST_CONFS});
    Walk(RUN_NEWS, false, [](const cStep&) { return 2; });  // never confirmed
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, bbs, bbsId));
    // An unconfirmed listing leaves ListTime at 0 and the setting on, so the next run asks again.
    EXPECT_EQ(GetI32(bbs, Bbs::ListTime), 0);
    EXPECT_TRUE(Settings() & (1u << SET_LIST_CONFS));
}

TEST_F(Queue, MailRunsFetchByTheirOwnBitsAndNeverList) {
    Setup(Bbs::Mail);
    SetSettings({SET_FETCH_NEW, SET_LIST_CONFS, SET_NEW_CONFS, SET_LIST_PERSONS});
    // A mail run ignores the fetch and listing settings of other runs; only SET_FETCH_MAIL brings
    // CMD_FETCH_NEW.
    EXPECT_EQ(Commands(Walk(RUN_MAIL)), (std::vector<int>{CMD_END}));
    SetSettings({SET_FETCH_MAIL});
    EXPECT_EQ(Commands(Walk(RUN_MAIL)), (std::vector<int>{CMD_FETCH_NEW, CMD_END}));
}

TEST_F(Queue, StayConnectedUnlessTheProgramDialled) {
    Setup(Bbs::LysKOM);
    SetSettings({SET_STAY});
    EXPECT_EQ(Commands(Walk(RUN_LYSKOM)), (std::vector<int>{CMD_WAIT, CMD_END}));
    // SET_STAY adds CMD_WAIT before the end, unless the cCmd passed to Walk is marked as dialled.
    cCmd dialled(*db, 0, &client);
    dialled.SetDialled(true);
    EXPECT_EQ(Commands(Walk(RUN_LYSKOM, false, {}, 0, &dialled)), (std::vector<int>{CMD_END}));
}

TEST_F(Queue, ALysKOMTextIsStreamedAndDroppedLocallyWhenSent) {
    Setup(Bbs::LysKOM);
    SetSettings({SET_SEND});
    auto conf = AddConf("Bilar", 7);
    Join(conf);
    // The text goes to the joined conference. It is sent with CMD_TEXT, carrying the subject in
    // arg3, one CMD_LINE per data line without its CR LF, CMD_PART_END and CMD_SEND.
    int32_t id = AddText(conf, "V\xE5ren", 1, {{0, "text.txt", "Rad ett\r\nRad tv\xE5\r\n"}},
                         {{0, Id(conf), 0, ""}});
    auto steps = Walk(RUN_LYSKOM);
    ASSERT_EQ(Codes(steps), (std::vector<int>{CMD_TEXT, CMD_LINE, CMD_LINE, CMD_PART_END, CMD_SEND, CMD_END}));
    EXPECT_EQ(steps[0].arg3, "V\xE5ren");
    EXPECT_EQ(steps[1].arg1, "Rad ett");
    EXPECT_EQ(steps[2].arg1, "Rad tv\xE5");
    // Once the send is confirmed, the local text is deleted, one queue-changed message is posted,
    // and the membership's written bit is cleared.
    EXPECT_TRUE(StoredText(conf, id).empty());
    EXPECT_EQ(poster.Count(UM_QUEUE_CHANGED), 1u);
    unsigned char loco[Loco::Size];
    ASSERT_TRUE(Loco(conf, loco));  // a member keeps the membership
    EXPECT_FALSE(GetBit(loco, Loco::Flags, Loco::WrittenBit));
}

TEST_F(Queue, OldLysKOMServersGetTheProgramLineInTheFirstPlainPart) {
    Setup(Bbs::LysKOM);
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, bbs, bbsId));
    // A protocol version of 9 makes the first plain part get an extra last line, after "Hej",
    // which has no CR LF of its own.
    SetI32(bbs, Bbs::ProtoVersion, 9);
    ASSERT_EQ(0, db->UpdBbs(0, bbs, bbsId));
    SetSettings({SET_SEND});
    auto conf = AddConf("Bilar", 7);
    Join(conf);
    AddText(conf, "Hej", 1, {{0, "text.txt", "Hej"}});
    auto steps = Walk(RUN_LYSKOM);
    ASSERT_EQ(Codes(steps), (std::vector<int>{CMD_TEXT, CMD_LINE, CMD_LINE, CMD_PART_END, CMD_SEND, CMD_END}));
    EXPECT_EQ(steps[1].arg1, "Hej");
    EXPECT_EQ(steps[2].arg1.rfind("Skrivet med ", 0), 0u);
}

TEST_F(Queue, TheBeginCodeFollowsKindAndComment) {
    static const struct {
        uint32_t flags;
        int32_t commentNo;
        std::string ident;
        int code;
        std::string arg2;
    } cases[] = {
        {1, 0, "", CMD_TEXT, ""},
        {1 | 2, 0, "", CMD_LETTER, ""},
        {1, 77, "", CMD_COMMENT, "77"},
        {1 | 2, 77, "<a@b>", CMD_REPLY_LETTER, "<a@b>"},
        {1 | 8, 77, "<a@b>\r\nBcc: x", CMD_COMMENT2, "<a@b>  Bcc: x"},
    };
    Setup(Bbs::LysKOM);
    SetSettings({SET_SEND, SET_SEND_MAIL});
    auto conf = AddConf("Bilar", 7);
    Join(conf);
    // The texts have no parts, so each yields only its begin code and CMD_SEND. Answering 2 keeps
    // all five unsent.
    for (const auto& c : cases) AddText(conf, "\xC4mne\r\nTo: x", c.flags, {}, {}, 0, 0, c.commentNo, c.ident);
    auto steps = Walk(RUN_LYSKOM, false, [](const cStep&) { return 2; });
    std::vector<cStep> begins;
    for (const auto& s : steps)
        if (s.code != CMD_SEND && s.code != CMD_END) begins.push_back(s);
    ASSERT_EQ(begins.size(), std::size(cases));
    for (size_t i = 0; i < begins.size(); ++i) {
        EXPECT_EQ(begins[i].code, cases[i].code) << i;
        EXPECT_EQ(begins[i].arg2, cases[i].arg2) << i;
        EXPECT_EQ(begins[i].arg3, "\xC4mne  To: x") << i;  // no line break into a header
    }
}

TEST_F(Queue, ExcludedBusyAndNotAllowedTextsWait) {
    Setup(Bbs::Mail);
    SetSettings({SET_SEND});  // letters need bit 6
    auto box = AddMailBox("Utkorg");
    AddText(box, "Brev", 1 | 2, {{0, "mail.txt", "x"}});
    AddText(box, "Utesluten", 1 | 16, {{0, "mail.txt", "x"}});
    // Without SET_SEND_MAIL the letter waits. The text with flag 16 is never offered, not even in
    // the last walk.
    EXPECT_EQ(Commands(Walk(RUN_MAIL)), (std::vector<int>{CMD_END}));
    SetSettings({SET_SEND_MAIL});
    client.busy = true;
    // A busy client holds back the letter even with the setting on.
    EXPECT_EQ(Commands(Walk(RUN_MAIL)), (std::vector<int>{CMD_END}));
    client.busy = false;
    EXPECT_EQ(Commands(Walk(RUN_MAIL, false, [](const cStep&) { return 2; })),
              (std::vector<int>{CMD_LETTER, CMD_SEND, CMD_END}));
}

TEST_F(Queue, ASentLetterBecomesFinal) {
    Setup(Bbs::Mail);
    SetSettings({SET_SEND_MAIL});
    auto box = AddMailBox("Utkorg");
    int32_t id = AddText(box, "Brev", 1 | 2, {{0, "mail.txt", "Hej\r\n"}}, {{0, 0, 0, "bo@example.org"}});
    // Afterwards the text's identifier starts with "<sent.", flag bit 0 is cleared, and the date
    // is set. Its number becomes NameHash of the identifier including the terminating zero byte,
    // which is why the length is size()+1.
    auto steps = Walk(RUN_MAIL, false, {}, 1);
    ASSERT_EQ(Commands(steps), (std::vector<int>{CMD_LETTER, CMD_SEND, CMD_END}));
    auto text = StoredText(box, id);
    ASSERT_FALSE(text.empty());
    std::string ident = GetText(text.data(), Text::Ident, Text::IdentCap);
    EXPECT_EQ(ident.rfind("<sent.", 0), 0u);
    EXPECT_FALSE(GetBit(text.data(), Text::Flags, 0));
    EXPECT_EQ(GetI32(text.data(), Text::Date), 1700000000);
    EXPECT_EQ(GetI32(text.data(), Text::Number), NameHash(ident.c_str(), ident.size() + 1));
    // The text leaves the membership's list 1 and the user's list 3, the written bit is cleared,
    // and it now counts as unread with one unread record, like an arrived letter.
    EXPECT_EQ(Count(TABLE_TEXT, TABLE_LOCO, 1, &box), 0);
    EXPECT_EQ(Count(TABLE_TEXT, TABLE_USER, 3), 0);
    unsigned char loco[Loco::Size];
    ASSERT_TRUE(Loco(box, loco));
    EXPECT_FALSE(GetBit(loco, Loco::Flags, Loco::WrittenBit));
    // Unread for its writer now, like every letter that arrives.
    EXPECT_EQ(GetI32(loco, Loco::Unread), 1);
    EXPECT_EQ(Count(TABLE_LOTE, TABLE_LOCO, 1, &box), 1);
    EXPECT_EQ(GetI32(MeRecord().data(), User::Unread), 1);
    // Found again by its new number.
    ASSERT_EQ(0, db->BeginRead());
    PositionConf(box);
    // Key 1 of the conference's text table finds the text by its new number.
    EXPECT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 1, uint32_t(GetI32(text.data(), Text::Number))));
    db->EndRead();
    // A final letter is not sent again.
    EXPECT_EQ(Commands(Walk(RUN_MAIL)), (std::vector<int>{CMD_END}));
}

TEST_F(Queue, ARefusedLetterStaysFailedAndDoesNotKeepFetchingAway) {
    Setup(Bbs::Mail);
    SetSettings({SET_SEND_MAIL, SET_FETCH_MAIL});
    auto box = AddMailBox("Utkorg");
    int32_t refused = AddText(box, "Fel", 1 | 2, {{0, "mail.txt", "a\r\nb\r\n"}}, {{0, 0, 0, "x@nowhere"}});
    int32_t fine = AddText(box, "R\xE4tt", 1 | 2, {{0, "mail.txt", "c\r\n"}}, {{0, 0, 0, "bo@example.org"}});
    // The first letter is refused at its first recipient.
    auto steps = Walk(RUN_MAIL, false, [](const cStep& s) { return s.code == CMD_LETTER && s.arg3 == "Fel" ? 1 : 0; }, 1);
    auto codes = Commands(steps);
    EXPECT_EQ(codes, (std::vector<int>{CMD_LETTER, CMD_LETTER, CMD_SEND, CMD_FETCH_NEW, CMD_END}));
    for (const auto& s : steps) EXPECT_NE(s.arg1, "a") << "lines of a refused letter";
    auto text = StoredText(box, refused);
    ASSERT_FALSE(text.empty());
    // The refused letter keeps bit 0, which marks it for sending, and gets bit 10; the letter that
    // was sent loses bit 0.
    EXPECT_TRUE(GetBit(text.data(), Text::Flags, 10));
    EXPECT_TRUE(GetBit(text.data(), Text::Flags, 0));
    EXPECT_FALSE(GetBit(StoredText(box, fine).data(), Text::Flags, 0));
    // The next run offers it again, after fetching; sent now, it is final.
    steps = Walk(RUN_MAIL, false, {}, 1);
    // On the next run the fetch comes before the letter. Once the letter is sent, both bits are
    // cleared.
    EXPECT_EQ(Commands(steps), (std::vector<int>{CMD_FETCH_NEW, CMD_LETTER, CMD_SEND, CMD_END}));
    text = StoredText(box, refused);
    EXPECT_FALSE(GetBit(text.data(), Text::Flags, 10));
    EXPECT_FALSE(GetBit(text.data(), Text::Flags, 0));
}

TEST_F(Queue, FetchItemsAreDeletedOrMarkedFailed) {
    Setup(Bbs::LysKOM);
    SetSettings({});
    // The first argument is the text number and the third becomes arg2 ("10/3"). Item 12 is
    // created already failed and is never asked for.
    AddFetch(10, 0, 3);
    AddFetch(11);
    AddFetch(12, 2);  // failed before
    AddFetch(13);
    // Refusing 11 keeps it, marked failed. The confirmed items 10 and 13 are deleted, so 11 and 12
    // remain and the next walk asks for none.
    auto steps = Walk(RUN_LYSKOM, false, [](const cStep& s) { return s.arg1 == "11" ? 1 : 0; });
    std::vector<std::string> asked;
    for (const auto& s : steps)
        if (s.code == CMD_FETCH_TEXT) asked.push_back(s.arg1 + "/" + s.arg2);
    EXPECT_EQ(asked, (std::vector<std::string>{"10/3", "11/0", "13/0"}));
    EXPECT_EQ(Count(TABLE_FETCH, TABLE_BBS, 1), 2);  // 11 (failed now) and 12
    EXPECT_EQ(Commands(Walk(RUN_LYSKOM)), (std::vector<int>{CMD_END}));
}

TEST_F(Queue, RecipientChangesAndConfirmations) {
    Setup(Bbs::LysKOM);
    SetSettings({});
    auto conf = AddConf("Bilar", 7);
    auto other = AddConf("Cyklar", 8);
    // On A's recipients, bit 5 marks one for removal and bit 4 marks a new one. B carries bit 15
    // and C bit 21.
    int32_t a = AddText(conf, "A", 0, {}, {{1u << 5, Id(other), 0, ""}, {1u << 4, Id(conf), 0, ""}}, 60);
    int32_t b = AddText(conf, "B", 1u << 15, {}, {}, 61);
    Link(conf, a, TABLE_BBS, 4);
    Link(conf, b, TABLE_BBS, 4);
    int32_t c = AddText(conf, "C", 1u << 21, {}, {}, 62);
    Link(conf, c, TABLE_USER, 4);
    // B is refused: the walk goes on and B stays for the next run.
    auto steps = Walk(RUN_LYSKOM, false, [](const cStep& s) { return s.arg1 == "61" ? 1 : 0; });
    // C, confirmed, joins the read-check list at once.
    EXPECT_EQ(Commands(steps),
              (std::vector<int>{CMD_READ_CONFIRM, CMD_READ_CHECK, CMD_MOVE_TEXT, CMD_MOVE_TEXT, CMD_END}));
    // Only refused B stays in the move list. C leaves the confirm list for the read-check list,
    // and its bit 21 is replaced by bit 22.
    EXPECT_EQ(Count(TABLE_TEXT, TABLE_BBS, 4), 1);
    EXPECT_EQ(Count(TABLE_TEXT, TABLE_USER, 4), 0);
    EXPECT_EQ(Count(TABLE_TEXT, TABLE_USER, 2), 1);  // C waits for its read check
    auto text = StoredText(conf, c);
    EXPECT_FALSE(GetBit(text.data(), Text::Flags, 21));
    EXPECT_TRUE(GetBit(text.data(), Text::Flags, 22));
    // A's recipient marked for removal is gone, the new one stays.
    ASSERT_EQ(0, db->BeginRead());
    PositionConf(conf);
    ASSERT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(a)));
    // Of A's two recipients, one record remains.
    EXPECT_EQ(db->GetCount(TABLE_RECE, TABLE_TEXT, 1), 1);
    db->EndRead();
    // An unanswered change is not offered over and over in one run.
    EXPECT_EQ(Commands(Walk(RUN_LYSKOM, false, [](const cStep&) { return 2; })),
              (std::vector<int>{CMD_READ_CHECK, CMD_MOVE_TEXT, CMD_END}));
}

TEST_F(Queue, ARecipientChangeReachesEveryCopyOfAGlobalText) {
    Setup(Bbs::LysKOM);
    SetSettings({});
    auto bilar = AddConf("Bilar", 7);
    auto cyklar = AddConf("Cyklar", 8);
    auto dans = AddConf("Dans", 9);
    // Bits 12 and 15 for the first copy. The copy in Cyklar carries only bit 12 and shares number
    // 900 and the date, and both copies are linked under TABLE_BBS key 1 by 900.
    const uint32_t global = (1u << 12) | (1u << 15);
    int32_t first = AddText(bilar, "G", global,
                            {}, {{0, Id(bilar), 0, ""}, {1u << 5, Id(cyklar), 0, ""}, {1u << 4, Id(dans), 0, ""}},
                            900, 1700000000);
    int32_t second = AddText(cyklar, "G", 1u << 12, {}, {{0, Id(bilar), 0, ""}, {0, Id(cyklar), 0, ""}}, 900,
                             1700000000);
    Link(bilar, first, TABLE_BBS, 1, 900);
    Link(cyklar, second, TABLE_BBS, 1, 900);
    Link(bilar, first, TABLE_BBS, 4);
    EXPECT_EQ(Commands(Walk(RUN_LYSKOM)), (std::vector<int>{CMD_MOVE_TEXT, CMD_END}));
    EXPECT_FALSE(GetBit(StoredText(bilar, first).data(), Text::Flags, 15));
    // The copy in Cyklar, which is no longer a recipient, is gone.
    EXPECT_TRUE(StoredText(cyklar, second).empty());
    ASSERT_EQ(0, db->BeginRead());
    PositionConf(bilar);
    ASSERT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(first)));
    std::set<int32_t> confs;
    // The remaining recipients must have bits 4 and 5 (mask 0x30) cleared, and must be Bilar and
    // Dans.
    for (long i = 0, n = db->GetCount(TABLE_RECE, TABLE_TEXT, 1); i < n; ++i) {
        unsigned char rece[Rece::Size];
        ASSERT_EQ(0, db->FindIndex(TABLE_RECE, TABLE_TEXT, 1, i));
        ASSERT_GE(db->Fetch(TABLE_RECE, rece, Rece::Size), 0);
        EXPECT_EQ(GetU32(rece, Rece::Flags) & 0x30u, 0u);
        confs.insert(GetI32(rece, Rece::ConfId));
    }
    db->EndRead();
    EXPECT_EQ(confs, (std::set<int32_t>{Id(bilar), Id(dans)}));
}

TEST_F(Queue, RestartConferencesAreCollected) {
    Setup(Bbs::LysKOM);
    SetSettings({});
    auto conf = AddConf("Bilar", 7);
    auto other = AddConf("Cyklar", 8);
    // Bit 7 on a membership collects its server number into RestartConfs; the plain membership in
    // Cyklar is not collected.
    SetLocoBits(conf, {7});
    Join(other);
    cCmd cmd(*db, 0, &client);
    Walk(RUN_LYSKOM, false, {}, 0, &cmd);
    EXPECT_EQ(cmd.RestartConfs(), (std::vector<int32_t>{7}));
}

TEST_F(Queue, RecipientsInKindOrderWithTheirTexts) {
    Setup(Bbs::LysKOM);
    SetSettings({SET_SEND});
    auto conf = AddConf("Bilar", 7);
    auto super = AddConf("\xD6verm\xF6te", 9);
    // Comments to Bilar go to its super conference (status value 6 = 9).
    SetBit(conf.data(), Conf::Flags, 5, true);
    SetI32(conf.data(), 136, 9);
    ASSERT_EQ(0, db->UpdConf(0, conf.data(), false));
    Join(conf);
    // Recipients are given in mixed kinds: bit 1 makes kind 2, bit 0 kind 1, otherwise kind 0. One
    // address contains CR LF. The text comments text 33.
    AddText(conf, "Svar", 1,
            {{0, "text.txt", "x"}},
            {{2, 0, 0, "dold"}, {1, Id(super), 0, ""}, {0, 0, 0, "bo\r\n@x"}, {0, Id(conf), 0, ""},
             {1, 0, Me(), ""}},
            0, 0, 33);
    cCmd cmd(*db, 0, &client);
    std::string a1, a2, a3;
    // FirstCmd positions the cCmd on the text; RecipientCount and GetRece read from that position.
    ASSERT_EQ(CMD_COMMENT, cmd.FirstCmd(RUN_LYSKOM, a1, a2, a3, 500, false, false));
    ASSERT_EQ(cmd.RecipientCount(), 5);
    struct {
        std::string text0, text2;
        bool end;
        int kind;
    } expected[] = {
        {"bo  @x", "bo  @x", false, 0},
        {"9", "Bilar", true, 0},
        {"9", "\xD6verm\xF6te", false, 1},
        {"", "", true, 1},
        {"dold", "dold", true, 2},
    };
    std::string me = GetText(MeRecord().data(), User::Key, User::KeyCap);
    expected[3].text0 = expected[3].text2 = me;
    for (int i = 0; i < 5; ++i) {
        unsigned char rece[Rece::Size];
        bool end = false;
        std::string t0, t2;
        ASSERT_EQ(0, cmd.GetRece(0, i, rece, end, t0, false)) << db->LastErrorLine();
        ASSERT_EQ(0, cmd.GetRece(2, i, rece, end, t2, false));
        int kind = GetBit(rece, Rece::Flags, 1) ? 2 : GetBit(rece, Rece::Flags, 0) ? 1 : 0;
        EXPECT_EQ(kind, expected[i].kind) << i;
        EXPECT_EQ(end, expected[i].end) << i;
        EXPECT_EQ(t2, expected[i].text2) << i;
        if (i != 0 && i != 4) {
            EXPECT_EQ(t0, expected[i].text0) << i;
        }
    }
    bool end;
    std::string t;
    // An index past the count reports kNotFound, here with a null buffer.
    EXPECT_EQ(cBbs::kNotFound, cmd.GetRece(0, 5, nullptr, end, t, false));
}

TEST_F(Queue, MessageIdentifiers) {
    Setup(Bbs::Mail, "smtp.example.org");
    cCmd cmd(*db, 0, &client);
    std::string a1, a2, a3;
    cmd.FirstCmd(RUN_MAIL, a1, a2, a3, 500, false, false);
    std::string first, second;
    // Each GetHeader call yields a new identifier.
    ASSERT_EQ(0, cmd.GetHeader(first));
    ASSERT_EQ(0, cmd.GetHeader(second));
    EXPECT_NE(first, second);
    // No LysKOM service on the club's host: time and two random values.
    unsigned t, r1, r2;
    char host[100] = {};
    // host is bounded by %99 for its 100-byte buffer, and the identifier must end right after it
    // with '>'.
    EXPECT_EQ(4, std::sscanf(first.c_str(), "<Orbalux.%x.%x.%x@%99[^>]>", &t, &r1, &r2, host)) << first;
    EXPECT_STREQ(host, "smtp.example.org");
    EXPECT_EQ(first.back(), '>');
}

TEST_F(Queue, MessageIdentifierWithTheClubsLysKOMPerson) {
    Setup(Bbs::LysKOM, "127.0.0.1");  // the club's default host (the fixture's setting)
    auto user = MeRecord();
    // 4660 decimal is 0x1234, which must show up as a hex field in the identifier.
    SetText(user.data(), User::Key, User::KeyCap, "4660");  // the LysKOM person 0x1234
    ASSERT_EQ(0, db->UpdUser(0, user.data()));
    cCmd cmd(*db, 0, &client);
    std::string a1, a2, a3, id;
    cmd.FirstCmd(RUN_LYSKOM, a1, a2, a3, 500, false, false);
    ASSERT_EQ(0, cmd.GetHeader(id));
    EXPECT_NE(id.find(".1234."), std::string::npos) << id;
    EXPECT_NE(id.find("@127.0.0.1>"), std::string::npos) << id;
}

TEST_F(Queue, PreviewChangesNothing) {
    Setup(Bbs::LysKOM);
    SetSettings({SET_SEND, SET_LIST_CONFS, SET_FETCH_NEW});
    auto conf = AddConf("Bilar", 7);
    SetLocoBits(conf, {Loco::JoinBit});
    AddText(conf, "Hej", 1, {{0, "text.txt", "Hej\r\n"}});
    int32_t old = AddText(conf, "Gammal", 0, {}, {}, 5, int32_t(CurrentTime() - 400 * kDay));
    Link(conf, old, TABLE_USER, 2);
    int32_t moved = AddText(conf, "Flytt", 0, {}, {}, 52);
    Link(conf, moved, TABLE_BBS, 4);
    // The store's bytes are read while it is closed, then it is reopened for the preview.
    db->Close();
    auto before = ReadFile(path);
    Reopen();
    ASSERT_EQ(0, db->Open(path.c_str()));
    ASSERT_EQ(0, db->SelectLuser(0));
    ASSERT_EQ(0, db->SetBbs(0, bbsId));
    std::vector<int> codes;
    ASSERT_EQ(0, PreviewQueue(*db, 0, RUN_LYSKOM,
                              [&](int code, const std::string&, const std::string&, const std::string&) {
                                  codes.push_back(code);
                              }));
    // The preview reports each step through the callback: the move, the join, the text with its
    // line, fetch and list. The 400-day-old read check is outside its window and is not offered.
    EXPECT_EQ(codes, (std::vector<int>{CMD_MOVE_TEXT, CMD_JOIN, CMD_TEXT, CMD_LINE, CMD_PART_END, CMD_SEND,
                                       CMD_FETCH_NEW, CMD_LIST_CONFS, CMD_END}));
    db->Close();
    // The file must be byte for byte unchanged after the preview.
    EXPECT_EQ(ReadFile(path), before);
}

}  // namespace
