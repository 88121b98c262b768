// Texts: adding fetched and written texts (duplicates, renumbering, comment
// links in either order), the read state and its four counters, split
// messages, the comment tree and the names of texts.
#include "TextFixture.h"

using namespace store;

namespace {

class Texts : public cTextStoreTest {};

TEST_F(Texts, DuplicatesAndRenumberedTexts) {
    Setup(Bbs::News, 1);
    auto conf = Conf("comp.lang.c", true, 1);
    static const struct {
        int32_t number, date;
        const char* ident;
        int result;
        int32_t storedNumber;  // number the text is stored under (result 0)
    } cases[] = {
        {10, kNow, "<a@x>", 0, 10},
        {10, kNow, "<a@x>", 1, 0},           // the same text again
        {10, kNow + 5, "<b@x>", 0, 11},      // the number is taken: next free
        {10, kNow + 5, "<b@x>", 1, 0},       // the renumbered text fetched again
        {11, kNow + 9, "<c@x>", 0, 12},      // its number went to <b@x>
        {10, kNow + 7, "<a@x>", 0, 10},      // same identifier, other date: another copy
    };
    for (const auto& c : cases) {
        cNewText t;
        t.number = c.number;
        t.date = c.date;
        t.ident = c.ident;
        Row stored;
        ASSERT_EQ(c.result, Add(conf, t, &stored)) << c.ident << " " << db->LastErrorLine();
        if (c.result == 0) EXPECT_EQ(c.storedNumber, GetI32(stored.data(), Text::Number)) << c.ident;
    }
    EXPECT_EQ(4, RowCount(TABLE_TEXT));
    EXPECT_EQ(1, RowCount(TABLE_SUBJ));
}

TEST_F(Texts, LocalTextsAreNeverDuplicates) {
    Setup(Bbs::LysKOM, 1);
    auto conf = Conf("M\xF6te", true, 1);
    for (int i = 0; i < 3; ++i) {
        cNewText t;
        t.local = true;
        t.flags = 1;
        ASSERT_EQ(0, Add(conf, t)) << db->LastErrorLine();
    }
    EXPECT_EQ(3, db->CntLocalText(0, -1));
    // The writer does not get his own texts unread.
    EXPECT_EQ(0, Unread(0, conf));
    unsigned char loco[Loco::Size];
    ASSERT_EQ(0, db->GetLocoKey(0, loco, GetI32(conf.data(), Conf::Id)));
    EXPECT_TRUE(GetBit(loco, Loco::Flags, Loco::WrittenBit));
}

TEST_F(Texts, CommentArrivingBeforeItsParentAndAfter) {
    Setup(Bbs::LysKOM, 1);
    auto conf = Conf("M\xF6te", true, 1);
    // Dates in the order of writing: the tree takes its roots in reading order.
    cNewText early;
    early.number = 101;
    early.date = kNow + 1;
    early.comments = 100;
    early.flags = 1u << 12;
    Row comment;
    ASSERT_EQ(0, Add(conf, early, &comment));
    EXPECT_EQ(100, GetI32(comment.data(), Text::ChainStart));
    EXPECT_EQ(0, GetI32(comment.data(), Text::CommentId));

    cNewText parent;
    parent.number = 100;
    parent.flags = 1u << 12;
    Row parentRow;
    ASSERT_EQ(0, Add(conf, parent, &parentRow));
    EXPECT_EQ(100, GetI32(parentRow.data(), Text::ChainStart));

    cNewText late;
    late.number = 102;
    late.date = kNow + 2;
    late.comments = 100;
    late.flags = 1u << 12;
    Row reply;
    ASSERT_EQ(0, Add(conf, late, &reply));
    EXPECT_EQ(GetI32(parentRow.data(), Text::Id), GetI32(reply.data(), Text::CommentId));
    EXPECT_EQ(100, GetI32(reply.data(), Text::ChainStart));
    // The early comment was linked when its parent came.
    ASSERT_EQ(0, db->SetTextRelation(0, 9));
    Row early2(Text::Size);
    ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, 101, 1), early2.data()));
    EXPECT_EQ(GetI32(parentRow.data(), Text::Id), GetI32(early2.data(), Text::CommentId));
    EXPECT_EQ(GetI32(parentRow.data(), Text::Order), GetI32(early2.data(), Text::CommentOrder));
    // The parent holds both links, each naming its comment by id.
    ASSERT_GE(db->GetTextIndex(0, 100, 1), 0);
    ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, 100, 1), nullptr));
    ASSERT_EQ(2, db->CntReply(0));
    static const struct { int32_t number; const Row* comment; } links[] = {{101, &comment}, {102, &reply}};
    for (int i = 0; i < 2; ++i) {
        unsigned char link[Reply::Size];
        ASSERT_EQ(0, db->GetReply(0, link, i));
        EXPECT_EQ(links[i].number, GetI32(link, Reply::Number));
        EXPECT_EQ(GetI32(links[i].comment->data(), Text::Id), GetI32(link, Reply::TextId));
    }
    // The comment tree shows both under the parent.
    ASSERT_EQ(0, db->GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->BuildComTree(0, false)) << db->LastErrorLine();
    auto tree = db->ComTree();
    ASSERT_EQ(3u, tree.size());
    static const struct { int32_t number; int depth; } order[] = {{100, 0}, {101, 1}, {102, 1}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i].number, tree[i].number) << i;
        EXPECT_EQ(order[i].depth, tree[i].depth) << i;
    }
}

// Where numbers are per newsgroup, a waiting comment is linked only by the
// text of its own group with that number. A news reply names its parent by
// a hash of the message identifier, which may well exceed its own number.
TEST_F(Texts, WaitingCommentIsLinkedOnlyByItsOwnGroup) {
    Setup(Bbs::News, 1);
    auto a = Conf("alt.a", true, 1), b = Conf("alt.b", true, 1);
    cNewText c;
    c.number = 5;
    c.comments = 700001;
    c.ident = "<c@x>";
    Row comment;
    ASSERT_EQ(0, Add(b, c, &comment));
    static const struct {
        Row* conf;
        const char* ident;
        bool linked;
    } arrivals[] = {{&a, "<pa@x>", false}, {&b, "<pb@x>", true}};
    for (const auto& p : arrivals) {
        cNewText t;
        t.number = 700001;
        t.ident = p.ident;
        Row parent;
        ASSERT_EQ(0, Add(*p.conf, t, &parent));
        EXPECT_EQ(p.linked ? 1 : 0, db->CntReply(0)) << p.ident;
        ASSERT_EQ(0, db->GetConfKey(0, b.data(), GetI32(b.data(), Conf::Id), 1, true));
        ASSERT_EQ(0, db->SetTextRelation(0, 1));
        Row stored(Text::Size);
        ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, 5, 1), stored.data()));
        EXPECT_EQ(p.linked ? GetI32(parent.data(), Text::Id) : 0, GetI32(stored.data(), Text::CommentId)) << p.ident;
    }
}

// A group the server filled in one second puts every stored text at the
// new one's date, too many to read through for each text: the waiting
// comments are then found by their commented number. Those stored before
// and after that starts are linked alike; one removed meanwhile, or dated
// before its parent, is not.
TEST_F(Texts, WaitingCommentsOfAGroupStampedInOneSecond) {
    Setup(Bbs::News, 1);
    auto conf = Conf("alt.burst", true, 1);
    auto add = [&](int32_t number, int32_t comments, int32_t date = kNow) {
        cNewText t;
        t.number = number;
        t.comments = comments;
        t.date = date;
        t.ident = "<" + std::to_string(number) + "@x>";
        Row row;
        EXPECT_EQ(0, Add(conf, t, &row)) << number << db->LastErrorLine();
        return row;
    };
    add(1000, 2000);
    add(1001, 2001, kNow - 1);
    for (int32_t n = 1; n <= 150; ++n) add(n, 0);
    add(1002, 2000);
    add(1003, 2000);
    ASSERT_EQ(0, db->GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->SetTextRelation(0, 1));
    int at = db->GetTextIndex(0, 1003, 1);
    ASSERT_GE(at, 0);
    ASSERT_EQ(0, db->DelText(0, at)) << db->LastErrorLine();

    Row parent = add(2000, 0);
    add(2001, 0);
    ASSERT_EQ(0, db->GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, 2000, 1), nullptr));
    ASSERT_EQ(2, db->CntReply(0));
    static const int32_t linkedNumbers[] = {1000, 1002};
    for (int i = 0; i < 2; ++i) {
        unsigned char link[Reply::Size];
        ASSERT_EQ(0, db->GetReply(0, link, i));
        EXPECT_EQ(linkedNumbers[i], GetI32(link, Reply::Number));
    }
    ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, 2001, 1), nullptr));
    EXPECT_EQ(0, db->CntReply(0));
    static const struct { int32_t number; const Row* parent; } comments[] = {
        {1000, &parent}, {1002, &parent}, {1001, nullptr}};
    for (const auto& c : comments) {
        Row stored(Text::Size);
        ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, uint32_t(c.number), 1), stored.data())) << c.number;
        EXPECT_EQ(c.parent ? GetI32(c.parent->data(), Text::Id) : 0, GetI32(stored.data(), Text::CommentId))
            << c.number;
    }
}

// Two newsgroups number their articles apart: article 5 of one group
// commented must not lose its link when article 5 of the other goes.
TEST_F(Texts, CommentLinkRemovalMatchesTheTextItself) {
    Setup(Bbs::News, 1);
    auto a = Conf("alt.a", true, 1), b = Conf("alt.b", true, 1);
    cNewText t;
    t.number = 1;
    t.ident = "<p@x>";
    ASSERT_EQ(0, Add(a, t));
    cNewText c1 = t, c2 = t;
    c1.number = 5, c1.comments = 1, c1.ident = "<c1@x>";
    c2.number = 5, c2.comments = 1, c2.ident = "<c2@x>";
    // A comment in b that names a's parent by conference: both link the parent.
    ASSERT_EQ(0, Add(a, c1));
    Row parentInB;
    cNewText pb = t;
    pb.ident = "<pb@x>";
    ASSERT_EQ(0, Add(b, pb, &parentInB));
    ASSERT_EQ(0, Add(b, c2));
    // Remove b's article 5 with DelText; a's parent keeps its link to a's 5.
    ASSERT_EQ(0, db->GetConfKey(0, b.data(), GetI32(b.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->SetTextRelation(0, 1));
    int at = db->GetTextIndex(0, 5, 1);
    ASSERT_GE(at, 0);
    ASSERT_EQ(0, db->DelText(0, at)) << db->LastErrorLine();
    ASSERT_EQ(0, db->GetConfKey(0, a.data(), GetI32(a.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->GetTextAt(0, db->GetTextIndex(0, 1, 1), nullptr));
    EXPECT_EQ(1, db->CntReply(0));
}

TEST_F(Texts, UnMarkTextTwiceAddsOneMark) {
    Setup(Bbs::LysKOM, 1);
    auto conf = Conf("M\xF6te", true, 1);
    cNewText t;
    t.number = 7;
    t.noMarks = true;
    Row text;
    ASSERT_EQ(0, Add(conf, t, &text));
    EXPECT_EQ(0, Unread(0, conf));
    Row subj(Subj::Size);
    ASSERT_EQ(0, db->GetTextAt(0, -1, nullptr, nullptr, subj.data()));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, db->UnMarkText(0, GetI32(conf.data(), Conf::Id), text.data(), subj.data(), false));
    EXPECT_EQ(1, Unread(0, conf));
    auto c = Recount(0);
    EXPECT_EQ("", c.fault);
    EXPECT_EQ(1, c.person);
}

TEST_F(Texts, MarkingAWholeSubjectLowersEveryCounter) {
    Setup(Bbs::LysKOM, 2);
    auto conf = Conf("M\xF6te");
    for (int i = 1; i <= 6; ++i) {
        cNewText t;
        t.number = i;
        t.subject = i <= 4 ? "Fika" : "Lunch";
        ASSERT_EQ(0, Add(conf, t)) << db->LastErrorLine();
    }
    EXPECT_EQ(6, Unread(0, conf));
    EXPECT_EQ(6, Unread(1, conf));
    Row subj(Subj::Size);
    ASSERT_EQ(0, db->GetTextAt(0, -1, nullptr, nullptr, subj.data()));
    ASSERT_EQ("Lunch", GetText(subj.data(), Subj::Text, Subj::TextCap));
    ASSERT_EQ(0, db->MarkText(0, 0, GetI32(conf.data(), Conf::Id), GetI32(subj.data(), Subj::Id), -1, false));
    EXPECT_EQ(4, Unread(0, conf));
    EXPECT_EQ(6, Unread(1, conf));
    unsigned char losu[Losu::Size];
    EXPECT_EQ(cBbs::kNotFound, db->GetLosuKey(0, losu, GetI32(subj.data(), Subj::Id)));
    for (int slot : {0, 1}) EXPECT_EQ("", Recount(slot).fault) << slot;
    EXPECT_EQ(4, Recount(0).person);
    // MarkAll over every membership of the second user.
    ASSERT_EQ(0, db->MarkAll(1, -1)) << db->LastErrorLine();
    EXPECT_EQ(0, Unread(1, conf));
    EXPECT_EQ("", Recount(1).fault);
}

TEST_F(Texts, FindFirstNewAndNextText) {
    Setup(Bbs::LysKOM, 1);
    auto conf = Conf("M\xF6te", true, 1);
    for (int i = 1; i <= 4; ++i) {
        cNewText t;
        t.number = i;
        t.date = kNow + i;
        ASSERT_EQ(0, Add(conf, t));
    }
    Row text(Text::Size);
    ASSERT_EQ(0, db->GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->SetTextRelation(0, 1));
    ASSERT_EQ(0, db->GetTextAt(0, 0, text.data()));
    ASSERT_EQ(0, db->MarkText(0, text.data()));
    EXPECT_EQ(1, db->FindFirstNew(0));
    long folder = 0, confPos = 0, subj = 0, index = -1;
    Row g(Group::Size), c(Conf::Size), s(Subj::Size);
    ASSERT_EQ(1, db->NextText(0, &folder, &confPos, &subj, &index, g.data(), c.data(), s.data(), false, false));
    EXPECT_EQ(1, index);
    EXPECT_EQ(GetI32(conf.data(), Conf::Id), GetI32(c.data(), Conf::Id));
    ASSERT_EQ(0, db->MarkAll(0, -1));
    folder = 0;
    EXPECT_EQ(0, db->NextText(0, &folder, &confPos, &subj, &index, g.data(), c.data(), s.data(), false, false));
    EXPECT_EQ(0, folder);
    EXPECT_EQ("", Recount(0).fault);
}

TEST_F(Texts, SplitMessageArrivingAsTwoThreeOne) {
    Setup(Bbs::News, 1);
    auto conf = Conf("alt.brev", true, 1);
    cNewText t;
    t.number = 1;
    t.ident = "<split@x>";
    Row text;
    ASSERT_EQ(0, Add(conf, t, &text));
    SetI16(text.data(), Text::Parts, 3);
    ASSERT_EQ(0, db->UpdText(0, text.data(), nullptr)) << db->LastErrorLine();
    const std::string message = "Content-Type: text/plain\r\n\r\nett\r\ntv\xE5\r\ntre\r\n";
    const std::string pieces[3] = {message.substr(0, 30), message.substr(30, 6), message.substr(36)};
    static const struct { int part; int objectsAfter; } steps[] = {{2, 1}, {3, 2}, {2, 2}, {1, 1}};
    for (const auto& s : steps) {
        unsigned char header[Object::Size] = {};
        SetText(header, Object::Name, Object::NameCap, "part.dat");
        const std::string& piece = pieces[s.part - 1];
        ASSERT_EQ(0, db->AddObject(0, header, reinterpret_cast<const unsigned char*>(piece.data()), int(piece.size()),
                                   s.part, 4711, false))
            << db->LastErrorLine();
        EXPECT_EQ(s.objectsAfter, db->CntObject(0)) << "after part " << s.part;
    }
    unsigned char header[Object::Size];
    std::vector<unsigned char> data(256);
    int len = db->GetObject(0, header, data.data(), int(data.size()), 0);
    ASSERT_GE(len, 0);
    EXPECT_EQ("ett\r\ntv\xE5\r\ntre", std::string(data.begin(), data.begin() + len).substr(0, 13));
    EXPECT_EQ(0, GetI16(header, Object::PartNo));
}

TEST_F(Texts, PartNumbersOutsideTheTotalAreOrdinaryParts) {
    Setup(Bbs::News, 1);
    auto conf = Conf("alt.brev", true, 1);
    static const struct { int16_t total; int part; } cases[] = {
        {3, 4}, {3, -1}, {40, 33}, {40, 2}, {0, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        cNewText t;
        t.number = ++n;
        t.ident = "<o" + std::to_string(n) + "@x>";
        Row text;
        ASSERT_EQ(0, Add(conf, t, &text));
        SetI16(text.data(), Text::Parts, c.total);
        ASSERT_EQ(0, db->UpdText(0, text.data(), nullptr));
        unsigned char header[Object::Size] = {};
        const unsigned char byte = 'x';
        ASSERT_EQ(0, db->AddObject(0, header, &byte, 1, c.part, 99 + uint32_t(n), false)) << db->LastErrorLine();
        ASSERT_EQ(0, db->AddObject(0, header, &byte, 1, 0, 0, false));
        ASSERT_EQ(2, db->CntObject(0));
        unsigned char got[Object::Size];
        ASSERT_GE(db->GetObject(0, got, nullptr, 0, 0), 0);
        EXPECT_EQ(0, GetI16(got, Object::PartNo)) << c.total << "/" << c.part;
    }
}

TEST_F(Texts, PartValuesAreNotReusedAfterADeletion) {
    Setup(Bbs::News, 1);
    auto conf = Conf("alt.brev", true, 1);
    cNewText t;
    t.number = 1;
    ASSERT_EQ(0, Add(conf, t));
    for (char ch : std::string("abc")) {
        unsigned char header[Object::Size] = {};
        SetText(header, Object::Name, Object::NameCap, std::string(1, ch));
        ASSERT_EQ(0, db->AddObject(0, header, reinterpret_cast<const unsigned char*>(&ch), 1, 0, 0, false));
    }
    ASSERT_EQ(0, db->DelObject(0, 0));
    unsigned char header[Object::Size] = {};
    SetText(header, Object::Name, Object::NameCap, "d");
    const unsigned char d = 'd';
    ASSERT_EQ(0, db->AddObject(0, header, &d, 1, 0, 0, false));
    std::string names, datas;
    for (int i = 0; i < db->CntObject(0); ++i) {
        unsigned char h[Object::Size];
        unsigned char byte = 0;
        ASSERT_EQ(1, db->GetObject(0, h, &byte, 1, i));
        names += GetText(h, Object::Name, Object::NameCap);
        datas += char(byte);
    }
    EXPECT_EQ("bcd", names);
    EXPECT_EQ(names, datas);  // every header still pairs with its own data
}

// A chain 3000 deep: built without recursion, each comment one level down.
TEST_F(Texts, CommentTreeOfADeepChain) {
    Setup(Bbs::LysKOM, 1);
    auto conf = Conf("Kedja", true, 1);
    constexpr int kDepth = 3000;
    for (int i = 1; i <= kDepth; ++i) {
        cNewText t;
        t.number = i;
        t.date = kNow + i;
        t.comments = i > 1 ? i - 1 : 0;
        t.flags = 1u << 12;
        ASSERT_EQ(0, Add(conf, t)) << i << db->LastErrorLine();
    }
    ASSERT_EQ(0, db->GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true));
    ASSERT_EQ(0, db->BuildComTree(0, false)) << db->LastErrorLine();
    auto tree = db->ComTree();
    ASSERT_EQ(size_t(kDepth), tree.size());
    for (int i = 0; i < kDepth; ++i) {
        EXPECT_EQ(i, tree[size_t(i)].depth);
        EXPECT_EQ(i + 1, tree[size_t(i)].number);
        EXPECT_TRUE(tree[size_t(i)].unread);
    }
    // Reading a text clears its node in the same tree.
    Row text(Text::Size);
    ASSERT_EQ(0, db->SetTextRelation(0, 1));
    ASSERT_EQ(0, db->GetTextAt(0, 0, text.data()));
    ASSERT_EQ(0, db->MarkText(0, text.data()));
    EXPECT_FALSE(db->ComTree()[0].unread);
    long folder = 0, confPos = 0, subj = 0, index = -1;
    ASSERT_EQ(1, db->NextText(0, &folder, &confPos, &subj, &index, nullptr, nullptr, nullptr, true, false));
    EXPECT_EQ(1, index);
}

// NextText shows the wait cursor while it builds the comment tree, and only
// when its caller asks.
TEST_F(Texts, NextTextShowsTheWaitCursorWhenAsked) {
    Setup(Bbs::LysKOM, 1);
    auto conf = Conf("M\xF6te", true, 1);
    cNewText t;
    t.number = 1;
    ASSERT_EQ(0, Add(conf, t));
    cRecordingWaitCursor cursor;
    cHooks hooks;
    hooks.waitCursor = &cursor;
    InstallHooks(hooks);
    static const struct { bool commentOrder, wait; int shown; } cases[] = {
        {true, false, 0}, {false, true, 0}, {true, true, 1},
    };
    for (const auto& c : cases) {
        long folder = 0, confPos = 0, subj = 0, index = -1;
        ASSERT_EQ(1, db->NextText(0, &folder, &confPos, &subj, &index, nullptr, nullptr, nullptr, c.commentOrder,
                                  c.wait));
        EXPECT_EQ(c.shown, cursor.Shown()) << c.commentOrder << c.wait;
        EXPECT_EQ(0, cursor.Depth());
    }
    ResetHooks();
}

TEST_F(Texts, TextIdentityStyles) {
    Setup(Bbs::LysKOM, 1);
    static const struct {
        int32_t id, number;
        const char* ident;
        int style;
        const char* expected;
    } cases[] = {
        {12, 4711, "", 0, "4711   [12]"}, {12, 0, "", 0, "[12]"},          {12, 4711, "<m@x>", 1, "<m@x>"},
        {12, 4711, "", 1, "Textidentitet saknas"},                          {12, 4711, "<m@x>", 2, "4711"},
        {12, 0, "<m@x>", 2, "<m@x>"},   {12, 0, "", 2, "Textidentitet saknas"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, db->TextIdentity(c.id, c.number, c.ident, c.style));
}

TEST_F(Texts, TextRelationModesOutsideTheTableAreRefused) {
    Setup(Bbs::LysKOM, 1);
    db->SetQuiet(true);
    EXPECT_EQ(-1, db->SetTextRelation(62, 1));
    int parent = 0, key = 0;
    ASSERT_EQ(0, db->SetTextRelation(3, 12));
    EXPECT_EQ(-1, db->FixTextRelation(3, &parent, &key));
    EXPECT_NE(std::string::npos, db->LastErrorLine().find("Id to big"));
    ASSERT_EQ(0, db->SetTextRelation(3, 2));
    ASSERT_EQ(0, db->FixTextRelation(3, &parent, &key));
    EXPECT_EQ(TABLE_SUBJ, parent);
    EXPECT_EQ(4, key);
}

}  // namespace
