// CreateText (cTextMaker): what a new text or letter becomes in the store -
// its service, recipients, conference, flags and parts - and that the
// command queue then sends it; the questions on the way, and that a cancel
// or a refusal leaves nothing stored.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "QueueFixture.h"
#include "app/Util.h"
#include "store/TextCreator.h"

using namespace store;
using namespace queuetest;

namespace {

using Rcpt = ::cRecipient;
// The time the fixed clock reports to the text maker.
constexpr int32_t kNow = 1700000000;
// kNow with the top bit set. The tests expect a created text's Number and Date to equal this
// value.
constexpr uint32_t kStamp = uint32_t(kNow) | 0x80000000u;

// Records every question and callback, and answers from queues that the test fills in advance.
class cScriptedQuestions : public cCreateQuestions {
public:
    std::vector<int> asked;
    // Consumed front first, one per Ask. When the queue is empty, Ask returns DefaultAnswer(type).
    std::deque<int> answers;
    std::vector<std::string> told;
    int dialogs = 0;
    std::deque<bool> dialogAnswers;  // empty: OK
    std::string subject;
    uint32_t flags = 0;
    int choosers = 0;
    bool chooseOk = false;
    std::vector<Rcpt> chosen;
    int serviceAsks = 0;
    // What ChooseService returns. The default -1 is the answer the two-active-services case
    // expects to make Create give up.
    int32_t service = -1;

    int Ask(int id, unsigned type) override {
        asked.push_back(id);
        if (answers.empty()) return DefaultAnswer(type);
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    void Tell(const std::string& text) override { told.push_back(text); }
    int32_t ChooseService(const std::string&) override {
        ++serviceAsks;
        return service;
    }
    // When chooseOk is false, the list is left untouched and the chooser reports a cancel. All
    // tests leave it false unless the case sets it.
    bool ChooseRecipients(int32_t, std::vector<Rcpt>& list) override {
        ++choosers;
        if (chooseOk) list = chosen;
        return chooseOk;
    }
    // Each call consumes one queued answer, or accepts when the queue is empty. A non-empty
    // subject replaces the choice, and flags are ORed into it.
    bool NewTextDialog(const cCreateRequest&, cNewTextChoices& c) override {
        ++dialogs;
        bool ok = true;
        if (!dialogAnswers.empty()) {
            ok = dialogAnswers.front();
            dialogAnswers.pop_front();
        }
        if (!subject.empty()) c.subject = subject;
        c.flags |= flags;
        return ok;
    }
};

// Fills a zeroed Rcpt through the Senr layout: flags, conference id, person id and key text.
Rcpt To(const std::string& key, uint32_t flags = 0, int32_t confId = 0, int32_t userId = 0) {
    Rcpt r{};
    SetU32(r.data(), Senr::Flags, flags);
    SetI32(r.data(), Senr::ConfId, confId);
    SetI32(r.data(), Senr::UserId, userId);
    SetText(r.data(), Senr::Key, Senr::KeyCap, key);
    return r;
}

class CreateText : public cQueueTest {
protected:
    // Installs the fixed clock, so times the maker takes from the clock come from kNow.
    void SetUp() override {
        cQueueTest::SetUp();
        cHooks hooks;
        hooks.clock = &clock;
        InstallHooks(hooks);
    }
    // A service of `type` current in slot 4 (the composer's) as in slot 0.
    void Service(int type) {
        Setup(type);
        // The maker is created only after slot 4 holds the same person and service, and it works
        // on this store.
        ASSERT_EQ(0, db->SetLuser(4, 0, false));
        ASSERT_EQ(0, db->SetBbs(4, bbsId));
        maker = std::make_unique<cTextMaker>(*db);
    }
    // Create writes the new text record into `created`, and the tests read the result from there.
    // The default body has two lines.
    cCreateRequest Request(bool letter, const std::string& body = "Hej\nrad 2") {
        cCreateRequest r;
        r.letter = letter;
        r.hasBody = true;
        r.body = body;
        r.subject = "H\xE4lsning";
        r.result = created;
        return r;
    }
    // The service is named after its id, which only exists after AddBbs. Bit 0 of the own
    // per-service record is then set or cleared according to `active`.
    int32_t AddService(int type, bool active) {
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        EXPECT_EQ(0, db->AddBbs(0, bbs)) << db->LastErrorLine();
        int32_t id = GetI32(bbs, Bbs::Id);
        SetText(bbs, Bbs::Name, Bbs::NameCap, "tj\xE4nst " + std::to_string(id));
        EXPECT_EQ(0, db->UpdBbs(0, bbs, id));
        unsigned char lubbs[Lubbs::Size];
        EXPECT_EQ(0, db->GetLubbs(0, lubbs, id));
        SetBit(lubbs, Lubbs::Flags, 0, active);
        EXPECT_EQ(0, db->UpdLubbs(0, lubbs, id));
        return id;
    }
    struct cStored {
        std::vector<std::array<unsigned char, Rece::Size>> receivers;
        std::vector<std::pair<std::string, std::string>> parts;  // name, data
        std::vector<uint32_t> partFlags;
    };
    // The recipients (with their persons' keys) and parts of the created text.
    cStored Stored() {
        cStored s;
        EXPECT_EQ(0, db->BeginRead());
        EXPECT_EQ(0, db->FindKey(TABLE_BBS, TABLE_TOP, 2, GetU32(created, Text::BbsId)));
        EXPECT_EQ(0, db->FindKey(TABLE_CONF, TABLE_BBS, 1, GetU32(created, Text::ConfId)));
        EXPECT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 0, GetU32(created, Text::Id)));
        for (long i = 0, n = db->GetCount(TABLE_RECE, TABLE_TEXT, 1); i < n; ++i) {
            std::array<unsigned char, Rece::Size> r{};
            db->FindIndex(TABLE_RECE, TABLE_TEXT, 1, i);
            db->Fetch(TABLE_RECE, r.data(), Rece::Size);
            s.receivers.push_back(r);
        }
        for (long i = 0, n = db->GetCount(TABLE_OBJECT, TABLE_TEXT, 1); i < n; ++i) {
            unsigned char head[Object::Size] = {};
            db->FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, i);
            db->Fetch(TABLE_OBJECT, head, Object::Size);
            db->FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, i);
            std::string data(size_t(db->Fetch(TABLE_OBJECT, nullptr, 0)), '\0');
            db->Fetch(TABLE_OBJECT, data.data(), int(data.size()));
            s.parts.emplace_back(GetText(head, Object::Name, Object::NameCap), data);
            s.partFlags.push_back(GetU32(head, Object::Flags));
        }
        db->EndRead();
        return s;
    }
    // The key text of the person a recipient names.
    std::string PersonKey(const std::array<unsigned char, Rece::Size>& r) {
        std::vector<unsigned char> user(User::Size);
        if (db->GetUserKey(0, user.data(), GetU32(r.data(), Rece::UserId), 3, false) != 0) return "?";
        return GetText(user.data(), User::Key, User::KeyCap);
    }
    // Row counts of texts, recipients, objects and subjects. Comparing them before and after a
    // call shows whether anything was stored.
    std::vector<long> Rows() {
        return {RowCount(TABLE_TEXT), RowCount(TABLE_RECE), RowCount(TABLE_OBJECT), RowCount(TABLE_SUBJ)};
    }

    cFixedClock clock{kNow};
    std::unique_ptr<cTextMaker> maker;
    cScriptedQuestions q;
    unsigned char created[Text::Size] = {};
};

TEST_F(CreateText, LetterToAddressesIsStoredAndQueuedWithItsParts) {
    Service(Bbs::Mail);
    SetSettings({6});  // send own letters
    cCreateRequest r = Request(true);
    r.recipients = {To("kalle@example.org"), To("olle@example.org", 1u << RECE_CC)};
    // The attachment contains a zero byte, so it is built with an explicit length of 3.
    r.attachments = {{"bild.bin", std::string("\x01\x00\x02", 3), 0}};
    ASSERT_EQ(0, maker->Create(r, q)) << db->LastErrorLine();

    uint32_t flags = GetU32(created, Text::Flags);
    // Checks bits 0, 1, 3, 4 and 12 together: bits 0, 1 and 12 must be set and bits 3 and 4 clear.
    EXPECT_EQ(1u | 1u << 1 | 1u << 12, flags & (1u | 1u << 1 | 1u << 3 | 1u << 4 | 1u << 12));
    EXPECT_EQ(kStamp, GetU32(created, Text::Number));
    EXPECT_EQ(kStamp, GetU32(created, Text::Date));
    // The software field holds 40 bytes and is compared with the first 39 characters of the
    // version text.
    EXPECT_EQ(BuildNameVersionText().substr(0, 39), GetText(created, Text::Software, 40));
    EXPECT_EQ(2, GetI32(created, Text::Lines));
    cStored s = Stored();
    ASSERT_EQ(2u, s.receivers.size());
    std::map<std::string, uint32_t> keys;
    for (const auto& rece : s.receivers) keys[PersonKey(rece)] = GetU32(rece.data(), Rece::Flags);
    // The plain recipient is stored with flags 0 and the cc recipient with flags 1.
    EXPECT_EQ((std::map<std::string, uint32_t>{{"kalle@example.org", 0}, {"olle@example.org", 1}}), keys);
    ASSERT_EQ(2u, s.parts.size());
    EXPECT_EQ("mail.txt", s.parts[0].first);
    // The stored body has its line breaks as CR LF.
    EXPECT_EQ("Hej\r\nrad 2", s.parts[0].second);
    EXPECT_EQ("bild.bin", s.parts[1].first);
    EXPECT_EQ(std::string("\x01\x00\x02", 3), s.parts[1].second);
    EXPECT_TRUE(q.asked.empty());
    EXPECT_EQ(0, q.dialogs);  // not interactive

    auto steps = Walk(outgoing::RUN_MAIL);
    auto commands = Commands(steps);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(outgoing::CMD_LETTER, commands[0]);
    // The first step of the walk is the letter command, and it carries the subject in arg3.
    EXPECT_EQ("H\xE4lsning", steps[0].arg3);
}

TEST_F(CreateText, PostGoesToItsConferenceAsALocalText) {
    Service(Bbs::LysKOM);
    SetSettings({2});  // send own texts
    auto conf = AddConf("M\xF6te", 77);
    Join(conf);
    Rcpt given = To("", 0, Id(conf));
    cCreateRequest r = Request(false);
    // `given` has to outlive Create, because the request only points at its bytes.
    r.recipient = given.data();
    ASSERT_EQ(0, maker->Create(r, q)) << db->LastErrorLine();
    EXPECT_EQ(Id(conf), GetI32(created, Text::ConfId));
    // Bit 1, which the letter test expects set, is clear for a conference text.
    EXPECT_FALSE(GetBit(created, Text::Flags, 1));
    EXPECT_EQ(1, db->CntLocalText(0, -1));
    cStored s = Stored();
    ASSERT_EQ(1u, s.receivers.size());
    EXPECT_EQ(Id(conf), GetI32(s.receivers[0].data(), Rece::ConfId));
    // The conference becomes the main recipient even though the given flags were 0.
    EXPECT_TRUE(GetBit(s.receivers[0].data(), Rece::Flags, RECE_MAIN));
    ASSERT_EQ(1u, s.parts.size());
    EXPECT_EQ("text.txt", s.parts[0].first);
    auto commands = Commands(Walk(outgoing::RUN_LYSKOM));
    EXPECT_NE(std::find(commands.begin(), commands.end(), outgoing::CMD_TEXT), commands.end());
}

// Every way of giving up before the text is stored leaves nothing behind.
TEST_F(CreateText, CancelsAndRefusalsStoreNothing) {
    struct cCase {
        const char* what;
        bool letter;
        std::function<void(cScriptedQuestions&)> script;
        std::function<void(cCreateRequest&, const std::vector<unsigned char>& conf)> request;
        int wantDialogs;
        std::string told;
    };
    // Each case sets up questions and request, and gives the expected dialog count and the single
    // message Tell should receive (or none).
    const cCase cases[] = {
        {"dialog cancelled", true, [](cScriptedQuestions& q) { q.dialogAnswers = {false}; },
         [](cCreateRequest& r, const std::vector<unsigned char>&) { r.recipients = {To("100")}; }, 1, ""},
        {"empty subject not wanted, then cancelled", true,
         [](cScriptedQuestions& q) {
             q.dialogAnswers = {true, false};
             q.answers = {IDNO};
         },
         [](cCreateRequest& r, const std::vector<unsigned char>&) {
             r.subject.clear();
             r.recipients = {To("100")};
         },
         2, ""},
        {"no recipient, chooser cancelled", true, [](cScriptedQuestions&) {},
         [](cCreateRequest&, const std::vector<unsigned char>&) {}, 0, ""},
        {"post to a person only", false, [](cScriptedQuestions& q) {
             q.chooseOk = true;
             q.chosen = {To("kalle@example.org")};
         },
         [](cCreateRequest&, const std::vector<unsigned char>&) {}, 1,
         "Inget m\xF6te \xE4r valt som mottagare,\ntexten kan inte sparas!"},
        {"FAQ with two conferences, then cancelled", false,
         [](cScriptedQuestions& q) {
             q.flags = 1u << 24;
             q.dialogAnswers = {true, false};
         },
         [](cCreateRequest& r, const std::vector<unsigned char>& conf) {
             r.recipients = {To("", 1u << RECE_MAIN, Id(conf)), To("", 0, Id(conf) + 1000)};
         },
         2, "Endast ett m\xF6te f\xE5r vara mottagare om en FAQ ska skapas!"},
    };
    Service(Bbs::LysKOM);
    auto conf = AddConf("M\xF6te");
    Join(conf);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh question object per case, so counters and queues don't carry over from the
        // previous case.
        q = cScriptedQuestions();
        c.script(q);
        cCreateRequest r = Request(c.letter);
        r.interactive = true;
        c.request(r, conf);
        auto before = Rows();
        // A result of 1 means Create gave up. The row counts must be unchanged afterwards.
        EXPECT_EQ(1, maker->Create(r, q)) << db->LastErrorLine();
        EXPECT_EQ(before, Rows());
        EXPECT_EQ(c.wantDialogs, q.dialogs);
        EXPECT_EQ(c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told}, q.told);
    }
}

// A comment to a text with three recipients: text 1420 asks whether to edit
// them; Yes and a cancelled chooser stores nothing, No keeps them all.
TEST_F(CreateText, AnswerToSeveralRecipientsAsksWhetherToEditThem) {
    Service(Bbs::LysKOM);
    auto conf = AddConf("M\xF6te", 77);
    Join(conf);
    std::vector<int32_t> persons;
    // Three persons with the keys 100, 200 and 300.
    for (const char* key : {"100", "200", "300"}) {
        std::vector<unsigned char> user(User::Size, 0);
        SetText(user.data(), User::Key, User::KeyCap, key);
        ASSERT_EQ(0, db->AddUser(0, user.data(), false, false, false));
        persons.push_back(GetI32(user.data(), User::Id));
    }
    // The text is addressed to the conference and to persons 200 and 300, and has number 4711.
    int32_t textId = AddText(conf, "Fr\xE5ga", 1u << 12, {{0, "text.txt", "Hur?"}},
                             {{0, Id(conf), 0, ""}, {0, 0, persons[1], ""}, {0, 0, persons[2], ""}}, 4711);
    auto text = StoredText(conf, textId);
    // Only the local copy gets person 100 as author. With the two addressed persons, that gives
    // the three expected recipients.
    SetI32(text.data(), Text::Author, persons[0]);
    std::vector<unsigned char> author(User::Size);
    ASSERT_EQ(0, db->GetUserKey(0, author.data(), uint32_t(persons[0]), 3, false));

    for (int answer : {IDYES, IDNO}) {
        SCOPED_TRACE(answer == IDYES ? "yes, chooser cancelled" : "no");
        q = cScriptedQuestions();
        q.answers = {answer};
        cCreateRequest r = Request(true);
        r.interactive = true;
        r.text = text.data();
        r.author = author.data();
        r.conf = conf.data();
        auto before = Rows();
        int result = maker->Create(r, q);
        EXPECT_EQ(std::vector<int>{1420}, q.asked);
        // Yes leads to the chooser, which cancels by default, so nothing is stored.
        if (answer == IDYES) {
            EXPECT_EQ(1, result);
            EXPECT_EQ(1, q.choosers);
            EXPECT_EQ(before, Rows());
            continue;
        }
        ASSERT_EQ(0, result) << db->LastErrorLine();
        EXPECT_TRUE(GetBit(created, Text::Flags, 3));  // a personal answer to a conference's text
        EXPECT_EQ(4711, GetI32(created, Text::CommentNo));
        EXPECT_EQ(textId, GetI32(created, Text::CommentId));
        std::vector<std::string> keys;
        for (const auto& rece : Stored().receivers) keys.push_back(PersonKey(rece));
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ((std::vector<std::string>{"100", "200", "300"}), keys);
    }
}

// A letter written on a news service goes through the one active mail
// service without asking; with two of them the service chooser decides.
TEST_F(CreateText, LetterFromNewsGoesThroughTheActiveMailService) {
    Service(Bbs::News);
    // An inactive mail service is added before the active one, so the choice can't just be the
    // first mail service found.
    AddService(Bbs::Mail, false);
    int32_t mail = AddService(Bbs::Mail, true);
    cCreateRequest r = Request(true);
    r.recipients = {To("kalle@example.org")};
    ASSERT_EQ(0, maker->Create(r, q)) << db->LastErrorLine();
    EXPECT_EQ(mail, GetI32(created, Text::BbsId));
    EXPECT_EQ(0, q.serviceAsks);
    unsigned char slotBbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(4, slotBbs, -1));
    EXPECT_EQ(bbsId, GetI32(slotBbs, Bbs::Id));  // the slot is back on its service

    // With a second active mail service the chooser is asked. Its default answer of -1 makes
    // Create give up without storing anything.
    AddService(Bbs::Mail, true);
    auto before = Rows();
    EXPECT_EQ(1, maker->Create(r, q));
    EXPECT_EQ(1, q.serviceAsks);
    EXPECT_EQ(before, Rows());
}

TEST_F(CreateText, ForwardCopiesEveryPartButTheHeaderBlock) {
    Service(Bbs::Mail);
    auto box = AddMailBox("Inkorg");
    // The first part has flags 1. It is the one the forward is expected to leave out.
    int32_t textId = AddText(box, "Nyheter", 1u << 1,
                             {{1, "header.txt", "From: a@example.org\r\n"}, {0, "mail.txt", "Text"},
                              {0, "bild.png", std::string("\x89PNG", 4)}},
                             {}, 5);
    auto text = StoredText(box, textId);
    cCreateRequest r = Request(true);
    r.forward = true;
    r.text = text.data();
    r.conf = box.data();
    r.subject = "Nyheter";
    r.recipients = {To("olle@example.org")};
    ASSERT_EQ(0, maker->Create(r, q)) << db->LastErrorLine();
    // The forwarded text is not a comment, so the source's number 5 is not carried over.
    EXPECT_EQ(0, GetI32(created, Text::CommentNo));
    cStored s = Stored();
    ASSERT_EQ(2u, s.parts.size());
    EXPECT_EQ("mail.txt", s.parts[0].first);
    EXPECT_EQ("Text", s.parts[0].second);
    EXPECT_EQ("bild.png", s.parts[1].first);
}

// The rule filter's automatic comment: asks nothing, keeps the writer's
// slot on its service, and a held rule's text is stored held.
TEST_F(CreateText, RuleFilterCommentIsStoredWithoutQuestions) {
    Service(Bbs::LysKOM);
    auto conf = AddConf("M\xF6te", 77);
    Join(conf);
    int32_t textId = AddText(conf, "Fr\xE5ga", 1u << 12, {{0, "text.txt", "Hur?"}}, {{0, Id(conf), 0, ""}}, 4711);
    auto text = StoredText(conf, textId);
    cAutoText a;
    a.kind = FILTER_COMMENT;
    a.bbsId = bbsId;
    a.text = text.data();
    a.conf = conf.data();
    a.subject = "Fr\xE5ga\r\nBcc: x@example.org";  // a line break never reaches a header
    a.body = "Tack!";
    a.held = true;
    unsigned char made[Text::Size] = {};
    // Created directly on slot 0 without a question object.
    ASSERT_EQ(0, maker->CreateText(0, a, made)) << db->LastErrorLine();
    // Bit 4 set on the made text is the held state that `a.held` asked for.
    EXPECT_TRUE(GetBit(made, Text::Flags, 4));
    EXPECT_EQ(4711, GetI32(made, Text::CommentNo));
    EXPECT_EQ(Id(conf), GetI32(made, Text::ConfId));
    unsigned char subj[Subj::Size] = {}, row[Text::Size];
    ASSERT_EQ(0, db->SetTextRelation(0, 5));
    ASSERT_EQ(1, db->CntText(0));
    ASSERT_EQ(0, db->GetTextAt(0, 0, row, nullptr, subj));
    // The CR and the LF in the subject each became a space, which is why two spaces appear in the
    // stored subject.
    EXPECT_EQ("Fr\xE5ga  Bcc: x@example.org", GetText(subj, Subj::Text, Subj::TextCap));
}

}  // namespace
