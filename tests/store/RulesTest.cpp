// Filter rules and their conditions, FilterText's phases and actions, and the
// rule filter's automatic answers with their loop protection.
#include <chrono>

#include "StoreFixture.h"
#include "store/Filter.h"

using namespace store;

namespace {

// Records every request and stores nothing; `created` gets the service id.
class cScriptedCreator : public cTextCreator {
public:
    // Records a copy of the request and of its body for later checks. It then zeroes the whole
    // created text record and writes only the request's service id into it. Every other field of
    // the created text therefore reads as zero to the caller. Finally it returns `result`, so a
    // test can make this creator report a non-zero result.
    int CreateText(int, const cAutoText& request, unsigned char* created) override {
        requests.push_back(request);
        bodies.push_back(request.body);
        std::memset(created, 0, Text::Size);
        SetI32(created, Text::BbsId, request.bbsId);
        return result;
    }
    std::vector<cAutoText> requests;
    std::vector<std::string> bodies;
    // Returned by every CreateText call. It is 0 by default, the value the tests treat as a stored
    // text; HeldForwardAndPersonalComment sets it to 1 for a creator that stores nothing.
    int result = 0;
};

// One mail service with its own mailbox plus the mailboxes Arkiv and a second one, one conference,
// and a letter from a fixed author. The letter's record, subject, body and header are wired into
// `in`, and tests change `text`, `author` or `in` before filtering.
class Rules : public cStoreTest {
protected:
    void SetUp() override {
        cStoreTest::SetUp();
        NewStore(false);
        AddLocalUser("anna", "", "Anna");
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(Bbs::Mail));
        SetText(bbs, Bbs::Name, Bbs::NameCap, "Post");
        // AddBbs writes the new service's id back into the record, which the next line reads.
        ASSERT_EQ(0, db->AddBbs(0, bbs));
        bbsId = GetI32(bbs, Bbs::Id);
        // Selects the first local user and then makes the new service current in slot 0, so the
        // mailbox and conference calls below act on slot 0.
        ASSERT_EQ(0, db->SelectLuser(0));
        ASSERT_EQ(0, db->SetBbs(0, bbsId));
        unsigned char box[Conf::Size];
        // Index 0 is the mailbox the service already has. Its id is the letter's mailbox, whose
        // rules phase 1 of the filter reads for a letter.
        ASSERT_EQ(0, db->GetMailBox(0, box, 0, false));
        mailboxId = GetI32(box, Conf::Id);
        ASSERT_EQ(0, db->AddMailBox(0, "Arkiv", false, false, 0));
        ASSERT_EQ(0, db->AddMailBox(0, "Skr\xE4p", false, false, 0));
        // No order of the added mailboxes is assumed. The loop scans every index, checks that
        // GetMailBox returns the index it read, and keeps the id of the one named Arkiv.
        for (int i = 0; i < db->CntMailBox(0); ++i) {
            ASSERT_EQ(i, db->GetMailBox(0, box, i, false));
            if (GetText(box, Conf::Name, Conf::NameCap) == "Arkiv") archiveId = GetI32(box, Conf::Id);
        }
        std::vector<unsigned char> conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, "Nyheter");
        // AddConf writes the new conference's id back into the record, as AddBbs does for the
        // service.
        ASSERT_EQ(0, db->AddConf(0, conf.data(), false, -1));
        newsConfId = GetI32(conf.data(), Conf::Id);
        // Puts slot 0 back on the service after the conference is added, so every test starts from
        // the same current service.
        ASSERT_EQ(0, db->SetBbs(0, bbsId));
        std::memset(text, 0, sizeof text);
        // PhasesAndTheStopBit clears this bit to turn the same text into a post.
        SetBit(text, Text::Flags, 1, true);  // a letter
        std::memset(author.data(), 0, author.size());
        SetText(author.data(), User::FullName, User::FullNameCap, "Bertil Berg");
        // This key is the sender whom the automatic answers remember. The AutoAnswers tests
        // rewrite it to get a new or a repeated sender.
        SetText(author.data(), User::Key, User::KeyCap, "bertil@example.org");
        // `in` points at the fixture's own buffers. Later changes to `text`, `author` or `body`
        // therefore reach the filter without rebuilding `in`.
        in.text = text;
        in.author = author.data();
        in.subject = "M\xF6te om Budget";
        in.body = body.data();
        in.bodyLen = body.size();
        in.header = header.data();
        in.headerLen = header.size();
        // Only the name is filled in, matching the stored conference. Phase 1 finds a post's
        // conference by this name, as PhasesAndTheStopBit shows by renaming it.
        SetText(confRec, Conf::Name, Conf::NameCap, "Nyheter");
    }

    // A rule of the service (scope 0) or of the current conference (1).
    void AddRule(int action, uint32_t flags, int order, int scope = 0, uint32_t arg = 0,
                 const std::string& actionText = "") {
        // Rule flag bits as the tests use them: 1 makes the rule active, 2 requires all conditions
        // instead of any, 4 stops the rules after it, and 8 marks the texts it creates as held.
        unsigned char rule[Rule::Size] = {};
        SetU32(rule, Rule::Flags, flags);
        SetI16(rule, Rule::Action, int16_t(action));
        SetI16(rule, Rule::Order, int16_t(order));
        SetU32(rule, Rule::Arg, arg);
        // The name is derived from the order number, so order 10 gives "regel 10".
        SetText(rule, Rule::Name, Rule::NameCap, "regel " + std::to_string(order));
        SetText(rule, Rule::ActionText, Rule::ActionTextCap, actionText);
        // On failure the store's last error line is printed with the assertion.
        ASSERT_EQ(0, db->AddRule(0, rule, scope)) << db->LastErrorLine();
    }
    // The condition attaches to the rule last added or last read with its conditions in slot 0; no
    // rule is named here. The first test shows this: three conditions added after the order-10
    // rule all land on it.
    void AddCond(int field, int compare, int32_t value, const std::string& textValue,
                 uint32_t flags = 0) {
        unsigned char cond[Cond::Size] = {};
        // Condition flag 1 makes text comparisons case-sensitive, and flag 2 turns `*` and `?`
        // into wildcards, as the cases in ConditionComparisons show.
        SetU32(cond, Cond::Flags, flags);
        SetI16(cond, Cond::Field, int16_t(field));
        SetI16(cond, Cond::Compare, int16_t(compare));
        SetI32(cond, Cond::Value, value);
        SetText(cond, Cond::Text, Cond::TextCap, textValue);
        ASSERT_EQ(0, db->AddCond(0, cond)) << db->LastErrorLine();
    }
    // Resets slot 0 to the service first, because SelectConf may have made a conference current.
    // It then deletes index 0 until the service has no rules left.
    void ClearServiceRules() {
        ASSERT_EQ(0, db->SetBbs(0, bbsId));
        while (db->CntRule(0, 0) > 0) ASSERT_EQ(0, db->DelRule(0, 0, 0, false));
    }
    // Makes a conference or mailbox the slot's current one (scope 1).
    void SelectConf(int32_t confId) {
        unsigned char conf[Conf::Size];
        // The record read here is thrown away; the final true is the argument that differs from a
        // plain read.
        ASSERT_EQ(0, db->GetConfKey(0, conf, uint32_t(confId), 1, true));
    }
    // Every FilterText result for the text, in order.
    std::vector<int> Results() {
        // One cursor carries FilterText's position from call to call. Each positive return is one
        // action's result, 0 ends the run, and a negative return fails the expectation and also
        // ends the loop.
        std::vector<int> out;
        cFilterCursor cursor;
        unsigned char rule[Rule::Size];
        // The limit of 50 calls keeps a cursor that never reaches its end from hanging the test.
        for (int guard = 0; guard < 50; ++guard) {
            int r = db->FilterText(0, cursor, in, confRec, rule);
            EXPECT_GE(r, 0) << db->LastErrorLine();
            if (r <= 0) break;
            out.push_back(r);
        }
        return out;
    }

    int32_t bbsId = 0, mailboxId = 0, archiveId = 0, newsConfId = 0;
    unsigned char text[Text::Size];
    std::vector<unsigned char> author = std::vector<unsigned char>(User::Size);
    // Four newline-ended lines, which is the line count the LineCount cases compare against.
    std::string body = "Hej Anna,\nbudgeten f\xF6r 2027 \xE4r klar.\nH\xE4lsningar\nBertil\n";
    // Headers end at the empty line, so header conditions see From and Subject. The AutoAnswers
    // tests replace the header.
    std::string header = "From: Bertil Berg <bertil@example.org>\r\nSubject: M\xF6te\r\n\r\n";
    unsigned char confRec[Conf::Size] = {};
    cFilterText in;
};

// Rules are listed by order number, not by creation. Orders added as 30, 10 and 20 come back as
// 10, 20 and 30, and GetRuleIndex reports where the last added rule landed.
TEST_F(Rules, RulesKeepOrderNumberOrderAndTakeTheirConditionsAlong) {
    AddRule(Rule::IgnoreMail, 1, 30);
    AddRule(Rule::ReadMail, 1, 10);
    // These three conditions go to the order-10 rule, the one just added.
    AddCond(Cond::Subject, Cond::Contains, 0, "a");
    AddCond(Cond::Subject, Cond::Contains, 0, "b");
    AddCond(Cond::Subject, Cond::Contains, 0, "c");
    AddRule(Rule::SaveMail, 1, 20);
    ASSERT_EQ(3, db->CntRule(0, 0));
    EXPECT_EQ(1, db->GetRuleIndex(0, 0));  // the last added, order 20
    unsigned char rule[Rule::Size];
    std::vector<int> orders;
    for (int i = 0; i < 3; ++i) {
        // With false the rule is read without its conditions. The later read with true loads them,
        // and CntCond and GetCond then act on that rule.
        ASSERT_EQ(0, db->GetRule(0, rule, i, false, 0));
        orders.push_back(GetI16(rule, Rule::Order));
    }
    EXPECT_EQ(orders, (std::vector<int>{10, 20, 30}));

    // Conditions of rule 10, in creation order; update and delete.
    ASSERT_EQ(0, db->GetRule(0, rule, 0, true, 0));
    ASSERT_EQ(3, db->CntCond(0));
    unsigned char cond[Cond::Size];
    // Index 1 is the second condition created, "b".
    ASSERT_EQ(0, db->GetCond(0, cond, 1));
    EXPECT_EQ(GetText(cond, Cond::Text, Cond::TextCap), "b");
    SetText(cond, Cond::Text, Cond::TextCap, "bb");
    ASSERT_EQ(0, db->UpdCond(0, cond, 1));
    // Deleting condition 0 ("a") shifts the updated "bb" down to index 0.
    ASSERT_EQ(0, db->DelCond(0, 0));
    ASSERT_EQ(2, db->CntCond(0));
    ASSERT_EQ(0, db->GetCond(0, cond, 0));
    EXPECT_EQ(GetText(cond, Cond::Text, Cond::TextCap), "bb");

    // A new order number re-sorts the rule.
    SetI16(rule, Rule::Order, 40);
    // The rule read last is the order-10 one at index 0. With order 40 it moves to the end of the
    // list, index 2.
    ASSERT_EQ(0, db->UpdRule(0, rule, 0, 0));
    orders.clear();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, db->GetRule(0, rule, i, false, 0));
        orders.push_back(GetI16(rule, Rule::Order));
    }
    EXPECT_EQ(orders, (std::vector<int>{20, 30, 40}));
    EXPECT_EQ(2, db->GetRuleIndex(0, 0));

    // Deleting it takes its conditions and entries along.
    unsigned char senr[Senr::Size] = {};
    SetText(senr, Senr::Key, Senr::KeyCap, "vidare@example.org");
    // The last argument 1 attaches the entry to the current rule, the order-40 one. ServicesTest
    // passes 0 to attach an entry to a send list instead.
    ASSERT_EQ(0, db->AddSenr(0, senr, 1));
    EXPECT_EQ(1, RowCount(TABLE_SENR));
    // Index 2 is the order-40 rule, which owns the two remaining conditions and the entry.
    ASSERT_EQ(0, db->DelRule(0, 2, 0, false));
    EXPECT_EQ(0, RowCount(TABLE_COND));
    EXPECT_EQ(0, RowCount(TABLE_SENR));
    EXPECT_EQ(2, RowCount(TABLE_RULE));
}

// One condition on a rule that must have all of them: whether it holds.
TEST_F(Rules, ConditionComparisons) {
    // `holds` tells whether one active all-of IgnoreMail rule carrying only this condition fires,
    // which shows as the ignore bit in RuleFilter's result.
    static const struct {
        int field, compare;
        int32_t value;
        const char* textValue;
        uint32_t flags;
        bool holds;
    } cases[] = {
        {Cond::AuthorName, Cond::Contains, 0, "bertil", 0, true},
        {Cond::AuthorName, Cond::Contains, 0, "bertil", 1, false},  // case-sensitive
        {Cond::AuthorName, Cond::Contains, 0, "Bertil", 1, true},
        {Cond::AuthorName, Cond::NotContains, 0, "bertil", 0, false},
        {Cond::AuthorName, Cond::NotContains, 0, "Cecilia", 0, true},
        {Cond::AuthorName, Cond::Equal, 0, "berg", 0, true},  // other comparisons: contains
        {Cond::AuthorKey, Cond::Contains, 0, "@EXAMPLE.org", 0, true},
        {Cond::AuthorKey, Cond::Contains, 0, "*@example.???", 2, true},
        {Cond::AuthorKey, Cond::Contains, 0, "*@example.??", 2, true},  // contained, not whole
        {Cond::AuthorKey, Cond::Contains, 0, "bertil?example", 2, true},
        {Cond::AuthorKey, Cond::Contains, 0, "bertil?example", 0, false},  // "?" literal
        {Cond::AuthorKey, Cond::NotContains, 0, "b*t*l@", 2, false},
        {Cond::Subject, Cond::Contains, 0, "m\xF6te", 0, true},  // Latin-1 case folding
        {Cond::Subject, Cond::Contains, 0, "M\xD6TE", 0, true},
        {Cond::Subject, Cond::Contains, 0, "budget*m\xF6te", 2, false},  // order matters
        {Cond::Subject, Cond::Contains, 0, "m\xF6te*budget", 2, true},
        {Cond::LineCount, Cond::Equal, 4, "", 0, true},
        {Cond::LineCount, Cond::NotEqual, 4, "", 0, false},
        {Cond::LineCount, Cond::Less, 5, "", 0, true},
        {Cond::LineCount, Cond::Less, 4, "", 0, false},
        {Cond::LineCount, Cond::LessEqual, 4, "", 0, true},
        {Cond::LineCount, Cond::GreaterEqual, 4, "", 0, true},
        {Cond::LineCount, Cond::GreaterEqual, 5, "", 0, false},
        {Cond::LineCount, Cond::Greater, 3, "", 0, true},
        {Cond::LineCount, Cond::Greater, 4, "", 0, false},
        {Cond::LineCount, Cond::Contains, 4, "", 0, false},  // text comparisons never hold
        {Cond::Header, Cond::Contains, 0, "from: bertil", 0, true},
        {Cond::Header, Cond::NotContains, 0, "x-spam", 0, true},
        {Cond::Body, Cond::Contains, 0, "BUDGETEN", 0, true},
        {Cond::Body, Cond::Contains, 0, "h?lsningar*bertil", 2, true},
        {Cond::Body, Cond::NotContains, 0, "reklam", 0, true},
        {Cond::CommentedNo, Cond::Equal, 77, "", 0, true},
        {Cond::CommentedNo, Cond::Greater, 77, "", 0, false},
    };
    // The number of the commented text, which the two CommentedNo cases compare against.
    SetU32(text, Text::CommentNo, 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + " " + std::to_string(c.compare) + " " + c.textValue);
        // Each case starts with no service rules, so only the one rule added next can fire.
        ClearServiceRules();
        // Flags 1|2 make the rule active and all-of, so the result depends on the single condition
        // alone.
        AddRule(Rule::IgnoreMail, 1 | 2, 1);
        AddCond(c.field, c.compare, c.value, c.textValue, c.flags);
        unsigned char conf[Conf::Size];
        // Each case passes a fresh copy of confRec, because a move rewrites the conference record
        // given to the filter, as MoveOnlyIntoOwnMailbox shows.
        std::memcpy(conf, confRec, Conf::Size);
        // RuleFilter returns a set of FILTER_BIT_ bits for the whole run, unlike FilterText, which
        // gives FILTER_ results one at a time.
        EXPECT_EQ(c.holds ? FILTER_BIT_IGNORE : 0, db->RuleFilter(0, in, conf, false));
    }
}

// An empty compared text never holds, not even "får inte innehålla"; the
// line count comes from the record when it has one.
TEST_F(Rules, EmptyTextsAndLineCounts) {
    static const struct {
        int field, compare;
        const char* textValue;
        bool holds;
    } cases[] = {
        {Cond::Body, Cond::NotContains, "reklam", false},
        {Cond::Body, Cond::Contains, "", false},
        {Cond::Subject, Cond::NotContains, "reklam", false},
        {Cond::Header, Cond::NotContains, "x", false},
        {Cond::AuthorName, Cond::NotContains, "x", false},
    };
    // Every compared text is made empty: the body has length 0 and a non-null pointer, the subject
    // is cleared, and the header and author are null.
    std::string empty;
    in.body = empty.data();
    in.bodyLen = 0;
    in.subject.clear();
    in.header = nullptr;
    in.author = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.textValue);
        ClearServiceRules();
        AddRule(Rule::IgnoreMail, 1 | 2, 1);
        AddCond(c.field, c.compare, 0, c.textValue);
        // The expected value is 1 when the rule fires, and every case here expects 0.
        EXPECT_EQ(c.holds ? 1 : 0, db->RuleFilter(0, in, confRec, false));
    }
    ClearServiceRules();
    AddRule(Rule::IgnoreMail, 1 | 2, 1);
    AddCond(Cond::LineCount, Cond::Equal, 12, "");
    // With the record's line count set to 12, the condition holds although the body has no lines
    // at all.
    SetI32(text, Text::Lines, 12);
    EXPECT_EQ(1, db->RuleFilter(0, in, confRec, false));
}

// Each action stands alone in an active all-of rule without conditions and yields one FilterText
// result. The save and delete actions also set one of flag bits 5 and 6 and clear the other.
TEST_F(Rules, EveryActionGivesItsResult) {
    static const struct {
        int action, result;
        int flagSet, flagClear;  // text flag bits after the action (-1 none)
    } cases[] = {
        {Rule::IgnoreMail, FILTER_IGNORE, -1, -1},   {Rule::AnswerMail, FILTER_ANSWER, -1, -1},
        {Rule::ForwardMail, FILTER_FORWARD, -1, -1}, {Rule::SaveMail, FILTER_CHANGED, 5, 6},
        {Rule::DeleteMail, FILTER_CHANGED, 6, 5},    {Rule::ReadMail, FILTER_READ, -1, -1},
        {Rule::IgnoreText, FILTER_IGNORE, -1, -1},   {Rule::CommentText, FILTER_COMMENT, -1, -1},
        {Rule::PersonalComment, FILTER_PERSONAL, -1, -1}, {Rule::SaveText, FILTER_CHANGED, 5, 6},
        {Rule::DeleteText, FILTER_CHANGED, 6, 5},    {Rule::ReadText, FILTER_READ, -1, -1},
        {Rule::MoveMail, FILTER_CHANGED, -1, -1},    {99, 0, -1, -1},  // no action: passed over
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        ClearServiceRules();
        AddRule(c.action, 1 | 2, 1);
        // Before each case, the bit the action should clear is set and the other one is cleared.
        // The checks below therefore see the action change both bits.
        SetBit(text, Text::Flags, 5, c.flagClear == 5);
        SetBit(text, Text::Flags, 6, c.flagClear == 6);
        std::vector<int> expected;
        // Action 99 has result 0, so it expects an empty list of results.
        if (c.result) expected.push_back(c.result);
        EXPECT_EQ(Results(), expected);
        if (c.flagSet >= 0) {
            EXPECT_TRUE(GetBit(text, Text::Flags, c.flagSet));
            EXPECT_FALSE(GetBit(text, Text::Flags, c.flagClear));
        }
    }
}

TEST_F(Rules, ActiveBitAllBitAndAnyOf) {
    AddRule(Rule::IgnoreMail, 2, 1);  // inactive: all conditions would hold
    AddCond(Cond::Subject, Cond::Contains, 0, "budget");
    AddRule(Rule::ReadMail, 1, 2);  // any-of without conditions: never
    AddRule(Rule::SaveMail, 1 | 2, 3);  // all-of without conditions: always
    AddRule(Rule::DeleteMail, 1, 4);  // any-of: one of two holds
    AddCond(Cond::Subject, Cond::Contains, 0, "reklam");
    AddCond(Cond::Subject, Cond::Contains, 0, "budget");
    AddRule(Rule::ReadText, 1 | 2, 5);  // all-of: one of two fails
    AddCond(Cond::Subject, Cond::Contains, 0, "reklam");
    AddCond(Cond::Subject, Cond::Contains, 0, "budget");
    // Only rules 3 and 4 fire. SaveMail and DeleteMail both give FILTER_CHANGED, so the list holds
    // that result twice.
    EXPECT_EQ(Results(), (std::vector<int>{FILTER_CHANGED, FILTER_CHANGED}));
}

// Phase 0 the service's rules, phase 1 the personal mailbox's for a
// letter and the conference's for a post; the stop bit ends both.
TEST_F(Rules, PhasesAndTheStopBit) {
    // The mailbox rule and the conference rule are each added at scope 1, after SelectConf makes
    // their owner current.
    AddRule(Rule::SaveMail, 1 | 2, 1);
    SelectConf(mailboxId);
    AddRule(Rule::ReadMail, 1 | 2, 1, 1);
    SelectConf(newsConfId);
    AddRule(Rule::IgnoreText, 1 | 2, 1, 1);
    // SelectConf left a conference current, so the service is made current in slot 0 again.
    ASSERT_EQ(0, db->SetBbs(0, bbsId));
    // The text is still a letter, so phase 1 runs the mailbox's ReadMail rule and never reaches
    // the conference's rule.
    EXPECT_EQ(Results(), (std::vector<int>{FILTER_CHANGED, FILTER_READ}));
    SetBit(text, Text::Flags, 1, false);  // a post in "Nyheter"
    EXPECT_EQ(Results(), (std::vector<int>{FILTER_CHANGED, FILTER_IGNORE}));
    // The SaveMail rule of phase 0 adds no bit here; only the conference's IgnoreText shows.
    EXPECT_EQ(db->RuleFilter(0, in, confRec, false), FILTER_BIT_IGNORE);
    SetText(confRec, Conf::Name, Conf::NameCap, "Ok\xE4nt");  // not stored: phase 1 ends
    EXPECT_EQ(Results(), (std::vector<int>{FILTER_CHANGED}));

    // The stop bit on the service rule: the conference's rule is not looked at.
    SetText(confRec, Conf::Name, Conf::NameCap, "Nyheter");
    ClearServiceRules();
    // Flag 4 on the first rule keeps both the second service rule and the conference's IgnoreText
    // from running, so only the read bit remains.
    AddRule(Rule::ReadMail, 1 | 2 | 4, 1);
    AddRule(Rule::IgnoreMail, 1 | 2, 2);
    EXPECT_EQ(db->RuleFilter(0, in, confRec, false), FILTER_BIT_READ);
    ClearServiceRules();
    AddRule(Rule::ReadMail, 1 | 2, 1);
    // Without the stop bit, phase 1 runs the conference's IgnoreText and its bit joins the read
    // bit.
    EXPECT_EQ(db->RuleFilter(0, in, confRec, false), FILTER_BIT_READ | FILTER_BIT_IGNORE);
}

// Before the body is read, a rule that looks at it is passed over whole.
TEST_F(Rules, BodyConditionWithoutBodySkipsTheRule) {
    // The rule is any-of, so its subject condition alone would fire it. Without a body the whole
    // rule is still skipped, while rule 2 has no body condition and runs.
    AddRule(Rule::IgnoreMail, 1, 1);  // any-of: the subject alone would do
    AddCond(Cond::Subject, Cond::Contains, 0, "budget");
    AddCond(Cond::Body, Cond::Contains, 0, "budgeten");
    AddRule(Rule::ReadMail, 1 | 2, 2);
    AddCond(Cond::Subject, Cond::Contains, 0, "budget");
    // A null body means the body is not read yet, which skips the rule. This differs from the
    // empty non-null body in EmptyTextsAndLineCounts, where conditions just see an empty text.
    in.body = nullptr;
    in.bodyLen = 0;
    EXPECT_EQ(Results(), (std::vector<int>{FILTER_READ}));
    in.body = body.data();
    in.bodyLen = body.size();
    EXPECT_EQ(Results(), (std::vector<int>{FILTER_IGNORE, FILTER_READ}));
}

// A move goes only into a mailbox of the user's own person on this service.
TEST_F(Rules, MoveOnlyIntoOwnMailbox) {
    static const struct {
        const char* what;
        int32_t* target;
        bool moves;
    } cases[] = {
        {"own mailbox", &archiveId, true},
        {"a conference", &newsConfId, false},
        {"missing", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearServiceRules();
        // The target conference id goes in the rule's argument. The missing case uses 999999, an
        // id this fixture never creates.
        AddRule(Rule::MoveMail, 1 | 2, 1, 0, c.target ? uint32_t(*c.target) : 999999u);
        unsigned char conf[Conf::Size];
        std::memcpy(conf, confRec, Conf::Size);
        cFilterCursor cursor;
        unsigned char rule[Rule::Size];
        // FilterText returns FILTER_CHANGED in all three cases. Only the conference record shows
        // whether the move happened: it becomes the archive's record, or it stays byte for byte
        // equal to confRec.
        EXPECT_EQ(FILTER_CHANGED, db->FilterText(0, cursor, in, conf, rule));
        if (c.moves) EXPECT_EQ(GetI32(conf, Conf::Id), archiveId);
        else EXPECT_EQ(0, std::memcmp(conf, confRec, Conf::Size));
    }
}

class AutoAnswers : public Rules {
protected:
    // The scripted creator is installed after the base setup and cleared with nullptr before the
    // base teardown runs.
    void SetUp() override {
        Rules::SetUp();
        db->SetTextCreator(&creator);
    }
    void TearDown() override {
        db->SetTextCreator(nullptr);
        Rules::TearDown();
    }
    cScriptedCreator creator;
};

// The last RuleFilter argument decides whether texts are written. With false the rule gives no
// result and no request; with true one answer is created and the send bit returned.
TEST_F(AutoAnswers, AnswerOncePerSenderAndOnlyWhenWriting) {
    AddRule(Rule::AnswerMail, 1 | 2, 1, 0, 0, "Jag \xE4r p\xE5 semester.");
    EXPECT_EQ(0, db->RuleFilter(0, in, confRec, false));  // before storing: nothing written
    EXPECT_TRUE(creator.requests.empty());
    EXPECT_EQ(FILTER_BIT_SEND, db->RuleFilter(0, in, confRec, true));
    ASSERT_EQ(creator.requests.size(), 1u);
    EXPECT_EQ(creator.requests[0].kind, FILTER_ANSWER);
    EXPECT_EQ(creator.requests[0].bbsId, bbsId);
    EXPECT_EQ(creator.bodies[0], "Jag \xE4r p\xE5 semester.");
    EXPECT_TRUE(creator.requests[0].automatic);
    EXPECT_FALSE(creator.requests[0].held);
    // The same sender again, even with other case: no second answer.
    SetText(author.data(), User::Key, User::KeyCap, "Bertil@Example.org");
    // The key differs from the first sender only in case, so it counts as already answered and
    // gives 0.
    EXPECT_EQ(0, db->RuleFilter(0, in, confRec, true));
    EXPECT_EQ(creator.requests.size(), 1u);
    // Another sender is answered.
    SetText(author.data(), User::Key, User::KeyCap, "cecilia@example.org");
    EXPECT_EQ(FILTER_BIT_SEND, db->RuleFilter(0, in, confRec, true));
    EXPECT_EQ(creator.requests.size(), 2u);
}

// Each case uses its own sender, so the once-per-sender rule cannot hide a missing answer. Only
// the header or the sender decides each case.
TEST_F(AutoAnswers, NeverAnswerAutomaticMessages) {
    static const struct {
        const char* header;
        const char* sender;
        bool answered;
    } cases[] = {
        {"From: a@example.org\r\n\r\n", "a@example.org", true},
        {"Auto-Submitted: auto-replied\r\n\r\n", "b@example.org", false},
        {"auto-submitted:\r\n auto-generated\r\n\r\n", "c@example.org", false},  // folded
        {"Auto-Submitted: no\r\n\r\n", "d@example.org", true},
        {"Precedence: bulk\r\n\r\n", "e@example.org", false},
        {"Precedence: list\r\n\r\n", "f@example.org", false},
        {"Precedence: junk\r\n\r\n", "g@example.org", false},
        {"Precedence: first-class\r\n\r\n", "h@example.org", true},
        {"List-Id: <lista.example.org>\r\n\r\n", "i@example.org", false},
        {"Return-Path: <>\r\n\r\n", "j@example.org", false},
        {"From: x\r\n\r\nAuto-Submitted: auto-replied\r\n", "k@example.org", true},  // in the body
        {"", "MAILER-DAEMON@example.org", false},
        {"", "anna-own", false},  // our own text: the own person's key
        {"", "", false},          // no sender at all
    };
    std::vector<unsigned char> own(User::Size);
    // The own person's key is read once and used as the sender for the anna-own case.
    db->GetSlotUser(0, own.data());
    AddRule(Rule::AnswerMail, 1 | 2, 1, 0, 0, "Borta.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::string h = c.header;
        in.header = h.data();
        in.headerLen = h.size();
        std::string sender = c.sender == std::string("anna-own")
                                 ? GetText(own.data(), User::Key, User::KeyCap)
                                 : c.sender;
        SetText(author.data(), User::Key, User::KeyCap, sender);
        // With no key the full name is cleared as well, so the text has no sender at all.
        if (sender.empty()) SetText(author.data(), User::FullName, User::FullNameCap, "");
        size_t before = creator.requests.size();
        // The result bits are not checked; only the number of new creator requests decides each
        // case.
        db->RuleFilter(0, in, confRec, true);
        EXPECT_EQ(creator.requests.size() - before, c.answered ? 1u : 0u);
    }
}

TEST_F(AutoAnswers, HeldForwardAndPersonalComment) {
    // A forward takes the rule's entries; a held text asks for no new run.
    AddRule(Rule::ForwardMail, 1 | 2 | 8, 1);
    unsigned char senr[Senr::Size] = {};
    SetText(senr, Senr::Key, Senr::KeyCap, "vidare@example.org");
    // This entry attaches to the forward rule just added and becomes the request's one recipient.
    ASSERT_EQ(0, db->AddSenr(0, senr, 1));
    EXPECT_EQ(0, db->RuleFilter(0, in, confRec, true));
    ASSERT_EQ(creator.requests.size(), 1u);
    EXPECT_TRUE(creator.requests[0].held);
    ASSERT_EQ(creator.requests[0].recipients.size(), 1u);
    EXPECT_EQ(GetText(creator.requests[0].recipients[0].data(), Senr::Key, Senr::KeyCap),
              "vidare@example.org");
    // Forwarding is not an answer: the same sender is forwarded again.
    EXPECT_EQ(0, db->RuleFilter(0, in, confRec, true));
    EXPECT_EQ(creator.requests.size(), 2u);

    // A personal comment goes through the service in the rule's argument;
    // another service's text needs no new run here.
    ClearServiceRules();
    // The argument 4242 is the service the personal comment is created on. The text is made a post
    // before filtering.
    AddRule(Rule::PersonalComment, 1 | 2, 1, 0, 4242, "Tack!");
    SetBit(text, Text::Flags, 1, false);
    EXPECT_EQ(0, db->RuleFilter(0, in, confRec, true));
    ASSERT_EQ(creator.requests.size(), 3u);
    EXPECT_EQ(creator.requests[2].bbsId, 4242);
    EXPECT_EQ(creator.requests[2].kind, FILTER_PERSONAL);

    // A creator that stores nothing leaves no trace and no answer mark.
    ClearServiceRules();
    AddRule(Rule::CommentText, 1 | 2, 1, 0, 0, "Kommentar");
    // With result 1 the creator stores nothing, and RuleFilter returns 0 without marking dora as
    // answered. The next call, with result 0, answers her and returns the send bit.
    creator.result = 1;
    SetText(author.data(), User::Key, User::KeyCap, "dora@example.org");
    EXPECT_EQ(0, db->RuleFilter(0, in, confRec, true));
    creator.result = 0;
    EXPECT_EQ(FILTER_BIT_SEND, db->RuleFilter(0, in, confRec, true));
    // Five requests in all: two forwards, the personal comment, the comment that stored nothing
    // and the one that stored.
    EXPECT_EQ(creator.requests.size(), 5u);
}

// A pattern occurs when it matches some substring, where `*` is any run and `?` is one character;
// an empty pattern occurs anywhere. "ab*bc" fails on "abc" because the two b's cannot share one
// letter. "ba?" in "bbab" and "aab" in "aaab" need a restart after a partial match fails at offset
// 0.
TEST(PatternOccurs, Cases) {
    static const struct {
        const char* pattern;
        const char* text;
        bool occurs;
    } cases[] = {
        {"", "abc", true},          {"*", "abc", true},        {"b", "abc", true},
        {"?", "abc", true},         {"????", "abc", false},    {"a*c", "abc", true},
        {"a*c", "acb", true},       {"c*a", "abc", false},     {"a?c", "abc", true},
        {"a??c", "abc", false},     {"*x*", "abc", false},     {"ab*bc", "abc", false},
        {"ab*bc", "abbc", true},    {"a*b*c*d", "aXbXcXd", true}, {"**b**", "abc", true},
        {"ba?", "bbab", true},      {"aab", "aaab", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatternOccurs(c.pattern, c.text, std::strlen(c.text)), c.occurs)
            << c.pattern << " in " << c.text;
}

// A pattern that makes a backtracking matcher try every split of a 32 KB
// body must still answer at once.
TEST(PatternOccurs, LinearOnALargeBody) {
    // Thirty-nine `*a` pieces end in `b`. The body is all a's, so every placement of the pattern
    // fails.
    std::string body(32768, 'a');
    std::string pattern;
    for (int i = 0; i < 39; ++i) pattern += "*a";
    pattern += "b";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(PatternOccurs(pattern, body.data(), body.size()));
    // Without the final `b` the pattern occurs, since 39 a's fit in the body.
    EXPECT_TRUE(PatternOccurs(pattern.substr(0, pattern.size() - 1), body.data(), body.size()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The one-second limit covers all eleven calls on the 32768-byte body together.
    EXPECT_LT(seconds, 1.0);
}

}  // namespace
