// The service export with texts, as orbalux-tool and the windows run it
// (the outgoing builder writes the bodies): a service exported, imported
// into a fresh database and exported again gives the same file but for the
// header line, and the texts come back with their parts, recipients and
// comment links.
#include <cstring>
#include <fstream>
#include <sstream>

#include "outgoing/ExportText.h"
#include "store/ExportFile.h"
#include "store/StoreFixture.h"

using namespace store;

namespace {

// Boundaries from a fixed source, so that both exports draw the same ones.
class cFixedRandom : public cRandom {
public:
    // Every byte filled is the same, so each export draws identical boundaries and the two files
    // can be compared.
    void Fill(void* buffer, size_t size) override { std::memset(buffer, 0x5A, size); }
};

// Binary mode keeps the CR LF pairs the comparisons search for.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first line holds the header, which differs between the two exports. Everything up to and
// including the first CR LF is dropped.
std::string WithoutHeader(const std::string& file) { return file.substr(file.find("\r\n") + 2); }

using Row = std::vector<unsigned char>;

// One stored part, as given to AddObject and as read back by GetObject: flag bits, name and raw
// bytes.
struct cPartIn {
    uint32_t flags;
    std::string name, data;
};

// Builds a store with one service, fills it through the same calls a fetch uses, and round-trips
// it through export and import. The db and path members come from cStoreTest.
class ExportRoundTrip : public cStoreTest {
protected:
    // Installs the fixed random source before any export. The member random lives as long as the
    // fixture, so the pointer handed over stays valid.
    void SetUp() override {
        cStoreTest::SetUp();
        cHooks hooks;
        hooks.random = &random;
        InstallHooks(hooks);
    }

    // Creates a new store with a local user, adds a service of the given type and makes it current
    // for slot 0. The id is read back from the record, which AddBbs fills in.
    int32_t MakeStore(int type, const std::string& name) {
        NewStore(false);
        AddLocalUser("anna", "", "Anna");
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        SetText(bbs, Bbs::Name, Bbs::NameCap, name);
        EXPECT_EQ(0, db->AddBbs(0, bbs));
        int32_t id = GetI32(bbs, Bbs::Id);
        EXPECT_EQ(0, db->SelectLuser(0));
        EXPECT_EQ(0, db->SetBbs(0, id));
        return id;
    }
    // The id of the user selected in slot 0, used as group owner and conference member.
    int32_t Me() {
        Row own(User::Size);
        db->GetSlotUser(0, own.data());
        return GetI32(own.data(), User::Id);
    }
    // A folder of -1 leaves the conference outside any group. With join, the slot's user becomes a
    // member, which the export of the conference depends on.
    Row Conf(const std::string& name, int32_t number, bool join, int32_t folder = -1) {
        Row conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, name);
        SetI32(conf.data(), Conf::Number, number);
        EXPECT_EQ(0, db->AddConf(0, conf.data(), false, folder)) << db->LastErrorLine();
        if (join) EXPECT_EQ(0, db->JoinConf(0, conf.data(), Me(), false, false)) << db->LastErrorLine();
        return conf;
    }
    // AddMailBox does not hand back the record, so the mailboxes are scanned for the name. On a
    // miss, the test failure is recorded and a zeroed row is returned.
    Row MailBox(const std::string& name) {
        EXPECT_EQ(0, db->AddMailBox(0, name, false, false, 0)) << db->LastErrorLine();
        Row conf(Conf::Size, 0);
        for (int i = 0, n = db->CntMailBox(0); i < n; ++i) {
            EXPECT_GE(db->GetMailBox(0, conf.data(), i, false), 0);
            if (GetText(conf.data(), Conf::Name, Conf::NameCap) == name) return conf;
        }
        ADD_FAILURE() << "no mailbox " << name;
        return conf;
    }
    // A fetched text as a client stores it: AddText, its recipients, its
    // parts. The stored text record.
    Row Fetched(Row conf, int32_t number, const std::string& author, const std::string& subject,
                const std::vector<cPartIn>& parts, const std::vector<Row>& receivers = {}, int32_t comments = 0,
                uint32_t flags = 0, bool local = false) {
        // The date is 1700000000 plus the number, so texts differ in date. The ident is built the
        // same way.
        Row text(Text::Size, 0), subj(Subj::Size, 0), user(User::Size, 0), commented(User::Size, 0);
        SetU32(text.data(), Text::Flags, flags);
        SetI32(text.data(), Text::Number, number);
        SetI32(text.data(), Text::Date, 1700000000 + number);
        SetI32(text.data(), Text::CommentNo, comments);
        SetText(text.data(), Text::Ident, Text::IdentCap, "<" + std::to_string(number) + "@kom>");
        SetText(subj.data(), Subj::Text, Subj::TextCap, subject);
        SetText(user.data(), User::FullName, User::FullNameCap, "Person " + author);
        SetText(user.data(), User::Key, User::KeyCap, author);
        // The commented record is passed with the key "100"; the comment link itself comes from
        // CommentNo.
        SetText(commented.data(), User::Key, User::KeyCap, "100");
        EXPECT_EQ(0, db->AddText(0, local, commented.data(), conf.data(), subj.data(), user.data(), text.data(),
                                 false))
            << db->LastErrorLine();
        // AddRece and AddObject take no text argument, so they must follow AddText, which they
        // attach to.
        for (Row r : receivers) EXPECT_EQ(0, db->AddRece(0, r.data(), false)) << db->LastErrorLine();
        for (const auto& p : parts) {
            unsigned char head[Object::Size] = {};
            SetU32(head, Object::Flags, p.flags);
            SetText(head, Object::Name, Object::NameCap, p.name);
            EXPECT_EQ(0, db->AddObject(0, head, reinterpret_cast<const unsigned char*>(p.data.data()),
                                       int(p.data.size()), 0, 0, false))
                << db->LastErrorLine();
        }
        return text;
    }
    // A fetched letter as the mail client stores it: AddMail into the
    // mailbox, then its recipients and parts.
    void Letter(Row box, int32_t number, const std::string& author, const std::string& subject,
                const std::vector<cPartIn>& parts, const std::vector<Row>& receivers = {}) {
        Row text(Text::Size, 0), subj(Subj::Size, 0), user(User::Size, 0), addressee(User::Size);
        // The value 2 sets flag bit 1, which the mail test later expects on every letter read
        // back.
        SetU32(text.data(), Text::Flags, 2);
        SetI32(text.data(), Text::Number, number);
        SetI32(text.data(), Text::Date, 1700000000 + number);
        SetText(text.data(), Text::Ident, Text::IdentCap, "<" + std::to_string(number) + "@post>");
        SetText(subj.data(), Subj::Text, Subj::TextCap, subject);
        SetText(user.data(), User::Key, User::KeyCap, author);
        // The letter is addressed to the user in slot 0.
        db->GetSlotUser(0, addressee.data());
        // ASSERT in a void helper only returns from the helper. The calling test keeps running
        // after a failure here.
        ASSERT_EQ(0, db->AddMail(0, false, false, addressee.data(), subj.data(), user.data(), text.data(), nullptr,
                                 false, box.data()))
            << db->LastErrorLine();
        for (Row r : receivers) ASSERT_EQ(0, db->AddRece(0, r.data(), false)) << db->LastErrorLine();
        for (const auto& p : parts) {
            unsigned char head[Object::Size] = {};
            SetU32(head, Object::Flags, p.flags);
            SetText(head, Object::Name, Object::NameCap, p.name);
            ASSERT_EQ(0, db->AddObject(0, head, reinterpret_cast<const unsigned char*>(p.data.data()),
                                       int(p.data.size()), 0, 0, false))
                << db->LastErrorLine();
        }
    }
    // Flags of 0, 1 and 2 are used with a conference id, a second conference id and a person id,
    // and a name-only entry stands for an address.
    static Row Receiver(uint32_t flags, int32_t confId, int32_t userId, const std::string& name) {
        Row rece(Rece::Size, 0);
        SetU32(rece.data(), Rece::Flags, flags);
        SetI32(rece.data(), Rece::ConfId, confId);
        SetI32(rece.data(), Rece::UserId, userId);
        SetText(rece.data(), Rece::Name, Rece::NameCap, name);
        return rece;
    }
    int32_t Person(const std::string& key, const std::string& name) {
        Row user(User::Size, 0);
        SetText(user.data(), User::Key, User::KeyCap, key);
        SetText(user.data(), User::FullName, User::FullNameCap, name);
        EXPECT_EQ(0, db->AddUser(0, user.data(), false, false, false)) << db->LastErrorLine();
        // AddUser writes the new id into the record.
        return GetI32(user.data(), User::Id);
    }

    // Exports, imports into a fresh database with a service of the same
    // type, exports again; both files.
    std::pair<std::string, std::string> RoundTrip(int32_t id, int type) {
        // The first database is closed and dropped before the file checks run on its path. Then
        // path moves to a new file, so MakeStore creates a fresh database rather than reopening
        // the old one.
        std::string first = dir + "/a.exp", second = dir + "/b.exp";
        EXPECT_EQ(0, db->ExportBbs(0, id, first.c_str(), &lines)) << db->LastErrorLine();
        db->Close();
        db.reset();
        ExpectFileChecks(path);
        path = dir + "/t2.dbs";
        int32_t id2 = MakeStore(type, "Annan");
        // The import goes into a service of the same type but with another name. That shows the
        // header line is the only difference.
        EXPECT_EQ(0, db->ImportBbs(0, id2, first.c_str(), true)) << db->LastErrorLine();
        EXPECT_EQ(0, db->ExportBbs(0, id2, second.c_str(), &lines)) << db->LastErrorLine();
        // The imported service is made current so that Texts reads from the new database.
        EXPECT_EQ(0, db->SetBbs(0, id2));
        return {ReadFile(first), ReadFile(second)};
    }

    // The texts of a conference in reading order, each with its parts.
    struct cTextOut {
        Row text;
        std::vector<cPartIn> parts;
        // The number of recipients stored for the text.
        long receivers = 0;
    };
    std::vector<cTextOut> Texts(const std::string& confName) {
        Row conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, confName);
        // A mailbox is not found by conference name, so on failure the mailboxes are scanned
        // instead. If nothing matches, conf keeps the last mailbox read.
        if (db->GetConfName(0, conf.data(), false) != 0) {  // a mailbox has no name key
            for (int i = 0, n = db->CntMailBox(0); i < n; ++i) {
                EXPECT_GE(db->GetMailBox(0, conf.data(), i, false), 0);
                if (GetText(conf.data(), Conf::Name, Conf::NameCap) == confName) break;
            }
        }
        // Makes the conference current and relates texts to it, so CntText and GetTextAt walk its
        // texts in reading order.
        EXPECT_EQ(0, db->GetConfKey(0, conf.data(), GetU32(conf.data(), Conf::Id), 1, true));
        EXPECT_EQ(0, db->SetTextRelation(0, 1));
        std::vector<cTextOut> out;
        for (int i = 0, n = db->CntText(0); i < n; ++i) {
            cTextOut t;
            t.text.resize(Text::Size);
            EXPECT_EQ(0, db->GetTextAt(0, i, t.text.data()));
            for (int p = 0, np = db->CntObject(0); p < np; ++p) {
                unsigned char head[Object::Size];
                // Parts are read through a 64 KiB buffer. The returned length trims it, and a
                // negative length becomes an empty part after the failure has been recorded.
                std::string data(1 << 16, '\0');
                int len = db->GetObject(0, head, reinterpret_cast<unsigned char*>(data.data()), int(data.size()), p);
                EXPECT_GE(len, 0);
                data.resize(size_t(std::max(len, 0)));
                t.parts.push_back({GetU32(head, Object::Flags), GetText(head, Object::Name, Object::NameCap), data});
            }
            t.receivers = db->CntRece(0);
            out.push_back(std::move(t));
        }
        return out;
    }

    cFixedRandom random;
    // Receives the text bodies the export writes, and is passed to both ExportBbs calls.
    outgoing::cExportTextWriter lines;
};

TEST_F(ExportRoundTrip, ALysKOMServiceWithTextsComesBackTheSame) {
    int32_t id = MakeStore(Bbs::LysKOM, "KOM");
    unsigned char group[Group::Size] = {};
    SetText(group, Group::Name, Group::NameCap, "Datorer");
    SetI32(group, Group::Owner, Me());
    ASSERT_EQ(0, db->AddGroup(0, group, false));
    // Both conferences sit in one group, one joined and one not, so the export carries folder
    // membership in both states.
    Row linux = Conf("Linux", 17, true, GetI32(group, Group::Id));
    Row other = Conf("Ej medlem", 18, false, GetI32(group, Group::Id));
    int32_t cia = Person("102", "Cia");
    // Rules with conditions and entries, a send list, a link.
    unsigned char rule[Rule::Size] = {};
    SetI16(rule, Rule::Action, Rule::CommentText);
    SetText(rule, Rule::Name, Rule::NameCap, "Tack");
    SetText(rule, Rule::ActionText, Rule::ActionTextCap, "Tack!");
    ASSERT_EQ(0, db->AddRule(0, rule, 0));
    unsigned char cond[Cond::Size] = {};
    SetI16(cond, Cond::Field, Cond::Subject);
    SetI16(cond, Cond::Compare, Cond::Contains);
    SetText(cond, Cond::Text, Cond::TextCap, "*budget*");
    ASSERT_EQ(0, db->AddCond(0, cond));
    unsigned char senr[Senr::Size] = {};
    SetText(senr, Senr::Key, Senr::KeyCap, "vidare@example.org");
    ASSERT_EQ(0, db->AddSenr(0, senr, 1));
    unsigned char send[Send::Size] = {};
    SetText(send, Send::Name, Send::NameCap, "V\xE4nner");
    ASSERT_EQ(0, db->AddSend(0, send));
    ASSERT_EQ(0, db->AddSenr(0, senr, 0));
    unsigned char url[Url::Size] = {};
    SetI32(url, Url::BbsId, id);
    SetI32(url, Url::Time, 1700000000);
    SetText(url, Url::Link, Url::LinkCap, "https://example.org/");
    ASSERT_EQ(0, db->AddUrl(0, url));

    // A 25000-character line checks that a long body line is exported in one piece, not wrapped.
    std::string longLine(25000, 'x');
    // The explicit length keeps the embedded NUL and the bytes after it.
    std::string png("\x89PNG\r\n\x1A\n\0\x01\xFF", 11);
    // The subject holds a tab and a newline. The export writes both as spaces, which the search
    // for the line starting with 9 expects.
    Fetched(linux, 100, "101", "Hej\td\xE4r\nalla", {{0, "text.txt", "Rad ett\r\nRad tv\xE5\r\n"}},
            {Receiver(0, GetI32(linux.data(), Conf::Id), 0, "Linux"),
             Receiver(1, GetI32(other.data(), Conf::Id), 0, "Ej medlem"), Receiver(2, 0, cia, "Cia"),
             Receiver(0, 0, 0, "x@example.org")});
    // A three-part text with plain, HTML and binary parts that comments text 100.
    Fetched(linux, 101, "102", "Hej d\xE4r",
            {{2, "text.txt", "Vanlig\r\n"}, {2, "text.html", "<p>HTML</p>\r\n"}, {4, "bild.png", png}},
            {Receiver(0, GetI32(linux.data(), Conf::Id), 0, "Linux")}, 100);
    Fetched(linux, 102, "101", "L\xE5ng", {{0, "text.txt", longLine + "\r\nslut\r\n"}});
    // Number 0, flag 1 and the local argument make an unsent local text, which the export must
    // leave out.
    Fetched(linux, 0, "101", "Os\xE4nd", {{0, "text.txt", "lokal\r\n"}}, {}, 0, 1, true);

    auto [a, b] = RoundTrip(id, Bbs::LysKOM);
    EXPECT_EQ(WithoutHeader(a), WithoutHeader(b));
    EXPECT_EQ(a.find("lokal"), std::string::npos);  // unsent local texts are not carried
    EXPECT_NE(a.find("\r\n9\tHej d\xE4r alla\t0\t0\r\n"), std::string::npos);
    // The several-part text is marked by a line starting with 21 and "mime" rather than a single
    // body.
    EXPECT_NE(a.find("\r\n21\tmime\r\n"), std::string::npos);  // the several-part text
    EXPECT_NE(a.find("\r\n22\t" + longLine + "\r\n"), std::string::npos);

    auto texts = Texts("Linux");
    // Three texts, because the local one was not exported.
    ASSERT_EQ(texts.size(), 3u);
    // All four recipients return: the joined conference, the other conference, the person and the
    // address.
    EXPECT_EQ(texts[0].receivers, 4);
    ASSERT_EQ(texts[0].parts.size(), 1u);
    EXPECT_EQ(texts[0].parts[0].data, "Rad ett\r\nRad tv\xE5\r\n");
    // The several-part text comes back with its parts, not as one body.
    ASSERT_EQ(texts[1].parts.size(), 3u);
    EXPECT_EQ(texts[1].parts[0].data, "Vanlig\r\n");
    EXPECT_EQ(texts[1].parts[0].flags, 2u);
    EXPECT_EQ(texts[1].parts[1].name, "text.html");
    EXPECT_EQ(texts[1].parts[2].name, "bild.png");
    EXPECT_EQ(texts[1].parts[2].data, png);
    EXPECT_EQ(texts[1].parts[2].flags, 4u);
    // The comment is linked to the text it comments.
    EXPECT_EQ(GetI32(texts[1].text.data(), Text::CommentNo), 100);
    // CommentId is resolved anew in the fresh database and points at the re-imported text 100.
    EXPECT_EQ(GetI32(texts[1].text.data(), Text::CommentId), GetI32(texts[0].text.data(), Text::Id));
    ASSERT_EQ(texts[2].parts.size(), 1u);
    EXPECT_EQ(texts[2].parts[0].data, longLine + "\r\nslut\r\n");
    // No rule came from the subject; the one rule of the file is there.
    EXPECT_EQ(db->CntRule(0, 0), 1);
}

// Rules whose entries name persons and conferences move the store's person
// and conference cursors; the folders, conferences and texts written after
// them must still be the user's own.
class ExportWithRules : public ExportRoundTrip, public ::testing::WithParamInterface<int> {
protected:
    // Scope 0 adds a rule not tied to a conference, and scope 1 a rule for the current conference.
    // A conf of 0 leaves out the conference entry.
    void AddRuleWithEntries(int scope, int32_t person, int32_t conf) {
        unsigned char rule[Rule::Size] = {};
        SetI16(rule, Rule::Action, Rule::CommentText);
        SetText(rule, Rule::Name, Rule::NameCap, scope ? "Konferensregel" : "Vidare");
        ASSERT_EQ(0, db->AddRule(0, rule, scope)) << db->LastErrorLine();
        unsigned char senr[Senr::Size] = {};
        SetI32(senr, Senr::UserId, person);
        ASSERT_EQ(0, db->AddSenr(0, senr, 1)) << db->LastErrorLine();
        if (!conf) return;
        std::memset(senr, 0, sizeof senr);
        SetI32(senr, Senr::ConfId, conf);
        ASSERT_EQ(0, db->AddSenr(0, senr, 1)) << db->LastErrorLine();
    }
};

TEST_P(ExportWithRules, EveryTextComesBack) {
    int type = GetParam();
    int32_t id = MakeStore(type, "Tj\xE4nst");
    bool mail = type == Bbs::Mail;
    Row home = mail ? MailBox("Arkiv") : Conf("Hem", 5, true);
    // A conference the entries name (the import finds it by name, which a
    // mailbox has not: a mail service's rules name persons only).
    int32_t other = mail ? 0 : GetI32(Conf("Annat", 6, true).data(), Conf::Id);
    int32_t cia = Person("cia@example.org", "Cia");
    AddRuleWithEntries(0, cia, other);
    // Makes home current, so the scope-1 rule is added while it is selected.
    ASSERT_EQ(0, db->GetConfKey(0, home.data(), GetU32(home.data(), Conf::Id), 1, true));
    AddRuleWithEntries(1, cia, other);
    unsigned char send[Send::Size] = {};
    SetText(send, Send::Name, Send::NameCap, "Lista");
    ASSERT_EQ(0, db->AddSend(0, send));
    unsigned char senr[Senr::Size] = {};
    SetI32(senr, Senr::UserId, cia);
    ASSERT_EQ(0, db->AddSenr(0, senr, 0));
    if (mail) {
        Letter(home, 1, "bo@example.org", "Ett", {{0, "mail.txt", "Ett\r\n"}});
        Letter(home, 2, "bo@example.org", "Tv\xE5", {{0, "mail.txt", "Tv\xE5\r\n"}});
    } else {
        Fetched(home, 1, "bo@example.org", "Ett", {{0, "text.txt", "Ett\r\n"}});
        Fetched(home, 2, "bo@example.org", "Tv\xE5", {{0, "text.txt", "Tv\xE5\r\n"}});
    }

    auto [a, b] = RoundTrip(id, type);
    EXPECT_EQ(WithoutHeader(a), WithoutHeader(b));
    // The folder line, starting with 4, must name the user's own conference or mailbox even after
    // the rules' entries moved the cursors.
    EXPECT_NE(a.find(mail ? "\r\n4\tArkiv\t" : "\r\n4\tHem\t"), std::string::npos) << a;
    // The person line, starting with 15, and the send list line, starting with 14, are checked
    // separately.
    EXPECT_NE(a.find("\r\n15\tcia@example.org\tCia\tcia@example.org\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\r\n14\tLista\r\n"), std::string::npos) << a;
    auto texts = Texts(mail ? "Arkiv" : "Hem");
    ASSERT_EQ(texts.size(), 2u);
    // The second text is checked because it is written last, after the rules.
    ASSERT_EQ(texts[1].parts.size(), 1u);
    EXPECT_EQ(texts[1].parts[0].data, "Tv\xE5\r\n");
    EXPECT_EQ(db->CntRule(0, 0), 1);
}

// Runs the rules test once for each service type and names each run after the type.
INSTANTIATE_TEST_SUITE_P(Services, ExportWithRules, ::testing::Values(Bbs::LysKOM, Bbs::Mail, Bbs::News),
                         [](const auto& info) {
                             return std::string(info.param == Bbs::LysKOM ? "LysKOM"
                                                : info.param == Bbs::Mail ? "Mail"
                                                                          : "News");
                         });

// News articles (and letters alike) are read back as whole messages.
TEST_F(ExportRoundTrip, ArticlesKeepTheirHeaderBlockAndParts) {
    int32_t id = MakeStore(Bbs::News, "News");
    // The news group has number 0.
    Row group = Conf("comp.os.linux", 0, true);
    std::string header = "From: bo@example.org\r\nSubject: Hej\r\nMime-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed;\r\n\tboundary=\"x\"\r\nX-Note: kvar\r\n";
    // The part with flag 1 is the stored header block. It must come back whole, including a field
    // the export does not produce itself.
    Fetched(group, 5, "bo@example.org", "Hej",
            {{1, "header.txt", header}, {0, "news.txt", "Br\xF6" "d\r\n"}, {0, "data.zip", std::string("\0\1\2", 3)}},
            {Receiver(0, GetI32(group.data(), Conf::Id), 0, "comp.os.linux")});
    Fetched(group, 6, "cia@example.org", "Kort", {{0, "news.txt", "En rad\r\n"}});
    // A text whose only part is binary keeps its single part and its name.
    Fetched(group, 7, "cia@example.org", "Bild", {{0, "bild.png", std::string("\x89PNG\0", 5)}});
    auto [a, b] = RoundTrip(id, Bbs::News);
    EXPECT_EQ(WithoutHeader(a), WithoutHeader(b));
    auto texts = Texts("comp.os.linux");
    ASSERT_EQ(texts.size(), 3u);
    ASSERT_EQ(texts[0].parts.size(), 3u);
    EXPECT_EQ(texts[0].parts[0].name, "header.txt");
    EXPECT_EQ(texts[0].parts[0].flags, 1u);
    EXPECT_NE(texts[0].parts[0].data.find("X-Note: kvar\r\n"), std::string::npos);
    EXPECT_EQ(texts[0].parts[1].data, "Br\xF6" "d\r\n");
    EXPECT_EQ(texts[0].parts[2].data, std::string("\0\1\2", 3));
    // An article stored without a header block gets none from the export's
    // own MIME lines, and stays a single part.
    ASSERT_EQ(texts[1].parts.size(), 1u);
    EXPECT_EQ(texts[1].parts[0].data, "En rad\r\n");
    ASSERT_EQ(texts[2].parts.size(), 1u);
    EXPECT_EQ(texts[2].parts[0].data, std::string("\x89PNG\0", 5));
    EXPECT_EQ(texts[2].parts[0].name, "bild.png");
    // Only the first article was given a recipient.
    EXPECT_EQ(texts[1].receivers, 0);
    EXPECT_EQ(texts[0].receivers, 1);
}

TEST_F(ExportRoundTrip, MailLettersComeBackIntoTheirMailbox) {
    int32_t id = MakeStore(Bbs::Mail, "Post");
    Row box = MailBox("Arkiv");
    std::string header = "From: bo@example.org\r\nTo: anna@example.org\r\nSubject: Hej\r\n"
                         "Content-Type: text/plain;\r\n\tcharset=us-ascii\r\n";
    // A header part plus a body, and two recipients with flags 0 and 1. Both come back, so the
    // receiver count is 2.
    Letter(box, 11, "bo@example.org", "Hej", {{1, "header.txt", header}, {0, "mail.txt", "Hej Anna\r\n"}},
           {Receiver(0, 0, 0, "anna@example.org"), Receiver(1, 0, 0, "cia@example.org")});
    Letter(box, 12, "cia@example.org", "Utan huvud", {{0, "mail.txt", "Kort\r\n"}});
    auto [a, b] = RoundTrip(id, Bbs::Mail);
    EXPECT_EQ(WithoutHeader(a), WithoutHeader(b));
    auto texts = Texts("Arkiv");
    ASSERT_EQ(texts.size(), 2u);
    // Bit 1 of the flags, set by Letter, survives the round trip on both letters.
    for (const auto& t : texts) EXPECT_TRUE(GetBit(t.text.data(), Text::Flags, 1));
    ASSERT_EQ(texts[0].parts.size(), 2u);
    EXPECT_EQ(texts[0].parts[0].name, "header.txt");
    EXPECT_NE(texts[0].parts[0].data.find("To: anna@example.org\r\n"), std::string::npos);
    EXPECT_EQ(texts[0].parts[1].data, "Hej Anna\r\n");
    EXPECT_EQ(texts[0].receivers, 2);
    ASSERT_EQ(texts[1].parts.size(), 1u);
    EXPECT_EQ(texts[1].parts[0].data, "Kort\r\n");
}

// A LysKOM letter in the mailbox of the user's person comes back a letter.
TEST_F(ExportRoundTrip, ALysKOMLetterStaysALetter) {
    int32_t id = MakeStore(Bbs::LysKOM, "KOM");
    // The mailbox gets number 77, which GetConfNumber then uses to fetch its record.
    ASSERT_EQ(0, db->AddMailBox(0, "Anna", false, false, 77));
    Row box(Conf::Size, 0);
    ASSERT_EQ(0, db->GetConfNumber(0, box.data(), 77, false));
    Row letter = Fetched(box, 300, "101", "Brev", {{0, "text.txt", "Hej Anna\r\n"}},
                         {Receiver(0, GetI32(box.data(), Conf::Id), 0, "Anna")});
    // Bit 1 of the flags marks the text as a letter, and UpdText stores the changed record.
    SetBit(letter.data(), Text::Flags, 1, true);  // as a fetch stores a letter
    ASSERT_EQ(0, db->UpdText(0, letter.data(), nullptr)) << db->LastErrorLine();
    auto [a, b] = RoundTrip(id, Bbs::LysKOM);
    EXPECT_EQ(WithoutHeader(a), WithoutHeader(b));
    // The letter is written in a line starting with 6 and its number 300.
    EXPECT_NE(a.find("\r\n6\t300\t"), std::string::npos);
    auto texts = Texts("Anna");
    ASSERT_EQ(texts.size(), 1u);
    // After the import the text is still in the mailbox and still carries bit 1.
    EXPECT_TRUE(GetBit(texts[0].text.data(), Text::Flags, 1));
    ASSERT_EQ(texts[0].parts.size(), 1u);
    EXPECT_EQ(texts[0].parts[0].data, "Hej Anna\r\n");
}

}  // namespace
