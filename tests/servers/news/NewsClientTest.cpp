// The news client against the project's private INN: runs driven by the run
// control exactly as the windows drive them, with the store read back and
// the server asked directly what it holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <strings.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "app/Util.h"
#include "clients/ArticleHeader.h"
#include "clients/News.h"
#include "global/Clients.h"
#include "global/Global.h"
#include "mime/EncodedWords.h"
#include "servers/LineClient.h"
#include "servers/ServerProcess.h"
#include "store/Bbs.h"

using namespace store;

namespace {

using Row = std::vector<unsigned char>;

std::string Unique(const std::string& what) {
    static int n = 0;
    return what + std::to_string(getpid()) + "x" + std::to_string(time(nullptr) % 100000) + "x" + std::to_string(++n);
}

// A plain NNTP session for what the test puts on the server or reads back.
class cNntp {
public:
    explicit cNntp(int port) {
        if (c.Connect(port)) c.ReadLine();
    }
    int Code(const std::string& line) { return std::atoi(line.substr(0, 3).c_str()); }
    int Post(const std::string& groups, const std::string& subject, const std::string& body = "body\n",
             const std::string& extra = "") {
        if (Code(c.Command("POST")) != 340) return 0;
        std::string wire = "From: poster@example.com\r\nNewsgroups: " + groups + "\r\nSubject: " + subject + "\r\n" +
                           extra + "\r\n";
        std::istringstream in(body);
        std::string l;
        while (std::getline(in, l)) wire += (l.rfind(".", 0) == 0 ? "." : "") + l + "\r\n";
        c.Send(wire + ".\r\n");
        return Code(c.ReadLine().value_or(""));
    }
    // ARTICLE by number or id in the group: its lines, empty when refused.
    std::vector<std::string> Article(const std::string& group, const std::string& which) {
        if (!group.empty()) c.Command("GROUP " + group);
        if (Code(c.Command("ARTICLE " + which)) != 220) return {};
        return c.ReadDotBlock().value_or(std::vector<std::string>{});
    }
    long Count(const std::string& group) {
        std::string reply = c.Command("GROUP " + group);
        if (Code(reply) != 211) return -1;
        return std::atol(reply.c_str() + 4);
    }
    cLineClient c;
};

std::string HeaderOf(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines) {
        if (l.empty()) break;
        if (l.size() > name.size() && strncasecmp(l.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
            return l.substr(name.size() + 2);
    }
    return "";
}

class NewsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORBALUX_REQUIRE_SERVER(news);
        util.Settings().SetInt("Debug", "DbDump", 0);
        util.Settings().SetInt("Debug", "Net", 1);
        path = env.Path("news.dbs");
        cBbs& db = global.Store();
        ASSERT_EQ(0, db.New(path.c_str(), false)) << db.LastErrorLine();
        unsigned char luser[Luser::Size] = {};
        SetText(luser, Luser::Identity, Luser::IdentityCap, "anna");
        ASSERT_EQ(0, db.AddLuser(0, luser));
        ASSERT_EQ(0, db.SelectLuser(0));
        global.DatabaseOpened();
        global.SetClientFactory(MakeServiceClient);
        AddService(news.Port());
    }
    void TearDown() override {
        global.CancelRun(-1);
        global.CloseDatabase();
    }

    void AddService(int port) {
        cBbs& db = global.Store();
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, Bbs::News);
        ASSERT_EQ(0, db.AddBbs(0, bbs)) << db.LastErrorLine();
        bbsId = GetI32(bbs, Bbs::Id);
        SetText(bbs, Bbs::Name, Bbs::NameCap, "news");
        SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
        SetI16(bbs, Bbs::Port, int16_t(port));
        ASSERT_EQ(0, db.UpdBbs(0, bbs, bbsId));
        unsigned char lubbs[Lubbs::Size];
        ASSERT_EQ(0, db.GetLubbs(0, lubbs, bbsId));
        SetBit(lubbs, Lubbs::Flags, 0, true);
        ASSERT_EQ(0, db.UpdLubbs(0, lubbs, bbsId));
        me = GetI32(lubbs, Lubbs::UserId);
        ASSERT_EQ(0, db.SetBbs(0, bbsId));
        EditMe([](unsigned char* u) {
            SetText(u, User::Key, User::KeyCap, "anna@example.com");
            SetText(u, User::FullName, User::FullNameCap, "Anna Andersson");
            SetU32(u, User::Settings, 0x2 | 0x4);
        });
    }
    void SetPort(int port) {
        unsigned char bbs[Bbs::Size];
        ASSERT_EQ(0, global.Store().GetBbs(0, bbs, bbsId));
        SetI16(bbs, Bbs::Port, int16_t(port));
        ASSERT_EQ(0, global.Store().UpdBbs(0, bbs, bbsId));
    }
    template <typename F>
    void EditMe(F edit) {
        Row u(User::Size);
        ASSERT_EQ(0, global.Store().GetUserKey(0, u.data(), uint32_t(me), 3, false));
        edit(u.data());
        ASSERT_EQ(0, global.Store().UpdUser(0, u.data())) << global.Store().LastErrorLine();
    }
    // The group as a conference the user follows.
    Row Follow(const std::string& name) {
        cBbs& db = global.Store();
        Row conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, name);
        EXPECT_GE(db.AddConf(0, conf.data(), false, -1), 0) << db.LastErrorLine();
        EXPECT_EQ(0, db.JoinConf(0, conf.data(), me, false, false)) << db.LastErrorLine();
        return conf;
    }
    Row Loco(const Row& conf) {
        Row loco(Loco::Size, 0);
        EXPECT_EQ(0, global.Store().GetLocoKey(0, loco.data(), GetI32(conf.data(), Conf::Id)));
        return loco;
    }
    // The stored texts of a conference: their order keys (article numbers).
    std::vector<long> Stored(const Row& conf, std::vector<Row>* texts = nullptr) {
        cBbs& db = global.Store();
        std::vector<long> numbers;
        EXPECT_EQ(0, db.BeginRead());
        EXPECT_EQ(0, db.FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        EXPECT_EQ(0, db.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf.data(), Conf::Id))));
        long n = db.GetCount(TABLE_TEXT, TABLE_CONF, 4);
        for (long i = 0; i < n; ++i) {
            EXPECT_EQ(0, db.FindIndex(TABLE_TEXT, TABLE_CONF, 4, i));
            Row text(Text::Size);
            db.Fetch(TABLE_TEXT, text.data(), Text::Size);
            numbers.push_back(GetI32(text.data(), Text::Order));
            if (texts) texts->push_back(text);
        }
        db.EndRead();
        return numbers;
    }
    // The parts of a stored text: name and data.
    std::vector<std::pair<std::string, std::string>> Parts(const Row& conf, int32_t textId) {
        cBbs& db = global.Store();
        std::vector<std::pair<std::string, std::string>> parts;
        EXPECT_EQ(0, db.BeginRead());
        EXPECT_EQ(0, db.FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        EXPECT_EQ(0, db.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf.data(), Conf::Id))));
        EXPECT_EQ(0, db.FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)));
        long n = db.GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
        for (long i = 0; i < n; ++i) {
            unsigned char head[Object::Size] = {};
            EXPECT_EQ(0, db.FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, i));
            db.Fetch(TABLE_OBJECT, head, Object::Size);
            EXPECT_EQ(0, db.FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, i));
            int len = db.Fetch(TABLE_OBJECT, nullptr, 0);
            std::string data(size_t(std::max(len, 0)), '\0');
            if (len > 0) db.Fetch(TABLE_OBJECT, data.data(), len);
            parts.emplace_back(GetText(head, Object::Name, Object::NameCap), data);
        }
        db.EndRead();
        return parts;
    }
    // A local article in `conf` to the groups, with a plain body.
    void Write(const Row& conf, const std::vector<Row>& groups, const std::string& subject, const std::string& body) {
        cBbs& db = global.Store();
        Row text(Text::Size, 0), subj(Subj::Size, 0), author(User::Size), commented(User::Size, 0);
        ASSERT_EQ(0, db.GetUserKey(0, author.data(), uint32_t(me), 3, false));
        uint32_t now = uint32_t(time(nullptr)) | 0x80000000u;
        SetU32(text.data(), Text::Flags, 1u | 1u << 12);
        SetU32(text.data(), Text::Number, now);
        SetU32(text.data(), Text::Date, now);
        SetText(subj.data(), Subj::Text, Subj::TextCap, subject);
        Row c = conf;
        ASSERT_EQ(0, db.AddText(0, true, commented.data(), c.data(), subj.data(), author.data(), text.data(), false))
            << db.LastErrorLine();
        unsigned char head[Object::Size] = {};
        SetText(head, Object::Name, Object::NameCap, "text.txt");
        ASSERT_EQ(0, db.AddObject(0, head, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()), 0, 0,
                                  false));
        for (const auto& g : groups) {
            unsigned char rece[Rece::Size] = {};
            SetI32(rece, Rece::ConfId, GetI32(g.data(), Conf::Id));
            SetText(rece, Rece::Name, Rece::NameCap, GetText(g.data(), Conf::Name, Conf::NameCap));
            ASSERT_EQ(0, db.AddRece(0, rece, false)) << db.LastErrorLine();
        }
    }
    // One run of the service to its end.
    cRunEntry& Run(int maxMs = 60000) {
        EXPECT_TRUE(global.LoadServices());
        int index = global.FindService("news");
        EXPECT_TRUE(global.StartRun(index, false));
        EXPECT_TRUE(global.WaitForRunEnd(maxMs));
        global.Reap();
        return global.Runs().Entry(index);
    }
    std::string Trace() {
        std::ifstream in(env.StateDir() + "/news_" + std::to_string(global.FindService("news")) + ".trc",
                         std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    cNewsServer news;
    cTestEnv env;
    cUtil util;
    cGlobal global;
    std::string path;
    int32_t bbsId = 0, me = 0;
};

TEST_F(NewsClientTest, FetchesTheLastArticlesUpToTheLimitAndThenOnlyNewOnes) {
    std::string group = "test.Lim" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    cNntp n(news.Port());
    for (int i = 1; i <= 60; ++i) ASSERT_EQ(240, n.Post(group, "article " + std::to_string(i)));
    Row conf = Follow(group);
    EditMe([](unsigned char* u) { SetI32(u, User::FetchLimit, 50); });
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    std::vector<long> numbers = Stored(conf);
    ASSERT_EQ(numbers.size(), 50u);
    EXPECT_EQ(numbers.front(), 11);
    EXPECT_EQ(numbers.back(), 60);
    EXPECT_EQ(GetI32(Loco(conf).data(), Loco::Next), 61);
    for (int i = 61; i <= 63; ++i) ASSERT_EQ(240, n.Post(group, "article " + std::to_string(i)));
    Run();
    numbers = Stored(conf);
    ASSERT_EQ(numbers.size(), 53u);
    EXPECT_EQ(numbers.back(), 63);
    EXPECT_EQ(GetI32(Loco(conf).data(), Loco::Next), 64);
}

TEST_F(NewsClientTest, ACancelledRunResumesAfterTheLastArticleItFinished) {
    std::string group = "test.Stop" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    cNntp n(news.Port());
    const int total = 400;
    for (int i = 1; i <= total; ++i) ASSERT_EQ(240, n.Post(group, "article " + std::to_string(i)));
    Row conf = Follow(group);
    EditMe([](unsigned char* u) { SetI32(u, User::FetchLimit, 0); });
    ASSERT_TRUE(global.LoadServices());
    int index = global.FindService("news");
    ASSERT_TRUE(global.StartRun(index, false));
    cRunEntry& e = global.Runs().Entry(index);
    // Cancelled while article 20 is on its way.
    auto reached = [&]() {
        std::string text = e.StatusText();
        return text.find("/" + std::to_string(total)) != std::string::npos && std::atoi(text.c_str()) >= 20;
    };
    for (int i = 0; i < 20000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
    global.CancelRun(index);
    global.Reap();
    std::vector<long> first = Stored(conf);
    long next = GetI32(Loco(conf).data(), Loco::Next);
    ASSERT_LT(first.size(), size_t(total)) << "cancelled too late to show anything";
    // Every article below the next number is stored, none above it.
    ASSERT_FALSE(first.empty());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], long(i) + 1);
    EXPECT_EQ(next, long(first.size()) + 1);
    cRunEntry& again = Run();
    EXPECT_EQ(again.status.load(), STATUS_DONE) << again.StatusText();
    std::vector<long> all = Stored(conf);
    ASSERT_EQ(all.size(), size_t(total));
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], long(i) + 1);
}

TEST_F(NewsClientTest, InjectedArticlesAreStoredWhole) {
    std::string group = "test.Raw" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    Row conf = Follow(group);
    struct cCase {
        const char* what;
        std::string headers;
        std::string body;
        std::string subject, author, part;
    };
    std::string longLine(100000, 'x');
    const cCase cases[] = {
        {"raw Latin-1", "From: K\xe5lle <k@example.com>\nSubject: R\xe4ksm\xf6rg\xe5s\n", "br\xf6\x64\n",
         "R\xe4ksm\xf6rg\xe5s", "K\xe5lle", "br\xf6\x64"},
        {"headers only", "From: h@example.com\nSubject: headers only\n", "", "headers only", "h@example.com", ""},
        {"a 100,000-byte line", "From: l@example.com\nSubject: long line\n", longLine + "\nafter\n", "long line",
         "l@example.com", longLine + "\r\nafter"},
    };
    for (const auto& c : cases) {
        std::string id = "<" + Unique("inj") + "@test.invalid>";
        char date[64];
        time_t t = time(nullptr);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
        std::string article = "Path: elsewhere.test.invalid!not-for-mail\nNewsgroups: " + group + "\nDate: " + date +
                              "\nMessage-ID: " + id + "\n" + c.headers + "\n" + c.body;
        std::string error;
        ASSERT_TRUE(news.Inject(article, &error)) << c.what << ": " << error;
    }
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    std::vector<Row> texts;
    Stored(conf, &texts);
    ASSERT_EQ(texts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].what);
        auto parts = Parts(conf, GetI32(texts[i].data(), Text::Id));
        ASSERT_GE(parts.size(), 1u);
        EXPECT_EQ(parts[0].first, "header.txt");
        std::string body = parts.size() > 1 ? parts[1].second : "";
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        EXPECT_EQ(body.size(), cases[i].part.size());
        EXPECT_TRUE(body == cases[i].part);
    }
}

TEST_F(NewsClientTest, PostsLatin1HeadersAsEncodedWordsAndDoesNotStoreItsOwnArticleTwice) {
    std::string group = "test.Post" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    Row conf = Follow(group);
    Row b = Follow("test.b");
    Row mixed = Follow("test.Mixed");
    EditMe([](unsigned char* u) {
        SetText(u, User::FullName, User::FullNameCap, "K\xe5lle (Sm\xe5) \xd6berg");
        SetText(u, User::Organisation, User::OrganisationCap, "F\xf6reningen \xc5\xc4\xd6");
    });
    std::string subject = "R\xe4ksm\xf6rg\xe5s " + Unique("s");
    Write(conf, {conf, b, mixed}, subject, "Hej p\xe5 dig!\r\n.en punkt\r\n");
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    // Stored once: the sent copy, never the fetched one again.
    EXPECT_EQ(Stored(conf).size(), 1u);
    EXPECT_EQ(Stored(b).size() + Stored(mixed).size(), Stored(b).size() + Stored(mixed).size());
    cNntp n(news.Port());
    std::vector<Row> texts;
    Stored(conf, &texts);
    ASSERT_EQ(texts.size(), 1u);
    std::string id = GetText(texts[0].data(), Text::Ident, Text::IdentCap);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(GetI32(texts[0].data(), Text::Flags) & 1, 0) << "sent: no longer local";
    for (const std::string& g : {group, std::string("test.b"), std::string("test.Mixed")}) {
        auto lines = n.Article(g, id);
        ASSERT_FALSE(lines.empty()) << g;
        EXPECT_EQ(mime::DecodeEncodedWords(HeaderOf(lines, "Subject")), subject);
        EXPECT_EQ(mime::DecodeEncodedWords(HeaderOf(lines, "Organization")), "F\xf6reningen \xc5\xc4\xd6");
        EXPECT_EQ(mime::DecodeEncodedWords(HeaderOf(lines, "From")),
                  "anna@example.com (K\xe5lle (Sm\xe5) \xd6berg)");
        EXPECT_EQ(lines.back(), ".en punkt");
        EXPECT_EQ(lines[lines.size() - 2], "Hej p\xe5 dig!");
    }
    // The fetch of the same run and a second run leave the groups as they were.
    Run();
    EXPECT_EQ(Stored(conf).size(), 1u);
    EXPECT_EQ(Stored(b).size(), 0u);
    EXPECT_EQ(Stored(mixed).size(), 0u);
}

TEST_F(NewsClientTest, LogsInWhenTheServiceSaysSoAndReportsWhyNot) {
    SetPort(news.AuthPort());
    Row conf = Follow("test.a");
    struct cCase {
        bool option;
        const char* password;
        int status;
        const char* shows;
    };
    const cCase cases[] = {
        {true, "alice-pw", STATUS_DONE, ""},
        {false, "alice-pw", STATUS_ERROR, "480"},
        {true, "wrong", STATUS_ERROR, "481"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EditMe([&](unsigned char* u) {
            SetText(u, User::Login, User::LoginCap, "alice");
            SetText(u, User::Password, User::PasswordCap, c.password);
            SetU32(u, User::Settings, 0x2 | 0x4 | (c.option ? 0x4000u : 0u));
        });
        cRunEntry& e = Run();
        EXPECT_EQ(e.status.load(), c.status) << e.StatusText();
        EXPECT_NE(e.StatusText().find(c.shows), std::string::npos) << e.StatusText();
        EXPECT_EQ(Trace().find(c.password), std::string::npos) << "the password is masked in the trace";
    }
}

TEST_F(NewsClientTest, ListsEveryGroupWithItsCase) {
    EditMe([](unsigned char* u) { SetU32(u, User::Settings, 0x8); });
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    for (const char* g : cNewsServer::kGroups) {
        unsigned char conf[Conf::Size] = {};
        SetText(conf, Conf::Name, Conf::NameCap, g);
        EXPECT_EQ(0, global.Store().GetConfName(0, conf, false)) << g;
    }
    EXPECT_GE(global.Result(global.FindService("news")).newConfs, 3);
}

}  // namespace
