// The store frame: a new store's contents, opening and upgrading older
// stores, and the error reporter.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "StoreFixture.h"
#include "app/ThreadMessages.h"

using namespace store;

namespace {

class Frame : public cStoreTest {
protected:
    void ExpectTop(int version) {
        ASSERT_EQ(0, db->BeginRead());
        ASSERT_EQ(0, db->FindFirst(TABLE_TOP));
        unsigned char top[Top::Size] = {};
        EXPECT_EQ(Top::Size, db->Fetch(TABLE_TOP, top, Top::Size));
        db->EndRead();
        EXPECT_EQ(GetI32(top, Top::Unused), 0);
        EXPECT_EQ(GetI32(top, Top::Version), version);
        EXPECT_EQ(GetI32(top, Top::LogDays), 60);
    }
    // Texts of the old store's conference that hang under their author,
    // each counted once per relation.
    long TextsUnderAuthors() {
        long n = 0;
        EXPECT_EQ(0, db->BeginRead());
        EXPECT_EQ(0, db->FindIndex(TABLE_BBS, TABLE_TOP, 1, 0));
        long persons = db->GetCount(TABLE_USER, TABLE_BBS, 1);
        for (long p = 0; p < persons; ++p) {
            EXPECT_EQ(0, db->FindIndex(TABLE_USER, TABLE_BBS, 1, p));
            n += db->GetCount(TABLE_TEXT, TABLE_USER, 5);
        }
        db->EndRead();
        return n;
    }
};

TEST_F(Frame, NewWithoutServicesHoldsTheTopRowOnly) {
    NewStore(false);
    ExpectTop(12);
    EXPECT_EQ(RowCount(TABLE_TOP), 1);
    for (int t = 2; t <= kTableCount; ++t) EXPECT_EQ(RowCount(t), 0) << t;
    EXPECT_EQ(db->CntBbs(0), 0);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds passwords
}

TEST_F(Frame, NewWithServicesHoldsTheThreeDefaultServices) {
    NewStore(true);
    ExpectTop(12);
    static const struct {
        const char* name; int type; uint32_t flags; int port, port2; const char* host; const char* host2;
    } expected[] = {
        {"KXJ LysKOM", 0, 0x10C, 4894, 0, "127.0.0.1", ""},
        {"KXJ Mail", 1, 0x10C, 25, 110, "127.0.0.1", "127.0.0.1"},
        {"KXJ News", 2, 0x10E, 119, 0, "127.0.0.1", ""},
    };
    ASSERT_EQ(db->CntBbs(0), 3);
    for (int i = 0; i < 3; ++i) {
        unsigned char bbs[Bbs::Size];
        ASSERT_EQ(0, db->GetBbsIndex(0, bbs, i));
        const auto& e = expected[i];
        EXPECT_EQ(GetText(bbs, Bbs::Name, Bbs::NameCap), e.name);
        EXPECT_EQ(GetI16(bbs, Bbs::Type), e.type);
        EXPECT_EQ(GetU32(bbs, Bbs::Flags), e.flags);
        EXPECT_EQ(GetI16(bbs, Bbs::Port), e.port);
        EXPECT_EQ(GetI16(bbs, Bbs::Port2), e.port2);
        EXPECT_EQ(GetText(bbs, Bbs::Host, Bbs::HostCap), e.host);
        EXPECT_EQ(GetText(bbs, Bbs::Host2, Bbs::Host2Cap), e.host2);
        EXPECT_EQ(GetI32(bbs, Bbs::Id), i + 1);  // generated in creation order
        EXPECT_EQ(GetI32(bbs, Bbs::KeepDays), 30);
        EXPECT_EQ(GetI32(bbs, Bbs::MaxTexts), 100);
    }
    EXPECT_EQ(RowCount(TABLE_BBS), 3);
    EXPECT_EQ(RowCount(TABLE_USER), 0);  // no local user yet
}

TEST_F(Frame, Version8OpensAsVersion12WithEveryTextUnderItsAuthor) {
    BuildOldStore(path, {8, 3, 7, 0});
    Reopen();
    asker.Script({IDOK});
    ASSERT_EQ(0, db->Open(path.c_str())) << db->LastErrorLine();
    ExpectTop(12);
    EXPECT_EQ(asker.Asked().size(), 1u);  // asked once, before the last step
    ASSERT_EQ(0, db->BeginRead());
    for (int t = 23; t <= 27; ++t) EXPECT_TRUE(db->TableExists(t)) << t;
    db->EndRead();
    EXPECT_EQ(TextsUnderAuthors(), 7);
    // Opening again asks nothing.
    Reopen();
    ASSERT_EQ(0, db->Open(path.c_str()));
    EXPECT_EQ(asker.Asked().size(), 1u);
}

TEST_F(Frame, FillCacheReadsTheTablesOnOpen) {
    NewStore(true);
    db->Close();
    util->Settings().SetInt("Database", "FillCache", 1);
    Reopen();
    ASSERT_EQ(0, db->Open(path.c_str())) << db->LastErrorLine();
    EXPECT_EQ(db->CntBbs(0), 3);
    util->Settings().SetInt("Database", "FillCache", 0);
}

TEST_F(Frame, CancellingTheLastStepLeavesVersion11) {
    BuildOldStore(path, {8, 2, 3, 0});
    Reopen();
    asker.Script({IDCANCEL});
    EXPECT_EQ(-1, db->Open(path.c_str()));
    EXPECT_TRUE(db->LastErrorLine().empty());  // no report
    Reopen();
    ASSERT_EQ(0, db->Cdb::Open(path.c_str(), 0));
    ExpectTop(11);
    db->Close();
    Reopen();
    asker.Script({IDOK});
    ASSERT_EQ(0, db->Open(path.c_str()));
    ExpectTop(12);
}

TEST_F(Frame, AnInterruptedUpgradeRelatesNoTextTwice) {
    // The batches of an earlier run were committed, the version was not.
    BuildOldStore(path, {11, 3, 9, 5});
    Reopen();
    asker.Script({IDOK});
    ASSERT_EQ(0, db->Open(path.c_str())) << db->LastErrorLine();
    EXPECT_EQ(TextsUnderAuthors(), 9);
}

TEST_F(Frame, TheUpgradeCommitsInBatchesOverManyTexts) {
    BuildOldStore(path, {11, 4, 1234, 0});
    Reopen();
    asker.Script({IDOK});
    ASSERT_EQ(0, db->Open(path.c_str())) << db->LastErrorLine();
    ExpectTop(12);
    EXPECT_EQ(TextsUnderAuthors(), 1234);
}

TEST_F(Frame, VersionsOutsideEightToTwelveAreRefused) {
    for (int version : {7, 13}) {
        BuildOldStore(path, {8, 1, 0, 0});
        {  // rewrite the version
            cBbs raw;
            ASSERT_EQ(0, raw.Cdb::Open(path.c_str(), 0));
            ASSERT_EQ(0, raw.Begin());
            ASSERT_EQ(0, raw.FindFirst(TABLE_TOP));
            unsigned char top[Top::Size] = {};
            raw.Fetch(TABLE_TOP, top, Top::Size);
            SetI32(top, Top::Version, version);
            ASSERT_EQ(0, raw.Update(TABLE_TOP, top, Top::Size));
            ASSERT_EQ(0, raw.Commit());
            raw.Close();
        }
        Reopen();
        EXPECT_EQ(-1, db->Open(path.c_str()));
        EXPECT_NE(db->LastErrorLine().find("cBbs::Open Illegal version of database"), std::string::npos)
            << db->LastErrorLine();
        EXPECT_TRUE(asker.Asked().empty());
    }
}

TEST_F(Frame, NotADatabaseFailsInTheEngine) {
    FILE* f = fopen(path.c_str(), "w");
    fputs("hello", f);
    fclose(f);
    Reopen();
    EXPECT_EQ(-1, db->Open(path.c_str()));
    EXPECT_NE(db->LastErrorLine().find("Illegal database"), std::string::npos) << db->LastErrorLine();
}

TEST_F(Frame, QuietFailureRollsBackSilently) {
    NewStore(true);
    poster.Take();
    db->SetQuiet(true);
    unsigned char bbs[Bbs::Size];
    EXPECT_EQ(-1, db->GetBbs(0, bbs, 4711));
    EXPECT_EQ(poster.Count(UM_PLAY_SOUND), 0u);
    EXPECT_EQ(db->TransState(), DB_TRANS_NONE);
    db->SetQuiet(false);
    EXPECT_EQ(-1, db->GetBbs(0, bbs, 4711));
    EXPECT_EQ(poster.Count(UM_PLAY_SOUND), 1u);
    EXPECT_NE(db->LastErrorLine().find("cBbs::GetBbs FindKey"), std::string::npos) << db->LastErrorLine();
    // One line in the error log, and the status bar text.
    EXPECT_EQ(util->StatusLine().rfind("Databasfel: Services.cpp line ", 0), 0u) << util->StatusLine();
    std::ifstream log(util->StateDir() + "/Orbalux.err");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    size_t first = all.find("cBbs::GetBbs FindKey");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(all.find("cBbs::GetBbs FindKey", first + 1), std::string::npos);  // the quiet one is not there
}

TEST_F(Frame, ErrorStateBelongsToTheFailingThread) {
    NewStore(true);
    poster.Take();
    db->SetQuiet(true);  // this thread handles its own failures
    std::string otherLine;
    std::thread other([&] {
        unsigned char bbs[Bbs::Size];
        EXPECT_EQ(-1, db->GetBbs(12, bbs, 999));
        otherLine = db->LastErrorLine();
    });
    other.join();
    // The other thread's failure was reported (not swallowed by our quiet
    // flag), and its line is its own.
    EXPECT_EQ(poster.Count(UM_PLAY_SOUND), 1u);
    EXPECT_NE(otherLine.find("GetBbs"), std::string::npos);
    EXPECT_TRUE(db->LastErrorLine().empty());
}

TEST_F(Frame, AFailedRepairEndsWithAFailureCode) {
    static const struct { int answer; int repairResult; std::vector<int> codes; int repairs; } cases[] = {
        {IDNO, 0, {}, 0},
        {IDYES, 0, {0}, 1},
        {IDYES, -1, {1}, 1},
    };
    for (const auto& c : cases) {
        NewStore(true);
        db->repairResult = c.repairResult;
        db->injectedKind = DB_ERRKIND_INDEX;  // as an index position error reports itself
        if (c.answer == IDYES) asker.Script({IDYES, IDOK});
        else asker.Script({c.answer});
        unsigned char bbs[Bbs::Size];
        EXPECT_EQ(-1, db->GetBbs(0, bbs, 4711));
        EXPECT_EQ(db->endCodes, c.codes);
        EXPECT_EQ(db->repairs, c.repairs);
        db.reset();
        std::filesystem::remove(path);
    }
}

// A store whose end after a repair is its own (not the fixture's), with a
// repair that succeeds and an injected index error.
class cRepairingBbs : public cBbs {
public:
    int injectedKind = 0;

protected:
    int TakeFailureKind() override {
        int real = cBbs::TakeFailureKind();
        int kind = injectedKind ? injectedKind : real;
        injectedKind = 0;
        return kind;
    }
    int RunRepair(int) override { return 0; }
};

// Damage met on a worker thread (an import, a search) ends the program
// through its owner: the process goes on, the operation fails, and the end
// is asked for once.
TEST_F(Frame, AWorkerNeverEndsTheProcessAfterARepair) {
    cRepairingBbs store;
    ASSERT_EQ(0, store.New(path.c_str(), true)) << store.LastErrorLine();
    poster.Take();
    asker.Script({IDYES, IDOK});
    int result = 0;
    std::thread worker([&] {
        store.injectedKind = DB_ERRKIND_INDEX;
        unsigned char bbs[Bbs::Size];
        result = store.GetBbs(0, bbs, 4711);
        store.injectedKind = DB_ERRKIND_INDEX;
        store.GetBbs(0, bbs, 4712);  // no second question once the end is due
    });
    worker.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(store.EndCode(), 0);
    EXPECT_EQ(poster.Count(UM_END_PROGRAM), 1u);
    EXPECT_EQ(asker.Asked().size(), 2u);  // the repair question and its outcome
    store.Close();
}

}  // namespace
