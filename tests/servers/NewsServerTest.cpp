// The private INN the news client tests use: a reader on 127.0.0.1 that may
// read, post and log in without a feed's transit mode; a second port that
// demands a log-in; case-sensitive test groups; groups added and articles
// with raw Latin-1 headers injected at run time; a reset that empties the
// groups; STARTTLS on both ports and a port that speaks TLS at once; a log
// of who tried to log in.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "servers/LineClient.h"
#include "servers/ServerProcess.h"

namespace {

// An NNTP session after the greeting (with implicit TLS: once the TLS
// handshake with caFile as the only trusted CA succeeded).
class cNntp {
public:
    // With a CA file the TLS handshake runs right after connecting and before the greeting is
    // read. If connecting or the handshake fails, greeting stays empty, so Code(greeting) is 0 and
    // a test that expects 200 fails there.
    explicit cNntp(int port, const std::string& caFile = "") {
        if (c.Connect(port) && (caFile.empty() || c.StartTls(caFile, "localhost")))
            greeting = c.ReadLine().value_or("");
    }
    // Reads the first three characters as a number; a reply that is empty or not numeric gives 0,
    // which matches no NNTP code a test expects.
    static int Code(const std::string& reply) { return std::atoi(reply.substr(0, 3).c_str()); }
    std::string Cmd(const std::string& line) { return c.Command(line); }
    int CmdCode(const std::string& line) { return Code(Cmd(line)); }
    // GROUP: "211 count first last name" as its numbers; count -1 when refused.
    struct cGroup {
        int code = 0;
        // These stay -1 unless the reply was 211, so a refused GROUP never looks like an empty
        // group with count 0.
        long count = -1, first = -1, last = -1;
    };
    cGroup Group(const std::string& name) {
        cGroup g;
        std::string reply = Cmd("GROUP " + name);
        g.code = Code(reply);
        // substr(4) skips "211 " and reads the numbers in order: "211 3 1 3 test.a" gives count 3,
        // first 1, last 3.
        if (g.code == 211) std::istringstream(reply.substr(4)) >> g.count >> g.first >> g.last;
        return g;
    }
    // A multi-line answer after a reply with the given code; empty otherwise.
    std::vector<std::string> Block(const std::string& line, int code) {
        // The dot-terminated block is read only after the expected code, so a refused command
        // returns an empty list and no read waits for a block.
        if (CmdCode(line) != code) return {};
        return c.ReadDotBlock().value_or(std::vector<std::string>{});
    }
    int Post(const std::string& article) {
        // Returns 0 when the server does not invite the article with 340, so callers comparing
        // with 240 or 441 see a failure.
        if (CmdCode("POST") != 340) return 0;
        std::string wire;
        std::istringstream in(article);
        std::string l;
        while (std::getline(in, l)) wire += (l.rfind(".", 0) == 0 ? "." : "") + l + "\r\n";
        // The lone "." ends the article; the next line is the verdict, such as 240 or 441.
        c.Send(wire + ".\r\n");
        return Code(c.ReadLine().value_or(""));
    }

    // Public so tests can call ReadDotBlock, StartTls and the peer checks on the same connection.
    cLineClient c;
    std::string greeting;
};

std::string Unique(const std::string& what) {
    static int n = 0;
    // The process id, the seconds and a per-process counter together keep subjects and Message-IDs
    // apart across runs and between calls within one second.
    return what + "-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-" + std::to_string(++n);
}

std::string Now() {
    char buffer[64];
    time_t t = time(nullptr);
    struct tm tm;
    // gmtime_r gives UTC, which matches the fixed "+0000" zone in the format.
    gmtime_r(&t, &tm);
    strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buffer;
}

class cNewsServerTest : public ::testing::Test {
protected:
    void SetUp() override { ORBALUX_REQUIRE_SERVER(news); }
    cNewsServer news;
};

TEST_F(cNewsServerTest, StaysOnLoopback) { ExpectLoopbackOnly(news.Process()); }

TEST_F(cNewsServerTest, ReaderWithoutTransitMode) {
    cNntp n(news.Port());
    EXPECT_EQ(cNntp::Code(n.greeting), 200) << n.greeting;
    EXPECT_NE(n.greeting.find("posting ok"), std::string::npos) << n.greeting;
    // GROUP works before MODE READER (no feeding peer sees transit mode) and
    // after it.
    EXPECT_EQ(n.Group("test.a").code, 211);
    EXPECT_EQ(n.CmdCode("MODE READER"), 200);
    EXPECT_EQ(n.CmdCode("NEWNEWS * 20000101 000000 GMT"), 230);
    // Drains the NEWNEWS list so that QUIT's reply, not a listed line, is read next.
    n.c.ReadDotBlock();
    EXPECT_EQ(n.CmdCode("QUIT"), 205);
}

TEST_F(cNewsServerTest, TestGroupsAreListedWithTheirCase) {
    cNntp n(news.Port());
    auto list = n.Block("LIST", 215);
    for (const char* g : cNewsServer::kGroups) {
        bool listed = std::any_of(list.begin(), list.end(),
                                  [&](const std::string& l) { return l.rfind(std::string(g) + " ", 0) == 0; });
        EXPECT_TRUE(listed) << g;
        EXPECT_EQ(n.Group(g).code, 211) << g;
    }
    // Names are case-sensitive: the lowercase spelling of test.Mixed is answered 411, no such
    // group.
    EXPECT_EQ(n.Group("test.mixed").code, 411);
}

TEST_F(cNewsServerTest, PostedArticleCanBeRead) {
    cNntp n(news.Port());
    // Counts are taken before posting, so the +1 checks hold whatever earlier tests left in the
    // groups.
    auto a = n.Group("test.a"), m = n.Group("test.Mixed");
    std::string subject = Unique("post");
    std::string article = "From: Poster <poster@example.com>\nNewsgroups: test.a,test.Mixed\nSubject: " + subject +
                          "\n\nfirst line\n.dot line\n";
    ASSERT_EQ(n.Post(article), 240);
    auto a2 = n.Group("test.a");
    EXPECT_EQ(a2.count, a.count + 1);
    auto m2 = n.Group("test.Mixed");
    EXPECT_EQ(m2.count, m.count + 1);
    // ARTICLE by number uses the group selected last; the GROUP just before selected test.Mixed,
    // and m2.last is its newest article.
    auto lines = n.Block("ARTICLE " + std::to_string(m2.last), 220);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Subject: " + subject), lines.end());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "first line");
    // The extra dot Post added must be gone again, so the body returns as written.
    EXPECT_EQ(lines.back(), ".dot line");
    // Refused: an unknown group alone.
    EXPECT_EQ(n.Post("From: p@example.com\nNewsgroups: test.nonesuch\nSubject: x\n\nx\n"), 441);
}

TEST_F(cNewsServerTest, LogInOnTheOpenPort) {
    struct cCase {
        const char* user;
        const char* password;
        int passCode;
        int groupAfter;  // a failed log-in takes the open access away
    };
    // A wrong password for a real user and an unknown user are treated alike: 481, and after that
    // GROUP gets 480.
    const cCase cases[] = {
        {"alice", "alice-pw", 281, 211},
        {"bob", "bob-pw", 281, 211},
        {"alice", "bob-pw", 481, 480},
        {"nobody", "x", 481, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // A new connection for each case, so a failed log-in in one case cannot affect the next.
        cNntp n(news.Port());
        EXPECT_EQ(n.Group("test.b").code, 211);
        // The user name alone is answered 381 even for an unknown user; only the password decides.
        EXPECT_EQ(n.CmdCode(std::string("AUTHINFO USER ") + c.user), 381);
        EXPECT_EQ(n.CmdCode(std::string("AUTHINFO PASS ") + c.password), c.passCode);
        EXPECT_EQ(n.Group("test.b").code, c.groupAfter);
    }
}

TEST_F(cNewsServerTest, LogInPortDemandsAuthinfo) {
    cNntp n(news.AuthPort());
    EXPECT_EQ(cNntp::Code(n.greeting), 200) << n.greeting;
    EXPECT_EQ(n.Group("test.a").code, 480);
    EXPECT_EQ(n.CmdCode("AUTHINFO USER bob"), 381);
    EXPECT_EQ(n.CmdCode("AUTHINFO PASS wrong"), 481);
    // A failed password leaves the connection still demanding a log-in.
    EXPECT_EQ(n.Group("test.a").code, 480);
    EXPECT_EQ(n.CmdCode("AUTHINFO USER bob"), 381);
    EXPECT_EQ(n.CmdCode("AUTHINFO PASS bob-pw"), 281);
    EXPECT_EQ(n.Group("test.a").code, 211);
    // Once logged in, a second AUTHINFO is refused with 502.
    EXPECT_EQ(n.CmdCode("AUTHINFO USER bob"), 502);
    std::string subject = Unique("authpost");
    EXPECT_EQ(n.Post("From: b@example.com\nNewsgroups: test.b\nSubject: " + subject + "\n\nafter log-in\n"), 240);
}

TEST_F(cNewsServerTest, GroupAddedAtRunTime) {
    std::string name = "test.Added" + std::to_string(getpid());
    std::string error;
    ASSERT_TRUE(news.AddGroup(name, 'y', &error)) << error;
    cNntp n(news.Port());
    auto g = n.Group(name);
    EXPECT_EQ(g.code, 211);
    // A newly created group starts empty.
    EXPECT_EQ(g.count, 0);
    EXPECT_EQ(n.Post("From: p@example.com\nNewsgroups: " + name + "\nSubject: " + Unique("new") + "\n\nx\n"), 240);
    EXPECT_EQ(n.Group(name).count, 1);
    // A name containing a blank is refused, so AddGroup returns false.
    EXPECT_FALSE(news.AddGroup("bad name", 'y'));
}

TEST_F(cNewsServerTest, InjectedArticlesKeepRawHeaders) {
    struct cCase {
        const char* what;
        std::string headers;  // besides Path, Newsgroups, Date, Message-ID
        std::string body;     // after the empty line
    };
    const cCase cases[] = {
        {"raw Latin-1 From and Subject", "From: K\xe5lle <k@example.com>\nSubject: R\xe4ksm\xf6rg\xe5s\n", "br\xf6\x64\n"},
        {"no body lines", "From: h@example.com\nSubject: headers only\n", ""},
        {"a 5,000-byte line", "From: l@example.com\nSubject: long line\n", std::string(5000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cNntp n(news.Port());
        auto before = n.Group("test.b");
        // A fresh Message-ID for each case, so the article can be fetched by that ID below.
        std::string id = "<" + Unique("inject") + "@test.invalid>";
        std::string article = "Path: elsewhere.test.invalid!not-for-mail\nNewsgroups: test.b\nDate: " + Now() +
                              "\nMessage-ID: " + id + "\n" + c.headers + "\n" + c.body;
        std::string error;
        // The article goes on the inject script's standard input; on failure, error holds the
        // script's own output.
        ASSERT_TRUE(news.Inject(article, &error)) << error;
        EXPECT_EQ(n.Group("test.b").count, before.count + 1);
        auto lines = n.Block("ARTICLE " + id, 220);
        ASSERT_FALSE(lines.empty());
        std::string text;
        // Lines are joined with "\n", so each expected header can be searched for as a whole line
        // ending in "\n".
        for (auto& l : lines) text += l + "\n";
        // The header lines and the body come back byte for byte.
        std::istringstream headers(c.headers);
        std::string h;
        while (std::getline(headers, h)) EXPECT_NE(text.find(h + "\n"), std::string::npos) << h;
        // The body is everything after the first empty line. For "no body lines" the text ends in
        // "\n\n", so substr at the end gives "", which equals the empty body.
        EXPECT_EQ(text.substr(text.find("\n\n") + 2), c.body);
    }
    // Refused, and said so: no Message-ID; no empty line after the headers
    // (innd: "437 No body").
    const std::string refused[] = {
        "Path: x!y\nFrom: a@example.com\nNewsgroups: test.b\nSubject: no id\nDate: " + Now() + "\n\nbody\n",
        "Path: x!y\nFrom: a@example.com\nNewsgroups: test.b\nSubject: no body\nDate: " + Now() + "\nMessage-ID: <" +
            Unique("nobody") + "@test.invalid>\n",
    };
    for (const auto& article : refused) {
        std::string error;
        EXPECT_FALSE(news.Inject(article, &error)) << article;
        // A refused injection must also say why.
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(cNewsServerTest, ResetEmptiesTheGroups) {
    cNntp before(news.Port());
    // An article is posted first so the reset has something to empty; the session ends before the
    // reset.
    ASSERT_EQ(before.Post("From: p@example.com\nNewsgroups: test.a\nSubject: " + Unique("reset") + "\n\nx\n"), 240);
    before.Cmd("QUIT");
    int port = news.Port();
    ASSERT_TRUE(news.Reset()) << news.Process().Error();
    // Reset fails when a restart prints different ports, and clients keep using the same port.
    EXPECT_EQ(news.Port(), port);
    cNntp n(news.Port());
    for (const char* g : cNewsServer::kGroups) {
        auto group = n.Group(g);
        EXPECT_EQ(group.code, 211) << g;
        EXPECT_EQ(group.count, 0) << g;
    }
}

// ---- TLS

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    // Matches a whole line exactly, so "STARTTLS" is not found inside a longer capability.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(cNewsServerTest, StartTlsOnBothPorts) {
    const std::string ca = news.Process().CaFile();
    // Both the open port and the log-in port must offer the upgrade.
    for (int port : {news.Port(), news.AuthPort()}) {
        SCOPED_TRACE(port);
        cNntp n(port);
        ASSERT_EQ(cNntp::Code(n.greeting), 200) << n.greeting;
        EXPECT_TRUE(HasLine(n.Block("CAPABILITIES", 101), "STARTTLS"));
        // After 382 the TLS handshake runs on the same connection.
        ASSERT_EQ(n.CmdCode("STARTTLS"), 382);
        ASSERT_TRUE(n.c.StartTls(ca, "localhost")) << n.c.Error();
        EXPECT_EQ(n.c.VerifyResult(), X509_V_OK);
        // The peer must present the good certificate, whose SHA-256 is read from the instance's
        // tls/good.sha256.
        EXPECT_EQ(n.c.PeerSha256(), news.Process().Fingerprint(eTestCert::Good));
        // No new greeting; the capabilities are asked again and the upgrade is gone.
        auto capabilities = n.Block("CAPABILITIES", 101);
        EXPECT_FALSE(HasLine(capabilities, "STARTTLS"));
        // Either form of the AUTHINFO capability is accepted.
        EXPECT_TRUE(HasLine(capabilities, "AUTHINFO USER SASL") || HasLine(capabilities, "AUTHINFO USER"));
        EXPECT_EQ(n.CmdCode("AUTHINFO USER alice"), 381);
        EXPECT_EQ(n.CmdCode("AUTHINFO PASS alice-pw"), 281);
        EXPECT_EQ(n.Group("test.a").code, 211);
    }
}

TEST_F(cNewsServerTest, NntpsPortSpeaksTlsAtOnce) {
    const std::string ca = news.Process().CaFile();
    cNntp n(news.NntpsPort(), ca);
    ASSERT_EQ(cNntp::Code(n.greeting), 200) << n.greeting << " " << n.c.Error();
    EXPECT_EQ(n.c.PeerSha256(), news.Process().Fingerprint(eTestCert::Good));
    EXPECT_NE(n.c.PeerIssuer().find("Orbalux Test CA"), std::string::npos) << n.c.PeerIssuer();
    // On a connection that is already encrypted, STARTTLS is no longer offered.
    EXPECT_FALSE(HasLine(n.Block("CAPABILITIES", 101), "STARTTLS"));
    EXPECT_EQ(n.Group("test.a").code, 211);
    std::string subject = Unique("tlspost");
    EXPECT_EQ(n.Post("From: t@example.com\nNewsgroups: test.a\nSubject: " + subject + "\n\nover TLS\n"), 240);

    // Trusted only through the test CA, and only for this machine's names.
    cLineClient other;
    ASSERT_TRUE(other.Connect(news.NntpsPort()));
    // The CA is trusted, but a name the certificate does not carry still fails verification.
    EXPECT_FALSE(other.StartTls(ca, "news.example.com"));
    EXPECT_EQ(other.VerifyResult(), X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(cNewsServerTest, LogsTellWhoTriedToLogIn) {
    auto& server = news.Process();
    // Records each log-in log's size now, so only lines written after this point are counted.
    auto mark = server.LoginLogMark();
    {
        cNntp n(news.AuthPort());
        EXPECT_EQ(n.CmdCode("AUTHINFO USER bob"), 381);
        EXPECT_EQ(n.CmdCode("AUTHINFO PASS wrong"), 481);
        n.Cmd("QUIT");
    }
    // Polls every 20 ms for up to 5000 ms for "user=<bob>"; a wrong password still counts as an
    // attempt.
    EXPECT_TRUE(server.LoginAttempted("bob", mark, 5000));
    {
        cNntp n(news.NntpsPort(), server.CaFile());
        EXPECT_EQ(n.CmdCode("AUTHINFO USER alice"), 381);
        EXPECT_EQ(n.CmdCode("AUTHINFO PASS alice-pw"), 281);
    }
    EXPECT_TRUE(server.LoginAttempted("alice", mark, 5000));
    {
        cNntp n(news.Port());
        EXPECT_EQ(n.CmdCode("AUTHINFO USER mallory"), 381);
        n.Cmd("QUIT");
    }
    // A short wait, because the expected answer is false and the full wait is always spent; a user
    // name without PASS must leave no entry.
    EXPECT_FALSE(server.LoginAttempted("mallory", mark, 300)) << "a user name alone is no attempt";
}

}  // namespace
