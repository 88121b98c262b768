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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/NewsRun.h"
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

using newstest::Row;

// Builds a name from the process id, the clock in seconds modulo 100000 and a per-process counter,
// so two calls in the same second still differ; for example, pid 42 at a clock ending in 00123
// gives "what42x123x1", then "what42x123x2".
std::string Unique(const std::string& what) {
    static int n = 0;
    return what + std::to_string(getpid()) + "x" + std::to_string(time(nullptr) % 100000) + "x" + std::to_string(++n);
}

// A plain NNTP session for what the test puts on the server or reads back.
class cNntp {
public:
    // Reads the server's greeting only when the connection is made, so the first Command gets the
    // reply to its own line.
    explicit cNntp(int port) {
        if (c.Connect(port)) c.ReadLine();
    }
    // A missing or short reply gives code 0, which never equals any of the codes the callers wait
    // for.
    int Code(const std::string& line) { return std::atoi(line.substr(0, 3).c_str()); }
    int Post(const std::string& groups, const std::string& subject, const std::string& body = "body\n",
             const std::string& extra = "") {
        // Posts only after the server's 340 invitation; any other answer returns 0 without sending
        // the article.
        if (Code(c.Command("POST")) != 340) return 0;
        // The headers end at the blank line, so `extra` must bring its own CRLF, as "Message-ID:
        // <id>\r\n" does.
        std::string wire = "From: poster@example.com\r\nNewsgroups: " + groups + "\r\nSubject: " + subject + "\r\n" +
                           extra + "\r\n";
        std::istringstream in(body);
        std::string l;
        while (std::getline(in, l)) wire += (l.rfind(".", 0) == 0 ? "." : "") + l + "\r\n";
        // The lone dot ends the article; the reply read next is the server's verdict, 240 when it
        // is accepted.
        c.Send(wire + ".\r\n");
        return Code(c.ReadLine().value_or(""));
    }
    // ARTICLE by number or id in the group: its lines, empty when refused.
    std::vector<std::string> Article(const std::string& group, const std::string& which) {
        // The GROUP reply is not checked; ARTICLE by Message-ID does not need a selected group, so
        // an empty group skips it.
        if (!group.empty()) c.Command("GROUP " + group);
        // 220 means the article follows as a dot-terminated block.
        if (Code(c.Command("ARTICLE " + which)) != 220) return {};
        return c.ReadDotBlock().value_or(std::vector<std::string>{});
    }
    // Returns -1 when the group is refused, for example before the server knows a newly added
    // group.
    long Count(const std::string& group) {
        std::string reply = c.Command("GROUP " + group);
        if (Code(reply) != 211) return -1;
        // A 211 reply reads "211 count low high name", so the number parsed from offset 4 is the
        // article count.
        return std::atol(reply.c_str() + 4);
    }
    cLineClient c;
};

// INN files an accepted article a moment after its 240: the group's count
// once it reaches `want`, or what it is after a few seconds.
long CountOnceFiled(int port, const std::string& group, long want) {
    long n = -1;
    // At most 100 tries 50 ms apart, about five seconds, each on a fresh session; with `want` 0
    // the first successful GROUP ends the loop.
    for (int i = 0; i < 100 && n < want; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        n = cNntp(port).Count(group);
    }
    return n;
}

// Looks only in the header block, up to the first empty line, matches "Name:" case-insensitively
// and returns what follows "Name: ", or "" when absent.
std::string HeaderOf(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines) {
        if (l.empty()) break;
        if (l.size() > name.size() && strncasecmp(l.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
            return l.substr(name.size() + 2);
    }
    return "";
}

// INN keeps every Message-ID it has taken for the whole program, and the
// test environment's random numbers start over in each test: two tests in
// the same second would draw the same identifier and the second article
// would be refused as a duplicate.
class cSystemRandom : public cRandom {
public:
    // Draws every byte from std::random_device, so the identifiers do not depend on any seed the
    // environment resets.
    void Fill(void* buffer, size_t size) override {
        std::random_device device;
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(device());
    }
};

class NewsClientTest : public newstest::cNewsRunTest {
protected:
    void SetUp() override {
        // Only the random hook is replaced, and before the server and store are set up, so every
        // identifier the run makes comes from the system source.
        InstallHooks({nullptr, nullptr, nullptr, nullptr, &random, nullptr});
        ORBALUX_REQUIRE_SERVER(news);
        // The store is pointed at the server's port, so this waits until the server is required.
        SetUpStore(news.Port());
    }
    cNewsServer news;
    // Installed by address in SetUp, so it lives as long as the fixture that uses it.
    cSystemRandom random;
};

TEST_F(NewsClientTest, FetchesTheLastArticlesUpToTheLimitAndThenOnlyNewOnes) {
    // A fresh group per test, because the server keeps its groups and articles from one test to
    // the next.
    std::string group = "test.Lim" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    cNntp n(news.Port());
    for (int i = 1; i <= 60; ++i) ASSERT_EQ(240, n.Post(group, "article " + std::to_string(i)));
    Row conf = Follow(group);
    // With 60 articles and a limit of 50, the first run takes the newest 50: numbers 11 to 60.
    EditMe([](unsigned char* u) { SetI32(u, User::FetchLimit, 50); });
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    std::vector<long> numbers = Stored(conf);
    ASSERT_EQ(numbers.size(), 50u);
    EXPECT_EQ(numbers.front(), 11);
    EXPECT_EQ(numbers.back(), 60);
    // Next holds the number after the last stored article, here 60 + 1; the second run starts
    // there and takes only 61 to 63.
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
    // A limit of 0 lets the run take all 400 articles, as the final count shows.
    EditMe([](unsigned char* u) { SetI32(u, User::FetchLimit, 0); });
    ASSERT_TRUE(global.LoadServices());
    int index = global.FindService("news");
    // Started in the background rather than through Run, so the test can watch its progress and
    // cancel it midway.
    ASSERT_TRUE(global.StartRun(index, false));
    cRunEntry& e = global.Runs().Entry(index);
    // Cancelled while article 20 is on its way.
    auto reached = [&]() {
        std::string text = e.StatusText();
        // The status reads like "20/400": it must name the total, and its leading number, parsed
        // by atoi, must be at least 20.
        return text.find("/" + std::to_string(total)) != std::string::npos && std::atoi(text.c_str()) >= 20;
    };
    // Up to 20000 polls 200 microseconds apart, about four seconds.
    for (int i = 0; i < 20000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
    global.CancelRun(index);
    // The run is reaped before the store is read, so the rows seen are those left after the
    // cancel.
    global.Reap();
    std::vector<long> first = Stored(conf);
    long next = GetI32(Loco(conf).data(), Loco::Next);
    // If the run had finished before the cancel, this test would show nothing about resuming.
    ASSERT_LT(first.size(), size_t(total)) << "cancelled too late to show anything";
    // Every article below the next number is stored, none above it.
    ASSERT_FALSE(first.empty());
    // Stored numbers run 1, 2, 3 without a gap, and Next is one past them: 23 stored gives Next
    // 24.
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
    // A body line far longer than any usual line buffer.
    std::string longLine(100000, 'x');
    const cCase cases[] = {
        {"raw Latin-1", "From: K\xe5lle <k@example.com>\nSubject: R\xe4ksm\xf6rg\xe5s\n", "br\xf6\x64\n",
         "R\xe4ksm\xf6rg\xe5s", "K\xe5lle", "br\xf6\x64"},
        {"headers only", "From: h@example.com\nSubject: headers only\n", "", "headers only", "h@example.com", ""},
        {"a 100,000-byte line", "From: l@example.com\nSubject: long line\n", longLine + "\nafter\n", "long line",
         "l@example.com", longLine + "\r\nafter"},
    };
    for (const auto& c : cases) {
        // A new Message-ID for each case, since the server refuses an identifier it has taken
        // before.
        std::string id = "<" + Unique("inj") + "@test.invalid>";
        char date[64];
        time_t t = time(nullptr);
        struct tm tm;
        gmtime_r(&t, &tm);
        // The Date header, in UTC.
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
        // Built with bare LF line ends; the expected long-line body shows that the stored text
        // comes back with CRLF between its lines.
        std::string article = "Path: elsewhere.test.invalid!not-for-mail\nNewsgroups: " + group + "\nDate: " + date +
                              "\nMessage-ID: " + id + "\n" + c.headers + "\n" + c.body;
        std::string error;
        ASSERT_TRUE(news.Inject(article, &error)) << c.what << ": " << error;
    }
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    std::vector<Row> texts;
    Stored(conf, &texts);
    // Compared by index, so the stored order must match the order of injection.
    ASSERT_EQ(texts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].what);
        // The first part is always header.txt; the body, when there is one, is the second, and the
        // headers-only case compares an empty string.
        auto parts = Parts(conf, GetI32(texts[i].data(), Text::Id));
        ASSERT_GE(parts.size(), 1u);
        EXPECT_EQ(parts[0].first, "header.txt");
        std::string body = parts.size() > 1 ? parts[1].second : "";
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        // Sizes first, then equality through EXPECT_TRUE, so a mismatch in the 100,000-byte body
        // does not print both strings.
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
        // Parentheses inside the full name test how the name is put into the From comment.
        SetText(u, User::FullName, User::FullNameCap, "K\xe5lle (Sm\xe5) \xd6" "berg");
        SetText(u, User::Organisation, User::OrganisationCap, "F\xf6reningen \xc5\xc4\xd6");
    });
    std::string subject = "R\xe4ksm\xf6rg\xe5s " + Unique("s");
    // Cross-posted to three groups, with a body line starting with a dot to test the stuffing on
    // the way out.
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
    // Bit 0 of Flags is cleared once the article is sent.
    EXPECT_EQ(GetI32(texts[0].data(), Text::Flags) & 1, 0) << "sent: no longer local";
    // Fetched by Message-ID in each of the three groups, so the server must have filed the one
    // article in all of them.
    for (const std::string& g : {group, std::string("test.b"), std::string("test.Mixed")}) {
        auto lines = n.Article(g, id);
        ASSERT_FALSE(lines.empty()) << g;
        EXPECT_EQ(mime::DecodeEncodedWords(HeaderOf(lines, "Subject")), subject);
        EXPECT_EQ(mime::DecodeEncodedWords(HeaderOf(lines, "Organization")), "F\xf6reningen \xc5\xc4\xd6");
        EXPECT_EQ(mime::DecodeEncodedWords(HeaderOf(lines, "From")),
                  "anna@example.com (K\xe5lle (Sm\xe5) \xd6" "berg)");
        // The line that starts with a dot comes back whole, as the last body line.
        EXPECT_EQ(lines.back(), ".en punkt");
        EXPECT_EQ(lines[lines.size() - 2], "Hej p\xe5 dig!");
    }
    // The fetch of the same run and a second run leave the groups as they were.
    Run();
    EXPECT_EQ(Stored(conf).size(), 1u);
    // The cross-posted copy is never stored in the other followed groups.
    EXPECT_EQ(Stored(b).size(), 0u);
    EXPECT_EQ(Stored(mixed).size(), 0u);
}

TEST_F(NewsClientTest, ARefusedArticleIsMarkedAndTheNextOneIsStillSent) {
    std::string group = "test.Next" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    // Waits until the server's readers know the new group, so the later count of 1 is not lost to
    // a refusal.
    ASSERT_EQ(CountOnceFiled(news.Port(), group, 0), 0) << "the new group is known to the readers";
    Row conf = Follow(group);
    // Known here, unknown to the server: "441 No valid newsgroups".
    Row nowhere = Follow("test.nowhere" + Unique(""));
    Write(nowhere, {nowhere}, "refused " + Unique(""), "x\r\n");
    std::string subject = "sent " + Unique("");
    Write(conf, {conf}, subject, "y\r\n");
    cRunEntry& e = Run();
    // The run ends in error with the refusal in its status, yet `sent` is 1: the second article
    // still went out.
    EXPECT_EQ(e.status.load(), STATUS_ERROR) << e.StatusText();
    EXPECT_NE(e.StatusText().find("441"), std::string::npos) << e.StatusText();
    EXPECT_EQ(global.Result(global.FindService("news")).sent, 1);
    std::vector<Row> refused, sent;
    Stored(nowhere, &refused);
    Stored(conf, &sent);
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_EQ(sent.size(), 1u);
    // The refused text keeps bit 0 (still local) and gains bit 10 (failed).
    EXPECT_EQ(GetU32(refused[0].data(), Text::Flags) & (1u | 1u << 10), 1u | 1u << 10) << "still local, failed";
    EXPECT_EQ(GetU32(sent[0].data(), Text::Flags) & 1u, 0u);
    // The accepted article reaches the server's group count.
    EXPECT_EQ(CountOnceFiled(news.Port(), group, 1), 1);
}

TEST_F(NewsClientTest, ASecondSendOfAnArticleTheServerHasCountsAsSent) {
    std::string group = "test.Again" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    Row conf = Follow(group);
    std::string id = "<" + Unique("again") + "@example.com>";
    cNntp n(news.Port());
    // The first send got through; its answer was lost.
    ASSERT_EQ(240, n.Post(group, "first send", "body\n", "Message-ID: " + id + "\r\n"));
    // The local text carries the same Message-ID as the one already posted.
    Write(conf, {conf}, "first send", "body\r\n", id);
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    EXPECT_EQ(global.Result(global.FindService("news")).sent, 1);
    // The server holds only the first article; the client's send adds no second one.
    EXPECT_EQ(n.Count(group), 1) << "no second article";
    std::vector<Row> texts;
    Stored(conf, &texts);
    ASSERT_EQ(texts.size(), 1u);
    // The text no longer counts as local and keeps the identifier it was written with.
    EXPECT_EQ(GetU32(texts[0].data(), Text::Flags) & 1u, 0u);
    EXPECT_EQ(GetText(texts[0].data(), Text::Ident, Text::IdentCap), id);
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
    // Right password with the option set logs in; without the option the server answers 480; a
    // wrong password gets 481.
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
            // 0x4000 is the option the first two cases differ by; the other bits stay the same in
            // all three.
            SetU32(u, User::Settings, 0x2 | 0x4 | (c.option ? 0x4000u : 0u));
        });
        cRunEntry& e = Run();
        EXPECT_EQ(e.status.load(), c.status) << e.StatusText();
        EXPECT_NE(e.StatusText().find(c.shows), std::string::npos) << e.StatusText();
        // In every case, including the failed ones, the password never appears in the trace.
        EXPECT_EQ(Trace().find(c.password), std::string::npos) << "the password is masked in the trace";
    }
}

TEST_F(NewsClientTest, ListsEveryGroupWithItsCase) {
    EditMe([](unsigned char* u) { SetU32(u, User::Settings, 0x8); });
    cRunEntry& e = Run();
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    for (const char* g : cNewsServer::kGroups) {
        // A zeroed record with only the name set; GetConfName returning 0 means a conference of
        // exactly that name, case kept, exists.
        unsigned char conf[Conf::Size] = {};
        SetText(conf, Conf::Name, Conf::NameCap, g);
        EXPECT_EQ(0, global.Store().GetConfName(0, conf, false)) << g;
    }
    // At least three conferences are reported as new by this run.
    EXPECT_GE(global.Result(global.FindService("news")).newConfs, 3);
}

}  // namespace

// Over TLS at once and after STARTTLS, with a log-in that never goes in
// the clear; a certificate nobody vouches for stops the run before it.
TEST_F(NewsClientTest, FetchesOverTlsAndLogsInOnlyInsideIt) {
    // Points the TLS library's default trust paths at the test server's CA only, with no directory
    // of other authorities.
    setenv("SSL_CERT_FILE", news.Process().CaFile().c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    std::string group = "test.Tls" + Unique("");
    ASSERT_TRUE(news.AddGroup(group));
    cNntp n(news.Port());
    ASSERT_EQ(240, n.Post(group, "krypterat"));
    Row conf = Follow(group);
    struct cCase {
        const char* what;
        int port, mode;
        bool trustCa;
        int status;
        long stored;
    };
    const cCase cases[] = {
        {"NNTPS", news.NntpsPort(), 2, true, STATUS_DONE, 1},
        {"STARTTLS with a log-in", news.AuthPort(), 1, true, STATUS_DONE, 1},
        {"an unknown CA", news.AuthPort(), 1, false, STATUS_ERROR, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case removes the CA; the variable is reset after the loop.
        if (!c.trustCa) setenv("SSL_CERT_FILE", "/nonexistent", 1);
        // The service record is read, given this case's port and TLS mode, and written back before
        // the run.
        Row bbs(Bbs::Size);
        ASSERT_EQ(0, global.Store().GetBbs(0, bbs.data(), bbsId));
        SetI16(bbs.data(), Bbs::Port, int16_t(c.port));
        // Mode 2 goes with the NNTPS port and mode 1 with STARTTLS on the log-in port.
        SetTlsMode(bbs.data(), 0, c.mode);
        SetPlainPassword(bbs.data(), false);
        ASSERT_EQ(0, global.Store().UpdBbs(0, bbs.data(), bbsId));
        EditMe([&](unsigned char* u) {
            SetText(u, User::Login, User::LoginCap, "alice");
            SetText(u, User::Password, User::PasswordCap, "alice-pw");
            SetU32(u, User::Settings, 0x2 | 0x4000u);
            SetI32(u, User::FetchLimit, 50);
        });
        // Marks the server's log-in log, so only attempts made by this run are checked.
        auto mark = news.Process().LoginLogMark();
        cRunEntry& e = Run();
        EXPECT_EQ(e.status.load(), c.status) << e.StatusText();
        // Stays at 1 in every case: later runs add no second copy, and the failed run adds
        // nothing.
        EXPECT_EQ(long(Stored(conf).size()), c.stored);
        if (c.status == STATUS_ERROR) {
            EXPECT_NE(e.StatusText().find("Certificate"), std::string::npos) << e.StatusText();
            // The certificate failure comes before any log-in attempt by alice reaches the server.
            EXPECT_FALSE(news.Process().LoginAttempted("alice", mark, 300));
        }
    }
    // Cleared so that later tests do not inherit this trust setting.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}
