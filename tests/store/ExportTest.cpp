// The service export file: its records, whole-line reading and record
// order, and the round trip of a service through ExportBbs and ImportBbs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "StoreFixture.h"
#include "store/ExportFile.h"

using namespace store;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Every record of a file read back as the import reads it.
std::vector<cExportRecord> ReadRecords(const std::string& path) {
    std::vector<cExportRecord> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return out;
    cExportReader reader(f);
    std::string line;
    while (reader.Next(line) == 1) out.push_back(SplitRecord(line));
    std::fclose(f);
    return out;
}

class ExportFile : public cStoreTest {};

// A hostile subject can neither split its record nor plant a rule record.
TEST_F(ExportFile, TextFieldsNeverSplitARecord) {
    std::string file = dir + "/f.exp";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    cExportWriter out(f);
    std::string subject = "Hej\t1\r\n18\t3\t1\t0\tvidare\tevil@example.org\t1\t1\t0";
    ASSERT_EQ(0, out.Write({"9", ExportField(subject), "0", "0"}));
    ASSERT_EQ(0, out.WriteBodyLine("a\tb\tc"));
    std::fclose(f);
    auto recs = ReadRecords(file);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, 9);
    EXPECT_EQ(recs[0].count, 4);
    EXPECT_EQ(recs[0][1], "Hej 1  18 3 1 0 vidare evil@example.org 1 1 0");
    EXPECT_EQ(recs[1].type, 22);
    EXPECT_EQ(recs[1][1], "a\tb\tc");  // body lines keep their tabs
    EXPECT_EQ(out.Lines(), 2);
    EXPECT_EQ(FirstLine("rad ett\r\nrad tv\xE5"), "rad ett");
}

// Whole lines, however long; LF or CR LF; a last line without an end.
TEST_F(ExportFile, ReaderTakesWholeLines) {
    std::string longLine(25000, 'x');
    longLine[19999] = '\t';
    longLine.replace(20000, 4, "18\t0");
    std::string file = dir + "/l.exp";
    WriteFile(file, "22\t" + longLine + "\r\n22\tkort\n9\tsista\t0\t1");
    auto recs = ReadRecords(file);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].type, 22);
    EXPECT_EQ(recs[0][1], longLine);
    EXPECT_EQ(recs[1][1], "kort");
    EXPECT_EQ(recs[2].count, 4);
    EXPECT_TRUE(recs[2].Flag(3));
    // At most 20 fields; missing ones read empty.
    cExportRecord r = SplitRecord("3\tA\t1");
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r[3], "");
    std::string many = "4";
    for (int i = 1; i < 25; ++i) many += "\t" + std::to_string(i);
    EXPECT_EQ(SplitRecord(many).count, kExportMaxFields);
    EXPECT_EQ(SplitRecord("12").count, 2);
}

TEST(ExportOrder, RecordsStandWhereTheExportPutsThem) {
    static const struct {
        int type, previous;
        bool placed;
    } cases[] = {
        {EXP_SERVICE, -1, true},        {EXP_SERVICE, EXP_HEADER, true},
        {EXP_SERVICE, EXP_FOLDER, false}, {EXP_LUSER, EXP_SERVICE, true},
        {EXP_LUSER, EXP_HEADER, false}, {EXP_AUTHOR, EXP_TEXT, true},
        {EXP_AUTHOR, EXP_SUBJECT, false}, {EXP_COMMENTED, EXP_TEXT, true},
        {EXP_SUBJECT, EXP_TEXT, true},  // the author was not stored
        {EXP_SUBJECT, EXP_AUTHOR, true}, {EXP_SUBJECT, EXP_CONF, false},
        {EXP_RECIPIENT, EXP_SUBJECT, true}, {EXP_RECIPIENT_CONF, EXP_RECIPIENT, true},
        {EXP_RECIPIENT, EXP_TEXT, false}, {EXP_PART_LINE, EXP_PART, true},
        {EXP_PART_END, EXP_SUBJECT, false},
        {EXP_ENTRY, EXP_COND, true},  // a rule's entries after its conditions
        {EXP_ENTRY_CONF, EXP_COND, true}, {EXP_ENTRY, EXP_SENDLIST, true},
        {EXP_ENTRY, EXP_FOLDER, false}, {EXP_RULE, EXP_MEMBER, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RecordPlaced(c.type, c.previous), c.placed) << c.type << " after " << c.previous;
}

class Export : public cStoreTest {
protected:
    // A store with one local user and one service of `type`; the slot 0
    // own person's id.
    int32_t MakeStore(int type, const std::string& name) {
        NewStore(false);
        AddLocalUser("anna", "", "Anna");
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        SetText(bbs, Bbs::Name, Bbs::NameCap, name);
        EXPECT_EQ(0, db->AddBbs(0, bbs));
        int32_t id = GetI32(bbs, Bbs::Id);
        SetText(bbs, Bbs::Name, Bbs::NameCap, name);
        EXPECT_EQ(0, db->UpdBbs(0, bbs, id));
        EXPECT_EQ(0, db->SelectLuser(0));
        EXPECT_EQ(0, db->SetBbs(0, id));
        return id;
    }
    void AddRule(int action, int order, int scope, uint32_t arg, const std::string& text) {
        unsigned char rule[Rule::Size] = {};
        SetU32(rule, Rule::Flags, 3);
        SetI16(rule, Rule::Action, int16_t(action));
        SetI16(rule, Rule::Order, int16_t(order));
        SetU32(rule, Rule::Arg, arg);
        SetText(rule, Rule::Name, Rule::NameCap, "regel\t" + std::to_string(order));
        SetText(rule, Rule::ActionText, Rule::ActionTextCap, text);
        ASSERT_EQ(0, db->AddRule(0, rule, scope)) << db->LastErrorLine();
    }
    void AddCond(int field, const std::string& value) {
        unsigned char cond[Cond::Size] = {};
        SetU32(cond, Cond::Flags, 2);
        SetI16(cond, Cond::Field, int16_t(field));
        SetI16(cond, Cond::Compare, Cond::Contains);
        SetText(cond, Cond::Text, Cond::TextCap, value);
        ASSERT_EQ(0, db->AddCond(0, cond));
    }
    void AddEntry(int scope, const std::string& key, int32_t conf = 0) {
        unsigned char senr[Senr::Size] = {};
        SetText(senr, Senr::Key, Senr::KeyCap, key);
        SetI32(senr, Senr::ConfId, conf);
        ASSERT_EQ(0, db->AddSenr(0, senr, scope)) << db->LastErrorLine();
    }
    // A LysKOM service with folders, conferences, memberships, rules with
    // conditions and entries, a move rule and send lists.
    int32_t FillLysKOM() {
        int32_t id = MakeStore(Bbs::LysKOM, "KOM");
        std::vector<unsigned char> own(User::Size);
        db->GetSlotUser(0, own.data());
        int32_t me = GetI32(own.data(), User::Id);
        // Made first, as an import makes it: a rule's entries are listed
        // in the order of their conferences.
        EXPECT_EQ(0, db->AddMailBox(0, "Arkiv", false, false, 0));
        int32_t archive = 0;
        for (int i = 0; i < db->CntMailBox(0); ++i) {
            unsigned char box[Conf::Size];
            EXPECT_EQ(i, db->GetMailBox(0, box, i, false));
            if (GetText(box, Conf::Name, Conf::NameCap) == "Arkiv") archive = GetI32(box, Conf::Id);
        }
        unsigned char group[Group::Size] = {};
        SetText(group, Group::Name, Group::NameCap, "Datorer");
        SetI32(group, Group::Owner, me);
        EXPECT_EQ(0, db->AddGroup(0, group, false));
        unsigned char conf[Conf::Size] = {};
        SetText(conf, Conf::Name, Conf::NameCap, "Linux");
        SetI32(conf, Conf::Number, 17);
        EXPECT_EQ(0, db->AddConf(0, conf, false, GetI32(group, Group::Id)));
        int32_t linux = GetI32(conf, Conf::Id);
        EXPECT_EQ(0, db->JoinConf(0, conf, me, false, false));
        unsigned char loco[Loco::Size];
        EXPECT_EQ(0, db->GetLocoKey(0, loco, linux));
        SetI32(loco, Loco::Next, 1234);
        SetI32(loco, Loco::OwnLimit, 50);
        SetBit(loco, Loco::Flags, Loco::OwnLimitBit, true);
        EXPECT_EQ(0, db->UpdLoco(0, loco, linux));
        std::memset(conf, 0, sizeof conf);
        SetText(conf, Conf::Name, Conf::NameCap, "Ej medlem");
        SetI32(conf, Conf::Number, 18);
        EXPECT_EQ(0, db->AddConf(0, conf, false, GetI32(group, Group::Id)));
        EXPECT_EQ(0, db->SetBbs(0, id));
        AddRule(Rule::CommentText, 1, 0, 0, "Tack!\nrad tv\xE5");
        AddCond(Cond::Subject, "*budget*");
        AddCond(Cond::AuthorName, "Bo");
        AddEntry(1, "vidare@example.org");
        AddEntry(1, "", linux);
        AddEntry(1, "", archive);  // an entry may name a mailbox too
        AddRule(Rule::MoveMail, 2, 0, uint32_t(archive), "");
        EXPECT_EQ(0, db->GetConfKey(0, conf, uint32_t(linux), 1, true));
        AddRule(Rule::IgnoreText, 1, 1, 0, "");
        AddCond(Cond::Body, "reklam");
        unsigned char send[Send::Size] = {};
        SetText(send, Send::Name, Send::NameCap, "V\xE4nner");
        EXPECT_EQ(0, db->AddSend(0, send));
        AddEntry(0, "bo@example.org");
        AddEntry(0, "", linux);
        std::memset(send, 0, sizeof send);
        SetText(send, Send::Name, Send::NameCap, "Tom");
        EXPECT_EQ(0, db->AddSend(0, send));
        unsigned char url[Url::Size] = {};
        SetI32(url, Url::BbsId, id);
        SetI32(url, Url::Time, 1700000000);
        SetText(url, Url::Description, Url::DescriptionCap, "Hem\tsida");
        SetText(url, Url::Link, Url::LinkCap, "https://example.org/");
        EXPECT_EQ(0, db->AddUrl(0, url)) << db->LastErrorLine();
        return id;
    }
    static std::string WithoutHeader(const std::string& file) {
        return file.substr(file.find("\r\n") + 2);
    }
};

TEST_F(Export, RoundTripGivesTheSameFile) {
    int32_t id = FillLysKOM();
    std::string first = dir + "/a.exp", second = dir + "/b.exp";
    ASSERT_EQ(0, db->ExportBbs(0, id, first.c_str())) << db->LastErrorLine();
    std::string a = ReadFile(first);
    EXPECT_NE(a.find("\r\n18\t0\t2\t0\t"), std::string::npos);  // the move rule ...
    EXPECT_NE(a.find("\tArkiv\r\n"), std::string::npos);      // ... names its mailbox
    EXPECT_NE(a.find("regel 1\tTack!\t"), std::string::npos); // no tab, first line only
    EXPECT_EQ(a.find("Ej medlem"), std::string::npos);         // no membership: not written
    EXPECT_NE(a.find("\r\n17\t1700000000\tHem sida\thttps://example.org/\r\n"), std::string::npos);
    auto recs = ReadRecords(first);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().type, EXP_COUNT);
    EXPECT_EQ(recs.back().Long(1), long(recs.size()));

    // Into a fresh database with a service of the same type.
    db->Close();
    db.reset();
    std::string firstDb = path;
    path = dir + "/t2.dbs";
    int32_t id2 = MakeStore(Bbs::LysKOM, "Annan");
    ASSERT_EQ(0, db->ImportBbs(0, id2, first.c_str(), true)) << db->LastErrorLine();
    ASSERT_EQ(0, db->ExportBbs(0, id2, second.c_str())) << db->LastErrorLine();
    std::string b = ReadFile(second);
    EXPECT_EQ(WithoutHeader(a), WithoutHeader(b));
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, bbs, id2));
    EXPECT_EQ(GetText(bbs, Bbs::Name, Bbs::NameCap), "KOM");
    // The move rule points at this database's own "Arkiv".
    ASSERT_EQ(0, db->SetBbs(0, id2));
    unsigned char rule[Rule::Size];
    ASSERT_EQ(0, db->GetRule(0, rule, 1, false, 0));
    unsigned char box[Conf::Size];
    ASSERT_EQ(0, db->GetConfKey(0, box, GetU32(rule, Rule::Arg), 1, false));
    EXPECT_EQ(GetText(box, Conf::Name, Conf::NameCap), "Arkiv");
    ExpectFileChecks(firstDb);
}

TEST_F(Export, ImportChecks) {
    static const struct {
        const char* what;
        const char* file;
        int result;
        const char* message;
    } cases[] = {
        // Without its header record or its closing count a file is foreign
        // or cut short: refused before anything of it is stored.
        {"empty", "", -1, "ImportBbs\nNo header record: not an export file"},
        {"another file", "# services\ntcpmux\t1/tcp\n0\tx\r\n99\t3\r\n", -1,
         "ImportBbs\nNo header record: not an export file"},
        {"a database", "\x04\x06\x61\x00\x01\x00\x01\x00", -1, "ImportBbs\nNo header record: not an export file"},
        {"cut before the count", "0\tx\ty\r\n1\tK\t0\th\t1\th\t1\t1\t1\t0\t0\t0\t0\r\n3\tA\t0\t0\r\n", -1,
         "ImportBbs\nNo record count at the end: the file is not whole"},
        {"wrong type", "0\tx\ty\r\n1\tPost\t1\th\t25\th2\t110\t30\t100\t0\t0\t0\t0\r\n99\t3\r\n", -1,
         "Record no 2 service type doesn't match"},
        {"misplaced service",
         "0\tx\ty\r\n3\tA\t0\t0\r\n1\tK\t0\th\t1\th\t1\t1\t1\t0\t0\t0\t0\r\n99\t4\r\n", -1,
         "Record no 3 is misplaced"},
        {"short", "0\tx\r\n3\tA\t0\r\n99\t3\r\n", -1, "Record no 2 is to short"},
        {"illegal", "0\tx\r\n42\tx\r\n99\t3\r\n", -1, "Record no 2 illegal record id"},
        {"not a number", "0\tx\r\nx6\tx\r\n99\t3\r\n", -1, "Record no 2 illegal record id"},
        {"count", "0\tx\ty\r\n99\t7\r\n", 0, "Number of records doesn't match record count"},
        {"text without author", "0\tx\r\n6\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t\t\r\n9\tS\t0\t0\r\n99\t4\r\n", 0,
         nullptr},
    };
    int32_t id = MakeStore(Bbs::LysKOM, "KOM");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = dir + "/c.exp";
        WriteFile(file, c.file);
        size_t before = asker.Asked().size();
        EXPECT_EQ(c.result, db->ImportBbs(0, id, file.c_str(), true));
        auto asked = asker.Asked();
        if (c.message) {
            ASSERT_GT(asked.size(), before);
            EXPECT_EQ(asked.back().text, c.message);
        } else {
            EXPECT_EQ(asked.size(), before) << asked.back().text;
        }
    }
    // A text before any conference line has nowhere to go: the user is told
    // rather than left to believe the whole file came in.
    std::string texts = dir + "/t.exp";
    WriteFile(texts, cases[10].file);
    ASSERT_EQ(0, db->ImportBbs(0, id, texts.c_str(), false));
    ASSERT_FALSE(asker.Asked().empty());
    EXPECT_EQ(asker.Asked().back().text.rfind("1 texter i filen har inte l\xE4sts in", 0), 0u);

    // Refusing the question ends the import with nothing changed.
    std::string file = dir + "/q.exp";
    WriteFile(file, "0\tx\ty\r\n1\tNytt namn\t0\th\t1\th\t1\t1\t1\t0\t0\t0\t0\r\n99\t3\r\n");
    asker.Script({IDNO});
    EXPECT_EQ(-1, db->ImportBbs(0, id, file.c_str(), false));
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, bbs, id));
    EXPECT_EQ(GetText(bbs, Bbs::Name, Bbs::NameCap), "KOM");
}

// The export file is always a new file: an existing file or a link at the
// name is left alone, and a failed export leaves nothing behind.
TEST_F(Export, WritesOnlyANewFile) {
    int32_t id = MakeStore(Bbs::LysKOM, "KOM");
    std::string existing = dir + "/finns.exp", target = dir + "/m\xE5l", link = dir + "/l.exp";
    WriteFile(existing, "viktigt");
    WriteFile(target, "viktigt");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    for (const std::string& name : {existing, link, path}) {
        SCOPED_TRACE(name);
        size_t before = asker.Asked().size();
        EXPECT_EQ(-1, db->ExportBbs(0, id, name.c_str()));
        ASSERT_GT(asker.Asked().size(), before);
        EXPECT_NE(asker.Asked().back().text.find(std::strerror(EEXIST)), std::string::npos)
            << asker.Asked().back().text;
    }
    EXPECT_EQ(ReadFile(existing), "viktigt");
    EXPECT_EQ(ReadFile(target), "viktigt");
    std::string failed = dir + "/fel.exp";
    db->SetQuiet(true);
    EXPECT_EQ(-1, db->ExportBbs(0, id + 1000, failed.c_str()));
    db->SetQuiet(false);
    std::string good = dir + "/ny.exp";
    ASSERT_EQ(0, db->ExportBbs(0, id, good.c_str())) << db->LastErrorLine();
    struct stat st;
    ASSERT_EQ(0, ::stat(good.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".exp") != std::string::npos) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"finns.exp", "l.exp", "ny.exp"}));  // no temporary file left
}

// A job runs on its own thread, where its error line is kept: the caller
// gets it from the store once the job has ended.
TEST_F(Export, AJobsErrorReachesItsCaller) {
    int32_t id = MakeStore(Bbs::LysKOM, "KOM");
    std::string file = dir + "/j.exp";
    WriteFile(file, "0\tx\ty\r\n99\t2\r\n");
    db->StartImport(0, id + 1000, file, true);  // no such service
    EXPECT_EQ(-1, db->WaitJob());
    EXPECT_NE(db->JobError().find("cBbs::"), std::string::npos) << db->JobError();
    EXPECT_EQ(db->LastErrorLine(), "");  // this thread's own line says nothing of it
    db->StartImport(0, id, file, true);
    EXPECT_EQ(0, db->WaitJob());
    EXPECT_EQ(db->JobError(), "");
}

// A connection run's long transaction refuses both jobs with a message.
TEST_F(Export, RefusedDuringARun) {
    int32_t id = MakeStore(Bbs::LysKOM, "KOM");
    std::string file = dir + "/r.exp";
    ASSERT_EQ(0, db->BeginLong());
    EXPECT_EQ(-1, db->ExportBbs(0, id, file.c_str()));
    EXPECT_EQ(-1, db->ImportBbs(0, id, file.c_str(), true));
    ASSERT_EQ(0, db->CommitLong());
    EXPECT_EQ(asker.Asked().size(), 2u);
    EXPECT_EQ(asker.Asked()[0].text, kJobDuringRunText);
    // On the worker thread, afterwards.
    db->StartExport(0, id, file, true);
    EXPECT_EQ(0, db->WaitJob());
    EXPECT_TRUE(db->JobDone());
    EXPECT_FALSE(ReadFile(file).empty());
}

}  // namespace
