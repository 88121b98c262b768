// A store with two local users on one LysKOM service, both reading the
// conferences the tests make, and helpers that add texts the way a fetch
// does and recount the read state from the rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "StoreFixture.h"

class cTextStoreTest : public cStoreTest {
protected:
    using Row = std::vector<unsigned char>;
    static constexpr int32_t kNow = 1700000000;

    void SetUp() override {
        cStoreTest::SetUp();
        cHooks hooks;
        hooks.clock = &clock;
        InstallHooks(hooks);
    }

    // Service of `type` with `users` local users; slot 0 is the first user,
    // slot 1 the second.
    void Setup(int type = store::Bbs::LysKOM, int users = 2, uint32_t bbsFlags = 0) {
        NewStore(false);
        static const char* const ids[] = {"anna", "bo"};
        for (int u = 0; u < users; ++u) AddLocalUser(ids[u], "", ids[u]);
        unsigned char bbs[store::Bbs::Size] = {};
        store::SetI16(bbs, store::Bbs::Type, int16_t(type));
        store::SetU32(bbs, store::Bbs::Flags, bbsFlags);
        store::SetI32(bbs, store::Bbs::KeepDays, 30);
        store::SetI32(bbs, store::Bbs::MaxTexts, 100);
        ASSERT_EQ(0, db->AddBbs(0, bbs)) << db->LastErrorLine();
        bbsId = store::GetI32(bbs, store::Bbs::Id);
        store::SetU32(bbs, store::Bbs::Flags, bbsFlags);  // AddBbs sets its defaults
        ASSERT_EQ(0, db->UpdBbs(0, bbs, bbsId)) << db->LastErrorLine();
        ASSERT_EQ(0, db->SelectLuser(0));
        for (int u = 0; u < users; ++u) {
            ASSERT_EQ(0, db->SetLuser(u, u, false));
            ASSERT_EQ(0, db->SetBbs(u, bbsId));
            ASSERT_EQ(0, db->SetLuser(10 + u, u, false));
            ASSERT_EQ(0, db->SetBbs(10 + u, bbsId));
        }
    }

    int32_t Me(int slot) {
        Row user(store::User::Size);
        db->GetSlotUser(slot, user.data());
        return store::GetI32(user.data(), store::User::Id);
    }

    // A conference both users read.
    Row Conf(const std::string& name, bool join = true, int users = 2) {
        Row conf(store::Conf::Size, 0);
        store::SetText(conf.data(), store::Conf::Name, store::Conf::NameCap, name);
        EXPECT_GE(db->AddConf(0, conf.data(), false, -1), 0) << db->LastErrorLine();
        if (join)
            for (int u = 0; u < users; ++u)
                EXPECT_EQ(0, db->JoinConf(u, conf.data(), Me(u), false, false)) << db->LastErrorLine();
        return conf;
    }

    struct cNewText {
        int32_t number = 0;
        int32_t date = kNow;
        std::string ident;
        std::string subject = "Allm\xE4nt";
        std::string author = "100";
        int32_t comments = 0;  // number of the commented text
        int32_t commentConf = 0;  // conference of the commented text, 0 for the text's own
        uint32_t flags = 0;
        bool local = false;
        bool noMarks = false;
        int slot = 0;
    };

    // Adds a text; gives AddText's result and the stored record.
    int Add(Row& conf, const cNewText& t, Row* stored = nullptr) {
        Row text(store::Text::Size, 0), subj(store::Subj::Size, 0), author(store::User::Size, 0),
            commented(store::User::Size, 0);
        store::SetU32(text.data(), store::Text::Flags, t.flags);
        store::SetI32(text.data(), store::Text::Number, t.number);
        store::SetI32(text.data(), store::Text::Date, t.date);
        store::SetI32(text.data(), store::Text::CommentNo, t.comments);
        store::SetI32(text.data(), store::Text::CommentConf, t.commentConf);
        store::SetText(text.data(), store::Text::Ident, store::Text::IdentCap, t.ident);
        store::SetText(subj.data(), store::Subj::Text, store::Subj::TextCap, t.subject);
        store::SetText(author.data(), store::User::Key, store::User::KeyCap, t.author);
        store::SetText(commented.data(), store::User::Key, store::User::KeyCap, "200");
        int r = db->AddText(t.slot, t.local, commented.data(), conf.data(), subj.data(), author.data(), text.data(),
                            t.noMarks);
        if (stored) *stored = text;
        return r;
    }

    // ---- recount of the read state ----

    struct cCounts {
        long person = 0, sumLoco = 0, marks = 0;
        std::string fault;  // the first disagreement, empty when all agree
    };

    // Every counter of the own person of `slot` against the rows below it.
    cCounts Recount(int slot) {
        using namespace store;
        cCounts c;
        EXPECT_EQ(0, db->BeginRead());
        db->RestoreStatus(slot, -1);
        auto fail = [&](const std::string& s) {
            if (c.fault.empty()) c.fault = s;
        };
        if (db->FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(Me(slot))) != 0) {
            db->EndRead();
            c.fault = "no person";
            return c;
        }
        Row user(User::Size, 0);
        db->Fetch(TABLE_USER, user.data(), User::Size);
        c.person = GetI32(user.data(), User::Unread);
        std::map<int32_t, long> perGroup;
        long locos = db->GetCount(TABLE_LOCO, TABLE_USER, 1);
        for (long i = 0; i < locos; ++i) {
            db->FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(Me(slot)));
            unsigned char loco[Loco::Size];
            db->FindIndex(TABLE_LOCO, TABLE_USER, 1, i);
            db->Fetch(TABLE_LOCO, loco, Loco::Size);
            long marks = db->GetCount(TABLE_LOTE, TABLE_LOCO, 1);
            long byOrder = db->GetCount(TABLE_LOTE, TABLE_LOCO, 2);
            c.marks += marks;
            c.sumLoco += GetI32(loco, Loco::Unread);
            perGroup[GetI32(loco, Loco::GroupId)] += GetI32(loco, Loco::Unread);
            if (marks != GetI32(loco, Loco::Unread) || byOrder != marks)
                fail("membership " + std::to_string(i) + " counts " + std::to_string(GetI32(loco, Loco::Unread)) +
                     " has " + std::to_string(marks));
            long states = db->GetCount(TABLE_LOSU, TABLE_LOCO, 1), sum = 0;
            for (long s = 0; s < states; ++s) {
                unsigned char losu[Losu::Size];
                db->FindIndex(TABLE_LOSU, TABLE_LOCO, 1, s);
                db->Fetch(TABLE_LOSU, losu, Losu::Size);
                long under = db->GetCount(TABLE_LOTE, TABLE_LOSU, 1);
                if (under != GetI32(losu, Losu::Unread) || under == 0 || db->GetCount(TABLE_LOTE, TABLE_LOSU, 2) != under)
                    fail("subject state counts " + std::to_string(GetI32(losu, Losu::Unread)) + " has " +
                         std::to_string(under));
                sum += under;
            }
            if (sum != marks) fail("subject states hold " + std::to_string(sum) + " of " + std::to_string(marks));
        }
        for (const auto& g : perGroup) {
            db->FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(Me(slot)));
            unsigned char group[Group::Size];
            if (db->FindKey(TABLE_GROUP, TABLE_USER, 2, uint32_t(g.first)) != 0) continue;
            db->Fetch(TABLE_GROUP, group, Group::Size);
            if (GetI32(group, Group::Unread) != g.second)
                fail("folder counts " + std::to_string(GetI32(group, Group::Unread)) + " of " + std::to_string(g.second));
        }
        if (c.person != c.sumLoco) fail("person counts " + std::to_string(c.person) + " of " + std::to_string(c.sumLoco));
        Row slotUser(User::Size);
        db->GetSlotUser(slot, slotUser.data());
        if (GetI32(slotUser.data(), User::Unread) != c.person) fail("slot copy of the person's count is stale");
        db->ClearError();
        db->EndRead();
        return c;
    }

    // Unread marks of the own person of `slot` in a conference.
    long Unread(int slot, const Row& conf) {
        unsigned char loco[store::Loco::Size];
        if (db->GetLocoKey(slot, loco, store::GetI32(conf.data(), store::Conf::Id)) != 0) return -1;
        return store::GetI32(loco, store::Loco::Unread);
    }

    cFixedClock clock{kNow};
    int32_t bbsId = 0;
};
