// Services, local users, persons, conferences and memberships: the cascades
// of creating and deleting, joining and leaving, filing into folders.
#include <fstream>

#include "StoreFixture.h"

using namespace store;

namespace {

// Helpers that build services, conferences and texts in slot 0 and read back the own person's
// folders and memberships.
class Store : public cStoreTest {
protected:
    // A store with one local user and one new service of the type, made
    // current in slot 0.
    int32_t MakeService(int type) {
        // Every call starts a new store. The service id is kept in bbsId, which InsertText writes
        // into each text.
        NewStore(false);
        AddLocalUser("anna", "hemligt", "Anna Andersson");
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        // EXPECT is used rather than ASSERT, because googletest's ASSERT macros cannot be used in
        // a function that returns a value.
        EXPECT_EQ(0, db->AddBbs(0, bbs)) << db->LastErrorLine();
        bbsId = GetI32(bbs, Bbs::Id);
        EXPECT_EQ(0, db->SelectLuser(0));
        EXPECT_EQ(0, db->SetBbs(0, bbsId));
        return bbsId;
    }
    // The id of the person that slot 0's local user has on the current service.
    int32_t OwnUserId() {
        std::vector<unsigned char> user(User::Size);
        db->GetSlotUser(0, user.data());
        return GetI32(user.data(), User::Id);
    }
    // A zeroed record with only name and number set and not stored. Tests use it both to add
    // conferences and as a probe for lookups by name.
    std::vector<unsigned char> NewConf(const std::string& name, int32_t number = 0) {
        std::vector<unsigned char> conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, name);
        SetI32(conf.data(), Conf::Number, number);
        return conf;
    }
    // `expected` lets a test ask for a non-zero result, such as 1 for a conference that already
    // exists.
    std::vector<unsigned char> AddConf(const std::string& name, int32_t number = 0, int expected = 0) {
        auto conf = NewConf(name, number);
        EXPECT_EQ(expected, db->AddConf(0, conf.data(), false, -1)) << db->LastErrorLine();
        return conf;
    }
    // The folder holding the conference for the own person (key 0).
    int FindGroupOf(const std::vector<unsigned char>& conf, unsigned char* group) {
        // Folder mode 0 is set just for this lookup, and mode 1 is set afterwards. GetConfIndex
        // fills `group` with the holding folder, and a negative result means there is none.
        db->SetFolderMode(0, 0);
        int r = db->GetConfIndex(0, GetI32(conf.data(), Conf::Id), group);
        db->SetFolderMode(0, 1);
        return r >= 0 ? 0 : -1;
    }
    // The own person's membership flags in the conference; -1 when none.
    long MembershipFlags(const std::vector<unsigned char>& conf) {
        unsigned char loco[Loco::Size];
        // The lookup is keyed by the conference id; any non-zero result maps to -1.
        int r = db->GetLocoKey(0, loco, GetI32(conf.data(), Conf::Id));
        return r == 0 ? long(GetU32(loco, Loco::Flags)) : -1;
    }
    // Inserts a fetched text of the conference by the own person, linked as
    // the text store links texts to their conference and author.
    std::vector<unsigned char> InsertText(const std::vector<unsigned char>& conf, int32_t number) {
        // Inserts a text by hand. The conference row is found first so the Relate calls link the
        // text under it, and the own person's row is found before the author link. The time
        // 1700000000 plus the text number serves as both date and order.
        std::vector<unsigned char> text(Text::Size, 0);
        EXPECT_EQ(0, db->Begin());
        db->RestoreStatus(0, -1);
        SetI32(text.data(), Text::Id, int32_t(db->GenerateKey(0)));
        SetI32(text.data(), Text::Number, number);
        SetI32(text.data(), Text::Date, 1700000000 + number);
        SetI32(text.data(), Text::Order, 1700000000 + number);
        SetI32(text.data(), Text::BbsId, bbsId);
        SetI32(text.data(), Text::ConfId, GetI32(conf.data(), Conf::Id));
        SetI32(text.data(), Text::Author, OwnUserId());
        EXPECT_EQ(0, db->FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf.data(), Conf::Id))));
        EXPECT_EQ(0, db->Insert(TABLE_TEXT, text.data(), Text::Size));
        EXPECT_EQ(0, db->Relate(TABLE_TEXT, TABLE_CONF, 0, uint32_t(GetI32(text.data(), Text::Id))));
        EXPECT_EQ(0, db->Relate(TABLE_TEXT, TABLE_CONF, 1, uint32_t(number)));
        EXPECT_EQ(0, db->Relate(TABLE_TEXT, TABLE_CONF, 2, uint32_t(1700000000 + number)));
        EXPECT_EQ(0, db->Relate(TABLE_TEXT, TABLE_CONF, 4, uint32_t(1700000000 + number)));
        EXPECT_EQ(0, db->FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(OwnUserId())));
        EXPECT_EQ(0, db->Relate(TABLE_TEXT, TABLE_USER, 5, uint32_t(1700000000 + number)));
        EXPECT_EQ(0, db->Commit());
        return text;
    }
    // Positions on the conference and then on the text under it, as InsertText links them, before
    // RemoveText reports the one text it removed.
    void RemoveText(const std::vector<unsigned char>& conf, const std::vector<unsigned char>& text) {
        ASSERT_EQ(0, db->Begin());
        db->RestoreStatus(0, -1);
        ASSERT_EQ(0, db->FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf.data(), Conf::Id))));
        ASSERT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(GetI32(text.data(), Text::Id))));
        long removed = 0;
        ASSERT_EQ(0, db->RemoveText(0, conf.data(), text.data(), 1, &removed, true)) << db->LastErrorLine();
        ASSERT_EQ(0, db->Commit());
        EXPECT_EQ(removed, 1);
    }
    int32_t bbsId = 0;
};

TEST_F(Store, LocalLoginComparesIdentityAndPasswordExactly) {
    // CheckLogin returns the local user's index or kNotFound. Case, a trailing space, a missing
    // password or an overlong password all fail. Bo has an empty password, so only an empty
    // password logs him in.
    NewStore(true);
    AddLocalUser("anna", "hemligt", "Anna");
    AddLocalUser("bo", "", "Bo");
    static const struct { const char* id; const char* pw; int index; } cases[] = {
        {"anna", "hemligt", 0}, {"anna", "Hemligt", cBbs::kNotFound}, {"Anna", "hemligt", cBbs::kNotFound},
        {"anna", "hemligt ", cBbs::kNotFound}, {"anna", "", cBbs::kNotFound}, {"bo", "", 1},
        {"bo", "x", cBbs::kNotFound}, {"carl", "", cBbs::kNotFound},
        {"anna", "a-password-much-too-long", cBbs::kNotFound},
    };
    for (const auto& c : cases) EXPECT_EQ(db->CheckLogin(0, c.id, c.pw), c.index) << c.id << "/" << c.pw;
}

TEST_F(Store, EveryLocalUserGetsHisOwnPersonFoldersAndMailbox) {
    NewStore(true);
    int32_t anna = AddLocalUser("anna", "", "Anna");
    int32_t bo = AddLocalUser("bo", "", "Bo");
    // Each local user: one TABLE_LUBBS row and one own person per service.
    EXPECT_EQ(RowCount(TABLE_LUBBS), 6);
    EXPECT_EQ(RowCount(TABLE_USER), 6);
    // LysKOM: the mailbox and other folders; mail: the mailbox folder; news:
    // the other folder.
    EXPECT_EQ(RowCount(TABLE_GROUP), 2 * (2 + 1 + 1));
    EXPECT_EQ(RowCount(TABLE_CONF), 2 * 2);  // a mailbox each on LysKOM and mail
    ASSERT_EQ(0, db->SelectLuser(1));          // bo, by identity order
    unsigned char bbs[Bbs::Size];
    // Service index 0 has the two folders listed below, a mailbox and the other folder, which
    // matches LysKOM in the counts above.
    ASSERT_EQ(0, db->GetBbsIndex(0, bbs, 0));
    ASSERT_EQ(0, db->SetBbs(0, GetI32(bbs, Bbs::Id)));
    std::vector<unsigned char> own(User::Size);
    db->GetSlotUser(0, own.data());
    // The own person's key is "ID" followed by the local user id that AddLocalUser returned.
    EXPECT_EQ(GetText(own.data(), User::Key, User::KeyCap), "ID" + std::to_string(bo));
    EXPECT_EQ(GetText(own.data(), User::FullName, User::FullNameCap), "Bo");
    EXPECT_TRUE(GetBit(own.data(), User::Flags, User::LocalBit));
    // Only the bits of this mask are checked, and all of them must be set.
    EXPECT_EQ(GetU32(own.data(), User::Settings) & 0x81FE, 0x81FEu);
    std::vector<std::string> folders;
    for (int i = 0, n = db->CntGroup(0, 0); i < n; ++i) {
        unsigned char g[Group::Size];
        ASSERT_GE(db->GetGroup(0, g, i, 0, false), 0);
        folders.push_back(GetText(g, Group::Name, Group::NameCap));
    }
    // Each literal is split after the \xE5 escape, because a hex escape would otherwise swallow
    // the following "d" as another hex digit.
    EXPECT_EQ(folders, (std::vector<std::string>{" Brevl\xE5" "dor", "\xD6vrigt"}));
    unsigned char box[Conf::Size];
    ASSERT_EQ(1, db->CntMailBox(0));
    ASSERT_EQ(0, db->GetMailBox(0, box, 0, false));
    EXPECT_EQ(GetText(box, Conf::Name, Conf::NameCap), "Brevl\xE5" "da");
    EXPECT_TRUE(GetBit(box, Conf::Flags, Conf::MailBoxBit));
    (void)anna;
}

TEST_F(Store, ANewServiceIsInactiveForEveryLocalUser) {
    NewStore(false);
    AddLocalUser("anna", "", "Anna");
    AddLocalUser("bo", "", "Bo");
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, Bbs::News);
    SetText(bbs, Bbs::Name, Bbs::NameCap, "whatever");
    // AddBbs ignores the name it is given and writes a default name, flags and port back into the
    // record.
    ASSERT_EQ(0, db->AddBbs(0, bbs));
    EXPECT_EQ(GetText(bbs, Bbs::Name, Bbs::NameCap), "Ny tj\xE4nst");
    EXPECT_EQ(GetU32(bbs, Bbs::Flags), 0x10Eu);  // with the connection settings made
    EXPECT_EQ(GetI16(bbs, Bbs::Port), 119);
    for (int u = 0; u < 2; ++u) {
        // Each local user is made current in turn. Their row for the service has bit 1 clear and
        // an own person id set.
        ASSERT_EQ(0, db->SetLuser(0, u, true));
        unsigned char lubbs[Lubbs::Size];
        ASSERT_EQ(0, db->GetLubbs(0, lubbs, GetI32(bbs, Bbs::Id)));
        EXPECT_EQ(GetU32(lubbs, Lubbs::Flags) & 1, 0u);
        EXPECT_NE(GetI32(lubbs, Lubbs::UserId), 0);
    }
}

TEST_F(Store, PersonsSortNumericKeysFirstAndStayShort) {
    MakeService(Bbs::LysKOM);
    // Keys made only of digits sort numerically before the others, so "12" comes before "4711",
    // and "4711a" follows "4711".
    for (const char* key : {"anna@example.org", "4711", "12", "4711a"}) {
        std::vector<unsigned char> user(User::Size, 0);
        SetText(user.data(), User::Key, User::KeyCap, key);
        ASSERT_EQ(0, db->AddUser(0, user.data(), false, false, false));
    }
    std::vector<std::string> order;
    for (int i = 0, n = db->CntUser(0, 1); i < n; ++i) {
        std::vector<unsigned char> user(User::Size);
        ASSERT_EQ(i, db->GetUser(0, user.data(), i, 1, false));
        order.push_back(GetText(user.data(), User::Key, User::KeyCap));
    }
    std::string own = "ID" + std::to_string(1);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "12");
    EXPECT_EQ(order[1], "4711");
    EXPECT_EQ(order[2], "4711a");
    // Found again by record, and an ordinary person stays 344 bytes when
    // written from a full buffer.
    std::vector<unsigned char> user(User::Size, 0);
    SetText(user.data(), User::Key, User::KeyCap, "4711");
    // With only the key filled in, the person is found by key, and the call returns its list
    // index, 1 for "4711".
    ASSERT_EQ(1, db->GetUser(0, user.data(), 1, false));
    SetText(user.data(), User::FullName, User::FullNameCap, "Kalle");
    ASSERT_EQ(0, db->UpdUser(0, user.data()));
    ASSERT_EQ(0, db->BeginRead());
    // The key "4711" is found by the number 4711 under the service.
    ASSERT_EQ(0, db->FindKey(TABLE_USER, TABLE_BBS, 4, 4711));
    std::vector<unsigned char> stored(User::Size);
    // Fetch returns the stored length, User::ShortSize, although the record was written from a
    // full User::Size buffer.
    EXPECT_EQ(db->Fetch(TABLE_USER, stored.data(), User::Size), User::ShortSize);
    db->EndRead();
    EXPECT_EQ(GetText(stored.data(), User::FullName, User::FullNameCap), "Kalle");
    // An empty key and name store nothing.
    std::vector<unsigned char> empty(User::Size, 0);
    // The call returns 0, yet the count stays at five.
    EXPECT_EQ(0, db->AddUser(0, empty.data(), false, false, false));
    EXPECT_EQ(db->CntUser(0, 1), 5);
}

TEST_F(Store, JoinAndLeaveFollowTheMembershipStates) {
    MakeService(Bbs::LysKOM);
    auto conf = AddConf("Linux", 77);
    int32_t me = OwnUserId();
    // Membership flag bits: member, join still to be sent, and leave still to be sent.
    constexpr long kMember = 1, kJoin = 2, kLeave = 4;
    static const struct { const char* step; bool join; bool send; int result; long flags; } steps[] = {
        {"join, to be sent", true, true, 0, kMember | kJoin},
        {"leave before the join was sent", false, true, 0, -1},
        {"join, already known to the server", true, false, 0, kMember},
        {"leave, to be sent", false, true, 0, kLeave},
        {"join again cancels the pending leave", true, true, 0, kMember},
        {"leave without sending", false, false, 0, -1},
    };
    // Each step starts from the state the step before left. A leave before the join was sent
    // removes the membership. A join with send false gives a plain member. A leave with send
    // leaves only the leave bit. A new join clears the pending leave.
    for (const auto& s : steps) {
        int r = s.join ? db->JoinConf(0, conf.data(), me, s.send, false)
                       : db->LeaveConf(0, conf.data(), me, s.send, false);
        EXPECT_EQ(r, s.result) << s.step;
        EXPECT_EQ(MembershipFlags(conf), s.flags) << s.step;
    }
}

TEST_F(Store, LeaveIsRefusedWhileTextsRemain) {
    MakeService(Bbs::LysKOM);
    auto conf = AddConf("Linux", 77);
    int32_t me = OwnUserId();
    ASSERT_EQ(0, db->JoinConf(0, conf.data(), me, false, false));
    // An unread mark under the membership.
    ASSERT_EQ(0, db->Begin());
    db->RestoreStatus(0, -1);
    ASSERT_EQ(0, db->FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(me)));
    ASSERT_EQ(0, db->FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(GetI32(conf.data(), Conf::Id))));
    unsigned char mark[Lote::Size] = {};
    SetI32(mark, Lote::One, 1);
    SetI32(mark, Lote::TextId, 999);
    ASSERT_EQ(0, db->Insert(TABLE_LOTE, mark, Lote::Size));
    ASSERT_EQ(0, db->Relate(TABLE_LOTE, TABLE_LOCO, 1, 999));
    ASSERT_EQ(0, db->Commit());
    // The unread mark counts as a remaining text. LeaveConf returns 2 and keeps the membership as
    // a plain member, flags 1.
    EXPECT_EQ(2, db->LeaveConf(0, conf.data(), me, true, false));
    EXPECT_EQ(MembershipFlags(conf), 1);
    // A deletion of the conference is refused as a whole.
    EXPECT_EQ(-1, db->DelConf(0, GetI32(conf.data(), Conf::Id), false));
    EXPECT_EQ(db->CntConfAll(0), 2);  // the mailbox and Linux
}

TEST_F(Store, JoinFailsForAConferenceInNoFolderOfTheUser) {
    MakeService(Bbs::LysKOM);
    auto conf = AddConf("Linux", 77);
    // Quiet mode is on only around the expected failure and is switched off again after it.
    db->SetQuiet(true);
    EXPECT_EQ(-1, db->JoinConf(0, conf.data(), 4711, true, false));  // no such person
    EXPECT_NE(db->LastErrorLine().find("FindKey"), std::string::npos);
    db->SetQuiet(false);
}

TEST_F(Store, NewsgroupsAreFiledInHierarchyFolders) {
    MakeService(Bbs::News);
    // A newsgroup is filed in a folder named by its name without the last dot part. A name without
    // a dot goes to the other folder, which alone lacks the auto bit.
    static const struct { const char* group; const char* folder; } cases[] = {
        {"comp.lang.c", "comp.lang"},
        {"comp.lang.c++", "comp.lang"},
        {"alt.test", "alt"},
        {"junk", "\xD6vrigt"},
    };
    for (const auto& c : cases) {
        auto conf = AddConf(c.group);
        unsigned char group[Group::Size];
        EXPECT_EQ(0, FindGroupOf(conf, group)) << c.group;
        EXPECT_EQ(GetText(group, Group::Name, Group::NameCap), c.folder) << c.group;
        EXPECT_EQ(GetBit(group, Group::Flags, Group::AutoBit), std::string(c.folder) != "\xD6vrigt");
    }
    EXPECT_EQ(db->CntGroup(0, 0), 3);  // Övrigt, comp.lang, alt
}

TEST_F(Store, TheLayoutFileFilesAndJoinsLysKOMConferences) {
    cUtil u;
    std::filesystem::create_directories(u.StateDir());
    // The file is named after the service's default name, which AddBbs writes. A bracketed line
    // names a folder, and a tab followed by * after a conference name joins it.
    std::ofstream(u.StateDir() + "/Ny tj\xE4nst.txt") << "[Datorer]\nLinux\t*\nUnix\n";
    MakeService(Bbs::LysKOM);
    // Added as "linux" but listed as "Linux" in the file, yet it is filed and joined, so the name
    // match ignores case.
    auto linux = AddConf("linux", 1);
    auto unix_ = AddConf("Unix", 2);
    auto other = AddConf("Fritid", 3);
    unsigned char group[Group::Size];
    ASSERT_EQ(0, FindGroupOf(linux, group));
    EXPECT_EQ(GetText(group, Group::Name, Group::NameCap), "Datorer");
    EXPECT_EQ(MembershipFlags(linux), 1 | 2);  // joined, to be sent
    ASSERT_EQ(0, FindGroupOf(unix_, group));
    EXPECT_EQ(GetText(group, Group::Name, Group::NameCap), "Datorer");
    EXPECT_EQ(MembershipFlags(unix_), -1);
    ASSERT_EQ(0, FindGroupOf(other, group));
    EXPECT_EQ(GetText(group, Group::Name, Group::NameCap), "\xD6vrigt");
}

TEST_F(Store, ConferencesWithTheSameHashAreFoundByName) {
    MakeService(Bbs::News);
    // This checks the premise of the test: both names share a hash, so a lookup by name must
    // compare the names themselves.
    ASSERT_EQ(NameHash("aa", 80), NameHash("b!", 80));
    auto aa = AddConf("aa");
    auto bx = AddConf("b!");
    EXPECT_NE(GetI32(aa.data(), Conf::Id), GetI32(bx.data(), Conf::Id));
    for (auto* c : {&aa, &bx}) {
        auto probe = NewConf(GetText(c->data(), Conf::Name, Conf::NameCap));
        ASSERT_EQ(0, db->GetConfName(0, probe.data(), false));
        EXPECT_EQ(GetI32(probe.data(), Conf::Id), GetI32(c->data(), Conf::Id));
    }
    AddConf("aa", 0, 1);  // exists
    auto missing = NewConf("ab");
    // "ab" matches neither stored name.
    EXPECT_EQ(cBbs::kNotFound, db->GetConfName(0, missing.data(), false));
}

TEST_F(Store, MergingAConferenceSeenAgainClearsItsGoneFlag) {
    MakeService(Bbs::LysKOM);
    auto conf = AddConf("Linux", 77);
    SetBit(conf.data(), Conf::Flags, Conf::GoneBit, true);
    ASSERT_EQ(0, db->UpdConf(0, conf.data(), false));
    auto seen = NewConf("Linux", 77);
    // With true, AddConf merges into the stored Linux 77 and returns 1. The gone flag is cleared
    // both in the record passed in and in storage.
    ASSERT_EQ(1, db->AddConf(0, seen.data(), true, -1));
    EXPECT_FALSE(GetBit(seen.data(), Conf::Flags, Conf::GoneBit));
    unsigned char stored[Conf::Size];
    ASSERT_EQ(0, db->GetConfNumber(0, stored, 77, false));
    EXPECT_FALSE(GetBit(stored, Conf::Flags, Conf::GoneBit));
}

TEST_F(Store, AMailboxFoundByItsNumberStaysOutOfTheLastSeenKey) {
    MakeService(Bbs::LysKOM);
    ASSERT_EQ(0, db->AddMailBox(0, "Brev till 55", false, false, 55));
    long seenBefore = 0;
    ASSERT_EQ(0, db->BeginRead());
    db->RestoreStatus(0, -1);
    // Counts the conference entries under key 4 before the probe. Afterwards neither that count
    // nor a lookup of the probe's seen time shows a new entry.
    seenBefore = db->GetCount(TABLE_CONF, TABLE_BBS, 4);
    db->EndRead();
    auto probe = NewConf("Brev till 55", 55);
    SetI32(probe.data(), Conf::SeenTime, 1800000000);
    // The probe is matched to the mailbox by number 55, so AddConf returns 1, sets the mailbox bit
    // and keeps the probe's seen time in the record.
    ASSERT_EQ(1, db->AddConf(0, probe.data(), false, -1)) << db->LastErrorLine();
    EXPECT_TRUE(GetBit(probe.data(), Conf::Flags, Conf::MailBoxBit));
    EXPECT_EQ(GetI32(probe.data(), Conf::SeenTime), 1800000000);
    ASSERT_EQ(0, db->BeginRead());
    db->RestoreStatus(0, -1);
    EXPECT_EQ(db->GetCount(TABLE_CONF, TABLE_BBS, 4), seenBefore);
    EXPECT_EQ(db->FindKey(TABLE_CONF, TABLE_BBS, 4, 1800000000), DB_NOTFOUND);
    db->EndRead();
}

TEST_F(Store, TextCountsAskedForAreKeptPerSlot) {
    MakeService(Bbs::LysKOM);
    auto linux = AddConf("Linux", 1);
    InsertText(linux, 10);
    InsertText(linux, 11);
    // Slots 3 and 4 each make the service current, so both slots can read from it.
    ASSERT_EQ(0, db->SetBbs(3, bbsId));
    ASSERT_EQ(0, db->SetBbs(4, bbsId));
    unsigned char conf[Conf::Size];
    ASSERT_EQ(0, db->GetMailBox(3, conf, 0, true));  // the empty mailbox
    db->SetFolderMode(4, 0);
    unsigned char group[Group::Size];
    ASSERT_GE(db->GetConfIndex(4, GetI32(linux.data(), Conf::Id), group), 0);
    // GetGroup with only a record returns the current folder's index, which the indexed call with
    // true then reads back.
    ASSERT_GE(db->GetGroup(4, group), 0);
    long index = db->GetGroup(4, group);
    ASSERT_EQ(index, db->GetGroup(4, group, index, 0, true));
    ASSERT_EQ(0, db->GetConf(4, conf, 0, 0, false, true));
    EXPECT_EQ(GetText(conf, Conf::Name, Conf::NameCap), "Linux");
    // Each slot keeps the count of its own last read marked true: 0 for the empty mailbox, 2 for
    // Linux.
    EXPECT_EQ(db->ConfTextCount(3), 0);
    EXPECT_EQ(db->ConfTextCount(4), 2);
}

TEST_F(Store, DeletingAConferenceTakesTheRowsThatNameIt) {
    MakeService(Bbs::LysKOM);
    auto a = AddConf("Linux", 1);
    auto b = AddConf("Unix", 2);
    auto text = InsertText(a, 10);
    // The text of Linux is also sent to Unix; a send list and a conference
    // rule's entry name Unix.
    ASSERT_EQ(0, db->Begin());
    db->RestoreStatus(0, -1);
    ASSERT_EQ(0, db->FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(a.data(), Conf::Id))));
    ASSERT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(GetI32(text.data(), Text::Id))));
    unsigned char rece[Rece::Size] = {};
    SetI32(rece, Rece::ConfId, GetI32(b.data(), Conf::Id));
    // The Rece row goes under the text found just before it.
    ASSERT_EQ(0, db->AddRece(0, rece, true));
    ASSERT_EQ(0, db->Commit());
    unsigned char send[Send::Size] = {};
    SetText(send, Send::Name, Send::NameCap, "Lista");
    ASSERT_EQ(0, db->AddSend(0, send));
    unsigned char senr[Senr::Size] = {};
    SetI32(senr, Senr::ConfId, GetI32(b.data(), Conf::Id));
    // The last argument 0 attaches the entry to the send list just added.
    ASSERT_EQ(0, db->AddSenr(0, senr, 0));
    EXPECT_EQ(RowCount(TABLE_RECE), 1);
    EXPECT_EQ(RowCount(TABLE_SENR), 1);
    ASSERT_EQ(0, db->DelConf(0, GetI32(b.data(), Conf::Id), false)) << db->LastErrorLine();
    EXPECT_EQ(RowCount(TABLE_RECE), 0);
    EXPECT_EQ(RowCount(TABLE_SENR), 0);
    EXPECT_EQ(RowCount(TABLE_TEXT), 1);
    EXPECT_EQ(RowCount(TABLE_SEND), 1);
}

TEST_F(Store, DeletingAConferenceTakesItsReadTexts) {
    MakeService(Bbs::LysKOM);
    auto linux = AddConf("Linux", 1);
    ASSERT_EQ(0, db->JoinConf(0, linux.data(), OwnUserId(), false, false));
    InsertText(linux, 1);
    InsertText(linux, 2);
    EXPECT_EQ(RowCount(TABLE_TEXT), 2);
    // Linux is joined and has two texts. Deleting it removes both texts and its membership,
    // leaving the mailbox's membership and one conference.
    ASSERT_EQ(0, db->DelConf(0, GetI32(linux.data(), Conf::Id), false)) << db->LastErrorLine();
    EXPECT_EQ(RowCount(TABLE_TEXT), 0);
    EXPECT_EQ(RowCount(TABLE_LOCO), 1);  // the mailbox's membership only
    EXPECT_EQ(db->CntConfAll(0), 1);
}

TEST_F(Store, DeletingAServiceWaitsForItsTextsThenLeavesNothing) {
    MakeService(Bbs::LysKOM);
    auto linux = AddConf("Linux", 1);
    auto unix_ = AddConf("Unix", 2);
    ASSERT_EQ(0, db->JoinConf(0, linux.data(), OwnUserId(), true, false));
    // A service rule whose entry names a conference, and history rows.
    unsigned char rule[Rule::Size] = {};
    SetI16(rule, Rule::Order, 1);
    ASSERT_EQ(0, db->AddRule(0, rule, 0));
    unsigned char senr[Senr::Size] = {};
    SetI32(senr, Senr::ConfId, GetI32(unix_.data(), Conf::Id));
    ASSERT_EQ(0, db->AddSenr(0, senr, 1));
    unsigned char chal[Chal::Size] = {};
    SetI32(chal, Chal::Time, 1700000000);
    ASSERT_EQ(0, db->AddChal(0, chal));
    unsigned char log[Log::Size] = {};
    SetI32(log, Log::BbsId, bbsId);
    SetI32(log, Log::Start, 1700000000);
    ASSERT_EQ(0, db->AddLog(0, log));
    auto text = InsertText(linux, 5);

    std::vector<long> before;
    // Row counts for tables 1 through kTableCount, stored at index t - 1.
    for (int t = 1; t <= kTableCount; ++t) before.push_back(RowCount(t));
    // While a text remains, both calls return 1 and every table keeps its row count.
    EXPECT_EQ(1, db->DelBbsCheck(0, bbsId));
    EXPECT_EQ(1, db->DelBbs(0, bbsId));
    for (int t = 1; t <= kTableCount; ++t) EXPECT_EQ(RowCount(t), before[size_t(t - 1)]) << TableName(t);

    RemoveText(linux, text);
    // After the text is removed both calls return 0. Every table is then empty except TABLE_TOP
    // and TABLE_LUSER, with one row each.
    EXPECT_EQ(0, db->DelBbsCheck(0, bbsId));
    ASSERT_EQ(0, db->DelBbs(0, bbsId)) << db->LastErrorLine();
    for (int t = 1; t <= kTableCount; ++t) {
        long expected = t == TABLE_TOP || t == TABLE_LUSER ? 1 : 0;
        EXPECT_EQ(RowCount(t), expected) << CatalogueName(t);
    }
    EXPECT_EQ(db->CntBbs(0), 0);
}

}  // namespace

TEST_F(Store, ConnectionProtectionIsKeptWithTheService) {
    NewStore(false);
    AddLocalUser("anna", "", "Anna");
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, Bbs::Mail);
    ASSERT_EQ(0, db->AddBbs(0, bbs));
    int32_t id = GetI32(bbs, Bbs::Id);
    // A new service: unencrypted on the default ports, and no password in the clear.
    for (int which = 0; which < 2; ++which) {
        // ConnSecurity reads the settings of connection 0 or 1 from the service's flags.
        // SetTlsMode changes them per connection, and UpdBbs stores them.
        cConnSecurity s = ConnSecurity(bbs, which);
        EXPECT_FALSE(s.legacy);
        EXPECT_EQ(s.tlsMode, 0);
        EXPECT_FALSE(s.plainPassword);
    }
    SetTlsMode(bbs, 0, 1);
    SetTlsMode(bbs, 1, 2);
    ASSERT_EQ(0, db->UpdBbs(0, bbs, id));
    unsigned char back[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, back, id));
    EXPECT_EQ(ConnSecurity(back, 0).tlsMode, 1);
    EXPECT_EQ(ConnSecurity(back, 1).tlsMode, 2);
    EXPECT_EQ(GetU32(back, Bbs::Flags) & 0xF, GetU32(bbs, Bbs::Flags) & 0xF);  // the clean's bits untouched

    // A service written before these settings: as it always connected.
    SetU32(back, Bbs::Flags, 0x0C);
    cConnSecurity old = ConnSecurity(back, 1);
    EXPECT_TRUE(old.legacy);
    EXPECT_EQ(old.tlsMode, 0);
    EXPECT_TRUE(old.plainPassword);
    // Clearing the plain password also ends the legacy reading for connection 0.
    SetPlainPassword(back, false);
    EXPECT_FALSE(ConnSecurity(back, 0).legacy);
    EXPECT_FALSE(ConnSecurity(back, 0).plainPassword);

    static const struct { int port, mode; } defaults[] = {{995, 2}, {465, 2}, {563, 2}, {587, 1}, {25, 0}, {110, 0}, {119, 0}};
    // DefaultTlsMode gives each listed port the mode in the table, with 25, 110 and 119 giving 0.
    for (const auto& d : defaults) EXPECT_EQ(DefaultTlsMode(d.port), d.mode) << d.port;

    // Pins per connection, beside the aux items a server gives the service.
    ASSERT_EQ(0, db->SetBbs(0, id));
    unsigned char auxi[Auxi::Size] = {};
    SetI32(auxi, Auxi::Number, 7);
    SetText(auxi, Auxi::Text, Auxi::TextCap, "server's own");
    // One server item is stored first, so the counts below show pins kept beside it. Setting a pin
    // adds one item, setting it again replaces that item, and an empty pin removes it.
    ASSERT_EQ(0, db->AddAuxi(0, auxi, TABLE_BBS, false));
    std::string pin;
    // A connection without a pin reads as an empty string with result 0.
    ASSERT_EQ(0, db->GetCertificatePin(0, id, 0, pin));
    EXPECT_EQ(pin, "");
    ASSERT_EQ(0, db->SetCertificatePin(0, id, 1, "AA:BB"));
    ASSERT_EQ(0, db->SetCertificatePin(0, id, 1, "CC:DD"));  // replaced, not added
    ASSERT_EQ(0, db->GetCertificatePin(0, id, 1, pin));
    EXPECT_EQ(pin, "CC:DD");
    ASSERT_EQ(0, db->GetCertificatePin(0, id, 0, pin));
    EXPECT_EQ(pin, "");
    // Two items: the server's own and the single pin of connection 1.
    EXPECT_EQ(db->CntAuxi(0, TABLE_BBS, false), 2);
    ASSERT_EQ(0, db->SetCertificatePin(0, id, 1, ""));
    ASSERT_EQ(0, db->GetCertificatePin(0, id, 1, pin));
    EXPECT_EQ(pin, "");
    EXPECT_EQ(db->CntAuxi(0, TABLE_BBS, false), 1);
}
