// Moving and listing conferences, mailboxes, aux items, renames that
// re-sort, and the cascades at a size where they commit part-way.
#include <thread>

#include "StoreFixture.h"

using namespace store;

namespace {

// Fixture for the conference tests: Setup builds a fresh store with one service of a given type
// and points slot 0 at it, and the other helpers add conferences and read folder names through
// slot 0.
class Confs : public cStoreTest {
protected:
    // The ids array holds three identities, so localUsers runs from 0 to 3; the service id is
    // returned and also kept in bbsId for later SetBbs calls.
    int32_t Setup(int type, int localUsers = 1) {
        NewStore(false);
        static const char* const ids[] = {"anna", "bo", "carl"};
        for (int u = 0; u < localUsers; ++u) AddLocalUser(ids[u], "", ids[u]);
        // Zeroed so that only the type is set; AddBbs writes the new service's id back into this
        // buffer, and the next line reads it from there.
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        EXPECT_EQ(0, db->AddBbs(0, bbs));
        bbsId = GetI32(bbs, Bbs::Id);
        // SetBbs follows SelectLuser, and the tests below repeat this pair each time they switch
        // local user.
        EXPECT_EQ(0, db->SelectLuser(0));
        EXPECT_EQ(0, db->SetBbs(0, bbsId));
        return bbsId;
    }
    // Reads the own person held by slot 0 and returns its id, which the tests use as folder owner
    // and as the member in JoinConf.
    int32_t Me() {
        std::vector<unsigned char> user(User::Size);
        db->GetSlotUser(0, user.data());
        return GetI32(user.data(), User::Id);
    }
    // Returns the record as AddConf left it, so callers can read the Conf::Id it was given; number
    // defaults to 0.
    std::vector<unsigned char> AddConf(const std::string& name, int32_t number = 0) {
        std::vector<unsigned char> conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, name);
        SetI32(conf.data(), Conf::Number, number);
        EXPECT_EQ(0, db->AddConf(0, conf.data(), false, -1)) << db->LastErrorLine();
        return conf;
    }
    // Reads each folder by position, checking that GetGroup returns that position; key 0 lists
    // every folder, key 1 only folders that hold a member conference, as the tests below show.
    std::vector<std::string> FolderNames(int key) {
        std::vector<std::string> names;
        for (int i = 0, n = db->CntGroup(0, key); i < n; ++i) {
            unsigned char g[Group::Size];
            EXPECT_EQ(i, db->GetGroup(0, g, i, key, false));
            names.push_back(GetText(g, Group::Name, Group::NameCap));
        }
        return names;
    }
    // Zero until Setup has run.
    int32_t bbsId = 0;
};

TEST_F(Confs, MoveConfTakesMembershipAndUnreadCountAlong) {
    Setup(Bbs::LysKOM);
    auto conf = AddConf("Linux", 5);
    ASSERT_EQ(0, db->JoinConf(0, conf.data(), Me(), false, false));
    // A new folder, and an unread count of 3 on the membership and folder.
    unsigned char target[Group::Size] = {};
    SetText(target, Group::Name, Group::NameCap, "Datorer");
    SetI32(target, Group::Owner, Me());
    ASSERT_EQ(0, db->AddGroup(0, target, false));
    unsigned char loco[Loco::Size];
    ASSERT_EQ(0, db->GetLocoKey(0, loco, GetI32(conf.data(), Conf::Id)));
    SetI32(loco, Loco::Unread, 3);
    ASSERT_EQ(0, db->UpdLoco(0, loco, GetI32(conf.data(), Conf::Id)));
    unsigned char source[Group::Size];
    ASSERT_EQ(0, db->BeginRead());
    db->EndRead();
    // Mode 0 makes the slot see every conference, not only the ones it is a member of;
    // GetConfIndex then fills source with the folder the conference is filed in.
    db->SetFolderMode(0, 0);
    ASSERT_GE(db->GetConfIndex(0, GetI32(conf.data(), Conf::Id), source), 0);
    SetI32(source, Group::Unread, 3);
    ASSERT_EQ(0, db->UpdGroup(0, source));

    // The move must carry the membership bit and the unread count of 3 over to Datorer, and
    // re-point the membership's GroupId there.
    ASSERT_EQ(0, db->MoveConf(0, GetI32(conf.data(), Conf::Id), GetI32(target, Group::Id))) << db->LastErrorLine();
    unsigned char now[Group::Size];
    ASSERT_GE(db->GetConfIndex(0, GetI32(conf.data(), Conf::Id), now), 0);
    EXPECT_EQ(GetText(now, Group::Name, Group::NameCap), "Datorer");
    EXPECT_TRUE(GetBit(now, Group::Flags, Group::MemberBit));
    EXPECT_EQ(GetI32(now, Group::Unread), 3);
    ASSERT_EQ(0, db->GetLocoKey(0, loco, GetI32(conf.data(), Conf::Id)));
    EXPECT_EQ(GetI32(loco, Loco::GroupId), GetI32(target, Group::Id));
    // The member-folder list: the mailbox folder and Datorer; Övrigt left
    // it with its last member conference.
    EXPECT_EQ(FolderNames(1), (std::vector<std::string>{" Brevl\xE5" "dor", "Datorer"}));
    // Looked up by name only: after the move Övrigt has no member conference left, so its unread
    // count drops to 0 and its member bit is cleared.
    unsigned char old[Group::Size] = {};
    SetText(old, Group::Name, Group::NameCap, "\xD6vrigt");
    ASSERT_GE(db->GetGroup(0, old), 0);
    EXPECT_EQ(GetI32(old, Group::Unread), 0);
    EXPECT_FALSE(GetBit(old, Group::Flags, Group::MemberBit));
}

// Conferences are added out of name order; only Cyklar is joined, so the two folder modes give
// three names and one name respectively.
TEST_F(Confs, GetConfListsTheFolderInTheSlotsMode) {
    Setup(Bbs::LysKOM);
    auto b = AddConf("Bilar", 2);
    auto a = AddConf("\xC4pplen", 1);
    auto c = AddConf("Cyklar", 3);
    ASSERT_EQ(0, db->JoinConf(0, c.data(), Me(), false, false));
    db->SetFolderMode(0, 0);
    unsigned char other[Group::Size] = {};
    ASSERT_GE(db->GetConfIndex(0, GetI32(a.data(), Conf::Id), other), 0);
    // Make the other folder current for the slot.
    SetText(other, Group::Name, Group::NameCap, "\xD6vrigt");
    long index = db->GetGroup(0, other);
    ASSERT_GE(index, 0);
    // The last argument true makes the folder found by name current, and the call returns the same
    // position.
    ASSERT_EQ(index, db->GetGroup(0, other, index, 0, true));
    std::vector<std::string> all;
    unsigned char conf[Conf::Size];
    for (int i = 0; i < db->CntConf(0, -1); ++i) {
        ASSERT_EQ(i, db->GetConf(0, conf, i, -1, false, false));
        all.push_back(GetText(conf, Conf::Name, Conf::NameCap));
    }
    // Listed by name, not in the order added or by number: Äpplen, added second with number 1,
    // sorts after Cyklar.
    EXPECT_EQ(all, (std::vector<std::string>{"Bilar", "Cyklar", "\xC4pplen"}));
    EXPECT_EQ(1, db->GetConf(0, conf, 3, -1, false, false));  // an empty position
    // Mode 1 shows member conferences only, leaving Cyklar alone at position 0.
    db->SetFolderMode(0, 1);
    EXPECT_EQ(db->CntConf(0, -1), 1);
    ASSERT_EQ(0, db->GetConf(0, conf, 0, -1, false, true));
    EXPECT_EQ(GetText(conf, Conf::Name, Conf::NameCap), "Cyklar");
    (void)b;
}

// AddMailBox returns 0 when it creates a mailbox and 1 when it finds one; the personal mailbox is
// found by server number 6 and already exists after Setup.
TEST_F(Confs, ThePersonalMailboxTakesTheServerNumber) {
    Setup(Bbs::LysKOM);
    EXPECT_EQ(1, db->AddMailBox(0, "Anna Andersson", true, false, 6));  // the existing one
    unsigned char box[Conf::Size];
    ASSERT_EQ(0, db->GetConfNumber(0, box, 6, false));
    EXPECT_EQ(GetText(box, Conf::Name, Conf::NameCap), "Anna Andersson");
    EXPECT_TRUE(GetBit(box, Conf::Flags, Conf::PersonalBit));
    EXPECT_EQ(1, db->AddMailBox(0, "Anna Andersson", true, false, 6));  // known number
    EXPECT_EQ(0, db->AddMailBox(0, "Sparat", false, false, 0));
    EXPECT_EQ(1, db->AddMailBox(0, "Sparat", false, false, 0));
    // The personal mailbox and Sparat; the repeated calls made no new rows.
    EXPECT_EQ(db->CntMailBox(0), 2);
}

TEST_F(Confs, AuxItemsOfAConference) {
    Setup(Bbs::LysKOM);
    AddConf("Linux", 5);  // current in the slot
    // Added as 3, 1, 2 to show that the list is kept in number order whatever the order of adding.
    for (int n : {3, 1, 2}) {
        unsigned char auxi[Auxi::Size] = {};
        SetI32(auxi, Auxi::Number, n);
        SetText(auxi, Auxi::Text, Auxi::TextCap, std::to_string(n * 100) + " items");
        ASSERT_EQ(0, db->AddAuxi(0, auxi, TABLE_CONF, false));
    }
    EXPECT_EQ(db->CntAuxi(0, TABLE_CONF, false), 3);
    unsigned char auxi[Auxi::Size];
    ASSERT_EQ(0, db->GetAuxi(0, auxi, 0, TABLE_CONF));
    EXPECT_EQ(GetI32(auxi, Auxi::Number), 1);
    // Item number 1 was given the text "100 items", and its Value reads back as 100.
    EXPECT_EQ(GetI32(auxi, Auxi::Value), 100);
    SetI32(auxi, Auxi::Number, 9);
    // Renumbering position 0 from 1 to 9 moves the item to the end: the call at position 2 returns
    // 2 and finds number 9.
    ASSERT_EQ(0, db->UpdAuxi(0, auxi, 0, TABLE_CONF));
    ASSERT_EQ(2, db->GetAuxi(0, auxi, 2, TABLE_CONF));
    EXPECT_EQ(GetI32(auxi, Auxi::Number), 9);
    ASSERT_EQ(0, db->DelAuxi(0, 0, TABLE_CONF, false));
    std::vector<std::array<unsigned char, Auxi::Size>> list(1);
    list[0].fill(0);
    SetI32(list[0].data(), Auxi::Number, 42);
    // After the delete two items remain; ReplaceAuxi swaps them for the single item 42, and the
    // aux table then holds that one row.
    ASSERT_EQ(0, db->ReplaceAuxi(0, list, TABLE_CONF));
    EXPECT_EQ(db->CntAuxi(0, TABLE_CONF, false), 1);
    EXPECT_EQ(RowCount(TABLE_AUXI), 1);
}

TEST_F(Confs, RenamesReSort) {
    NewStore(true);
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbsIndex(0, bbs, 0));
    SetText(bbs, Bbs::Name, Bbs::NameCap, "\xD6stra KOM");
    ASSERT_EQ(0, db->UpdBbs(0, bbs, GetI32(bbs, Bbs::Id)));
    // Renaming re-sorts the service list, so Östra KOM now comes after both KXJ services.
    EXPECT_EQ(ServiceNames(), (std::vector<std::string>{"KXJ Mail", "KXJ News", "\xD6stra KOM"}));
    AddLocalUser("bo", "", "Bo");
    AddLocalUser("anna", "", "Anna");
    unsigned char luser[Luser::Size];
    // Local users are sorted by identity, so anna, added after bo, stands at position 0.
    ASSERT_EQ(0, db->GetLuser(0, luser, 0));
    EXPECT_EQ(GetText(luser, Luser::Identity, Luser::IdentityCap), "anna");
    SetText(luser, Luser::Identity, Luser::IdentityCap, "\xF6rjan");
    // Renamed to örjan, the user moves behind bo, and GetLuser at position 1 returns that
    // position.
    ASSERT_EQ(0, db->UpdLuser(0, luser, 0));
    ASSERT_EQ(1, db->GetLuser(0, luser, 1));
    EXPECT_EQ(GetText(luser, Luser::Identity, Luser::IdentityCap), "\xF6rjan");
    unsigned char probe[Luser::Size] = {};
    SetText(probe, Luser::Identity, Luser::IdentityCap, "bo");
    EXPECT_EQ(0, db->GetLuser(0, probe));
    SetText(probe, Luser::Identity, Luser::IdentityCap, "anna");
    // The old identity no longer finds anything.
    EXPECT_EQ(cBbs::kNotFound, db->GetLuser(0, probe));
}

TEST_F(Confs, ManyConferencesForANewLocalUserAndBackOut) {
    // More than the 50 conferences after which the filing commits, and more
    // folders and conferences than MakeNormalUser handles per transaction.
    Setup(Bbs::News, 1);
    // Names se.h0.g0 to se.h19.g69: i % 20 gives 20 hierarchies, 70 conferences in all.
    for (int i = 0; i < 70; ++i) AddConf("se.h" + std::to_string(i % 20) + ".g" + std::to_string(i));
    AddLocalUser("bo", "", "Bo");  // every group filed for him too
    ASSERT_EQ(0, db->SelectLuser(0));
    ASSERT_EQ(0, db->SetBbs(0, bbsId));
    // 21 folders: the 20 hierarchy folders plus Övrigt.
    EXPECT_EQ(db->CntGroup(0, 0), 21);  // Övrigt and 20 hierarchy folders
    ASSERT_EQ(0, db->SelectLuser(1));
    ASSERT_EQ(0, db->SetBbs(0, bbsId));
    EXPECT_EQ(db->CntGroup(0, 0), 21);
    // Join a few for each user, then delete the service whole.
    for (int u = 0; u < 2; ++u) {
        ASSERT_EQ(0, db->SelectLuser(u));
        ASSERT_EQ(0, db->SetBbs(0, bbsId));
        // i = 0, 3, …, 27: ten joins per user, twenty in all, so the delete has memberships of
        // both users to remove.
        for (int i = 0; i < 30; i += 3) {
            unsigned char conf[Conf::Size];
            ASSERT_EQ(0, db->GetConfAll(0, conf, i) >= 0 ? 0 : -1);
            ASSERT_EQ(0, db->JoinConf(0, conf, Me(), true, false)) << db->LastErrorLine();
        }
    }
    ASSERT_EQ(0, db->DelBbs(0, bbsId)) << db->LastErrorLine();
    for (int t = 1; t <= kTableCount; ++t) {
        // After the service is deleted, only the single top row and the two local users remain;
        // every other table must be empty.
        long expected = t == TABLE_TOP ? 1 : t == TABLE_LUSER ? 2 : 0;
        EXPECT_EQ(RowCount(t), expected) << CatalogueName(t);
    }
}

TEST_F(Confs, ARenamedConferenceIsReSortedInItsFolder) {
    Setup(Bbs::LysKOM);
    auto bilar = AddConf("Bilar", 1);
    AddConf("Cyklar", 2);
    // Renaming Bilar to Ångbilar moves it from the front of Övrigt to behind Cyklar.
    SetText(bilar.data(), Conf::Name, Conf::NameCap, "\xC5ngbilar");
    ASSERT_EQ(0, db->UpdConf(0, bilar.data(), false)) << db->LastErrorLine();
    unsigned char group[Group::Size] = {};
    SetText(group, Group::Name, Group::NameCap, "\xD6vrigt");
    long index = db->GetGroup(0, group);
    ASSERT_EQ(index, db->GetGroup(0, group, index, 0, true));
    std::vector<std::string> names;
    unsigned char conf[Conf::Size];
    for (int i = 0; i < db->CntConf(0, 0); ++i) {
        ASSERT_EQ(i, db->GetConf(0, conf, i, 0, false, false));
        names.push_back(GetText(conf, Conf::Name, Conf::NameCap));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Cyklar", "\xC5ngbilar"}));
    // Found by its new name, through the new hash.
    std::vector<unsigned char> probe(Conf::Size, 0);
    SetText(probe.data(), Conf::Name, Conf::NameCap, "\xC5ngbilar");
    // Number 0, so the lookup goes by the new name alone.
    SetI32(probe.data(), Conf::Number, 0);
    ASSERT_EQ(0, db->GetConfName(0, probe.data(), false));
    EXPECT_EQ(GetI32(probe.data(), Conf::Id), GetI32(bilar.data(), Conf::Id));
}

TEST_F(Confs, AnEmptyFolderCanBeDeleted) {
    Setup(Bbs::LysKOM);
    unsigned char group[Group::Size] = {};
    SetText(group, Group::Name, Group::NameCap, "Tom");
    SetI32(group, Group::Owner, Me());
    ASSERT_EQ(0, db->AddGroup(0, group, false));
    // The mailbox folder's name starts with a space, which sorts it before Tom and Övrigt.
    EXPECT_EQ(FolderNames(0), (std::vector<std::string>{" Brevl\xE5" "dor", "Tom", "\xD6vrigt"}));
    // Position 1 is Tom, the only empty folder.
    ASSERT_EQ(0, db->DelGroup(0, 1));
    EXPECT_EQ(FolderNames(0), (std::vector<std::string>{" Brevl\xE5" "dor", "\xD6vrigt"}));
    EXPECT_EQ(RowCount(TABLE_GROUP), 2);
}

TEST_F(Confs, TheTestServiceHasNoFolders) {
    Setup(Bbs::Test);
    EXPECT_EQ(db->CntGroup(0, 0), 0);
    // The AddConf helper expects 0, so a conference with no folder to go to is still added.
    AddConf("Test 1", 1);  // nowhere to file it, and no failure
    EXPECT_EQ(db->CntConfAll(0), 1);
}

TEST_F(Confs, ThreadsAddPersonsThroughTheirOwnSlots) {
    Setup(Bbs::Mail);
    // Each thread works through its own slot, both set to the same service.
    ASSERT_EQ(0, db->SetBbs(12, bbsId));
    ASSERT_EQ(0, db->SetBbs(13, bbsId));
    auto worker = [&](int slot, int offset) {
        std::vector<unsigned char> user(User::Size);
        for (int i = 0; i < 60; ++i) {
            std::fill(user.begin(), user.end(), 0);
            // Half the keys are shared: both threads find-or-create them.
            std::string key = "p" + std::to_string(i % 2 ? i : i + offset) + "@example.org";
            SetText(user.data(), User::Key, User::KeyCap, key);
            SetText(user.data(), User::FullName, User::FullNameCap, "P");
            EXPECT_EQ(0, db->AddUser(slot, user.data(), true, false, true));
            EXPECT_EQ(GetText(user.data(), User::Key, User::KeyCap), key);
        }
    };
    std::thread a(worker, 12, 1000), b(worker, 13, 2000);
    a.join();
    b.join();
    // 90 distinct keys plus the own person: 91 persons, with the shared keys each created once.
    EXPECT_EQ(db->CntUser(0, 1), 1 + 30 + 30 + 30);
    EXPECT_EQ(RowCount(TABLE_USER), 1 + 90);
}

TEST_F(Confs, GetUserCountsTheTextsOfAPerson) {
    Setup(Bbs::Mail);
    ASSERT_EQ(0, db->BeginRead());
    db->EndRead();
    std::vector<unsigned char> user(User::Size), last(Text::Size);
    long count = -1;
    // Position 0 is the own person; with no texts stored the count comes back as 0 and the last
    // text's id as 0.
    ASSERT_EQ(0, db->GetUser(0, user.data(), 0, 1, false, &count, last.data()));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetI32(last.data(), Text::Id), 0);
    EXPECT_TRUE(GetBit(user.data(), User::Flags, User::UnreferencedBit));
}

TEST_F(Confs, AddUserMergesWhatAClientLearnt) {
    Setup(Bbs::LysKOM);
    // Every step uses key "4711"; merge chooses whether the given name and client replace the
    // stored ones.
    auto add = [&](const char* key, const char* name, const char* client, bool merge) {
        std::vector<unsigned char> user(User::Size, 0);
        SetText(user.data(), User::Key, User::KeyCap, key);
        SetText(user.data(), User::FullName, User::FullNameCap, name);
        SetText(user.data(), User::Client, User::ClientCap, client);
        EXPECT_EQ(0, db->AddUser(0, user.data(), merge, false, false));
        return user;
    };
    static const struct { const char* name; const char* client; bool merge; const char* storedName; const char* storedClient; } steps[] = {
        {"Kalle", "", false, "Kalle", ""},
        {"Karl", "elisp 1.0", false, "Kalle", ""},          // no merge: the stored record wins
        {"Karl", "elisp 1.0", true, "Karl", "elisp 1.0"},    // merged
        {"Karl", "", true, "Karl", "elisp 1.0"},             // an empty client text is not given
        {"", "other 2.0", true, "Karl", "elisp 1.0"},        // no name: nothing merged
    };
    for (const auto& s : steps) {
        auto user = add("4711", s.name, s.client, s.merge);
        EXPECT_EQ(GetText(user.data(), User::FullName, User::FullNameCap), s.storedName) << s.name;
        EXPECT_EQ(GetText(user.data(), User::Client, User::ClientCap), s.storedClient) << s.name;
        // The key "4711" is also read back as the person's number 4711.
        EXPECT_EQ(GetI32(user.data(), User::Number), 4711);
    }
    EXPECT_EQ(db->CntUser(0, 1), 2);  // the own person and 4711
}

}  // namespace
