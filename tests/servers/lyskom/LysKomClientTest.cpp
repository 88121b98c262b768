// The LysKOM client against the real lyskomd: log-in (alone on the server,
// a wrong password), listings, fetching in both modes with limits,
// comments, anonymous texts and letters, and what the server's read state
// says afterwards. The other persons are raw sessions of the tests' own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "TestEnv.h"
#include "app/Util.h"
#include "clients/SrvThread.h"
#include "global/Global.h"
#include "servers/KomSession.h"
#include "servers/ServerProcess.h"
#include "store/Bbs.h"

using namespace store;

namespace {

// Counter behind Unique; each call raises it by one, so no two calls within one test process
// return the same name.
int gNames = 0;
std::string Repeat(char c, size_t n) { return std::string(n, c); }
// Joins the text, the process id and the counter: in process 4711 the third call, Unique("Fika"),
// gives "Fika 4711-3". Distinct names keep each test's conferences and persons apart from those of
// earlier tests and of other processes on the same server.
std::string Unique(const std::string& what) {
    return what + " " + std::to_string(getpid()) + "-" + std::to_string(++gNames);
}

// Fixture for one run of the LysKOM service against the test server. SetUp makes a new store and a
// server person. AddService must come before Run, Entry, Trace or SetFetchLimit, because those
// find the service by the name "KOM" or use bbsId, which AddService sets.
class LysKomClientTest : public ::testing::Test {
protected:
    // LysKomFetchTest checks HasFatalFailure and IsSkipped after calling this, so the server
    // requirement on the first line or any failed assertion ends SetUp early.
    void SetUp() override {
        ORBALUX_REQUIRE_SERVER(kom);
        util.Settings().SetInt("Debug", "DbDump", 0);
        util.Settings().SetInt("Debug", "Net", 1);
        path = env.Path("kom.dbs");
        cBbs& db = global.Store();
        // Creates a new store file at the test's own path; on failure the store's last error line
        // is printed.
        ASSERT_EQ(0, db.New(path.c_str(), false)) << db.LastErrorLine();
        // The buffer starts zeroed, so every field that is not set below stays zero in the new
        // local user.
        unsigned char luser[Luser::Size] = {};
        SetText(luser, Luser::Identity, Luser::IdentityCap, "anna");
        SetText(luser, Luser::Password, Luser::PasswordCap, "pw");
        ASSERT_EQ(0, db.AddLuser(0, luser)) << db.LastErrorLine();
        // The local user must be selected before DatabaseOpened and before any slot-based read or
        // write below.
        ASSERT_EQ(0, db.SelectLuser(0));
        global.DatabaseOpened();
        std::string error;
        // The returned person number is used later as the service's login name, key and number; a
        // value of 0 or less means the server refused, and the error text explains why.
        person = kom.CreatePerson(Unique("Anna"), password, &error);
        ASSERT_GT(person, 0) << error;
    }
    void TearDown() override {
        // Stops any run still going before the store closes, because a Run that timed out returns
        // while the service is still running.
        global.CancelRun(-1);
        global.CloseDatabase();
    }

    // The LysKOM service "KOM" on the test server, logged in as `person`.
    void AddService(uint32_t options, const std::string& pw) {
        cBbs& db = global.Store();
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, Bbs::LysKOM);
        ASSERT_EQ(0, db.AddBbs(0, bbs)) << db.LastErrorLine();
        // AddBbs has written the new id into the buffer; it is read back here before the other
        // fields are changed.
        int32_t id = GetI32(bbs, Bbs::Id);
        SetText(bbs, Bbs::Name, Bbs::NameCap, "KOM");
        SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
        SetI16(bbs, Bbs::Port, int16_t(kom.Port()));
        ASSERT_EQ(0, db.UpdBbs(0, bbs, id));
        unsigned char lubbs[Lubbs::Size];
        ASSERT_EQ(0, db.GetLubbs(0, lubbs, id));
        SetBit(lubbs, Lubbs::Flags, 0, true);
        ASSERT_EQ(0, db.UpdLubbs(0, lubbs, id));
        unsigned char user[User::Size];
        ASSERT_EQ(0, db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false)) << db.LastErrorLine();
        // The login and the key are the person number as text: person 7 logs in as "7".
        std::string number = std::to_string(person);
        SetText(user, User::Login, User::LoginCap, number);
        SetText(user, User::Password, User::PasswordCap, pw);
        SetText(user, User::Key, User::KeyCap, number);
        SetI32(user, User::Number, person);
        SetBit(user, User::Flags, User::NumericBit, true);
        SetU32(user, User::Settings, options);
        ASSERT_EQ(0, db.UpdUser(0, user)) << db.LastErrorLine();
        // Kept for SetFetchLimit, SetOptions, Write and for reselecting slot 3 after the store is
        // reopened.
        bbsId = id;
        ASSERT_TRUE(global.LoadServices());
        // Slot 3 looks at what the runs stored.
        ASSERT_EQ(0, db.SetBbs(3, id));
    }

    // The service's "texts per conference" limit (0: none).
    void SetFetchLimit(int limit) {
        unsigned char user[User::Size], lubbs[Lubbs::Size];
        cBbs& db = global.Store();
        ASSERT_EQ(0, db.GetLubbs(0, lubbs, bbsId));
        ASSERT_EQ(0, db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false));
        SetI32(user, User::FetchLimit, limit);
        ASSERT_EQ(0, db.UpdUser(0, user));
    }

    // One run of the service; false when it did not end in time.
    bool Run(int seconds = 60) {
        int index = global.FindService("KOM");
        if (index < 0 || !global.StartRun(index, true)) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (global.Runs().runningCount.load() > 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            global.WaitForRunEnd(100);
        }
        // A final call with no wait once the count is zero, so the end of the finished run is
        // handled before the test reads its entry, result or trace.
        global.WaitForRunEnd(0);
        return true;
    }
    // Looks the index up by name on every call, so it stays correct after LoadServices has been
    // run again.
    cRunEntry& Entry() { return global.Runs().Entry(global.FindService("KOM")); }
    // Reads the whole trace file of the service, named lyskom_<index>.trc in the state directory.
    // A file that cannot be opened gives an empty string, so find checks on it fail instead of
    // crashing.
    std::string Trace() {
        std::ifstream in(env.StateDir() + "/lyskom_" + std::to_string(global.FindService("KOM")) + ".trc",
                         std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts occurrences that may overlap, since each search resumes one character after the last
    // match: Count("aaa", "aa") is 2.
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    cTestEnv env;
    cUtil util;
    cGlobal global;
    cLysKomServer kom;
    std::string path;
    // The person's real server password. AddService is given it, or a wrong one, separately.
    std::string password = "anna-pw";
    int person = 0;
    int32_t bbsId = 0;
};

// The service's user name is the person's number, so the run logs in as that person alone, with no
// other session of theirs on the server.
TEST_F(LysKomClientTest, LogsInAloneOnTheServerAndStoresTheServerInfo) {
    AddService(0, password);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    EXPECT_EQ(Entry().StatusText(), "");
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, global.Store().GetBbs(3, bbs, bbsId));
    // The protocol version and the four conference numbers are what this server reports; the run
    // stores them in the service record read back through slot 3.
    EXPECT_EQ(GetI32(bbs, Bbs::ProtoVersion), 11);
    EXPECT_EQ(GetI32(bbs, Bbs::PresConf), 1);
    EXPECT_EQ(GetI32(bbs, Bbs::PersPresConf), 2);
    EXPECT_EQ(GetI32(bbs, Bbs::MotdConf), 3);
    EXPECT_EQ(GetI32(bbs, Bbs::NewsConf), 4);
    std::string trace = Trace();
    // The log-in line in the trace shows the person number but masks the password as "*****", and
    // the next check makes sure the real password appears nowhere in the trace.
    EXPECT_NE(trace.find("1 62 " + std::to_string(person) + " *****"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(password), std::string::npos);
    EXPECT_NE(trace.find("1 83 1 0 0"), std::string::npos);
    EXPECT_NE(trace.find("1 55 "), std::string::npos);
}

TEST_F(LysKomClientTest, WrongPasswordIsReportedOnceAndNotRetried) {
    // Even with the stay and reconnect options, a refused password must end the run quickly:
    // within 10 seconds, with an error status, the server's message and exactly one log-in request
    // in the trace.
    AddService(OPT_STAY | OPT_RECONNECT, "not-" + password);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run(30));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(Entry().status.load(), STATUS_ERROR);
    EXPECT_NE(Entry().StatusText().find("Wrong or illegal password"), std::string::npos) << Entry().StatusText();
    EXPECT_EQ(Count(Trace(), "1 62 "), 1u);
}

}  // namespace

// ---- fetching -------------------------------------------------------------------------------

namespace {

// The number of a success reply "=REF NUMBER", 0 for anything else.
int ReplyNumber(const std::string& reply) {
    size_t blank = reply.find(' ');
    return !reply.empty() && reply[0] == '=' && blank != std::string::npos ? std::atoi(reply.c_str() + blank + 1) : 0;
}

// The administrator's session: creates conferences, members and texts.
class cKomAdmin {
public:
    // The session is built from the port first; the log-in happens in the constructor body and its
    // reply is stored rather than checked.
    explicit cKomAdmin(int port) : s(port) { login = s.Login(cLysKomServer::kAdmin, cLysKomServer::kAdminPassword); }
    // The type string is passed through unchanged. The tests use the default, "10000000" for a
    // read-protected conference and "00001000" for the conference of anonymous texts. A refusal
    // records a non-fatal failure and returns 0.
    int CreateConf(const std::string& name, const std::string& type = "00000000") {
        std::string reply = s.Request("88 " + KomHollerith(name) + " " + type + " 0 { }");
        if (!ReplyNumber(reply)) ADD_FAILURE() << "create-conf: " << reply;
        return ReplyNumber(reply);
    }
    // Adds the person to the conference; any reply that starts with '=' counts as success.
    bool AddMember(int conf, int person) {
        std::string reply = s.Request("100 " + std::to_string(conf) + " " + std::to_string(person) + " 100 0 00000000");
        return !reply.empty() && reply[0] == '=';
    }
    // A text to the recipients (recpt items), optionally a comment; 87 writes
    // it anonymously.
    int Write(const std::vector<int>& to, const std::string& subject, const std::string& body, int commentTo = 0,
              bool anonymous = false) {
        std::string misc;
        int items = 0;
        for (int r : to) {
            misc += " 0 " + std::to_string(r);
            ++items;
        }
        if (commentTo) {
            misc += " 2 " + std::to_string(commentTo);
            ++items;
        }
        std::string request = std::string(anonymous ? "87 " : "86 ") + KomHollerith(subject + "\n" + body) + " " +
                              std::to_string(items) + " {" + misc + " } 0 { }";
        return ReplyNumber(s.Request(request));
    }
    // The person's last read local number in the conference (query-read-texts-10).
    int LastRead(int person, int conf) {
        // Reads fourteen numbers after the first blank. By the reply layout, index 0 is the
        // position, 1 to 9 the time, 10 the conference, 11 the priority and 12 the last read
        // number. Fields missing from a short or failed reply read as 0.
        std::string reply = s.Request("98 " + std::to_string(person) + " " + std::to_string(conf));
        // "=1 position t1..t9 conf priority last-read ..."
        std::istringstream in(reply.substr(std::min(reply.find(' '), reply.size())));
        long v[14] = {};
        for (long& x : v) in >> x;
        return int(v[12]);
    }
    // Skips the Hollerith-coded name by its length. With the reply "=1 4HFika 00000000 17", 'H' is
    // at index 4 and the length is 4, so what remains is " 00000000 17", which gives type
    // "00000000" and highest 17. A reply with no 'H' gives -1.
    int Highest(int conf) {
        std::string reply = s.Request("78 " + std::to_string(conf));
        // "=1 NH<name> type highest"
        size_t h = reply.find('H');
        if (h == std::string::npos) return -1;
        // The length is the number right after the first blank, just before the 'H' found above.
        size_t len = std::strtoul(reply.c_str() + reply.find(' ') + 1, nullptr, 10);
        std::istringstream in(reply.substr(h + 1 + len));
        std::string type;
        int highest = -1;
        in >> type >> highest;
        return highest;
    }

    cKomSession s;
    std::string login;
};

}  // namespace

// Adds an administrator session to the base fixture, created only after the base SetUp succeeded
// and the server is present. The helpers read what runs stored through slot 3, which AddService
// selects.
class LysKomFetchTest : public LysKomClientTest {
protected:
    void SetUp() override {
        LysKomClientTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        admin = std::make_unique<cKomAdmin>(kom.Port());
        ASSERT_EQ(admin->login, "=1");
    }
    // Conferences (by number) that hold a stored copy of the text.
    std::vector<int32_t> Copies(int number) {
        int32_t confs[8];
        unsigned char text[Text::Size] = {};
        std::vector<int32_t> numbers;
        if (global.Store().GetTextGlobal(3, number, text, 0, confs, 8, false, false) != 0) return numbers;
        for (int32_t id : confs) {
            if (!id) continue;
            unsigned char conf[Conf::Size];
            if (global.Store().GetConfKey(3, conf, uint32_t(id), 1, false) == 0) numbers.push_back(GetI32(conf, Conf::Number));
        }
        return numbers;
    }
    // Returns the buffer, or nullptr when the text is not stored, so ASSERT_TRUE can test the
    // result directly.
    unsigned char* StoredText(int number, unsigned char* text) {
        std::memset(text, 0, Text::Size);
        return global.Store().GetTextGlobal(3, number, text, 0, nullptr, 0, false, false) == 0 ? text : nullptr;
    }
    // Gives "?" when the author's user record is not found, which makes the name checks fail with
    // a readable value.
    std::string AuthorName(const unsigned char* text) {
        unsigned char user[User::Size];
        if (global.Store().GetUserKey(3, user, uint32_t(GetI32(text, Text::Author)), 3, false) != 0) return "?";
        return GetText(user, User::FullName, User::FullNameCap);
    }
    // Closes the shared store first so a second, independent handle can open the file and verify
    // it. Every fault is collected through the callback, and the count must be 0. Tests call this
    // last, because the fixture's store is closed afterwards.
    void ExpectStoreChecks() {
        global.CloseDatabase();
        cBbs check;
        ASSERT_EQ(0, check.Open(path.c_str())) << check.LastErrorLine();
        ASSERT_EQ(0, check.BeginRead());
        std::string faults;
        long n = check.VerifyFile([&](const std::string& f) { faults += f + "\n"; });
        check.EndRead();
        check.Close();
        EXPECT_EQ(n, 0) << faults;
    }

    std::unique_ptr<cKomAdmin> admin;
};

// Two conferences with the person as member: a question, a comment on it, and one text sent to
// both. One run must store each text in its conferences, ask for each body once and leave the
// server's read marks at the highest local number.
TEST_F(LysKomFetchTest, UnreadModeFetchesEachTextOnceAndTheServerKnowsItRead) {
    int a = admin->CreateConf(Unique("Fika"));
    int b = admin->CreateConf(Unique("Lunch"));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(admin->AddMember(a, person));
    ASSERT_TRUE(admin->AddMember(b, person));
    int first = admin->Write({a}, "Kaffe", "Vem tar med kakor?");
    int answer = admin->Write({a}, "Kaffe", "Jag!", first);
    // The literal is split after \xe5 because "\xe5da" would be read as a single hex escape that
    // swallows the "da".
    int both = admin->Write({a, b}, "Till b\xe5""da", "En text i tv\xe5 m\xf6ten.");
    ASSERT_GT(first, 0);
    ASSERT_GT(answer, 0);
    ASSERT_GT(both, 0);
    AddService(OPT_FETCH_TEXTS, password);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    EXPECT_EQ(Copies(first), std::vector<int32_t>{a});
    EXPECT_EQ(Copies(answer), std::vector<int32_t>{a});
    std::vector<int32_t> bothCopies = Copies(both);
    // Sorted because Copies returns the store's order, which the test does not fix.
    std::sort(bothCopies.begin(), bothCopies.end());
    EXPECT_EQ(bothCopies, (std::vector<int32_t>{a, b}));
    // The text to two conferences came from the server once.
    EXPECT_EQ(Count(Trace(), "1 25 " + std::to_string(both) + " "), 1u);
    unsigned char text[Text::Size];
    ASSERT_TRUE(StoredText(answer, text));
    EXPECT_EQ(GetI32(text, Text::CommentNo), first);
    EXPECT_EQ(GetI32(text, Text::ChainStart), first);
    EXPECT_EQ(AuthorName(text).rfind("Administrat", 0), 0u) << AuthorName(text);
    // The person has read everything in both conferences as far as the server is concerned.
    EXPECT_EQ(admin->LastRead(person, a), admin->Highest(a));
    EXPECT_EQ(admin->LastRead(person, b), admin->Highest(b));
    // A second run finds nothing new.
    ASSERT_TRUE(Run());
    // The second run fetches nothing, because the server's read marks already cover every text.
    EXPECT_EQ(global.Result(global.FindService("KOM")).fetched, 0);
    ExpectStoreChecks();
}

// More texts than one window of requests: comments to texts of an earlier
// window and a deleted text inside a window.
TEST_F(LysKomFetchTest, AConferenceOfSeveralWindowsIsFetchedWhole) {
    // 150 texts in one conference. Each text from index 100 on comments on the one 90 places
    // earlier (text 120 comments on text 30), which the fetch already handled before it reaches
    // the commenting text. Text 70 is deleted before the run, so 149 texts are fetched.
    int a = admin->CreateConf(Unique("Arkiv"));
    ASSERT_TRUE(admin->AddMember(a, person));
    std::vector<int> texts;
    for (int i = 0; i < 150; ++i) {
        // For i = 100 this is texts[10], and for i = 149 it is texts[59].
        int commentTo = i >= 100 ? texts[size_t(i - 90)] : 0;
        texts.push_back(admin->Write({a}, "Nr " + std::to_string(i), "Text " + std::to_string(i), commentTo));
        ASSERT_GT(texts.back(), 0);
    }
    int deleted = texts[70];
    std::string reply = admin->s.Request("29 " + std::to_string(deleted));
    ASSERT_EQ(reply.rfind("=", 0), 0u) << reply;
    AddService(OPT_FETCH_TEXTS, password);
    // No per-conference limit, so every text in the conference is fetched.
    SetFetchLimit(0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    EXPECT_EQ(global.Result(global.FindService("KOM")).fetched, 149);
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(Copies(texts[size_t(i)]), i == 70 ? std::vector<int32_t>{} : std::vector<int32_t>{a}) << i;
    unsigned char text[Text::Size];
    ASSERT_TRUE(StoredText(texts[120], text));
    EXPECT_EQ(GetI32(text, Text::CommentNo), texts[30]);
    EXPECT_EQ(GetI32(text, Text::ChainStart), texts[30]);
    // Each status asked once: the commented texts were known from an
    // earlier window.
    std::string trace = Trace();
    // The line feeds on both sides match whole trace lines only, so the status request for text 30
    // is not confused with one for a number like 300.
    EXPECT_EQ(Count(trace, "\n1 90 " + std::to_string(texts[30]) + "\n"), 1u);
    // One status request per text that still exists: 150 less the deleted one.
    EXPECT_EQ(Count(trace, "\n1 90 "), 149u);
    EXPECT_EQ(admin->LastRead(person, a), admin->Highest(a));
    ExpectStoreChecks();
}

// A text stored in an earlier run that turns up in another conference is
// taken from the store: its status is asked, its body is not.
TEST_F(LysKomFetchTest, ATextStoredInAnEarlierRunIsNotFetchedAgain) {
    // The text goes to both conferences, but the person is a member only of the first during the
    // first run. After joining the second, the next run must add a copy there using the body
    // already in the store.
    int a = admin->CreateConf(Unique("Först"));
    int b = admin->CreateConf(Unique("Sedan"));
    ASSERT_TRUE(admin->AddMember(a, person));
    int both = admin->Write({a, b}, "Till b\xe5""da", "Samma text.\nTv\xe5 rader.");
    ASSERT_GT(both, 0);
    AddService(OPT_FETCH_TEXTS, password);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Copies(both), std::vector<int32_t>{a});
    ASSERT_TRUE(admin->AddMember(b, person));
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    std::vector<int32_t> copies = Copies(both);
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<int32_t>{a, b}));
    std::string trace = Trace();
    EXPECT_EQ(Count(trace, "\n1 90 " + std::to_string(both) + "\n"), 1u) << trace;
    // No body request for this text in the trace.
    EXPECT_EQ(Count(trace, "\n1 25 " + std::to_string(both) + " "), 0u) << trace;
    cBbs& db = global.Store();
    // Both stored copies, indexes 0 and 1, must each have exactly one object holding the original
    // body bytes and the administrator as author. With the last argument true, the object count
    // and data can then be read from slot 3.
    for (long copy : {0L, 1L}) {
        unsigned char text[Text::Size] = {}, header[Object::Size], data[256];
        ASSERT_EQ(0, db.GetTextGlobal(3, both, text, copy, nullptr, 0, false, true));
        ASSERT_EQ(db.CntObject(3), 1);
        // A negative length from GetObject is clamped to 0, so a failed read compares as an empty
        // body instead of building a string from a negative size.
        int len = db.GetObject(3, header, data, int(sizeof data), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size_t(std::max(len, 0))), "Samma text.\nTv\xe5 rader.");
        EXPECT_EQ(AuthorName(text).rfind("Administrat", 0), 0u) << AuthorName(text);
    }
    ExpectStoreChecks();
}

// Twenty texts in one conference with a limit of 5 per conference, seven letters to the person,
// and one anonymous text in a conference of type "00001000". Only the newest five texts (indexes
// 15 to 19) are stored, every letter is stored, yet the read mark still reaches the conference's
// highest number.
TEST_F(LysKomFetchTest, MembershipModeKeepsToTheLimitButNotInTheLetterbox) {
    int a = admin->CreateConf(Unique("Prat"));
    ASSERT_TRUE(admin->AddMember(a, person));
    std::vector<int> texts;
    for (int i = 0; i < 20; ++i) texts.push_back(admin->Write({a}, "Nummer " + std::to_string(i), "Text."));
    std::vector<int> letters;
    for (int i = 0; i < 7; ++i) letters.push_back(admin->Write({person}, "Brev " + std::to_string(i), "Hej."));
    int anonymousConf = admin->CreateConf(Unique("Anonymt"), "00001000");
    ASSERT_TRUE(admin->AddMember(anonymousConf, person));
    // The last argument makes Write use request 87, so the text is written anonymously.
    int anonymous = admin->Write({anonymousConf}, "Vem?", "Ingen vet.", 0, true);
    ASSERT_GT(anonymous, 0);
    AddService(OPT_FETCH_TEXTS | OPT_LIST_CONFS, password);
    SetFetchLimit(5);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(Copies(texts[i]).size(), i >= 15 ? 1u : 0u) << "text " << i;
    // Letters are stored in the conference whose number is the person's own: the letterbox has the
    // person's number.
    for (int letter : letters) EXPECT_EQ(Copies(letter), std::vector<int32_t>{person});
    unsigned char text[Text::Size];
    ASSERT_TRUE(StoredText(anonymous, text));
    // With no author on the server, the stored text gets the fixed author name checked here.
    EXPECT_EQ(AuthorName(text), "Anonym person");
    EXPECT_EQ(admin->LastRead(person, a), admin->Highest(a));
    // The server's special conferences got their flags; the news conference none.
    unsigned char conf[Conf::Size];
    // Conferences 1 to 4 are the presentation, person presentation, message of the day and news
    // conferences this server reports (see the first test). Under the mask 0x7000 each must carry
    // exactly the flag in this table: conference 1 gets 0x1000, and conference 4 gets none.
    const uint32_t special[] = {0x1000, 0x2000, 0x4000, 0};
    for (int n = 1; n <= 4; ++n) {
        ASSERT_EQ(0, global.Store().GetConfNumber(3, conf, n, false)) << n;
        EXPECT_EQ(GetU32(conf, Conf::Flags) & 0x7000, special[n - 1]) << n;
    }
    ExpectStoreChecks();
}

// ---- durability ------------------------------------------------------------------------------

namespace {

// Runs the service once in a child process, with the store at `path`, and
// kills the child with SIGKILL as soon as its trace shows `killAfter` text
// bodies asked for (0: lets the run end). The child's exit status.
int RunInChild(const std::string& path, const std::string& trace, int killAfter) {
    pid_t child = fork();
    if (child == 0) {
        cGlobal g;
        cBbs& db = g.Store();
        // The child opens the existing file, since the parent closed its own handle before
        // forking; it does not create a new store.
        if (db.Open(path.c_str()) < 0 || db.SelectLuser(0) < 0) _exit(3);
        g.DatabaseOpened();
        if (!g.LoadServices()) _exit(4);
        int index = g.FindService("KOM");
        if (index < 0 || !g.StartRun(index, true)) _exit(5);
        while (g.Runs().runningCount.load() > 0) g.WaitForRunEnd(100);
        g.WaitForRunEnd(0);
        _exit(g.CloseDatabase() ? 0 : 6);
    }
    int status = 0;
    if (killAfter > 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Every 2 ms, reads the whole trace file again and counts lines beginning with request 25.
        // It stops at the wanted count or after 60 seconds, whichever comes first, and then sends
        // SIGKILL.
        for (;;) {
            std::ifstream in(trace, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            std::string text = s.str();
            size_t bodies = 0;
            for (size_t at = text.find("\n1 25 "); at != std::string::npos; at = text.find("\n1 25 ", at + 1)) ++bodies;
            if (bodies >= size_t(killAfter) || std::chrono::steady_clock::now() > end) break;
            // A child that ends before the count is reached is reaped here, and its status is
            // returned without any kill.
            if (waitpid(child, &status, WNOHANG) == child) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill(child, SIGKILL);
    }
    // Reaps the child, whether killed or left to finish; a killed child's status shows the signal
    // rather than an exit code.
    waitpid(child, &status, 0);
    return status;
}

}  // namespace

// Sixty texts of 500 bytes each. Three runs in child processes: one killed after 7 body requests,
// one killed after 31, and a last one left to finish, which must exit 0. After the kills, the
// store must still pass verification, hold each text exactly once in the conference, and the
// server's read mark must be at the end.
TEST_F(LysKomFetchTest, AClientKilledMidFetchLosesNothingAndFetchesEachTextOnce) {
    int a = admin->CreateConf(Unique("Arkiv"));
    ASSERT_TRUE(admin->AddMember(a, person));
    std::vector<int> texts;
    for (int i = 0; i < 60; ++i) texts.push_back(admin->Write({a}, "Del " + std::to_string(i), Repeat('t', 500)));
    AddService(OPT_FETCH_TEXTS, password);
    SetFetchLimit(0);
    std::string trace = env.StateDir() + "/lyskom_" + std::to_string(global.FindService("KOM")) + ".trc";
    // The fixture's handle is closed so the children open the file on their own; it is reopened
    // below.
    ASSERT_TRUE(global.CloseDatabase());
    for (int killAfter : {7, 31, 0}) {
        int status = RunInChild(path, trace, killAfter);
        // Only the run that is not killed must end with exit code 0; the killed runs end by
        // signal.
        if (killAfter == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    // Reopening repeats SetUp's order: open, select the local user, announce the open store, load
    // the services and select the service in slot 3 for Copies.
    ASSERT_EQ(0, global.Store().Open(path.c_str())) << global.Store().LastErrorLine();
    ASSERT_EQ(0, global.Store().SelectLuser(0));
    global.DatabaseOpened();
    ASSERT_TRUE(global.LoadServices());
    ASSERT_EQ(0, global.Store().SetBbs(3, bbsId));
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Copies(texts[i]), std::vector<int32_t>{a}) << "text " << i;
    EXPECT_EQ(admin->LastRead(person, a), admin->Highest(a));
    ExpectStoreChecks();
}

// A text is written to another conference, and more than two seconds later the person's conference
// is added as a recipient. The stored date must be no later than the second in which the text was
// written, so it is not the time the recipient was added.
TEST_F(LysKomFetchTest, ARecipientAddedLaterLeavesTheTextsDateAlone) {
    int elsewhere = admin->CreateConf(Unique("Annanstans"));
    int a = admin->CreateConf(Unique("Hit"));
    ASSERT_TRUE(admin->AddMember(a, person));
    int text = admin->Write({elsewhere}, "Flyttad", "Kom hit sedan.");
    ASSERT_GT(text, 0);
    int64_t written = time(nullptr);
    // 2.1 seconds puts the later add in a later whole second than written, so a date taken from
    // the add would exceed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::string added = admin->s.Request("30 " + std::to_string(text) + " " + std::to_string(a) + " 0");
    ASSERT_EQ(added.substr(0, 1), "=") << added;
    AddService(OPT_FETCH_TEXTS, password);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    unsigned char stored[Text::Size];
    ASSERT_TRUE(StoredText(text, stored));
    EXPECT_LE(int64_t(GetU32(stored, Text::Date)), written);
    // The person is not a member of the first conference, so the only copy is in the one added
    // later.
    EXPECT_EQ(Copies(text), std::vector<int32_t>{a});
}

// ---- sending and commands ---------------------------------------------------------------------

#include "store/TextCreator.h"

namespace {

// A text's status as the server gives it (get-text-stat): the misc-info
// items as (type, value) and the aux items that are not deleted as (tag,
// data).
struct cKomStat {
    std::string reply;
    std::vector<std::pair<int, long>> misc;
    std::vector<std::pair<int, std::string>> aux;
    bool Has(int type, long value) const {
        return std::find(misc.begin(), misc.end(), std::make_pair(type, value)) != misc.end();
    }
    // All values of one item type, in reply order; an empty list when the type is absent.
    std::vector<long> Of(int type) const {
        std::vector<long> v;
        for (const auto& [t, value] : misc)
            if (t == type) v.push_back(value);
        return v;
    }
    // "(none)" marks an absent tag, so tests can tell it apart from an item whose data is the
    // empty string.
    std::string Aux(int tag) const {
        for (const auto& [t, data] : aux)
            if (t == tag) return data;
        return "(none)";
    }
};

// Walks the reply token by token: "=N", a nine-field time, four numbers, the item count, then the
// items between braces. Types 7 and 9 carry a nine-field time instead of a number. After the
// closing brace come the aux count and, if above zero, an opening brace, then for each aux item
// its number, tag, creator, time, flags, inherit limit and Hollerith data.
cKomStat ParseStat(const std::string& reply) {
    cKomStat s;
    s.reply = reply;
    std::istringstream in(reply);
    std::string token;
    // At the end of the stream the extraction fails and token keeps its last value, so a reply
    // that is too short repeats its last token instead of stopping.
    auto next = [&]() { in >> token; return token; };
    auto skipTime = [&]() { for (int i = 0; i < 9; ++i) next(); };
    next();        // =N
    skipTime();    // creation time
    for (int i = 0; i < 4; ++i) next();  // author, lines, chars, marks
    long items = std::atol(next().c_str());
    next();  // {
    for (long i = 0; i < items; ++i) {
        int type = std::atoi(next().c_str());
        if (type == 7 || type == 9) {
            skipTime();
            s.misc.push_back({type, 0});
        } else {
            s.misc.push_back({type, std::atol(next().c_str())});
        }
    }
    next();  // }
    long aux = std::atol(next().c_str());
    if (aux > 0) next();  // {
    for (long i = 0; i < aux; ++i) {
        next();  // aux-no
        int tag = std::atoi(next().c_str());
        next();  // creator
        skipTime();
        std::string flags = next();
        next();  // inherit limit
        in >> std::ws;
        long n = 0;
        // The data is Hollerith-coded: digits up to 'H', then that many raw bytes, read with read
        // because they may contain blanks. For "5Habcde" n is 5 and the data is "abcde".
        char c;
        while (in.get(c) && c != 'H') n = n * 10 + (c - '0');
        std::string data(size_t(n), '\0');
        in.read(data.data(), n);
        // A flags field that starts with '1' marks a deleted item, which is left out, as the
        // struct's comment says.
        if (flags[0] != '1') s.aux.push_back({tag, data});
    }
    return s;
}

// The composer's questions: none are asked of a request that is not
// interactive.
class cNoQuestions : public cCreateQuestions {};

}  // namespace

// Sending tests. The administrator session first sends "42 255", which must succeed, and a second
// server person with a known password is created. This person is the peer who receives letters and
// later logs in to look.
class LysKomSendTest : public LysKomFetchTest {
protected:
    void SetUp() override {
        LysKomFetchTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(admin->s.Request("42 255").substr(0, 1), "=");
        std::string error;
        peer = kom.CreatePerson(Unique("Bert"), "bert-pw", &error);
        ASSERT_GT(peer, 0) << error;
    }
    // The service with the conferences listed into the store.
    void AddListedService(uint32_t options) {
        AddService(options | OPT_LIST_CONFS, password);
        ASSERT_TRUE(Run());
        ASSERT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    }
    // The connection settings of the service's own person.
    void SetOptions(uint32_t options) {
        cBbs& db = global.Store();
        unsigned char user[User::Size], lubbs[Lubbs::Size];
        ASSERT_EQ(0, db.GetLubbs(0, lubbs, bbsId));
        ASSERT_EQ(0, db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false));
        SetU32(user, User::Settings, options);
        ASSERT_EQ(0, db.UpdUser(0, user));
    }
    // The store id of a server conference, or 0 when the listing has not stored it.
    int32_t ConfId(int number) {
        unsigned char conf[Conf::Size] = {};
        if (global.Store().GetConfNumber(3, conf, number, false) != 0) return 0;
        return GetI32(conf, Conf::Id);
    }
    // A text written offline: to `conf` (a post) or to the persons (a
    // letter, with the kinds given as recipient flags), optionally a
    // comment to the stored text `commented`.
    bool Write(int conf, const std::vector<std::pair<int, uint32_t>>& persons, const std::string& subject,
               const std::string& body, uint32_t flags = 0, const unsigned char* commented = nullptr,
               unsigned char* created = nullptr) {
        cCreateRequest request;
        request.result = created;
        request.slot = 4;
        request.letter = conf == 0;
        request.hasBody = true;
        request.body = body;
        request.subject = subject;
        request.flags = flags;
        // to, author and commentedConf live until Create returns, because the request only holds
        // pointers into them.
        cRecipient to{};
        if (conf) {
            SetI32(to.data(), Senr::ConfId, ConfId(conf));
            request.recipient = to.data();
        }
        for (const auto& [number, kind] : persons) {
            cRecipient r{};
            SetU32(r.data(), Senr::Flags, kind);
            SetText(r.data(), Senr::Key, Senr::KeyCap, std::to_string(number));
            request.recipients.push_back(r);
        }
        std::vector<unsigned char> author(User::Size);
        unsigned char commentedConf[Conf::Size] = {};
        if (commented) {
            request.text = commented;
            EXPECT_EQ(0, global.Store().GetUserKey(3, author.data(), uint32_t(GetI32(commented, Text::Author)), 3, false));
            EXPECT_EQ(0, global.Store().GetConfKey(3, commentedConf, uint32_t(GetI32(commented, Text::ConfId)), 1, false));
            request.author = author.data();
            request.conf = commentedConf;
        }
        // Slot 4 must have the service selected before Create, because the request writes there.
        EXPECT_EQ(0, global.Store().SetBbs(4, bbsId));
        cNoQuestions questions;
        // The empty question handler is enough because nothing here asks a question.
        int r = global.TextCreator().Create(request, questions);
        EXPECT_EQ(r, 0) << global.Store().LastErrorLine();
        return r == 0;
    }
    // Texts created on the server after text `after`, in order.
    std::vector<int> TextsAfter(int after) {
        std::vector<int> found;
        for (int n = after;;) {
            n = ReplyNumber(admin->s.Request("60 " + std::to_string(n)));
            if (n <= 0) return found;
            found.push_back(n);
        }
    }
    // Walks every text on the server from the start and keeps the last number; taken just before a
    // run, it marks where that run's texts begin.
    int LastText() {
        int last = 0;
        for (int n : TextsAfter(0)) last = n;
        return last;
    }
    cKomStat Stat(int text) { return ParseStat(admin->s.Request("90 " + std::to_string(text))); }
    // The text from character `from` to the first line feed.
    std::string Body(int text, int from = 0) {
        std::string reply = admin->s.Request("25 " + std::to_string(text) + " " + std::to_string(from) + " 2000000");
        size_t h = reply.find('H');
        return h == std::string::npos ? reply : reply.substr(h + 1);
    }

    int peer = 0;
};

// Three texts written offline: a 600-byte post with three extra flag bits, a letter to the peer
// with a second conference given with kind 1, and a comment on a fetched text. One send run must
// create exactly these three on the server with the recipients, comment link and aux items checked
// below, and a second run must create nothing more.
TEST_F(LysKomSendTest, PostsLettersAndCommentsGoOutWithTheirRecipientsAndAuxItems) {
    int a = admin->CreateConf(Unique("Skriv"));
    ASSERT_TRUE(admin->AddMember(a, person));
    int other = admin->CreateConf(Unique("Annat"));
    int original = admin->Write({a}, "Fr\xe5ga", "Vad tycker ni?");
    // Writing one letter to the person before the listing run makes the letterbox known to the
    // store.
    ASSERT_GT(admin->Write({person}, "V\xe4lkommen", "Hej!"), 0);  // the mailbox becomes known
    AddListedService(OPT_FETCH_TEXTS);
    unsigned char stored[Text::Size];
    ASSERT_TRUE(StoredText(original, stored));
    int before = LastText();
    std::string longBody(600, 'x');
    // The post's checks below expect empty aux items 4, 5 and 6; the letter, written without these
    // bits, has no item 6.
    ASSERT_TRUE(Write(a, {}, "Inl\xe4gg", longBody, 1u << 17 | 1u << 18 | 1u << 19));
    ASSERT_TRUE(Write(0, {{peer, 0}, {other, 1}}, "Brev", "Hej Bert."));
    ASSERT_TRUE(Write(a, {}, "Fr\xe5ga", "Jag h\xe5ller med.", 0, stored));
    SetOptions(OPT_SEND_TEXTS | OPT_SEND_MAIL);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    EXPECT_EQ(global.Result(global.FindService("KOM")).sent, 3);
    std::vector<int> sent = TextsAfter(before);
    ASSERT_EQ(sent.size(), 3u) << Trace();
    // By subject (the first line of the body).
    std::map<std::string, int> bySubject;
    // Body from position 0 gives the subject line, so the three texts are keyed by their distinct
    // subjects.
    for (int n : sent) bySubject[Body(n)] = n;

    int postNo = bySubject["Inl\xe4gg"];
    cKomStat post = Stat(postNo);
    EXPECT_EQ(post.Of(0), std::vector<long>{a}) << post.reply;
    EXPECT_TRUE(post.Of(2).empty()) << post.reply;
    EXPECT_EQ(post.Aux(4), "");
    EXPECT_EQ(post.Aux(5), "");
    EXPECT_EQ(post.Aux(6), "");
    EXPECT_EQ(post.Aux(15).rfind("Orbalux", 0), 0u) << post.reply;
    EXPECT_EQ(post.Aux(1).rfind("text/plain", 0), 0u) << post.reply;
    EXPECT_EQ(Body(postNo, 7), longBody);

    int letterNo = bySubject["Brev"];
    cKomStat letter = Stat(letterNo);
    std::vector<long> to = letter.Of(0);
    std::sort(to.begin(), to.end());
    // Type 0 recipients are the peer and the person's own letterbox, which the send added although
    // Write named only the peer.
    EXPECT_EQ(to, (std::vector<long>{person, peer})) << letter.reply;  // the own mailbox added
    EXPECT_EQ(letter.Of(1), std::vector<long>{other}) << letter.reply;
    EXPECT_EQ(letter.Aux(6), "(none)");
    EXPECT_EQ(Body(letterNo, 5), "Hej Bert.");

    // The third entry of sent is overwritten with the comment's number, looked up by subject
    // rather than assumed from the order.
    sent[2] = bySubject["Fr\xe5ga"];
    cKomStat comment = Stat(sent[2]);
    EXPECT_EQ(comment.Of(2), std::vector<long>{original}) << comment.reply;
    EXPECT_EQ(comment.Of(0), std::vector<long>{a}) << comment.reply;
    // Sent texts are gone from the local queue: a second run sends nothing.
    ASSERT_TRUE(Run());
    EXPECT_EQ(TextsAfter(before).size(), 3u);
}

// A letter with a blind copy to a third person, and two comments on a text the administrator
// deletes after it was fetched. The blind copy must appear only as an item of type 15 and stay
// hidden from the peer. The comments must go out without a comment link.
TEST_F(LysKomSendTest, BlindCopiesStayBlindAndACommentToAVanishedTextGoesOnItsOwn) {
    std::string error;
    int third = kom.CreatePerson(Unique("Cilla"), "cilla-pw", &error);
    ASSERT_GT(third, 0) << error;
    int a = admin->CreateConf(Unique("Borta"));
    ASSERT_TRUE(admin->AddMember(a, person));
    int original = admin->Write({a}, "Snart borta", "Den h\xe4r texten raderas.");
    ASSERT_GT(admin->Write({person}, "V\xe4lkommen", "Hej!"), 0);
    AddListedService(OPT_FETCH_TEXTS);
    unsigned char stored[Text::Size];
    ASSERT_TRUE(StoredText(original, stored));
    // Deleted after the fetch, so the stored copy still exists and can be commented on offline.
    ASSERT_EQ(admin->s.Request("29 " + std::to_string(original)).substr(0, 1), "=");
    int before = LastText();
    // RECE_BCC as a recipient flag makes the third person a blind copy.
    ASSERT_TRUE(Write(0, {{peer, 0}, {third, 1u << RECE_BCC}}, "Hemligt", "Cilla ser det."));
    ASSERT_TRUE(Write(0, {{peer, 0}}, "Svar", "Till en text som inte finns.", 0, stored));
    ASSERT_TRUE(Write(a, {}, "Kommentar", "Ocks\xe5 till den.", 0, stored));
    SetOptions(OPT_SEND_TEXTS | OPT_SEND_MAIL);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    std::map<std::string, int> bySubject;
    for (int n : TextsAfter(before)) bySubject[Body(n)] = n;
    ASSERT_EQ(bySubject.size(), 3u);

    cKomStat blind = Stat(bySubject["Hemligt"]);
    EXPECT_EQ(blind.Of(15), std::vector<long>{third}) << blind.reply;
    std::vector<long> to = blind.Of(0);
    EXPECT_EQ(std::count(to.begin(), to.end(), third), 0) << blind.reply;
    // Bert, an ordinary recipient, is not shown the blind copy.
    cKomSession bert(kom.Port());
    ASSERT_EQ(bert.Login(peer, "bert-pw").substr(0, 1), "=");
    // The peer's own session reads the same status; no type-15 item may be visible to them.
    cKomStat seen = ParseStat(bert.Request("90 " + std::to_string(bySubject["Hemligt"])));
    EXPECT_TRUE(seen.Of(15).empty()) << seen.reply;

    cKomStat answer = Stat(bySubject["Svar"]);
    EXPECT_TRUE(answer.Of(2).empty()) << answer.reply;
    to = answer.Of(0);
    std::sort(to.begin(), to.end());
    // The author of the vanished text stays a recipient of the answer.
    std::vector<long> want{cLysKomServer::kAdmin, person, peer};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(to, want) << answer.reply;
    EXPECT_EQ(Body(bySubject["Svar"], 5), "Till en text som inte finns.");
    // A comment in a conference becomes a text there, nothing more.
    cKomStat comment = Stat(bySubject["Kommentar"]);
    EXPECT_TRUE(comment.Of(2).empty()) << comment.reply;
    EXPECT_EQ(comment.Of(0), std::vector<long>{a}) << comment.reply;
}

namespace {
// Membership test by query-read-texts: the server answers with '=' only when the person is a
// member of the conference.
bool IsMember(cKomSession& s, int person, int conf) {
    return s.Request("98 " + std::to_string(person) + " " + std::to_string(conf)).substr(0, 1) == "=";
}
}  // namespace

// Local changes to be sent: join an open and a read-protected conference, and leave one the person
// never joined on the server. The run must end in error with "JoinLeave" in the status. The open
// join succeeds, the protected join is refused and stays pending, and the leave of a non-member is
// treated as done.
TEST_F(LysKomSendTest, JoinsAndLeavesAndTheirRefusalsShow) {
    int open = admin->CreateConf(Unique("\xd6ppet"));
    int closed = admin->CreateConf(Unique("St\xe4ngt"), "10000000");  // read-protected
    int notMember = admin->CreateConf(Unique("Inte med"));
    AddListedService(0);
    cBbs& db = global.Store();
    unsigned char lubbs[Lubbs::Size];
    ASSERT_EQ(0, db.GetLubbs(0, lubbs, bbsId));
    int32_t own = GetI32(lubbs, Lubbs::UserId);
    unsigned char conf[Conf::Size];
    for (int number : {open, closed}) {
        ASSERT_EQ(0, db.GetConfNumber(3, conf, number, false));
        ASSERT_EQ(0, db.JoinConf(3, conf, own, true, false)) << db.LastErrorLine();
    }
    ASSERT_EQ(0, db.GetConfNumber(3, conf, notMember, false));
    // A local membership without the pending flag is made first, so there is something to leave;
    // the leave is then marked pending.
    ASSERT_EQ(0, db.JoinConf(3, conf, own, false, false));
    ASSERT_EQ(0, db.LeaveConf(3, conf, own, true, false)) << db.LastErrorLine();
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_ERROR);
    EXPECT_NE(Entry().StatusText().find("JoinLeave"), std::string::npos) << Entry().StatusText();
    EXPECT_TRUE(IsMember(admin->s, person, open));
    EXPECT_FALSE(IsMember(admin->s, person, closed));
    // Gives 1 while the conference's local membership still has the join or leave bit set, 0 when
    // neither is set, and -1 or -2 when the conference or membership record is missing.
    auto joinPending = [&](int number) {
        unsigned char c[Conf::Size], loco[Loco::Size];
        if (db.GetConfNumber(3, c, number, false) != 0) return -1;
        if (db.GetLocoKey(3, loco, GetI32(c, Conf::Id)) != 0) return -2;
        return int(GetBit(loco, Loco::Flags, Loco::JoinBit) || GetBit(loco, Loco::Flags, Loco::LeaveBit));
    };
    EXPECT_EQ(joinPending(open), 0);
    EXPECT_EQ(joinPending(closed), 1);  // refused: offered again, never shown as joined
    // Not 1 rather than 0: the finished leave may clear the bits or remove the membership record,
    // which gives -2.
    EXPECT_NE(joinPending(notMember), 1);  // the leave of a non-member is done
}

// Three local conferences marked with Loco bit 5 are checked for creation below. One has a new
// name; one has the name of a conference the administrator made after the listing; one the person
// already created on the server in a run whose reply never came. The administrator's older
// conference is marked with bit 6 and is checked for deletion below.
TEST_F(LysKomSendTest, ConferencesAreCreatedOnceNeverTakenFromOthersAndNotDeletedWithoutTheRight) {
    std::string fresh = Unique("Nytt"), others = Unique("Upptaget"), ours = Unique("Eget");
    int notOurs = admin->CreateConf(Unique("Adminm\xf6te"));
    AddListedService(0);
    // After the listing: another person's conference of the same name, and
    // one the user created in a run whose answer never came back.
    ASSERT_GT(admin->CreateConf(others), 0);
    cKomSession self(kom.Port());
    ASSERT_EQ(self.Login(person, password).substr(0, 1), "=");
    // The person's own session creates the conference directly, as the earlier run would have
    // done.
    int oursNumber = ReplyNumber(self.Request("88 " + KomHollerith(ours) + " 00000000 0 { }"));
    ASSERT_GT(oursNumber, 0);
    cBbs& db = global.Store();
    unsigned char lubbs[Lubbs::Size];
    ASSERT_EQ(0, db.GetLubbs(0, lubbs, bbsId));
    int32_t own = GetI32(lubbs, Lubbs::UserId);
    // Gives the own user a local membership of the conference without the pending flag, then sets
    // one Loco flag bit on that membership and writes it back.
    auto mark = [&](unsigned char* conf, int bit) {
        ASSERT_EQ(0, db.JoinConf(3, conf, own, false, false)) << db.LastErrorLine();
        unsigned char loco[Loco::Size];
        ASSERT_EQ(0, db.GetLocoKey(3, loco, GetI32(conf, Conf::Id))) << db.LastErrorLine();
        SetBit(loco, Loco::Flags, bit, true);
        ASSERT_EQ(0, db.UpdLoco(3, loco, GetI32(conf, Conf::Id))) << db.LastErrorLine();
    };
    std::map<std::string, int32_t> ids;
    for (const std::string& name : {fresh, others, ours}) {
        unsigned char conf[Conf::Size] = {};
        SetText(conf, Conf::Name, Conf::NameCap, name);
        // AddConf writes the new conference id into the buffer, and that id is read back right
        // after.
        ASSERT_GE(db.AddConf(3, conf, false, -1), 0) << db.LastErrorLine();
        ids[name] = GetI32(conf, Conf::Id);
        mark(conf, 5);
    }
    unsigned char victim[Conf::Size];
    ASSERT_EQ(0, db.GetConfNumber(3, victim, notOurs, false));
    mark(victim, 6);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_ERROR);
    // The last refusal stays in view.
    EXPECT_NE(Entry().StatusText().find("Conf "), std::string::npos) << Entry().StatusText();
    // The server number stored for a local conference id, 0 when none was assigned, or -1 when the
    // record is gone.
    auto number = [&](int32_t id) {
        unsigned char conf[Conf::Size];
        return db.GetConfKey(3, conf, uint32_t(id), 1, false) == 0 ? GetI32(conf, Conf::Number) : -1;
    };
    // Only the new name gets a fresh server conference; the same-named conference of another
    // person is not taken, and the person's own earlier creation is recognised by its number.
    EXPECT_GT(number(ids[fresh]), 0);
    EXPECT_EQ(number(ids[others]), 0);  // another person's conference is not taken
    EXPECT_EQ(number(ids[ours]), oursNumber);
    // Deleting another's conference is refused: it stays, here and there.
    EXPECT_EQ(admin->s.Request("91 " + std::to_string(notOurs)).substr(0, 1), "=");
    ASSERT_EQ(0, db.GetConfNumber(3, victim, notOurs, false));
    // The local record of the administrator's conference is not marked gone.
    EXPECT_FALSE(GetBit(victim, Conf::Flags, Conf::GoneBit));
}

// A comment on a fetched text in the conference, turned into the second kind by setting text flag
// bit 3 on the created record. The commented text is deleted before the send. The single text that
// goes out has no comment link, and its type-0 recipients are the conference and the person's
// letterbox.
TEST_F(LysKomSendTest, APersonalCommentToAVanishedTextKeepsTheOwnMailbox) {
    int a = admin->CreateConf(Unique("Personligt"));
    ASSERT_TRUE(admin->AddMember(a, person));
    int original = admin->Write({a}, "F\xf6rsvinner", "Strax raderad.");
    ASSERT_GT(admin->Write({person}, "V\xe4lkommen", "Hej!"), 0);
    AddListedService(OPT_FETCH_TEXTS);
    unsigned char stored[Text::Size];
    ASSERT_TRUE(StoredText(original, stored));
    unsigned char created[Text::Size] = {};
    ASSERT_TRUE(Write(a, {}, "Personligt svar", "Bara till mig och m\xf6tet.", 0, stored, created));
    // The comment of the second kind, which also goes to the own mailbox.
    SetBit(created, Text::Flags, 3, true);
    // The changed flags are written back through slot 4, where Write created the text.
    ASSERT_EQ(0, global.Store().UpdText(4, created, nullptr)) << global.Store().LastErrorLine();
    ASSERT_EQ(admin->s.Request("29 " + std::to_string(original)).substr(0, 1), "=");
    int before = LastText();
    SetOptions(OPT_SEND_TEXTS);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    std::vector<int> sent = TextsAfter(before);
    ASSERT_EQ(sent.size(), 1u) << Trace();
    cKomStat text = Stat(sent[0]);
    EXPECT_TRUE(text.Of(2).empty()) << text.reply;
    std::vector<long> to = text.Of(0);
    std::sort(to.begin(), to.end());
    // The letterbox number is the person's number, so both conference and letterbox appear as
    // plain numbers among the type-0 items.
    std::vector<long> want{long(person), long(a)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(to, want) << text.reply;
    // Sent once: nothing is left to send.
    ASSERT_TRUE(Run());
    EXPECT_EQ(TextsAfter(before).size(), 1u);
}

// A letter with flag bit 19 is sent to the peer. The peer then reads it and adds aux item 7 to it
// through their own session. The next run must ask for the text's status, and afterwards the
// stored letter has flags 2 and 20 set.
TEST_F(LysKomSendTest, ReadCheckTakesWhatThePeerReadAndConfirmed) {
    ASSERT_GT(admin->Write({person}, "V\xe4lkommen", "Hej!"), 0);
    AddListedService(OPT_FETCH_TEXTS);
    ASSERT_TRUE(Write(0, {{peer, 0}}, "L\xe4s mig", "Bekr\xe4" "fta g\xe4rna.", 1u << 19));
    int before = LastText();
    SetOptions(OPT_SEND_TEXTS | OPT_SEND_MAIL | OPT_FETCH_TEXTS);
    ASSERT_TRUE(Run());
    ASSERT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    std::vector<int> sent = TextsAfter(before);
    ASSERT_EQ(sent.size(), 1u);
    // Bert reads the letter and confirms reading it.
    cKomSession bert(kom.Port());
    ASSERT_EQ(bert.Login(peer, "bert-pw").substr(0, 1), "=");
    std::string map = bert.Request("98 " + std::to_string(peer) + " " + std::to_string(peer));
    // The peer's session sends these requests and each must succeed before the run.
    ASSERT_EQ(bert.Request("27 " + std::to_string(peer) + " 1 { 1 }").substr(0, 1), "=");
    // Adds one aux item with tag 7 and empty data to the sent letter.
    ASSERT_EQ(bert.Request("92 " + std::to_string(sent[0]) + " 0 { } 1 { 7 00000000 1 0H }").substr(0, 1), "=");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    EXPECT_NE(Trace().find("1 90 " + std::to_string(sent[0])), std::string::npos) << Trace();
    unsigned char text[Text::Size];
    ASSERT_TRUE(StoredText(sent[0], text));
    EXPECT_TRUE(GetBit(text, Text::Flags, 2));
    EXPECT_TRUE(GetBit(text, Text::Flags, 20));
}

// The person owns a conference. Locally it is renamed, flag bit 15 is set, and a conference aux
// item with tag 14 pointing at an existing text is added. The run must send only the rename and
// the item: none of the listed requests appears, the rest of the conference status is unchanged,
// and locally bit 15 is cleared while the new name stays.
TEST_F(LysKomSendTest, ConferenceChangesSendOnlyWhatChanged) {
    cKomSession self(kom.Port());
    ASSERT_EQ(self.Login(person, password).substr(0, 1), "=");
    std::string name = Unique("Mitt"), renamed = Unique("Omd\xf6pt");
    int conf = ReplyNumber(self.Request("88 " + KomHollerith(name) + " 00000000 0 { }"));
    ASSERT_GT(conf, 0);
    int faq = admin->Write({conf}, "FAQ", "Svar p\xe5 allt.");
    ASSERT_GT(faq, 0);
    AddListedService(0);
    // Skips the Hollerith name in the conference-status reply, as Highest does, and keeps up to 31
    // of the following tokens, fewer if the reply ends sooner. A reply with no 'H' is returned
    // whole.
    auto status = [&](int number) {
        // Everything after the name up to the aux items: type, times and the numbers.
        std::string reply = admin->s.Request("91 " + std::to_string(number));
        size_t h = reply.find('H');
        if (h == std::string::npos) return reply;
        std::istringstream in(reply.substr(h + 1 + std::strtoul(reply.c_str() + reply.find(' ') + 1, nullptr, 10)));
        std::string token, rest;
        for (int i = 0; i < 31 && in >> token; ++i) rest += token + " ";
        return rest;
    };
    std::string before = status(conf);
    cBbs& db = global.Store();
    unsigned char stored[Conf::Size];
    ASSERT_EQ(0, db.GetConfNumber(3, stored, conf, false));
    // Read again with the last argument true before UpdConf, and likewise before AddAuxi below.
    ASSERT_EQ(0, db.GetConfKey(3, stored, uint32_t(GetI32(stored, Conf::Id)), 1, true));
    SetText(stored, Conf::Name, Conf::NameCap, renamed);
    SetBit(stored, Conf::Flags, 15, true);
    ASSERT_EQ(0, db.UpdConf(3, stored, false)) << db.LastErrorLine();
    unsigned char auxi[Auxi::Size] = {};
    // The item's text is the FAQ text's number in decimal.
    SetU32(auxi, Auxi::Flags, 0x20);
    SetI32(auxi, Auxi::Tag, 14);
    SetText(auxi, Auxi::Text, Auxi::TextCap, std::to_string(faq));
    ASSERT_EQ(0, db.GetConfKey(3, stored, uint32_t(GetI32(stored, Conf::Id)), 1, true));
    ASSERT_GE(db.AddAuxi(3, auxi, TABLE_CONF, false), 0) << db.LastErrorLine();
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    std::string reply = admin->s.Request("91 " + std::to_string(conf));
    EXPECT_NE(reply.find(KomHollerith(renamed)), std::string::npos) << reply;
    EXPECT_NE(reply.find(" 14 " + std::to_string(person) + " "), std::string::npos) << reply;  // the FAQ item
    // The part of the status compared here is unchanged: type, times and numbers.
    EXPECT_EQ(status(conf), before);
    std::string trace = Trace();
    // None of these request numbers may start a trace line; only the rename and the aux item were
    // to be sent.
    for (const char* request : {"1 18 ", "1 20 ", "1 21 ", "1 22 ", "1 105 "})
        EXPECT_EQ(trace.find(std::string("\n") + request), std::string::npos) << request;
    EXPECT_NE(trace.find("\n1 42 0"), std::string::npos);
    ASSERT_EQ(0, db.GetConfNumber(3, stored, conf, false));
    EXPECT_FALSE(GetBit(stored, Conf::Flags, 15));
    EXPECT_EQ(GetText(stored, Conf::Name, Conf::NameCap), renamed);
}

// Two texts the server refuses: a post one byte over its size limit, and a post to a conference
// deleted with request 11 after the listing. Alongside them is a new text to fetch. The run ends
// in error with "TextEnd" in the status, yet the new text is fetched and nothing is created on the
// server. In the next run the fetching comes before the texts are tried again.
TEST_F(LysKomSendTest, TextsTheServerRefusesDoNotKeepNewTextsAway) {
    int a = admin->CreateConf(Unique("H\xe4mtas"));
    ASSERT_TRUE(admin->AddMember(a, person));
    int gone = admin->CreateConf(Unique("Raderas"));
    AddListedService(OPT_FETCH_TEXTS);
    ASSERT_EQ(admin->s.Request("11 " + std::to_string(gone)).substr(0, 1), "=");
    // Longer than the server takes (131,072 bytes), and to a conference
    // that no longer exists.
    ASSERT_TRUE(Write(a, {}, "F\xf6r l\xe5ng", std::string(131073, 'y')));
    ASSERT_TRUE(Write(gone, {}, "Till ingen", "Mottagaren finns inte."));
    int fresh = admin->Write({a}, "Ny", "Ska h\xe4mtas \xe4nd\xe5.");
    ASSERT_GT(fresh, 0);
    int before = LastText();
    SetOptions(OPT_SEND_TEXTS | OPT_FETCH_TEXTS);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_ERROR);
    EXPECT_NE(Entry().StatusText().find("TextEnd"), std::string::npos) << Entry().StatusText();
    unsigned char text[Text::Size];
    EXPECT_TRUE(StoredText(fresh, text));
    EXPECT_TRUE(TextsAfter(before).empty());
    // The refused texts are kept, marked failed, and tried again after the
    // fetching of the next run.
    int next = admin->Write({a}, "N\xe4sta", "Och den h\xe4r.");
    ASSERT_TRUE(Run());
    EXPECT_TRUE(StoredText(next, text));
    std::string trace = Trace();
    // The first status request for the newest text must come before the last create-text line, so
    // this run fetched before it tried the refused texts again.
    EXPECT_LT(trace.find("1 90 " + std::to_string(next)), trace.rfind("\n1 86 ")) << trace.substr(0, 3000);
}

// A post with flag bit 24 to the person's own conference. After the send, the conference carries
// an aux item with tag 14 created by the person whose data is the sent text's number.
TEST_F(LysKomSendTest, AFaqTextBecomesItsConferencesFaq) {
    cKomSession self(kom.Port());
    ASSERT_EQ(self.Login(person, password).substr(0, 1), "=");
    int conf = ReplyNumber(self.Request("88 " + KomHollerith(Unique("Fr\xe5gor")) + " 00000000 0 { }"));
    ASSERT_GT(conf, 0);
    AddListedService(OPT_FETCH_TEXTS);
    int before = LastText();
    ASSERT_TRUE(Write(conf, {}, "Vanliga fr\xe5gor", "Svar.", 1u << 24));
    SetOptions(OPT_SEND_TEXTS);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    std::vector<int> sent = TextsAfter(before);
    ASSERT_EQ(sent.size(), 1u);
    std::string reply = admin->s.Request("91 " + std::to_string(conf));
    std::string number = std::to_string(sent[0]);
    EXPECT_NE(reply.find(" 14 " + std::to_string(person) + " "), std::string::npos) << reply;
    // The item's data is Hollerith-coded: text 1234 appears as "4H1234".
    EXPECT_NE(reply.find(std::to_string(number.size()) + "H" + number), std::string::npos) << reply;
}
