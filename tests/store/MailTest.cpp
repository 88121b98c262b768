// Letters: AddMail (mailbox choice, duplicates, the read-all news of a
// duplicate, letters written here, the read-check list) and MoveMail (the
// letter with its parts, recipients, links and read state into another
// mailbox).
#include "TextFixture.h"

using namespace store;

namespace {

class Mail : public cTextStoreTest {
protected:
    // A marker that AddLetter replaces with the slot user's own key, for letters the own person
    // wrote.
    static constexpr const char* kOwn = "(own person)";
    struct cLetter {
        int32_t number = 0;
        int32_t date = kNow;
        std::string ident;
        std::string subject = "Hej";
        std::string author = "kalle@example.org";
        int32_t comments = 0;
        uint32_t flags = 0;
        int32_t readTime = 0;
        bool merge = false;
        bool noMarks = false;
        // When null, AddMail picks the mailbox itself.
        const unsigned char* target = nullptr;
        int slot = 0;
    };

    // The addressee is always the slot's user. AddMail writes into the text row, filling fields
    // such as Number and ConfId, and that row is copied out whatever the result. Results seen
    // here: 0 stored, 1 not stored again, 2 news applied to the stored copy.
    int AddLetter(const cLetter& l, Row* stored = nullptr) {
        Row text(Text::Size, 0), subj(Subj::Size, 0), author(User::Size, 0), to(User::Size, 0);
        SetU32(text.data(), Text::Flags, l.flags);
        SetI32(text.data(), Text::Number, l.number);
        SetI32(text.data(), Text::Date, l.date);
        SetI32(text.data(), Text::CommentNo, l.comments);
        SetI32(text.data(), Text::ReadTime, l.readTime);
        SetText(text.data(), Text::Ident, Text::IdentCap, l.ident);
        SetText(subj.data(), Subj::Text, Subj::TextCap, l.subject);
        db->GetSlotUser(l.slot, to.data());
        SetText(author.data(), User::Key, User::KeyCap,
                l.author == kOwn ? GetText(to.data(), User::Key, User::KeyCap) : l.author);
        int r = db->AddMail(l.slot, false, l.merge, to.data(), subj.data(), author.data(), text.data(), nullptr,
                            l.noMarks, l.target);
        if (stored) *stored = text;
        return r;
    }

    // The slot's mailbox at `index` (current in the slot afterwards).
    Row Box(int slot, long index) {
        Row box(Conf::Size, 0);
        // GetMailBox returns the index it was given when it succeeds.
        EXPECT_EQ(index, db->GetMailBox(slot, box.data(), index, false)) << db->LastErrorLine();
        return box;
    }
    // Finds the new mailbox by name among all of them; on success that box is current in the slot,
    // since Box made it so.
    Row NewBox(int slot, const std::string& name) {
        EXPECT_EQ(0, db->AddMailBox(slot, name, false, false, 0)) << db->LastErrorLine();
        for (long i = 0, n = db->CntMailBox(slot); i < n; ++i) {
            Row box = Box(slot, i);
            if (GetText(box.data(), Conf::Name, Conf::NameCap) == name) return box;
        }
        ADD_FAILURE() << "no mailbox " << name;
        return Row(Conf::Size, 0);
    }
    // Letters in a mailbox, as the slot's list shows them.
    int LettersIn(int slot, const Row& box) {
        // Copies the row, since GetConfKey writes into the row it is given.
        Row conf = box;
        EXPECT_EQ(0, db->GetConfKey(slot, conf.data(), GetI32(box.data(), Conf::Id), 1, true));
        EXPECT_EQ(0, db->SetTextRelation(slot, 1));
        return db->CntText(slot);
    }
};

TEST_F(Mail, DuplicatesAndTheReadAllNews) {
    Setup(Bbs::Mail, 2);
    Row inbox = Box(0, 0);
    // The first mailbox of a mail store is the personal one.
    ASSERT_TRUE(GetBit(inbox.data(), Conf::Flags, Conf::PersonalBit));
    static const struct {
        const char* what;
        int32_t number;
        const char* ident;
        uint32_t flags;
        int result;
        int32_t storedNumber;
    } cases[] = {
        {"new", 1, "<a@x>", 0, 0, 1},
        {"again", 1, "<a@x>", 0, 1, 0},
        {"again, read by all", 1, "<a@x>", 1u << 2, 2, 0},
        {"read by all once more", 1, "<a@x>", 1u << 2, 1, 0},
        {"number taken", 1, "<b@x>", 0, 0, 2},
    };
    for (const auto& c : cases) {
        cLetter l;
        l.number = c.number;
        l.ident = c.ident;
        l.flags = c.flags;
        // This read time ends up on the first letter, through the read-by-all news.
        l.readTime = kNow + 60;
        Row stored;
        ASSERT_EQ(c.result, AddLetter(l, &stored)) << c.what << " " << db->LastErrorLine();
        if (c.result == 0) {
            EXPECT_EQ(c.storedNumber, GetI32(stored.data(), Text::Number)) << c.what;
            EXPECT_TRUE(GetBit(stored.data(), Text::Flags, 1)) << c.what;
            EXPECT_EQ(GetI32(inbox.data(), Conf::Id), GetI32(stored.data(), Text::ConfId)) << c.what;
            EXPECT_EQ(Me(0), GetI32(stored.data(), Text::CommentAuthor)) << c.what;  // the addressee
        }
    }
    // Two of the five adds stored a letter.
    ASSERT_EQ(2, LettersIn(0, inbox));
    Row first(Text::Size);
    ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, 1, 1), first.data()));
    EXPECT_TRUE(GetBit(first.data(), Text::Flags, 2));
    EXPECT_EQ(kNow + 60, GetI32(first.data(), Text::ReadTime));
    // Only the mailbox's owner has the letters unread.
    EXPECT_EQ(2, Unread(0, inbox));
    // Slot 1 gets -1 for the other user's mailbox.
    EXPECT_EQ(-1, Unread(1, inbox));
    for (int s : {0, 1}) EXPECT_EQ("", Recount(s).fault) << s;
    cLetter nobody;
    // An empty author gives result 1.
    nobody.author = "";
    EXPECT_EQ(1, AddLetter(nobody));
}

TEST_F(Mail, TheMailboxALetterGoesTo) {
    Setup(Bbs::Mail, 1);
    Row inbox = Box(0, 0), archive = NewBox(0, "Arkiv");
    cLetter parent;
    parent.number = 7;
    parent.ident = "<p@x>";
    parent.target = archive.data();
    Row parentRow;
    ASSERT_EQ(0, AddLetter(parent, &parentRow)) << db->LastErrorLine();
    EXPECT_EQ(GetI32(archive.data(), Conf::Id), GetI32(parentRow.data(), Text::ConfId));
    // A fetched letter goes to the personal mailbox; an answer written here
    // to the mailbox of the letter it answers.
    static const struct {
        const char* what;
        uint32_t flags;
        bool merge;
        bool inArchive;
    } cases[] = {
        {"fetched answer", 0, false, false},
        {"answer written here", 1u, true, true},
    };
    // The two answers get numbers 11 and 12 and idents "<11@x>" and "<12@x>". Both comment number
    // 7, the parent.
    int n = 10;
    for (const auto& c : cases) {
        cLetter l;
        l.number = ++n;
        l.ident = "<" + std::to_string(n) + "@x>";
        l.comments = 7;
        l.flags = c.flags;
        l.merge = c.merge;
        if (c.merge) l.author = kOwn;
        Row stored;
        ASSERT_EQ(0, AddLetter(l, &stored)) << c.what << db->LastErrorLine();
        EXPECT_EQ(GetI32((c.inArchive ? archive : inbox).data(), Conf::Id), GetI32(stored.data(), Text::ConfId))
            << c.what;
    }
    // The answer written here is the writer's own, not unread for him.
    EXPECT_EQ(1, db->CntLocalText(0, -1));
    EXPECT_EQ(1, Unread(0, archive));
    EXPECT_EQ(1, Unread(0, inbox));
    EXPECT_EQ("", Recount(0).fault);
}

// A letter the own person wrote on a LysKOM server waits on his read-check
// list until every recipient has read it.
TEST_F(Mail, OwnLysKOMLetterWaitsOnTheReadCheckList) {
    Setup(Bbs::LysKOM, 1);
    // Bit 12 is added to every case. The cumulative list counts run 1, 1, 2, 2: bit 2 alone clears
    // the listing, bit 19 brings it back, and bit 20 clears it again.
    static const struct { uint32_t flags; long listed; } cases[] = {
        {0, 1}, {1u << 2, 0}, {(1u << 2) | (1u << 19), 1}, {(1u << 2) | (1u << 19) | (1u << 20), 0},
    };
    long expected = 0;
    int n = 0;
    for (const auto& c : cases) {
        cLetter l;
        l.number = ++n;
        l.author = kOwn;
        l.flags = c.flags | 1u << 12;
        ASSERT_EQ(0, AddLetter(l)) << db->LastErrorLine();
        expected += c.listed;
        // Relation 10 is chosen anew each round before counting, and the count covers every letter
        // added so far.
        ASSERT_EQ(0, db->SetTextRelation(0, 10));
        EXPECT_EQ(expected, db->CntText(0)) << "flags " << c.flags;
    }
}

TEST_F(Mail, MoveMailTakesEverythingAlong) {
    Setup(Bbs::Mail, 1);
    Row inbox = Box(0, 0), archive = NewBox(0, "Arkiv");
    cLetter parent;
    parent.number = 1;
    parent.ident = "<p@x>";
    ASSERT_EQ(0, AddLetter(parent));
    cLetter answer;
    answer.number = 2;
    answer.ident = "<a@x>";
    answer.comments = 1;
    answer.subject = "Sv: Hej";
    Row letter;
    ASSERT_EQ(0, AddLetter(answer, &letter));
    // A part and a recipient under the answer.
    unsigned char header[Object::Size] = {};
    SetText(header, Object::Name, Object::NameCap, "body.txt");
    const std::string body = "hej hopp";
    ASSERT_EQ(0, db->AddObject(0, header, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()), 0, 0,
                               false));
    unsigned char rece[Rece::Size] = {};
    SetText(rece, Rece::Name, Rece::NameCap, "olle@example.org");
    ASSERT_EQ(0, db->AddRece(0, rece, false));
    // Both letters are unread before the move.
    ASSERT_EQ(2, Unread(0, inbox));

    ASSERT_EQ(0, db->MoveMail(0, letter.data(), archive.data())) << db->LastErrorLine();
    EXPECT_EQ(1, Unread(0, inbox));
    EXPECT_EQ(1, Unread(0, archive));
    EXPECT_EQ("", Recount(0).fault);
    EXPECT_EQ(1, LettersIn(0, inbox));
    ASSERT_EQ(1, LettersIn(0, archive));
    Row moved(Text::Size), subj(Subj::Size);
    ASSERT_EQ(0, db->GetTextAt(0, 0, moved.data(), nullptr, subj.data()));
    EXPECT_EQ(GetI32(letter.data(), Text::Id), GetI32(moved.data(), Text::Id));
    EXPECT_EQ(GetI32(archive.data(), Conf::Id), GetI32(moved.data(), Text::ConfId));
    EXPECT_EQ("Sv: Hej", GetText(subj.data(), Subj::Text, Subj::TextCap));
    EXPECT_EQ(1, db->CntObject(0));
    EXPECT_EQ(1, db->CntRece(0));
    // The two subjects left are "Hej" in the inbox and "Sv: Hej" in the archive.
    EXPECT_EQ(2, RowCount(TABLE_SUBJ));  // the old mailbox's "Sv: Hej" went with its last letter
    // The parent's link names the letter in its new mailbox.
    ASSERT_EQ(1, LettersIn(0, inbox));
    // A null row makes the parent current without copying it, so CntReply and GetReply read the
    // parent's links.
    ASSERT_EQ(0, db->GetTextAt(0, 0, nullptr));
    ASSERT_EQ(1, db->CntReply(0));
    unsigned char link[Reply::Size];
    ASSERT_EQ(0, db->GetReply(0, link, 0));
    EXPECT_EQ(GetI32(archive.data(), Conf::Id), GetI32(link, Reply::ConfId));
    EXPECT_EQ(GetI32(letter.data(), Text::Id), GetI32(link, Reply::TextId));

    // Into a conference that is no mailbox: refused, nothing changes.
    auto conf = Conf("M\xF6te", false);
    // Quiet is set only around the one call expected to fail, then set back.
    db->SetQuiet(true);
    EXPECT_EQ(-1, db->MoveMail(0, moved.data(), conf.data()));
    db->SetQuiet(false);
    EXPECT_EQ(1, LettersIn(0, archive));
    // Without a target, to the mailbox AddMail would choose.
    ASSERT_EQ(0, db->MoveMail(0, moved.data(), nullptr)) << db->LastErrorLine();
    EXPECT_EQ(2, LettersIn(0, inbox));
    EXPECT_EQ(0, LettersIn(0, archive));
    EXPECT_EQ(2, Unread(0, inbox));
    EXPECT_EQ("", Recount(0).fault);
}

// A letter written here moves with the writer's lists.
TEST_F(Mail, MovingALetterWrittenHere) {
    Setup(Bbs::Mail, 1);
    Row inbox = Box(0, 0), archive = NewBox(0, "Arkiv");
    cLetter l;
    l.author = kOwn;
    // Bit 0 with merge and the own author is the "written here" letter AddMail stores.
    l.flags = 1;
    l.merge = true;
    Row letter;
    ASSERT_EQ(0, AddLetter(l, &letter)) << db->LastErrorLine();
    ASSERT_EQ(1, db->CntLocalText(0, -1));
    ASSERT_EQ(0, db->MoveMail(0, letter.data(), archive.data())) << db->LastErrorLine();
    EXPECT_EQ(1, db->CntLocalText(0, -1));
    unsigned char loco[Loco::Size];
    // The written bit follows the letter: it is set in the archive's Loco row and cleared in the
    // inbox's.
    ASSERT_EQ(0, db->GetLocoKey(0, loco, GetI32(archive.data(), Conf::Id)));
    EXPECT_TRUE(GetBit(loco, Loco::Flags, Loco::WrittenBit));
    ASSERT_EQ(0, db->GetLocoKey(0, loco, GetI32(inbox.data(), Conf::Id)));
    EXPECT_FALSE(GetBit(loco, Loco::Flags, Loco::WrittenBit));
    EXPECT_EQ("", Recount(0).fault);
}

}  // namespace
