// The history tables: connection log, link history, chat partners, chat
// lines and user header lines, with the clean's cut of old log entries and
// marked links, and the order numbers of header lines and rule conditions.
#include <algorithm>
#include <cstring>
#include <thread>

#include "StoreFixture.h"

using namespace store;

namespace {

// Fixed clock reading that every time in these cases is measured from; the store's own clock is
// pinned to it in SetUp, so a stored time can be compared exactly with kNow plus or minus seconds.
constexpr int64_t kNow = 1700000000;

// Gives each case a store with one local user and two LysKOM services, a and b, with slot 0
// working on a and slot 1 on b. The helpers build raw records and read lists back by index.
class History : public cStoreTest {
protected:
    // The clock hook is installed before the store is created. AddLocalUser and SelectLuser(0)
    // come before SetBbs, because slots are set for the selected local user.
    void SetUp() override {
        cStoreTest::SetUp();
        cHooks hooks;
        hooks.clock = &clock;
        // From here on, store calls that take "now" read this fixture's clock;
        // RuleConditionKeysNeverRepeat moves it with clock.Set.
        InstallHooks(hooks);
        NewStore(false);
        AddLocalUser("anna", "hemligt", "Anna Andersson");
        a = AddService(Bbs::LysKOM);
        b = AddService(Bbs::LysKOM);
        ASSERT_EQ(0, db->SelectLuser(0));
        // Slot 0 works on service a, slot 1 on service b.
        ASSERT_EQ(0, db->SetBbs(0, a));
        ASSERT_EQ(0, db->SetBbs(1, b));
    }

    // Only the type is set; the returned id is the one AddBbs wrote back into the buffer. The
    // Frame cases show ids are generated in creation order, so a and b differ.
    int32_t AddService(int type) {
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        EXPECT_EQ(0, db->AddBbs(0, bbs)) << db->LastErrorLine();
        return GetI32(bbs, Bbs::Id);
    }

    // Each entry lasts 60 seconds, and start is cut to 32 bits as the record field holds. A bbsId
    // of -1 makes a dial-up entry that belongs to no service. Returns AddLog's own result, 0 or
    // -1.
    int AddLog(int32_t bbsId, int64_t start, const std::string& text = "Klar") {
        unsigned char log[Log::Size] = {};
        SetI16(log, Log::Status, 1);
        SetI32(log, Log::BbsId, bbsId);
        SetI32(log, Log::Start, int32_t(start));
        SetI32(log, Log::End, int32_t(start + 60));
        SetText(log, Log::Text, Log::TextCap, text);
        return db->AddLog(0, log);
    }
    // Reads the list for bbsId by index, where -1 means the list of all entries. GetLog must
    // return the index it read, so a short or shifted list fails here.
    std::vector<int64_t> LogStarts(int32_t bbsId) {
        std::vector<int64_t> starts;
        int n = db->CntLog(0, bbsId);
        for (int i = 0; i < n; ++i) {
            unsigned char log[Log::Size];
            EXPECT_EQ(i, db->GetLog(0, log, i, bbsId));
            starts.push_back(GetI32(log, Log::Start));
        }
        return starts;
    }

    // A marked link has its delete bit set, which is what DelUrlMarked removes at the clean.
    std::vector<unsigned char> Url(int32_t bbsId, int32_t time, const std::string& link, bool marked = false) {
        std::vector<unsigned char> url(Url::Size, 0);
        SetI32(url.data(), Url::BbsId, bbsId);
        SetI32(url.data(), Url::Time, time);
        SetText(url.data(), Url::Link, Url::LinkCap, link);
        SetBit(url.data(), Url::Flags, Url::DeleteBit, marked);
        return url;
    }
    // Like LogStarts, for links: -1 lists every link, otherwise only that service's.
    std::vector<std::string> Links(int32_t bbsId) {
        std::vector<std::string> links;
        int n = db->CntUrl(0, bbsId);
        for (int i = 0; i < n; ++i) {
            unsigned char url[Url::Size];
            EXPECT_EQ(i, db->GetUrl(0, url, i, bbsId));
            links.push_back(GetText(url, Url::Link, Url::LinkCap));
        }
        return links;
    }

    // Every line is built as received. When stored is given, it gets the time AddChal left in the
    // buffer, which may be later than the time given once that second is taken.
    int AddChal(int slot, int64_t time, const std::string& text, int64_t* stored = nullptr) {
        unsigned char chal[Chal::Size] = {};
        SetBit(chal, Chal::Flags, Chal::ReceivedBit, true);
        SetI32(chal, Chal::Time, int32_t(time));
        SetText(chal, Chal::Text, Chal::TextCap, text);
        int r = db->AddChal(slot, chal);
        if (stored) *stored = GetI32(chal, Chal::Time);
        return r;
    }

    // The person number is the key that GetChatKey and GetChatKeyIndex look up.
    int AddChat(int32_t person, const std::string& doing) {
        unsigned char chat[Chat::Size] = {};
        SetI32(chat, Chat::Person, person);
        SetText(chat, Chat::Doing, Chat::DoingCap, doing);
        SetText(chat, Chat::Client, Chat::ClientCap, "?");
        return db->AddChat(0, chat);
    }

    // Only name and value are set; the order number is left at 0 for AddUhdr to assign.
    std::vector<unsigned char> Uhdr(const std::string& name, const std::string& value) {
        std::vector<unsigned char> uhdr(Uhdr::Size, 0);
        SetText(uhdr.data(), Uhdr::Name, Uhdr::NameCap, name);
        SetText(uhdr.data(), Uhdr::Value, Uhdr::ValueCap, value);
        return uhdr;
    }
    // "name=value/order" of every header line of slot 0's service.
    std::vector<std::string> HeaderLines() {
        // The order number read back is the one the store assigned, not the one the caller passed
        // in.
        std::vector<std::string> lines;
        int n = db->CntUhdr(0);
        for (int i = 0; i < n; ++i) {
            unsigned char uhdr[Uhdr::Size];
            EXPECT_EQ(i, db->GetUhdr(0, uhdr, i));
            lines.push_back(GetText(uhdr, Uhdr::Name, Uhdr::NameCap) + "=" +
                            GetText(uhdr, Uhdr::Value, Uhdr::ValueCap) + "/" +
                            std::to_string(GetI32(uhdr, Uhdr::Order)));
        }
        return lines;
    }

    // Rewrites only the top row's LogDays in its own transaction. DelLogOld takes its cut-off from
    // this value, which is 60 in a new store.
    void SetLogDays(int32_t days) {
        ASSERT_EQ(0, db->Begin());
        ASSERT_EQ(0, db->FindFirst(TABLE_TOP));
        unsigned char top[Top::Size] = {};
        ASSERT_EQ(Top::Size, db->Fetch(TABLE_TOP, top, Top::Size));
        SetI32(top, Top::LogDays, days);
        ASSERT_EQ(0, db->Update(TABLE_TOP, top, Top::Size));
        ASSERT_EQ(0, db->Commit());
    }

    // Starts at kNow and stays there until a case calls Set, so "now" never moves by itself
    // between calls.
    cFixedClock clock{kNow};
    // Service ids filled in by SetUp; tests use a+b+1000 as an id that no service has.
    int32_t a = 0, b = 0;
};

// ---- connection log ----------------------------------------------------------

TEST_F(History, LogListsAllEntriesAndEachServicesOwn) {
    // Added out of time order on purpose: kNow-30, -20, -40, -10.
    ASSERT_EQ(0, AddLog(a, kNow - 30));
    ASSERT_EQ(0, AddLog(-1, kNow - 20, "Uppringning"));  // a dial-up entry
    ASSERT_EQ(0, AddLog(b, kNow - 40));
    ASSERT_EQ(0, AddLog(a, kNow - 10));

    // The list of all entries holds every service's entries and the dial-up one; each service's
    // list holds only its own.
    EXPECT_EQ(db->CntLog(0, -1), 4) << "the dial-up entry counts among all";
    EXPECT_EQ(db->CntLog(0, a), 2);
    EXPECT_EQ(db->CntLog(0, b), 1);
    // Listed by start time, not by insertion: kNow-40 (b) comes first although it was added third.
    EXPECT_EQ(LogStarts(-1), (std::vector<int64_t>{kNow - 40, kNow - 30, kNow - 20, kNow - 10}));
    EXPECT_EQ(LogStarts(a), (std::vector<int64_t>{kNow - 30, kNow - 10}));
    unsigned char log[Log::Size];
    // Index 2 in the all-list is kNow-20, the dial-up entry, and GetLog returns the index it read.
    ASSERT_EQ(2, db->GetLog(0, log, 2, -1));
    EXPECT_EQ(GetI32(log, Log::BbsId), -1);
    EXPECT_EQ(GetText(log, Log::Text, Log::TextCap), "Uppringning");

    // Deleting by the index of all entries takes the entry out of its
    // service's list too.
    ASSERT_EQ(0, db->DelLog(0, 1, false)) << db->LastErrorLine();
    // Index 1 of the all-list was a's kNow-30 entry, so a's list drops to kNow-10 alone.
    EXPECT_EQ(LogStarts(-1), (std::vector<int64_t>{kNow - 40, kNow - 20, kNow - 10}));
    EXPECT_EQ(LogStarts(a), (std::vector<int64_t>{kNow - 10}));
    // After that delete, index 1 of the all-list is kNow-20, the dial-up entry.
    ASSERT_EQ(0, db->DelLog(0, 1, false)) << "the dial-up entry";
    EXPECT_EQ(db->CntLog(0, -1), 2);
    // The rows are really gone from the table, not only from the lists.
    EXPECT_EQ(RowCount(TABLE_LOG), 2);
}

// An entry must name an existing service or -1; the lookup of the service fails and nothing is
// written.
TEST_F(History, LogEntryOfAServiceThatDoesNotExistIsNotStored) {
    // Quiet keeps the expected failure out of the error report, while LastErrorLine still holds
    // its line.
    db->SetQuiet(true);
    EXPECT_EQ(-1, AddLog(a + b + 1000, kNow));
    EXPECT_NE(db->LastErrorLine().find("cBbs::AddLog FindKey"), std::string::npos) << db->LastErrorLine();
    // Counting for an unknown service fails with -1 rather than giving 0.
    EXPECT_EQ(-1, db->CntLog(0, a + b + 1000));
    db->SetQuiet(false);
    EXPECT_EQ(RowCount(TABLE_LOG), 0);
    EXPECT_EQ(db->CntLog(0, -1), 0);
}

// With true as the last argument, DelLog works inside the transaction the caller opened and does
// not commit.
TEST_F(History, DeletingALogEntryInTheCallersTransactionKeepsTheCurrentService) {
    ASSERT_EQ(0, AddLog(b, kNow));
    ASSERT_EQ(0, db->Begin());
    // Positions slot 0's rows inside the caller's transaction; the service table's current block
    // and record are saved so they can be compared after the delete.
    ASSERT_EQ(0, db->RestoreStatus(0, -1));
    int32_t blk = db->CurrentBlock(TABLE_BBS);
    uint16_t rec = db->CurrentRecord(TABLE_BBS);
    ASSERT_EQ(0, db->DelLog(0, 0, true)) << db->LastErrorLine();
    // The delete must leave the caller's position on the service table where it was, or later work
    // in the same transaction would act on another row.
    EXPECT_EQ(db->CurrentBlock(TABLE_BBS), blk);
    EXPECT_EQ(db->CurrentRecord(TABLE_BBS), rec);
    // Until this commit the delete is not final; afterwards b's list is empty.
    ASSERT_EQ(0, db->Commit());
    EXPECT_EQ(db->CntLog(0, b), 0);
}

// The clean deletes what started at or before now - days x 86400, oldest
// first, and stops at the first younger entry.
TEST_F(History, LogCutOff) {
    // Each case lists start times relative to the cut-off, oldest first. For days 60 and ages
    // {-86400, -1, 0, 1, 86400}, the three at or before the cut-off go, so 3 are deleted and 2
    // kept.
    static const struct {
        int32_t days;
        std::vector<int64_t> ageFromCutOff;  // start - cut-off, oldest first
        long deleted;
    } cases[] = {
        {60, {-86400, -1, 0, 1, 86400}, 3},
        {60, {1, 2}, 0},
        {60, {-5, -4, -3}, 3},
        {1, {-1, 0, 1}, 2},
        {0, {-10, 0, 1}, 2},  // nothing kept that started before now
        {60, {}, 0},
    };
    // Every case starts empty, because the loop's end deletes whatever the case kept.
    for (const auto& c : cases) {
        SetLogDays(c.days);
        // The cut-off is now minus days times 86400, computed in 64 bits; with days 0 it is now
        // itself.
        int64_t cutOff = cBbs::LogCutOff(c.days, kNow);
        ASSERT_EQ(cutOff, kNow - int64_t(c.days) * 86400);
        std::vector<int64_t> kept;
        int keptOfA = 0;
        for (size_t i = 0; i < c.ageFromCutOff.size(); ++i) {
            int64_t start = cutOff + c.ageFromCutOff[i];
            // Even entries go to service a and odd ones are dial-up entries, so both the all-list
            // and a's list are checked.
            ASSERT_EQ(0, AddLog(i % 2 ? -1 : a, start));
            // An entry is kept only if it started after the cut-off; one at exactly the cut-off is
            // deleted.
            if (start > cutOff) {
                kept.push_back(start);
                keptOfA += i % 2 ? 0 : 1;
            }
        }
        // DelLogOld returns how many entries it deleted.
        EXPECT_EQ(db->DelLogOld(0, kNow, false), c.deleted) << db->LastErrorLine();
        EXPECT_EQ(LogStarts(-1), kept) << "days " << c.days;
        EXPECT_EQ(db->CntLog(0, a), keptOfA);
        while (db->CntLog(0, -1) > 0) ASSERT_EQ(0, db->DelLog(0, 0, false));
    }
}

// More old entries than one transaction deletes: the work goes in slices
// that each commit, or whole inside the caller's transaction.
TEST_F(History, LogCutOffOverManyEntries) {
    // held false lets DelLogOld commit slice by slice; held true runs it inside a transaction the
    // caller opened and commits afterwards.
    for (bool held : {false, true}) {
        // Starts at kNow-61 days plus i seconds, all before the default 60-day cut-off. i%3 zero
        // goes to b, so 84 of the 250 are b's and the rest are a's.
        for (int i = 0; i < 250; ++i) ASSERT_EQ(0, AddLog(i % 3 ? a : b, kNow - 61 * 86400 + i));
        // One current entry that the clean must keep.
        ASSERT_EQ(0, AddLog(a, kNow));
        if (held) {
            ASSERT_EQ(0, db->Begin());
            ASSERT_EQ(0, db->RestoreStatus(0, -1));
        }
        // All 250 old entries count, whichever service they belong to and whether the work was
        // sliced or held.
        EXPECT_EQ(db->DelLogOld(0, kNow, held), 250) << db->LastErrorLine();
        if (held) {
            ASSERT_EQ(0, db->Commit());
        }
        EXPECT_EQ(LogStarts(-1), std::vector<int64_t>{kNow});
        EXPECT_EQ(db->CntLog(0, b), 0);
        // Removes the kept entry so the second pass starts with an empty log.
        ASSERT_EQ(0, db->DelLog(0, 0, false));
    }
    EXPECT_EQ(RowCount(TABLE_LOG), 0);
}

// ---- link history --------------------------------------------------------------

TEST_F(History, LinksAreOrderedByTheirTimeAndGetTheClockWhenTheyHaveNone) {
    // Times: late kNow+100, none 0, early kNow-100 on b, dial kNow+50 with no service.
    auto late = Url(a, int32_t(kNow + 100), "http://late.example/");
    auto none = Url(a, 0, "http://none.example/");
    auto early = Url(b, int32_t(kNow - 100), "http://early.example/");
    auto dial = Url(-1, int32_t(kNow + 50), "http://nowhere.example/");
    for (auto* url : {&late, &none, &early, &dial}) ASSERT_EQ(0, db->AddUrl(0, url->data())) << db->LastErrorLine();
    // A link with time 0 gets the clock's time, written back into the caller's buffer.
    EXPECT_EQ(GetI32(none.data(), Url::Time), kNow);
    // The all-list is ordered by time across services: early, none (kNow), nowhere (kNow+50),
    // late.
    EXPECT_EQ(Links(-1), (std::vector<std::string>{"http://early.example/", "http://none.example/",
                                                   "http://nowhere.example/", "http://late.example/"}));
    EXPECT_EQ(Links(a), (std::vector<std::string>{"http://none.example/", "http://late.example/"}));
    EXPECT_EQ(Links(b), std::vector<std::string>{"http://early.example/"});

    // A link of an unknown service is refused and the count stays at the four stored.
    db->SetQuiet(true);
    auto stray = Url(a + b + 1000, int32_t(kNow), "http://stray.example/");
    EXPECT_EQ(-1, db->AddUrl(0, stray.data()));
    db->SetQuiet(false);
    EXPECT_EQ(db->CntUrl(0, -1), 4);
}

// An update keeps the row where it is: its time and service are kept even
// when the caller changed them, so the row and its place always agree.
TEST_F(History, LinkUpdateKeepsTimeAndService) {
    // Two links of service a, at kNow and kNow+1.
    auto first = Url(a, int32_t(kNow), "http://first.example/");
    auto second = Url(a, int32_t(kNow + 1), "http://second.example/");
    ASSERT_EQ(0, db->AddUrl(0, first.data()));
    ASSERT_EQ(0, db->AddUrl(0, second.data()));
    unsigned char url[Url::Size];
    ASSERT_EQ(0, db->GetUrl(0, url, 0, a));
    SetText(url, Url::Description, Url::DescriptionCap, "Bra sida");
    SetBit(url, Url::Flags, Url::DeleteBit, true);
    SetI32(url, Url::Time, int32_t(kNow + 500));
    SetI32(url, Url::BbsId, b);
    // Index 0 of a's list, which is the kNow link.
    ASSERT_EQ(0, db->UpdUrl(0, url, 0, a)) << db->LastErrorLine();
    // The stored time and service are copied back into the buffer, undoing the caller's changes.
    EXPECT_EQ(GetI32(url, Url::Time), kNow) << "the caller sees what was written";
    EXPECT_EQ(GetI32(url, Url::BbsId), a);
    // The link is still in a's list, in its place, and b's list stays empty.
    EXPECT_EQ(Links(a), (std::vector<std::string>{"http://first.example/", "http://second.example/"}));
    EXPECT_EQ(db->CntUrl(0, b), 0);
    // Description and delete bit are the fields that did change.
    ASSERT_EQ(0, db->GetUrl(0, url, 0, -1));
    EXPECT_EQ(GetText(url, Url::Description, Url::DescriptionCap), "Bra sida");
    EXPECT_TRUE(GetBit(url, Url::Flags, Url::DeleteBit));
}

// Each case lists which links are marked; after DelUrlMarked only the unmarked remain, in the same
// order.
TEST_F(History, MarkedLinksGoAtTheClean) {
    static const struct {
        std::vector<bool> marked;
    } cases[] = {
        {{true, false, true, true, false}},
        {{false, false}},
        {{true, true, true}},
        {std::vector<bool>(230, true)},  // more than one slice
    };
    for (const auto& c : cases) {
        std::vector<std::string> kept;
        int keptOfA = 0;
        for (size_t i = 0; i < c.marked.size(); ++i) {
            std::string link = "http://example.org/" + std::to_string(i);
            // Odd links belong to service a and even ones to no service, each one second after the
            // previous, so list order equals i.
            auto url = Url(i % 2 ? a : -1, int32_t(kNow + int64_t(i)), link, c.marked[i]);
            ASSERT_EQ(0, db->AddUrl(0, url.data()));
            if (!c.marked[i]) {
                kept.push_back(link);
                keptOfA += i % 2 ? 1 : 0;
            }
        }
        // The number deleted must equal the number of marked links, also when the work spans
        // slices.
        long marked = long(std::count(c.marked.begin(), c.marked.end(), true));
        EXPECT_EQ(db->DelUrlMarked(0, false), marked) << db->LastErrorLine();
        EXPECT_EQ(Links(-1), kept);
        EXPECT_EQ(RowCount(TABLE_URL), long(kept.size()));
        EXPECT_EQ(db->CntUrl(0, a), keptOfA);
        while (db->CntUrl(0, -1) > 0) ASSERT_EQ(0, db->DelUrl(0, 0, false));
    }
}

// ---- chat partners ---------------------------------------------------------------

TEST_F(History, ChatPartnerLookups) {
    // Person 17 is added before person 4.
    ASSERT_EQ(0, AddChat(17, "Läser"));
    ASSERT_EQ(0, AddChat(4, "Skriver"));
    EXPECT_EQ(db->CntChat(0), 2);
    // Slot 1 works on service b, which has no partners.
    EXPECT_EQ(db->CntChat(1), 0) << "the other slot's service has none";

    unsigned char chat[Chat::Size];
    // Filling with 0xAA makes the clearing of the record visible.
    std::memset(chat, 0xAA, sizeof chat);
    // A person with no record gives 1, not an error.
    EXPECT_EQ(1, db->GetChatKey(0, chat, 99, true));
    EXPECT_TRUE(std::all_of(chat, chat + Chat::Size, [](unsigned char c) { return c == 0; }))
        << "a person without a record gives a cleared record";
    // -2 for a person with no record; indices follow the person number, so 4 is at 0 and 17 at 1,
    // whatever the order they were added in.
    EXPECT_EQ(db->GetChatKeyIndex(0, 99), -2);
    EXPECT_EQ(db->GetChatKeyIndex(0, 4), 0);
    EXPECT_EQ(db->GetChatKeyIndex(0, 17), 1);

    // Found with save, then written back through "the row last positioned on".
    ASSERT_EQ(0, db->GetChatKey(0, chat, 17, true));
    EXPECT_EQ(GetText(chat, Chat::Doing, Chat::DoingCap), "Läser");
    SetBit(chat, Chat::Flags, Chat::SeenBit, true);
    SetI32(chat, Chat::Idle, 120);
    ASSERT_EQ(0, db->UpdChat(0, chat, -1)) << db->LastErrorLine();
    // GetChat returns the index it read.
    ASSERT_EQ(1, db->GetChat(0, chat, 1));
    EXPECT_EQ(GetI32(chat, Chat::Idle), 120);
    EXPECT_TRUE(GetBit(chat, Chat::Flags, Chat::SeenBit));

    // A changed person number does not move the row nor change its key.
    SetI32(chat, Chat::Person, 2);
    // The person number in the buffer is put back to the stored 17, so the key and the row's place
    // stay as they were.
    ASSERT_EQ(0, db->UpdChat(0, chat, 1));
    EXPECT_EQ(GetI32(chat, Chat::Person), 17);
    EXPECT_EQ(db->GetChatKeyIndex(0, 17), 1);
    EXPECT_EQ(db->GetChatKeyIndex(0, 2), -2);

    // Deleting person 4 at index 0 moves person 17 down to index 0.
    ASSERT_EQ(0, db->DelChat(0, db->GetChatKeyIndex(0, 4), false));
    EXPECT_EQ(db->GetChatKeyIndex(0, 17), 0);
    EXPECT_EQ(db->CntChat(0), 1);
}

// With no positioned row, UpdChat with -1 fails when it fetches and writes nothing.
TEST_F(History, UpdatingTheLastPositionedRowWithoutOneFails) {
    unsigned char chat[Chat::Size] = {};
    db->SetQuiet(true);
    EXPECT_EQ(-1, db->UpdChat(0, chat, -1));
    EXPECT_NE(db->LastErrorLine().find("cBbs::UpdChat Fetch"), std::string::npos) << db->LastErrorLine();
    db->SetQuiet(false);
    EXPECT_EQ(RowCount(TABLE_CHAT), 0);
}

// ---- chat lines --------------------------------------------------------------------

// Lines of one second get that second and the next free ones, in the order
// they were added; the time is unique per service only.
TEST_F(History, UniqueChatLineTimes) {
    // Example: three lines at kNow get kNow, kNow+1 and kNow+2. A later kNow+1 finds that second
    // and the next taken and gets kNow+3. The last kNow finds kNow to kNow+5 taken and gets
    // kNow+6.
    static const struct {
        int slot;
        int64_t given, stored;
    } cases[] = {
        {0, kNow, kNow},         {0, kNow, kNow + 1},     {0, kNow, kNow + 2},
        {0, kNow + 5, kNow + 5}, {0, kNow + 1, kNow + 3}, {0, kNow - 1, kNow - 1},
        {1, kNow, kNow},  // the other service's lines do not count
        {0, kNow + 4, kNow + 4}, {0, kNow, kNow + 6},
    };
    // Cases are added in order, because each stored time depends on the lines before it.
    for (size_t i = 0; i < std::size(cases); ++i) {
        int64_t stored = 0;
        ASSERT_EQ(0, AddChal(cases[i].slot, cases[i].given, "rad " + std::to_string(i), &stored))
            << db->LastErrorLine();
        EXPECT_EQ(stored, cases[i].stored) << "line " << i;
    }
    // Read back in time order, each line with its own text.
    std::vector<int64_t> times;
    // Reading by index gives the lines in stored-time order, so texts follow the times, not the
    // order of adding.
    std::vector<std::string> texts;
    int n = db->CntChal(0);
    for (int i = 0; i < n; ++i) {
        unsigned char chal[Chal::Size];
        ASSERT_EQ(i, db->GetChal(0, chal, i));
        times.push_back(GetI32(chal, Chal::Time));
        texts.push_back(GetText(chal, Chal::Text, Chal::TextCap));
    }
    EXPECT_EQ(times, (std::vector<int64_t>{kNow - 1, kNow, kNow + 1, kNow + 2, kNow + 3, kNow + 4,
                                           kNow + 5, kNow + 6}));
    EXPECT_EQ(texts, (std::vector<std::string>{"rad 5", "rad 0", "rad 1", "rad 2", "rad 4", "rad 7",
                                               "rad 3", "rad 8"}));
    // The one line of slot 1, on service b, took kNow without clashing with a's lines.
    EXPECT_EQ(db->CntChal(1), 1);
}

// The client thread stores received lines while the chat window stores the
// user's: each line's free second is found and taken in one transaction.
TEST_F(History, ConcurrentChatLinesGetUniqueTimes) {
    // Slot 2 is also set to service a, so both threads write lines of the same service.
    ASSERT_EQ(0, db->SetBbs(2, a));
    constexpr int kLines = 40;
    std::vector<int64_t> times[2];
    // A writer stops at its first failure; the size check below then shows the lost lines together
    // with the last error line.
    auto writer = [&](int slot, std::vector<int64_t>* out) {
        for (int i = 0; i < kLines; ++i) {
            int64_t stored = 0;
            if (AddChal(slot, kNow, "rad", &stored) != 0) return;
            out->push_back(stored);
        }
    };
    // Slot 2 runs on the client thread while slot 0 writes on this one, all at kNow.
    std::thread client(writer, 2, &times[1]);
    writer(0, &times[0]);
    client.join();
    ASSERT_EQ(times[0].size() + times[1].size(), size_t(2 * kLines)) << db->LastErrorLine();
    std::vector<int64_t> all = times[0];
    all.insert(all.end(), times[1].begin(), times[1].end());
    std::sort(all.begin(), all.end());
    // After sorting, the 80 times must be exactly kNow to kNow+79: no second given twice and none
    // skipped.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], kNow + int64_t(i));
    EXPECT_EQ(db->CntChal(0), 2 * kLines);
}

// The chat window clears the received flag of a shown line; the client the
// waiting flag of a sent one. Neither moves the line.
TEST_F(History, ChatLineUpdatesAndDeletion) {
    // Both at kNow, so the second is stored at kNow+1.
    ASSERT_EQ(0, AddChal(0, kNow, "ett"));
    ASSERT_EQ(0, AddChal(0, kNow, "två"));
    unsigned char chal[Chal::Size];
    ASSERT_EQ(1, db->GetChal(0, chal, 1));
    SetBit(chal, Chal::Flags, Chal::ReceivedBit, false);
    // The time change is not taken: the stored kNow+1 is copied back into the buffer.
    SetI32(chal, Chal::Time, int32_t(kNow - 100));
    ASSERT_EQ(0, db->UpdChal(0, chal, 1)) << db->LastErrorLine();
    EXPECT_EQ(GetI32(chal, Chal::Time), kNow + 1);
    ASSERT_EQ(1, db->GetChal(0, chal, 1));
    EXPECT_EQ(GetText(chal, Chal::Text, Chal::TextCap), "två");
    EXPECT_FALSE(GetBit(chal, Chal::Flags, Chal::ReceivedBit));

    // Deleting every line, last first, in one transaction.
    ASSERT_EQ(0, db->BeginTrans());
    // Deleting from the last index down keeps the indices of the lines not yet deleted valid.
    for (int i = db->CntChal(0) - 1; i >= 0; --i) ASSERT_EQ(0, db->DelChal(0, i, false));
    ASSERT_EQ(0, db->CommitTrans());
    EXPECT_EQ(db->CntChal(0), 0);
    EXPECT_EQ(RowCount(TABLE_CHAL), 0);
}

// ---- user header lines ---------------------------------------------------------------

TEST_F(History, HeaderLineChecks) {
    // From these cases: an empty name or value gives 20002; a colon, space or non-ASCII letter in
    // the name gives 20053, as does a CR or LF anywhere in name or value. A tab in the value is
    // accepted.
    static const struct {
        const char* name;
        const char* value;
        int expected;
    } cases[] = {
        {"X-Face", "abc", 0},
        {"Organization", "Kungliga Sällskapet", 0},  // 8-bit text in a value is the encoder's work
        {"X-Tab", "a\tb", 0},
        {"", "abc", 20002},
        {"X-Empty", "", 20002},
        {"X:Y", "abc", 20053},
        {"X Y", "abc", 20053},
        {"X-Sjö", "abc", 20053},
        {"X-A\r\nBcc", "x", 20053},
        {"X-A\nBcc", "x", 20053},
        {"X-A", "x\r\nBcc: y@example.org", 20053},
        {"X-A", "x\nBcc: y@example.org", 20053},
        {"X-A", "x\r", 20053},
        {"X-A", "\n", 20053},
    };
    for (const auto& c : cases) {
        auto uhdr = Uhdr(c.name, c.value);
        // CheckUhdr is static and needs no store.
        EXPECT_EQ(cBbs::CheckUhdr(uhdr.data()), c.expected) << c.name << ": " << c.value;
        db->SetQuiet(true);
        // AddUhdr refuses any line that fails the check, returning -1, and stores nothing.
        EXPECT_EQ(db->AddUhdr(0, uhdr.data()), c.expected ? -1 : 0) << c.name << ": " << c.value;
        db->SetQuiet(false);
    }
    // Only the three accepted lines are stored, numbered 0, 1 and 2 in the order they were added.
    EXPECT_EQ(HeaderLines(), (std::vector<std::string>{"X-Face=abc/0", "Organization=Kungliga Sällskapet/1",
                                                       "X-Tab=a\tb/2"}));
}

TEST_F(History, HeaderLineUpdateIsCheckedToo) {
    auto uhdr = Uhdr("X-A", "ett");
    ASSERT_EQ(0, db->AddUhdr(0, uhdr.data()));
    SetText(uhdr.data(), Uhdr::Value, Uhdr::ValueCap, "två\r\nBcc: z@example.org");
    db->SetQuiet(true);
    // The update is checked like an add, so a value with CRLF cannot be written over an accepted
    // line.
    EXPECT_EQ(-1, db->UpdUhdr(0, uhdr.data(), 0));
    EXPECT_NE(db->LastErrorLine().find("cBbs::UpdUhdr Check"), std::string::npos) << db->LastErrorLine();
    db->SetQuiet(false);
    EXPECT_EQ(HeaderLines(), std::vector<std::string>{"X-A=ett/0"});

    // The client marks a line used through "the row last positioned on".
    unsigned char stored[Uhdr::Size];
    // Reading the line positions its row, which UpdUhdr with index -1 then writes to.
    ASSERT_EQ(0, db->GetUhdr(0, stored, 0));
    SetBit(stored, Uhdr::Flags, Uhdr::UsedBit, true);
    ASSERT_EQ(0, db->UpdUhdr(0, stored, -1)) << db->LastErrorLine();
    ASSERT_EQ(0, db->GetUhdr(0, stored, 0));
    EXPECT_TRUE(GetBit(stored, Uhdr::Flags, Uhdr::UsedBit));
}

// Numbering by the count of lines gave a deleted line's successor the
// number of the last line again; the last number + 1 never repeats.
TEST_F(History, HeaderLineOrderNumbersNeverRepeat) {
    for (const char* name : {"X-A", "X-B", "X-C"}) {
        auto uhdr = Uhdr(name, "v");
        // The caller's order number is ignored: the three lines get 0, 1 and 2.
        SetI32(uhdr.data(), Uhdr::Order, 7);  // whatever the caller gives
        ASSERT_EQ(0, db->AddUhdr(0, uhdr.data()));
    }
    // Removes X-A, order 0.
    ASSERT_EQ(0, db->DelUhdr(0, 0, false));
    auto d = Uhdr("X-D", "v");
    ASSERT_EQ(0, db->AddUhdr(0, d.data()));
    // Two lines remain, but the last number is 2, so X-D gets 3 instead of repeating 2.
    EXPECT_EQ(GetI32(d.data(), Uhdr::Order), 3);
    // Removes X-D, order 3; the last number is now 2, so X-E gets 3 again.
    ASSERT_EQ(0, db->DelUhdr(0, 2, false));  // the last one: its number may come back
    auto e = Uhdr("X-E", "v");
    ASSERT_EQ(0, db->AddUhdr(0, e.data()));
    EXPECT_EQ(HeaderLines(), (std::vector<std::string>{"X-B=v/1", "X-C=v/2", "X-E=v/3"}));
    ASSERT_EQ(0, db->DelUhdr(0, 0, false));
    ASSERT_EQ(0, db->DelUhdr(0, 0, false));
    ASSERT_EQ(0, db->DelUhdr(0, 0, false));
    auto f = Uhdr("X-F", "v");
    // With no lines left, numbering starts at 0.
    ASSERT_EQ(0, db->AddUhdr(0, f.data()));
    EXPECT_EQ(HeaderLines(), std::vector<std::string>{"X-F=v/0"});
    // Slot 1's service b has no header lines of its own.
    EXPECT_EQ(db->CntUhdr(1), 0);
}

// Conditions are keyed by their creation time; several in one second (or
// after the clock went back) take the last key + 1 and keep their order.
TEST_F(History, RuleConditionKeysNeverRepeat) {
    // A rule must exist before its conditions can be added.
    unsigned char rule[Rule::Size] = {};
    SetI16(rule, Rule::Order, 1);
    ASSERT_EQ(0, db->AddRule(0, rule, 0));
    // Each case gives the clock reading and the expected key: the clock while it is past the last
    // key, or else the last key + 1. After kNow+10, an hour back still gets kNow+11.
    static const struct {
        int64_t now;
        uint32_t key;
    } cases[] = {
        {kNow, uint32_t(kNow)},         {kNow, uint32_t(kNow + 1)},  {kNow, uint32_t(kNow + 2)},
        {kNow + 10, uint32_t(kNow + 10)}, {kNow - 3600, uint32_t(kNow + 11)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        clock.Set(cases[i].now);
        unsigned char cond[Cond::Size] = {};
        // The value records the creation order, checked against the index order below.
        SetI32(cond, Cond::Value, int32_t(i));
        ASSERT_EQ(0, db->AddCond(0, cond)) << db->LastErrorLine();
    }
    ASSERT_EQ(db->CntCond(0), int(std::size(cases)));
    ASSERT_EQ(0, db->BeginRead());
    ASSERT_EQ(0, db->RestoreStatus(0, -1));
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint32_t key = 0;
        // FindIndex hands back each condition's key; rising keys put index order in creation
        // order.
        ASSERT_EQ(0, db->FindIndex(TABLE_COND, TABLE_RULE, 1, long(i), &key));
        unsigned char cond[Cond::Size] = {};
        ASSERT_EQ(Cond::Size, db->Fetch(TABLE_COND, cond, Cond::Size));
        EXPECT_EQ(key, cases[i].key) << i;
        EXPECT_EQ(GetI32(cond, Cond::Value), int32_t(i)) << "creation order";
    }
    db->EndRead();
}

// ---- service deletion -----------------------------------------------------------------

TEST_F(History, DeletingAServiceTakesItsHistoryOnly) {
    // Service a gets a log entry, a link, a chat partner, a chat line and a header line; b gets a
    // log entry and a chat line; one dial-up entry.
    ASSERT_EQ(0, AddLog(a, kNow));
    ASSERT_EQ(0, AddLog(b, kNow));
    ASSERT_EQ(0, AddLog(-1, kNow));
    auto url = Url(a, int32_t(kNow), "http://a.example/");
    ASSERT_EQ(0, db->AddUrl(0, url.data()));
    ASSERT_EQ(0, AddChat(5, ""));
    ASSERT_EQ(0, AddChal(0, kNow, "hej"));
    ASSERT_EQ(0, AddChal(1, kNow, "hej"));
    auto uhdr = Uhdr("X-A", "v");
    ASSERT_EQ(0, db->AddUhdr(0, uhdr.data()));

    // Deleting a removes its rows from every history table.
    ASSERT_EQ(0, db->DelBbs(0, a)) << db->LastErrorLine();
    EXPECT_EQ(RowCount(TABLE_CHAT), 0);
    // Only slot 1's line on b remains.
    EXPECT_EQ(RowCount(TABLE_CHAL), 1);
    EXPECT_EQ(RowCount(TABLE_UHDR), 0);
    EXPECT_EQ(RowCount(TABLE_URL), 0);
    // b's entry and the dial-up entry are kept.
    EXPECT_EQ(RowCount(TABLE_LOG), 2);
    // Slot 1 still works on b and sees both kept log entries in its all-list.
    EXPECT_EQ(db->CntLog(1, -1), 2);
    EXPECT_EQ(db->CntLog(1, b), 1);
    EXPECT_EQ(db->CntChal(1), 1);
}

}  // namespace
