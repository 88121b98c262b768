// Where AddText leaves the slot: on the service, the text's conference and
// subject, the new text and the slot's own person, whichever way the text
// went in (a comment linked in another conference, a locally written text
// that makes its writer's membership, the own person first or last among
// the local users). Clients read the stored text back through these.
#include "TextFixture.h"

using namespace store;

namespace {

class AddTextCursors : public cTextStoreTest {
protected:
    struct cSlotRows {
        int32_t bbs = 0, conf = 0, text = 0, user = 0;
        std::string subject;
    };

    cSlotRows SlotRows(int slot) {
        cSlotRows rows;
        EXPECT_EQ(0, db->BeginRead());
        db->RestoreStatus(slot, -1);
        unsigned char bbs[Bbs::Size] = {}, conf[Conf::Size] = {}, subj[Subj::Size] = {};
        Row text(Text::Size, 0), user(User::Size, 0);
        if (db->Fetch(TABLE_BBS, bbs, Bbs::Size) >= 0) rows.bbs = GetI32(bbs, Bbs::Id);
        if (db->Fetch(TABLE_CONF, conf, Conf::Size) >= 0) rows.conf = GetI32(conf, Conf::Id);
        if (db->Fetch(TABLE_TEXT, text.data(), Text::Size) >= 0) rows.text = GetI32(text.data(), Text::Id);
        if (db->Fetch(TABLE_USER, user.data(), User::Size) >= 0) rows.user = GetI32(user.data(), User::Id);
        if (db->Fetch(TABLE_SUBJ, subj, Subj::Size) >= 0) rows.subject = GetText(subj, Subj::Text, Subj::TextCap);
        db->ClearError();
        db->EndRead();
        return rows;
    }
};

TEST_F(AddTextCursors, TheSlotIsLeftOnTheNewTextItsConferenceSubjectAndOwnPerson) {
    Setup(Bbs::LysKOM, 2);
    auto home = Conf("Hemma");
    auto other = Conf("Borta");
    auto unjoined = Conf("Utanf\xF6r", false);
    // The text that the cross-conference comment links to.
    cNewText parent;
    parent.number = 5;
    parent.subject = "F\xF6rst";
    ASSERT_EQ(0, Add(other, parent)) << db->LastErrorLine();
    static const struct {
        const char* what;
        int slot;
        int conf;  // 0 home, 1 unjoined
        int32_t number, comments;
        bool commentInOther, local;
    } cases[] = {
        {"fetched, first user", 0, 0, 10, 0, false, false},
        {"fetched, second user", 1, 0, 11, 0, false, false},
        {"comment on a text in another conference", 0, 0, 12, 5, true, false},
        {"comment, second user", 1, 0, 13, 5, true, false},
        {"written by a non-member", 0, 1, 0, 0, false, true},
        {"written by the second user, non-member", 1, 1, 0, 0, false, true},
        {"written by a member", 1, 0, 0, 0, false, true},
    };
    int32_t date = kNow;
    for (const auto& c : cases) {
        Row& conf = c.conf == 0 ? home : unjoined;
        cNewText t;
        t.slot = c.slot;
        t.number = c.number;
        t.date = ++date;
        t.comments = c.comments;
        if (c.commentInOther) t.commentConf = GetI32(other.data(), Conf::Id);
        t.local = c.local;
        t.flags = c.local ? 1u : 0u;
        t.subject = std::string("\xC4mne ") + c.what;
        Row stored;
        ASSERT_EQ(0, Add(conf, t, &stored)) << c.what << ": " << db->LastErrorLine();
        auto rows = SlotRows(c.slot);
        EXPECT_EQ(bbsId, rows.bbs) << c.what;
        EXPECT_EQ(GetI32(conf.data(), Conf::Id), rows.conf) << c.what;
        EXPECT_EQ(GetI32(stored.data(), Text::Id), rows.text) << c.what;
        EXPECT_EQ(t.subject, rows.subject) << c.what;
        EXPECT_EQ(Me(c.slot), rows.user) << c.what;
        EXPECT_EQ(GetI32(conf.data(), Conf::Id), GetI32(stored.data(), Text::ConfId)) << c.what;
        if (c.commentInOther) {
            // Linked to the parent in its own conference, stored in this one.
            EXPECT_EQ(GetI32(other.data(), Conf::Id), GetI32(stored.data(), Text::CommentConf)) << c.what;
            EXPECT_NE(0, GetI32(stored.data(), Text::CommentId)) << c.what;
            EXPECT_EQ(0, db->GetTextAt(c.slot, -1, nullptr)) << c.what;
            EXPECT_GE(db->GetTextIndex(c.slot, uint32_t(c.number), 1), 0) << c.what;
        }
        if (c.local) {
            // The writer's membership, in the folder that holds the conference.
            unsigned char loco[Loco::Size], group[Group::Size];
            ASSERT_EQ(0, db->GetLocoKey(c.slot, loco, GetI32(conf.data(), Conf::Id))) << c.what;
            EXPECT_TRUE(GetBit(loco, Loco::Flags, Loco::WrittenBit)) << c.what;
            ASSERT_EQ(0, db->FindGroup(c.slot, group, 0, Me(c.slot))) << c.what;
            EXPECT_EQ(GetI32(group, Group::Id), GetI32(loco, Loco::GroupId)) << c.what;
        }
    }
    for (int slot : {0, 1}) EXPECT_EQ("", Recount(slot).fault) << slot;
    // The four fetched texts of the home conference are unread for both,
    // the one written there only for the user who did not write it.
    EXPECT_EQ(5, Unread(0, home));
    EXPECT_EQ(4, Unread(1, home));
}

}  // namespace
