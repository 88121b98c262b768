// The news client against a scripted server, for what INN will not do on
// request: refusals in odd places, stray end markers, cut and stalled
// answers, absurd numbers, broken overview lines and header faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "clients/ArticleHeader.h"
#include "mime/Mime.h"
#include "support/FakeServer.h"
#include "support/NewsRun.h"

using namespace newstest;

namespace {

// An NNTP server in a few lines: the greeting, then one answer per
// command line from `answer` ("" closes the connection). Unknown commands
// get 500. Answers are sent as they are (CR LF included).
using cAnswers = std::function<std::string(const std::string& command)>;

// The script ends the session in four ways: when the greeting cannot be sent, on QUIT (after "205
// bye"), on an empty answer (the connection is closed), and on the answer "STALL", where it waits
// 10000 without replying and then ends. Any other answer is sent as it is.
cFakeServer::cScript Nntp(std::string greeting, cAnswers answer) {
    return [greeting, answer](cFakeSession& s) {
        if (!s.Send(greeting)) return;
        std::string line;
        while (s.ReadLine(line)) {
            if (line == "QUIT") {
                s.Send("205 bye\r\n");
                return;
            }
            std::string reply = answer(line);
            if (reply.empty()) {
                s.Close();
                return;
            }
            if (reply == "STALL") {
                s.Stall(10000);
                return;
            }
            s.Send(reply);
        }
    };
}

std::string Article(long n, const std::string& extraHeaders = "", const std::string& body = "body\r\n") {
    return "From: a@example.com\r\nSubject: article " + std::to_string(n) + "\r\nMessage-ID: <" +
           std::to_string(n) + "@fake.invalid>\r\nDate: 14 Dec 2026 10:00:00 GMT\r\n" + extraHeaders + "\r\n" + body;
}

// A group "fake.g" with articles first..last, no overview: the HEAD/BODY
// path. `override` answers a command first when it returns non-empty.
cAnswers PlainGroup(long first, long last, std::function<std::string(const std::string&)> override = {}) {
    // An override answer that is not empty wins. An empty one falls through to the ordinary group
    // answers.
    return [=](const std::string& c) -> std::string {
        if (override) {
            std::string r = override(c);
            if (!r.empty()) return r;
        }
        if (c == "MODE READER") return "200 reader\r\n";
        // The count, first and last numbers: PlainGroup(1, 3) answers "211 3 1 3 fake.g".
        if (c == "GROUP fake.g")
            return "211 " + std::to_string(last - first + 1) + " " + std::to_string(first) + " " +
                   std::to_string(last) + " fake.g\r\n";
        long n = 0;
        if (sscanf(c.c_str(), "HEAD %ld", &n) == 1) {
            std::string a = Article(n);
            // The article is cut after the CR LF of its last header line (find + 2), which drops
            // the blank line, and "." ends the HEAD answer.
            return "221 " + std::to_string(n) + "\r\n" + a.substr(0, a.find("\r\n\r\n") + 2) + ".\r\n";
        }
        if (sscanf(c.c_str(), "BODY %ld", &n) == 1) return "222 " + std::to_string(n) + "\r\nbody\r\n.\r\n";
        if (sscanf(c.c_str(), "ARTICLE %ld", &n) == 1)
            return "220 " + std::to_string(n) + "\r\n" + Article(n) + ".\r\n";
        return "500 what?\r\n";
    };
}

class NewsFakeTest : public cNewsRunTest {
protected:
    // The server is made first because the store is set up with its port. A test that serves again
    // in a loop must call CloseStore before Serve.
    void Serve(cFakeServer::cScript script) {
        server = std::make_unique<cFakeServer>(std::move(script));
        SetUpStore(server->Port());
        group = Follow("fake.g");
        EditMe([](unsigned char* u) { SetI32(u, User::FetchLimit, 0); });
    }
    // The group's Loco::Next, read from the store after a run.
    long Next() { return GetI32(Loco(group).data(), Loco::Next); }

    std::unique_ptr<cFakeServer> server;
    Row group;
};

TEST_F(NewsFakeTest, AGreetingOtherThan200Or201EndsTheRun) {
    Serve(Nntp("400 service temporarily unavailable\r\n", PlainGroup(1, 3)));
    cRunEntry& e = Run(20000);
    EXPECT_EQ(e.status.load(), STATUS_ERROR);
    EXPECT_NE(e.StatusText().find("400 service"), std::string::npos) << e.StatusText();
    EXPECT_TRUE(Stored(group).empty());
}

TEST_F(NewsFakeTest, ALogInThatTheServerRefusesIsTheError) {
    Serve(Nntp("200 hi\r\n", [](const std::string& c) -> std::string {
        // rfind(prefix, 0) == 0 is a prefix test, so every AUTHINFO USER line is refused.
        // Everything except the two commands below is told to log in first.
        if (c.rfind("AUTHINFO USER", 0) == 0) return "502 not for you\r\n";
        if (c == "MODE READER" || c == "CAPABILITIES") return "500 no\r\n";
        return "480 log in first\r\n";
    }));
    EditMe([](unsigned char* u) {
        SetText(u, User::Login, User::LoginCap, "anna");
        SetU32(u, User::Settings, 0x2 | 0x4000);
    });
    cRunEntry& e = Run(20000);
    EXPECT_EQ(e.status.load(), STATUS_ERROR);
    EXPECT_NE(e.StatusText().find("502 not for you"), std::string::npos) << e.StatusText();
    ASSERT_TRUE(server->WaitSessions(1));
    // The first and last occurrence of "AUTHINFO USER" are at the same place only if it was sent
    // once, so a refused log-in must not be retried.
    EXPECT_EQ(server->Received(0).find("AUTHINFO USER"), server->Received(0).rfind("AUTHINFO USER"))
        << "one log-in only";
}

// HEAD and BODY: which answers skip an article and which end the group.
TEST_F(NewsFakeTest, OnlyMissingArticlesAreSkippedTheRestEndsTheGroupWhereItIs) {
    struct cCase {
        const char* what;
        std::string head2, body2;  // answers for article 2; "" for the ordinary one
        std::vector<long> stored;
        long next;
    };
    // 423 and 430 skip article 2, so 1 and 3 are stored and Next is 4. 403 and 400 stop at article
    // 2, so only 1 is stored and Next stays 2.
    const cCase cases[] = {
        {"HEAD 423", "423 no such article\r\n", "", {1, 3}, 4},
        {"HEAD 430", "430 no such article\r\n", "", {1, 3}, 4},
        {"BODY 430 after HEAD 221", "", "430 gone\r\n", {1, 3}, 4},
        {"HEAD 403", "403 archive trouble\r\n", "", {1}, 2},
        {"BODY 400 after HEAD 221", "", "400 going down\r\n", {1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CloseStore();
        // `c` is captured by reference. A head2 or body2 of "" falls through to the ordinary
        // answer for article 2.
        Serve(Nntp("201 no posting\r\n", PlainGroup(1, 3, [&](const std::string& cmd) -> std::string {
            if (cmd == "HEAD 2") return c.head2;
            if (cmd == "BODY 2") return c.body2;
            return "";
        })));
        cRunEntry& e = Run(20000);
        EXPECT_EQ(Stored(group), c.stored);
        EXPECT_EQ(Next(), c.next);
        // Only the rows that skip article 2 store two articles, so the expected status can be
        // worked out from the size of `stored`.
        EXPECT_EQ(e.status.load(), c.stored.size() == 2 ? STATUS_DONE : STATUS_ERROR) << e.StatusText();
    }
}

TEST_F(NewsFakeTest, AStrayEndMarkerBeforeAReplyIsPassedOver) {
    Serve(Nntp("200 hi\r\n", PlainGroup(1, 2, [](const std::string& c) -> std::string {
        if (c == "MODE READER") return "200 reader\r\n.\r\n";  // a "." too many
        return "";
    })));
    cRunEntry& e = Run(20000);
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    EXPECT_EQ(Stored(group), (std::vector<long>{1, 2}));
}

TEST_F(NewsFakeTest, AnArticleCutOffIsNotStoredAndNotPassed) {
    // Half a body, then the connection closes.
    Serve([](cFakeSession& s) {
        s.Send("200 hi\r\n");
        std::string line;
        // Every line except BODY 2 gets PlainGroup's answer. That answer is never empty, so this
        // loop does not close on its own.
        auto plain = PlainGroup(1, 3);
        while (s.ReadLine(line)) {
            if (line == "BODY 2") {
                s.Send("222 2\r\nfirst half of the bo");
                s.Close();
                return;
            }
            s.Send(plain(line));
        }
    });
    cRunEntry& e = Run(20000);
    EXPECT_EQ(e.status.load(), STATUS_ERROR);
    EXPECT_EQ(Stored(group), (std::vector<long>{1}));
    // Next stays at 2: the cut article is neither stored nor passed.
    EXPECT_EQ(Next(), 2);
}

TEST_F(NewsFakeTest, AServerThatStallsTimesOut) {
    // A network timeout of 2 is set, so the run gives up before the script's stall on HEAD 2 ends.
    util.Settings().SetInt("Net", "Timeout", 2);
    Serve(Nntp("200 hi\r\n", PlainGroup(1, 3, [](const std::string& c) -> std::string {
        return c == "HEAD 2" ? "STALL" : "";
    })));
    cRunEntry& e = Run(30000);
    EXPECT_EQ(e.status.load(), STATUS_TIMEOUT) << e.StatusText();
    EXPECT_EQ(Stored(group), (std::vector<long>{1}));
    EXPECT_EQ(Next(), 2);
}

TEST_F(NewsFakeTest, NumbersNoArticleCanHaveEndTheGroup) {
    // Three GROUP answers: a huge last number, a negative first number, and a word in place of the
    // count.
    for (const char* reply : {"211 5 1 99999999999 fake.g\r\n", "211 5 -3 7 fake.g\r\n", "211 five\r\n"}) {
        SCOPED_TRACE(reply);
        CloseStore();
        std::string r = reply;
        Serve(Nntp("200 hi\r\n", PlainGroup(1, 3, [r](const std::string& c) { return c == "GROUP fake.g" ? r : ""; })));
        cRunEntry& e = Run(20000);
        EXPECT_EQ(e.status.load(), STATUS_ERROR);
        EXPECT_TRUE(Stored(group).empty());
        // Next stays 0, and the check below shows that no HEAD was sent for a range that was
        // refused.
        EXPECT_EQ(Next(), 0);
        ASSERT_TRUE(server->WaitSessions(1));
        EXPECT_EQ(server->Received(0).find("HEAD"), std::string::npos);
    }
}

// With overview data the listed articles come by pipelined ARTICLE
// requests; a line that cannot be read makes every number of the range be
// asked for, so nothing is lost to it.
TEST_F(NewsFakeTest, OverviewLinesDecideWhatIsAskedForUnlessOneIsBroken) {
    struct cCase {
        const char* what;
        std::string overview;
        std::vector<long> asked;
    };
    auto line = [](long n) {
        // The overview fields are tab-separated: number, subject, from, date, Message-ID, empty
        // references, 10 bytes and 1 line.
        return std::to_string(n) + "\tarticle " + std::to_string(n) + "\ta@example.com\t14 Dec 2026 10:00:00 GMT\t<" +
               std::to_string(n) + "@fake.invalid>\t\t10\t1\r\n";
    };
    // With gaps only the listed 2 and 4 are asked for. A line with no fields, or numbers out of
    // order, makes the client ask for all of 1..5.
    const cCase cases[] = {
        {"gaps", line(2) + line(4), {2, 4}},
        {"a line without fields", line(2) + "garbage\r\n" + line(4), {1, 2, 3, 4, 5}},
        {"numbers out of order", line(4) + line(2), {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CloseStore();
        std::string over = c.overview;
        Serve(Nntp("200 hi\r\n", PlainGroup(1, 5, [over](const std::string& cmd) -> std::string {
            if (cmd == "CAPABILITIES") return "101 caps\r\nVERSION 2\r\nREADER\r\nOVER\r\n.\r\n";
            if (cmd == "OVER 1-5") return "224 overview\r\n" + over + ".\r\n";
            long n = 0;
            // Articles other than 2 and 4 get 423. Articles 2 and 4 fall through to PlainGroup, so
            // in every case exactly 2 and 4 are stored and Next is last + 1 = 6.
            if (sscanf(cmd.c_str(), "ARTICLE %ld", &n) == 1 && n != 2 && n != 4) return "423 no\r\n";
            return "";
        })));
        cRunEntry& e = Run(20000);
        EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
        EXPECT_EQ(Stored(group), (std::vector<long>{2, 4}));
        EXPECT_EQ(Next(), 6);
        ASSERT_TRUE(server->WaitSessions(1));
        std::string sent = server->Received(0);
        std::vector<long> asked;
        // Collects the number after each "ARTICLE " (8 characters) in what the server received, in
        // the order it was sent.
        for (size_t p = sent.find("ARTICLE "); p != std::string::npos; p = sent.find("ARTICLE ", p + 1))
            asked.push_back(std::atol(sent.c_str() + p + 8));
        EXPECT_EQ(asked, c.asked);
    }
}

// Header faults: whatever the header block holds, the article is stored
// with what could be read and the defaults for the rest.
TEST(ArticleHeaderTest, FaultyHeadersGiveDefaultsAndNeverMore) {
    mime::cMime mime(0);
    cArticleHeader h(mime, "Orbalux 1.0");
    h.Reset(true);
    for (const char* line : {"no colon at all", ":", "From:", "Subject: =?ISO-8859-1?Q?R=E4ksm=F6rg=E5s?= [2/3]",
                             "Newsgroups: a.b, c.d,,a.b\tE.F", "References: <x@y> <last@z>", "Lines: 99999999999999",
                             "\tcontinued without a line before"})
        h.AddLine(line);
    h.AddLine("X-Long: " + std::string(10000, 'v'));
    h.Finish(1234, "Avs\xe4ndare saknas", "Messageid saknas");
    EXPECT_EQ(GetText(h.Author(), User::Key, User::KeyCap), "???");
    EXPECT_EQ(GetText(h.Author(), User::FullName, User::FullNameCap), "Avs\xe4ndare saknas");
    EXPECT_EQ(GetI32(h.Text(), Text::Date), 1234);
    EXPECT_EQ(h.MessageId(), "Messageid saknas");
    EXPECT_EQ(GetI32(h.Text(), Text::Number), cArticleHeader::MessageIdNumber("Messageid saknas"));
    // The encoded word is decoded to Latin-1 bytes, and the trailing "[2/3]" gives part 2 of 3.
    EXPECT_EQ(h.Subject(), "R\xe4ksm\xf6rg\xe5s [2/3]");
    EXPECT_EQ(h.PartialNumber(), 2);
    EXPECT_EQ(h.PartialTotal(), 3);
    // Separators may be commas, spaces or tabs. Empty names and the repeated a.b are dropped, and
    // the case is kept.
    EXPECT_EQ(h.Groups(), (std::vector<std::string>{"a.b", "c.d", "E.F"}));
    // The comment ident is the last id in References.
    EXPECT_EQ(GetText(h.Text(), Text::CommentIdent, Text::IdentCap), "<last@z>");
    EXPECT_NE(h.Raw().find(std::string(10000, 'v')), std::string::npos) << "the raw block keeps the long line";
}

}  // namespace
