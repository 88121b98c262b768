// Texts in the export file: what the import makes of hostile fields, long
// body lines, a text whose author the exporting store lacked, the parts of
// older files, texts it cannot place, and a file read twice.
#include <fstream>
#include <sstream>

#include "StoreFixture.h"
#include "store/ExportFile.h"
#include "store/TextLines.h"

using namespace store;

namespace {

using Row = std::vector<unsigned char>;

// Binary mode keeps every "\r\n" in the data as written, with no newline translation by the
// stream.
void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// The closing count line the export writes after a file's records.
std::string WithCount(const std::string& records) {
    long lines = 0;
    for (char c : records) lines += c == '\n';
    return records + "99\t" + std::to_string(lines + 1) + "\r\n";
}

// Stands in for the outgoing builder: every text's body is one fixed line.
class cOneLineWriter : public cTextLineWriter {
public:
    // Ignores the text it is given: a failed Start gives -1, and otherwise the result of the one
    // Line call is passed back.
    int WriteText(cBbs&, int, cTextLineSink& sink) override {
        if (sink.Start(false) < 0) return -1;
        // The literal is split so the hex escape ends after F6; written as one literal, the
        // following d, a hex digit, would be read into the escape.
        return sink.Line("Br\xF6" "d");
    }
};

// The lines of a LysKOM file up to its one conference; texts follow.
const std::string kHead =
    "0\tx\ty\r\n"
    "1\tKOM\t0\th\t4894\th2\t0\t30\t100\t0\t0\t0\t0\r\n"
    "2\tanna\tAnna\t\t\r\n"
    "3\tDatorer\t0\t0\r\n"
    "4\tLinux\t17\t0\t0\t0\t30\t100\r\n"
    "5\t0\t0\t0\r\n";

// Builds a record-6 line whose sixth field is 1700000000 plus the number, and whose identifier
// field is the number in angle brackets, so texts made from different numbers never share either.
// For example, TextLine(100) carries 1700000100 and "<100@kom>".
std::string TextLine(int number) {
    return "6\t" + std::to_string(number) + "\t0\t0\t0\t" + std::to_string(1700000000 + number) +
           "\t0\t0\t0\t0\t0\t1\t0\t<" + std::to_string(number) + "@kom>\t\r\n";
}

// Each test builds a store, imports an export file into one of its bbs entries and reads the
// stored texts back through the fixture's db.
class ImportText : public cStoreTest {
protected:
    // AddBbs writes the new entry's Id into the zeroed row, which is read back from it. Slot 0 is
    // then given the local user and the new bbs, so later calls on slot 0 act on it.
    int32_t MakeStore(int type) {
        NewStore(false);
        AddLocalUser("anna", "", "Anna");
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        EXPECT_EQ(0, db->AddBbs(0, bbs));
        int32_t id = GetI32(bbs, Bbs::Id);
        EXPECT_EQ(0, db->SelectLuser(0));
        EXPECT_EQ(0, db->SetBbs(0, id));
        return id;
    }
    // Every call writes the same i.exp in dir, so a second Import replaces the first file's
    // contents before reading it.
    int Import(int32_t id, const std::string& data) {
        std::string file = dir + "/i.exp";
        WriteFile(file, WithCount(data));
        return db->ImportBbs(0, id, file.c_str(), true);
    }
    // The texts of a conference in reading order, with their first part.
    struct cStored {
        // Raw rows as GetTextAt fills them; the author's key is read from author by the tests.
        Row text, author;
        std::string subject, partName, part;
        // Number of parts from CntObject, and recipients from CntRece; part and partName hold only
        // the first part.
        int parts = 0;
        long receivers = 0;
    };
    // Finds the conference by name, selects reading order with relation 1, and walks it by index.
    // CntObject, GetObject and CntRece are asked right after GetTextAt, so their answers belong to
    // text i.
    std::vector<cStored> Texts(const std::string& confName) {
        Row conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, confName);
        EXPECT_EQ(0, db->GetConfName(0, conf.data(), true));
        EXPECT_EQ(0, db->SetTextRelation(0, 1));
        std::vector<cStored> out;
        for (int i = 0, n = db->CntText(0); i < n; ++i) {
            cStored t;
            t.text.resize(Text::Size);
            t.author.resize(User::Size);
            Row subj(Subj::Size);
            EXPECT_EQ(0, db->GetTextAt(0, i, t.text.data(), t.author.data(), subj.data()));
            t.subject = GetText(subj.data(), Subj::Text, Subj::TextCap);
            t.parts = db->CntObject(0);
            if (t.parts > 0) {
                unsigned char head[Object::Size];
                // A 64 KiB buffer, large enough for the longest part read here: 25,000 x's plus
                // "\r\n\tslut\r\n".
                std::string data(1 << 16, '\0');
                int len = db->GetObject(0, head, reinterpret_cast<unsigned char*>(data.data()), int(data.size()), 0);
                EXPECT_GE(len, 0);
                // max(len, 0) keeps a negative result from turning into a huge size_t in substr;
                // the failure itself is already reported above.
                t.part = data.substr(0, size_t(std::max(len, 0)));
                t.partName = GetText(head, Object::Name, Object::NameCap);
            }
            t.receivers = db->CntRece(0);
            out.push_back(std::move(t));
        }
        return out;
    }
};

// A subject holding a tab and a line feed followed by a rule record comes
// back as a subject: the record cannot split, and no rule is planted.
TEST_F(ImportText, AHostileSubjectStaysASubject) {
    int32_t id = MakeStore(Bbs::LysKOM);
    Row conf(Conf::Size, 0);
    SetText(conf.data(), Conf::Name, Conf::NameCap, "Linux");
    // The conference is given number 17 and the own user joins it before the text is added to it.
    SetI32(conf.data(), Conf::Number, 17);
    ASSERT_EQ(0, db->AddConf(0, conf.data(), false, -1));
    Row own(User::Size);
    db->GetSlotUser(0, own.data());
    ASSERT_EQ(0, db->JoinConf(0, conf.data(), GetI32(own.data(), User::Id), false, false));
    // Exported raw, the line feed would end the subject's record-9 line, and the "18\t..."
    // remainder would be read as a record of its own.
    const std::string hostile = "Hej\t1\n18\t5\t1\t0\tvidare\tevil@example.org\t1\t1\t0";
    Row text(Text::Size, 0), subj(Subj::Size, 0), author(User::Size, 0);
    SetI32(text.data(), Text::Number, 100);
    SetI32(text.data(), Text::Date, 1700000000);
    SetText(subj.data(), Subj::Text, Subj::TextCap, hostile);
    // The author is only a key, "101", with no user added for it.
    SetText(author.data(), User::Key, User::KeyCap, "101");
    ASSERT_EQ(0, db->AddText(0, false, nullptr, conf.data(), subj.data(), author.data(), text.data(), false));
    std::string file = dir + "/h.exp";
    // The writer supplies the exported body, so the test does not depend on how real bodies are
    // built.
    cOneLineWriter lines;
    ASSERT_EQ(0, db->ExportBbs(0, id, file.c_str(), &lines)) << db->LastErrorLine();

    // The exporting store is closed and a second store file is named, so the import lands in a
    // store that never held the text.
    db->Close();
    db.reset();
    path = dir + "/t2.dbs";
    int32_t id2 = MakeStore(Bbs::LysKOM);
    ASSERT_EQ(0, db->ImportBbs(0, id2, file.c_str(), true)) << db->LastErrorLine();
    ASSERT_EQ(0, db->SetBbs(0, id2));
    // No rule record came out of the subject.
    EXPECT_EQ(db->CntRule(0, 0), 0);
    auto texts = Texts("Linux");
    ASSERT_EQ(texts.size(), 1u);
    // The tab and the line feed each became one space: "Hej\t1\n18..." reads back as "Hej 1 18
    // ...".
    EXPECT_EQ(texts[0].subject, "Hej 1 18 5 1 0 vidare evil@example.org 1 1 0");
    // The writer's one line comes back with "\r\n" after it.
    EXPECT_EQ(texts[0].part, "Br\xF6" "d\r\n");
    EXPECT_TRUE(asker.Asked().empty());
}

TEST_F(ImportText, TextsOfTheFile) {
    // Longer than many fixed line buffers, to show a body line is not cut.
    static const std::string longLine(25000, 'x');
    // Fields after "what" give the expected author key, subject, part count, first part's name and
    // data, and recipient count. Record 7 carries the author, 9 the subject, 21 through 23 a body
    // with its lines and part name, 10 and 16 recipients, and 11 through 13 a part in the older
    // layout.
    static const struct {
        const char* what;
        std::string texts;    // the lines after the conference
        std::string author;   // key of the first text's author
        std::string subject;
        int parts;
        std::string partName, part;
        long receivers;
    } cases[] = {
        {"a body line of 25,000 characters",
         TextLine(100) + "7\tBo\t101\r\n9\tL\xE5ng\t0\t0\r\n21\t\r\n22\t" + longLine + "\r\n22\t\tslut\r\n23\timport.txt\r\n",
         "101", "L\xE5ng", 1, "import.txt", longLine + "\r\n\tslut\r\n", 0},
        {"no author stored at the export",
         TextLine(101) + "9\tUtan f\xF6rfattare\t0\t0\r\n21\t\r\n22\tHej\r\n23\timport.txt\r\n", "0",
         "Utan f\xF6rfattare", 1, "import.txt", "Hej\r\n", 0},
        {"recipients of both kinds",
         TextLine(102) + "7\tBo\t101\r\n9\tS\t0\t0\r\n10\tCia\t102\t1\t0\r\n10\t\tx@example.org\t0\t1\r\n"
                         "16\tNy m\xF6tesrum\t55\t0\t0\r\n21\t\r\n23\timport.txt\r\n",
         "101", "S", 0, "", "", 3},
        {"a part of an older file",
         TextLine(103) + "7\tBo\t101\r\n9\tGammal\t0\t0\r\n11\tgammal.txt\t0\r\n12\trad ett\r\n12\trad\ttv\xE5\r\n12\t\r\n13\r\n",
         "101", "Gammal", 1, "gammal.txt", "rad ett\r\nrad\ttv\xE5", 0},
        {"a LysKOM text with header lines",
         TextLine(104) + "7\tBo\t101\r\n9\tDelar\t0\t0\r\n21\tmime\r\n22\tMime-Version: 1.0\r\n"
                         "22\tContent-Type: multipart/mixed;\r\n22\t\tboundary=\"B\"\r\n22\t\r\n22\t--B\r\n"
                         "22\tContent-Type: text/plain; name=\"a.txt\"\r\n22\t\r\n22\tett\r\n22\t--B\r\n"
                         "22\tContent-Type: text/plain; name=\"b.txt\"\r\n22\t\r\n22\ttv\xE5\r\n22\t--B--\r\n"
                         "23\timport.txt\r\n",
         "101", "Delar", 2, "a.txt", "ett\r\n", 0},
    };
    // Each case gets a fresh store; the store file is removed at the end of the loop, so the next
    // MakeStore starts from nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t id = MakeStore(Bbs::LysKOM);
        ASSERT_EQ(0, Import(id, kHead + c.texts)) << db->LastErrorLine();
        // Google Test streams the message only when the expectation fails, that is when Asked() is
        // not empty, so back() has an element.
        EXPECT_TRUE(asker.Asked().empty()) << asker.Asked().back().text;
        ASSERT_EQ(0, db->SetBbs(0, id));
        auto texts = Texts("Linux");
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(GetText(texts[0].author.data(), User::Key, User::KeyCap), c.author);
        EXPECT_EQ(texts[0].subject, c.subject);
        EXPECT_EQ(texts[0].parts, c.parts);
        EXPECT_EQ(texts[0].partName, c.partName);
        EXPECT_EQ(texts[0].part, c.part);
        EXPECT_EQ(texts[0].receivers, c.receivers);
        db->Close();
        db.reset();
        std::filesystem::remove(path);
    }
}

// A file read twice stores its texts and their recipients once.
TEST_F(ImportText, ATextReadAgainIsNotStoredTwice) {
    int32_t id = MakeStore(Bbs::LysKOM);
    // One recipient record and one body line, so a second read that stored anything again would
    // raise a count above 1.
    std::string text = TextLine(100) + "7\tBo\t101\r\n9\tS\t0\t0\r\n10\tCia\t102\t0\t0\r\n21\t\r\n22\tHej\r\n23\timport.txt\r\n";
    ASSERT_EQ(0, Import(id, kHead + text));
    ASSERT_EQ(0, Import(id, kHead + text));
    ASSERT_EQ(0, db->SetBbs(0, id));
    auto texts = Texts("Linux");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].receivers, 1);
    EXPECT_EQ(texts[0].parts, 1);
}

// A text before any conference line is passed over, and the user is told;
// a letter of a mail service's mailbox is stored in that mailbox.
TEST_F(ImportText, ATextWithNowhereToGoIsCounted) {
    // A store of mail type: the conferences in the file are read as mailboxes.
    int32_t id = MakeStore(Bbs::Mail);
    // Text 1 comes before any record 3 or 4, so it has no conference; text 2 follows the Inkorg
    // mailbox. "\xE5" is split from "dor" for the same hex-escape reason as in cOneLineWriter.
    std::string file =
        "0\tx\ty\r\n1\tPost\t1\th\t25\th2\t110\t30\t100\t0\t0\t0\t0\r\n2\tanna\tAnna\tanna@example.org\t\r\n" +
        TextLine(1) + "7\tBo\tbo@example.org\r\n9\tS\t0\t0\r\n21\t\r\n22\t\r\n22\tHej\r\n23\timport.txt\r\n" +
        "3\t Brevl\xE5" "dor\t1\t0\r\n4\tInkorg\t0\t1\t0\t0\t30\t100\r\n5\t0\t0\t0\r\n" + TextLine(2) +
        "7\tBo\tbo@example.org\r\n9\tS\t0\t0\r\n21\t\r\n22\t\r\n22\tHej\r\n23\timport.txt\r\n";
    std::string path = dir + "/m.exp";
    WriteFile(path, WithCount(file));
    // Unlike the other imports here, this one passes false as the last argument.
    ASSERT_EQ(0, db->ImportBbs(0, id, path.c_str(), false));
    ASSERT_FALSE(asker.Asked().empty());
    // rfind with position 0 is a starts-with test. The count of unplaced texts, 1, leads the
    // message.
    EXPECT_EQ(asker.Asked().back().text.rfind("1 texter i filen har inte l\xE4sts in", 0), 0u);
    ASSERT_EQ(0, db->SetBbs(0, id));
    unsigned char box[Conf::Size];
    bool found = false;
    // The loop stops at the first mailbox named Inkorg, leaving it in box.
    for (int i = 0, n = db->CntMailBox(0); i < n && !found; ++i) {
        ASSERT_GE(db->GetMailBox(0, box, i, false), 0);
        found = GetText(box, Conf::Name, Conf::NameCap) == "Inkorg";
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(0, db->GetConfKey(0, box, GetU32(box, Conf::Id), 1, true));
    ASSERT_EQ(0, db->SetTextRelation(0, 1));
    // Only text 2 was stored; text 1 was passed over.
    ASSERT_EQ(db->CntText(0), 1);
    Row letter(Text::Size);
    ASSERT_EQ(0, db->GetTextAt(0, 0, letter.data()));
    // The same flag bit that the Mail tests expect on each letter AddMail stores.
    EXPECT_TRUE(GetBit(letter.data(), Text::Flags, 1));
    EXPECT_EQ(db->CntObject(0), 1);
}

}  // namespace

namespace {

// A part with a line too long for the MIME reader is dropped; the text keeps
// its other parts and the import goes on with the next text.
TEST_F(ImportText, AnOverlongPartLineLosesThatPartOnly) {
    int32_t id = MakeStore(Bbs::LysKOM);
    // The middle part, b.pdf, has a single line of 200,000 characters. a.txt and c.txt around it
    // are ordinary, so two parts are expected to remain.
    std::string body = "21\tmime\r\n22\tMime-Version: 1.0\r\n22\tContent-Type: multipart/mixed; boundary=\"B\"\r\n"
                       "22\t\r\n22\t--B\r\n22\tContent-Type: text/plain; name=\"a.txt\"\r\n22\t\r\n22\tett\r\n"
                       "22\t--B\r\n22\tContent-Type: application/pdf; name=\"b.pdf\"\r\n"
                       "22\tContent-Transfer-Encoding: base64\r\n22\t\r\n22\t" +
                       std::string(200000, 'Q') + "\r\n22\t--B\r\n22\tContent-Type: text/plain; name=\"c.txt\"\r\n"
                       "22\t\r\n22\ttv\xE5\r\n22\t--B--\r\n23\timport.txt\r\n";
    // A second text follows the faulty one, to show the import carries on past it.
    std::string texts = TextLine(100) + "7\tBo\t101\r\n9\tF\xF6rsta\t0\t0\r\n" + body + TextLine(101) +
                        "7\tBo\t101\r\n9\tAndra\t0\t0\r\n21\t\r\n22\tHej\r\n23\timport.txt\r\n";
    ASSERT_EQ(0, Import(id, kHead + texts)) << db->LastErrorLine();
    // Dropping the part raises no message for the user.
    EXPECT_TRUE(asker.Asked().empty()) << asker.Asked().back().text;
    ASSERT_EQ(0, db->SetBbs(0, id));
    auto stored = Texts("Linux");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].parts, 2);
    EXPECT_EQ(stored[0].partName, "a.txt");
    EXPECT_EQ(stored[1].subject, "Andra");
    EXPECT_EQ(stored[1].part, "Hej\r\n");
}

}  // namespace
