// The LysKOM client's chat, presence and online wait against the real
// lyskomd: chat lines both ways (to the user, to everybody, to a
// conference, long ones; to a person who is not logged on), the automatic
// answer, the persons logged on with what they do and their client, the
// log-in and log-out notices, a text announced during the wait, and the
// ways a wait ends. The other persons are raw sessions of the tests' own.
// The client runs on a thread of the test, which steers it through its
// run-table entry as the windows do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "TestEnv.h"
#include "app/Latin1.h"
#include "app/Recording.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "clients/LysKOM.h"
#include "runs/RunTable.h"
#include "servers/KomSession.h"
#include "servers/ServerProcess.h"
#include "store/Bbs.h"

using namespace store;

namespace {

int gNames = 0;
std::string Unique(const std::string& what) {
    return what + " " + std::to_string(getpid()) + "-" + std::to_string(++gNames);
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The number after "=REF " in an answer, 0 for an error answer.
int ReplyNumber(const std::string& reply) {
    if (reply.empty() || reply[0] != '=') return 0;
    size_t blank = reply.find(' ');
    return blank == std::string::npos ? 0 : std::atoi(reply.c_str() + blank + 1);
}

class cFixedScreenSaver : public cScreenSaver {
public:
    bool Running() override { return running; }
    std::atomic<bool> running{false};
};

class LysKomChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORBALUX_REQUIRE_SERVER(kom);
        util.Settings().SetInt("Debug", "DbDump", 0);
        util.Settings().SetInt("Debug", "Net", 1);
        util.Settings().SetInt("Chat", "Auto", 0);
        cHooks hooks;
        hooks.poster = &poster;
        hooks.screenSaver = &screenSaver;
        InstallHooks(hooks);
        ASSERT_EQ(0, db.New(env.Path("chat.dbs").c_str(), false)) << db.LastErrorLine();
        unsigned char luser[Luser::Size] = {};
        SetText(luser, Luser::Identity, Luser::IdentityCap, "anna");
        ASSERT_EQ(0, db.AddLuser(0, luser));
        ASSERT_EQ(0, db.SelectLuser(0));
        std::string error;
        person = kom.CreatePerson(Unique("Anna"), "anna-pw", &error);
        ASSERT_GT(person, 0) << error;
        peerPerson = kom.CreatePerson(Unique("Peter"), "peter-pw", &error);
        ASSERT_GT(peerPerson, 0) << error;
        peer = std::make_unique<cKomSession>(kom.Port());
        ASSERT_EQ(peer->Login(peerPerson, "peter-pw"), "=1");
        ASSERT_EQ(peer->Accept({9, 12, 13}), "=2");
    }
    void TearDown() override {
        if (thread.joinable()) Stop();
        db.Close();
        ResetHooks();
    }

    void AddService(uint32_t options) {
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, Bbs::LysKOM);
        ASSERT_EQ(0, db.AddBbs(0, bbs));
        bbsId = GetI32(bbs, Bbs::Id);
        SetText(bbs, Bbs::Name, Bbs::NameCap, "KOM");
        SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
        SetI16(bbs, Bbs::Port, int16_t(kom.Port()));
        ASSERT_EQ(0, db.UpdBbs(0, bbs, bbsId));
        unsigned char lubbs[Lubbs::Size], user[User::Size];
        ASSERT_EQ(0, db.GetLubbs(0, lubbs, bbsId));
        ASSERT_EQ(0, db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false));
        std::string number = std::to_string(person);
        SetText(user, User::Login, User::LoginCap, number);
        SetText(user, User::Password, User::PasswordCap, "anna-pw");
        SetText(user, User::Key, User::KeyCap, number);
        SetI32(user, User::Number, person);
        SetU32(user, User::Settings, options);
        ASSERT_EQ(0, db.UpdUser(0, user));
        ASSERT_EQ(0, db.SetBbs(3, bbsId));
    }

    // Starts a run of the service on a thread of its own; with the online
    // wait among the options it returns once the client waits.
    void Start(uint32_t options, int idleSeconds = 60, int whoIsOnSeconds = 3600) {
        AddService(options);
        if (HasFatalFailure()) return;
        cRunEntry& e = Entry();
        e.key = bbsId;
        e.cancel = false;
        client = std::make_unique<cLysKOM>(db, table);
        client->Init(12, 0);
        client->SetWaitIntervals(idleSeconds, whoIsOnSeconds);
        ASSERT_EQ(0, db.HoldLong());
        thread = std::thread([this] { result = client->Start(); });
        if (options & OPT_STAY) ASSERT_TRUE(WaitFor([&] { return Waiting(); })) << e.StatusText();
    }
    bool Waiting() {
        return Entry().online.load() && Entry().StatusText() == Utf8ToLatin1("Väntar på att något ska hända");
    }
    // Cancels the run the way the windows do and waits for its end. The
    // cancel comes while the client sleeps in the wait (a cancel in the
    // middle of a request breaks the run off instead).
    void Stop() {
        if (Entry().online.load()) {
            WaitFor([&] { return Entry().StatusText().find(Utf8ToLatin1("Väntar")) == 0 || Entry().status == STATUS_ERROR; });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        Entry().cancel = true;
        thread.join();
        EXPECT_EQ(0, db.ReleaseLong());
    }
    cRunEntry& Entry() { return table.Entry(0); }
    std::string Trace() {
        std::ifstream in(env.StateDir() + "/lyskom_0.trc", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    int ChatLines() { return db.CntChal(3); }
    std::vector<unsigned char> ChatLine(int index) {
        std::vector<unsigned char> line(Chal::Size);
        if (db.GetChal(3, line.data(), index) < 0) line.clear();
        return line;
    }
    // The chat partner record of a person; empty when there is none.
    std::vector<unsigned char> Partner(int who) {
        std::vector<unsigned char> chat(Chat::Size);
        if (db.GetChatKey(3, chat.data(), who, false) != 0) chat.clear();
        return chat;
    }
    std::string Send(cKomSession& from, int to, const std::string& text) {
        return from.Request("53 " + std::to_string(to) + " " + KomHollerith(text));
    }
    // A chat line of the user, as the chat window stores it.
    void Write(int to, const std::string& text) {
        unsigned char chal[Chal::Size] = {};
        SetU32(chal, Chal::Flags, (1u << Chal::OwnBit) | (1u << Chal::WaitingBit));
        SetU32(chal, Chal::Time, uint32_t(CurrentTime()));
        SetI32(chal, Chal::Sender, person);
        SetI32(chal, Chal::Recipient, to);
        SetText(chal, Chal::Text, Chal::TextCap, text);
        ASSERT_EQ(0, db.AddChal(3, chal)) << db.LastErrorLine();
        Entry().wakeChat = true;
    }
    // Whether a session of `who` shows in the server's list of every
    // session, invisible ones too.
    bool OnServer(int who) {
        std::string reply = peer->Request("83 1 1 0");
        std::istringstream in(reply.substr(std::min(reply.find(' '), reply.size())));
        long count = 0;
        in >> count;
        std::string brace;
        in >> brace;
        for (long i = 0; i < count; ++i) {
            long session, p, conf, idle;
            std::string flags, doing;
            in >> session >> p >> conf >> idle >> flags >> doing;
            if (p == who) return true;
            // The what-am-i-doing string may hold blanks: skip its bytes.
            size_t h = doing.find('H');
            long length = std::atol(doing.c_str());
            long seen = long(doing.size() - h - 1);
            if (length > seen) in.ignore(length - seen);
        }
        return false;
    }

    cTestEnv env;
    cUtil util;
    cBbs db;
    cRunTable table;
    cLysKomServer kom;
    cRecordingPoster poster;
    cFixedScreenSaver screenSaver;
    std::unique_ptr<cKomSession> peer;
    std::unique_ptr<cLysKOM> client;
    std::thread thread;
    std::atomic<bool> result{false};
    int person = 0, peerPerson = 0;
    int32_t bbsId = 0;
};

}  // namespace

TEST_F(LysKomChatTest, ChatLinesFromOthersAreStoredWhateverTheirRecipient) {
    // A conference the user is a member of, made by a session of the user
    // (a membership the peer adds would only be an invitation).
    cKomSession own(kom.Port());
    ASSERT_EQ(own.Login(person, "anna-pw"), "=1");
    int conf = ReplyNumber(own.Request("88 " + KomHollerith(Unique("Chatt")) + " 00000000 0 { }"));
    ASSERT_GT(conf, 0);
    ASSERT_EQ(own.Request("100 " + std::to_string(conf) + " " + std::to_string(person) + " 100 1 00000000"), "=3");
    own.Request("1");
    Start(OPT_STAY);
    const struct {
        const char* name;
        int recipient;
        std::string text;
        std::string stored;
    } cases[] = {
        {"to the user", person, "Hej Anna", "Hej Anna"},
        {"to everybody", 0, "Hej alla", "Hej alla"},
        {"to a conference", conf, "Hej mötet", "Hej mötet"},
        {"1,024 bytes", person, std::string(1024, 'x'), std::string(999, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = ChatLines();
        ASSERT_EQ(Send(*peer, c.recipient, c.text).substr(0, 1), "=");
        ASSERT_TRUE(WaitFor([&] { return ChatLines() == before + 1; }));
        auto line = ChatLine(before);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(GetU32(line.data(), Chal::Flags), 1u << Chal::ReceivedBit);
        EXPECT_EQ(GetI32(line.data(), Chal::Sender), peerPerson);
        EXPECT_EQ(GetI32(line.data(), Chal::Recipient), c.recipient);
        EXPECT_EQ(GetText(line.data(), Chal::Text, Chal::TextCap), c.stored);
    }
    EXPECT_EQ(poster.Count(UM_CHAT_ARRIVED), 4u);
    Stop();
    EXPECT_TRUE(result.load()) << Entry().StatusText();
    // Nothing went out in answer.
    EXPECT_EQ(Trace().find("\n1 53 "), std::string::npos);
}

TEST_F(LysKomChatTest, TheUsersLinesReachThePeerAndARefusalIsShown) {
    Start(OPT_STAY);
    Write(peerPerson, "Hej Peter");
    auto got = peer->NextAsync(12);
    ASSERT_TRUE(got) << Entry().StatusText();
    EXPECT_NE(got->find(" " + std::to_string(peerPerson) + " " + std::to_string(person) + " 9HHej Peter"),
              std::string::npos)
        << *got;
    // The others see that the user chats.
    EXPECT_TRUE(WaitFor([&] { return peer->Request("83 1 1 0").find("7HChattar") != std::string::npos; }));
    ASSERT_TRUE(WaitFor([&] { return Waiting(); }));
    auto line = ChatLine(ChatLines() - 1);
    EXPECT_FALSE(GetBit(line.data(), Chal::Flags, Chal::WaitingBit));
    EXPECT_EQ(Entry().status.load(), STATUS_ACTIVE);

    // A line to everybody comes back to the user from the server: it is not
    // stored a second time as a line received.
    int lines = ChatLines();
    Write(0, "Till alla");
    ASSERT_TRUE(peer->NextAsync(12));
    ASSERT_TRUE(WaitFor([&] { return Waiting() && !Entry().wakeChat.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ChatLines(), lines + 1);

    // A line older than a minute is dropped unsent.
    unsigned char old[Chal::Size] = {};
    SetU32(old, Chal::Flags, (1u << Chal::OwnBit) | (1u << Chal::WaitingBit));
    SetU32(old, Chal::Time, uint32_t(CurrentTime() - 120));
    SetI32(old, Chal::Recipient, peerPerson);
    SetText(old, Chal::Text, Chal::TextCap, "gammal rad");
    ASSERT_EQ(0, db.AddChal(3, old));
    Entry().wakeChat = true;
    EXPECT_FALSE(peer->NextAsync(12, 1500));

    // A person who is not logged on: the server refuses, and the user sees it.
    int absent = kom.CreatePerson(Unique("Borta"), "borta-pw");
    ASSERT_GT(absent, 0);
    auto sounds = [&] {
        size_t n = 0;
        for (const cPosted& p : poster.Take())
            if (p.message == UM_PLAY_SOUND && p.wParam == 9) ++n;
        return n;
    };
    EXPECT_EQ(sounds(), 2u);  // the lines that went out
    Write(absent, "Hallå?");
    ASSERT_TRUE(WaitFor([&] { return Entry().status.load() == STATUS_ERROR; })) << Entry().StatusText();
    // It stays in view while the wait goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Entry().StatusText(), "CheckChat " + std::to_string(absent) + ": Sending asynchronous message failed");
    EXPECT_EQ(sounds(), 0u);
    Stop();
    EXPECT_EQ(Entry().status.load(), STATUS_ERROR);
    EXPECT_NE(Entry().StatusText().find("Sending asynchronous message failed"), std::string::npos);
    EXPECT_NE(Trace().find("1 53 " + std::to_string(peerPerson) + " 9HHej Peter"), std::string::npos);
    EXPECT_EQ(Trace().find("gammal rad"), std::string::npos);
}

TEST_F(LysKomChatTest, TheAutomaticAnswerGoesOnceAndNeverToAnAnswer) {
    util.Settings().SetText("Chat", "Answer", "Borta en stund");
    const struct {
        const char* name;
        int mode;
        bool screenSaverRuns;
        bool answered;
    } cases[] = {
        {"always", 1, false, true},
        {"screen saver off", 2, false, false},
        {"screen saver on", 2, true, true},
        {"never", 0, true, false},
    };
    Start(OPT_STAY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util.Settings().SetInt("Chat", "Auto", c.mode);
        screenSaver.running = c.screenSaverRuns;
        // A sender of its own for each case: each is answered once a run.
        int who = kom.CreatePerson(Unique("Frågare"), "f-pw");
        cKomSession asker(kom.Port());
        ASSERT_EQ(asker.Login(who, "f-pw"), "=1");
        ASSERT_EQ(asker.Accept({12}), "=2");
        ASSERT_EQ(Send(asker, person, "Är du där?").substr(0, 1), "=");
        auto answer = asker.NextAsync(12, c.answered ? 5000 : 1500);
        ASSERT_EQ(bool(answer), c.answered);
        if (!answer) continue;
        EXPECT_NE(answer->find(std::to_string(person) + " 24HAUTOSVAR: Borta en stund"), std::string::npos)
            << *answer;
        // Once per sender.
        ASSERT_EQ(Send(asker, person, "Hallå igen").substr(0, 1), "=");
        EXPECT_FALSE(asker.NextAsync(12, 1500));
    }
    // An automatic answer is never answered.
    util.Settings().SetInt("Chat", "Auto", 1);
    ASSERT_EQ(Send(*peer, person, "AUTOSVAR: inte här").substr(0, 1), "=");
    EXPECT_FALSE(peer->NextAsync(12, 1500));
    Stop();
    EXPECT_TRUE(result.load()) << Entry().StatusText();
    // Answers play no "sent" sound.
    for (const cPosted& p : poster.Take()) EXPECT_FALSE(p.message == UM_PLAY_SOUND && p.wParam == 9);
}

TEST_F(LysKomChatTest, AMessageToAConferenceTheStoreKnowsIsNotAnswered) {
    cKomSession own(kom.Port());
    ASSERT_EQ(own.Login(person, "anna-pw"), "=1");
    int conf = ReplyNumber(own.Request("88 " + KomHollerith(Unique("Gruppen")) + " 00000000 0 { }"));
    ASSERT_GT(conf, 0);
    ASSERT_EQ(own.Request("100 " + std::to_string(conf) + " " + std::to_string(person) + " 100 1 00000000"), "=3");
    own.Request("1");
    util.Settings().SetInt("Chat", "Auto", 1);
    // The conference listing puts the conference into the store.
    Start(OPT_STAY | OPT_LIST_CONFS);
    unsigned char record[Conf::Size];
    ASSERT_EQ(0, db.GetConfNumber(3, record, conf, false));
    ASSERT_EQ(Send(*peer, conf, "Till gruppen").substr(0, 1), "=");
    EXPECT_FALSE(peer->NextAsync(12, 1500));
    // The same sender, personally: answered.
    ASSERT_EQ(Send(*peer, person, "Till dig").substr(0, 1), "=");
    EXPECT_TRUE(peer->NextAsync(12));
    Stop();
}

TEST_F(LysKomChatTest, WhoIsOnFillsThePartnersWithWhatTheyDoAndTheirClient) {
    cKomSession visible(kom.Port());
    int who = kom.CreatePerson(Unique("Synlig"), "s-pw");
    ASSERT_EQ(visible.Request("62 " + std::to_string(who) + " " + KomHollerith("s-pw") + " 0"), "=1");
    visible.client.Send("2 69 " + KomHollerith("peertool") + " " + KomHollerith("2.5") + "\n");
    ASSERT_EQ(visible.Request("4 " + KomHollerith("Läser testerna")), "=2");
    Start(OPT_STAY);
    auto chat = Partner(who);
    ASSERT_FALSE(chat.empty());
    EXPECT_EQ(GetText(chat.data(), Chat::Doing, Chat::DoingCap), "Läser testerna");
    EXPECT_EQ(GetText(chat.data(), Chat::Client, Chat::ClientCap), "peertool 2.5");
    EXPECT_GT(GetI32(chat.data(), Chat::Session), 0);
    // Invisible sessions (the peer's and our own) are not listed.
    EXPECT_TRUE(Partner(peerPerson).empty());
    EXPECT_TRUE(Partner(person).empty());
    // Others see what we do.
    std::string list = peer->Request("83 1 1 0");
    EXPECT_NE(list.find(Utf8ToLatin1("6HVäntar")), std::string::npos) << list;
    Stop();
    // Only permanent partners outlive the run.
    EXPECT_EQ(db.CntChat(3), 0);
}

TEST_F(LysKomChatTest, LogInsAndLogOutsPostTheBuddyMessagesPerPerson) {
    Start(OPT_STAY);
    int who = kom.CreatePerson(Unique("Kompis"), "k-pw");
    auto login = [&](cKomSession& s) {
        return s.Request("62 " + std::to_string(who) + " " + KomHollerith("k-pw") + " 0");
    };
    auto posted = [&](unsigned message) {
        size_t n = 0;
        for (const cPosted& p : poster.Take())
            if (p.message == message && p.wParam == 12 && p.lParam == who) ++n;
        return n;
    };
    poster.Take();
    cKomSession first(kom.Port()), second(kom.Port());
    ASSERT_EQ(login(first), "=1");
    ASSERT_TRUE(WaitFor([&] { return poster.Count(UM_BUDDY_LOGIN) > 0; }));
    EXPECT_FALSE(Partner(who).empty());
    EXPECT_EQ(posted(UM_BUDDY_LOGIN), 1u);
    ASSERT_EQ(login(second), "=1");
    ASSERT_TRUE(WaitFor([&] { return poster.Count(UM_BUDDY_LOGIN) > 0; }));
    poster.Take();

    // One session leaves: the person is still logged on.
    ASSERT_EQ(first.Request("1"), "=2");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(Partner(who).empty());
    EXPECT_EQ(posted(UM_BUDDY_LOGOUT), 0u);
    // The last one leaves.
    ASSERT_EQ(second.Request("1"), "=2");
    ASSERT_TRUE(WaitFor([&] { return poster.Count(UM_BUDDY_LOGOUT) > 0; }));
    EXPECT_TRUE(Partner(who).empty());
    EXPECT_EQ(posted(UM_BUDDY_LOGOUT), 1u);
    Stop();
    EXPECT_TRUE(result.load()) << Entry().StatusText();
}

TEST_F(LysKomChatTest, ATextAnnouncedDuringTheWaitIsFetchedAtOnce) {
    Start(OPT_STAY | OPT_FETCH_TEXTS | OPT_PROGRAM_CHOOSES);
    std::string request = "86 " + KomHollerith("Brev\nNu kommer det") + " 1 { 0 " + std::to_string(person) + " } 0 { }";
    int number = ReplyNumber(peer->Request(request));
    ASSERT_GT(number, 0);
    // Well within the idle interval: the announcement ended the wait.
    unsigned char text[Text::Size];
    EXPECT_TRUE(WaitFor(
        [&] {
            std::memset(text, 0, sizeof text);
            return db.GetTextGlobal(3, number, text, 0, nullptr, 0, false, false) == 0;
        },
        5000))
        << Entry().StatusText();
    Stop();
    EXPECT_TRUE(result.load()) << Entry().StatusText();
}

TEST_F(LysKomChatTest, TheWaitKeepsTheConnectionAliveAndEndsAsTheUserAsks) {
    Start(OPT_STAY, 1, 2);
    // Idle intervals of a second pass, each after a keep-alive request.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // The others see the screen saver come and go.
    auto doing = [&](const char* what) {
        return WaitFor([&] { return peer->Request("83 1 1 0").find(Utf8ToLatin1(what)) != std::string::npos; }, 5000);
    };
    screenSaver.running = true;
    EXPECT_TRUE(doing("13HSkärmsläckare"));
    screenSaver.running = false;
    EXPECT_TRUE(doing("6HVäntar"));

    // Wake: the queue starts over and the client waits again.
    Entry().wakeSend = true;
    Entry().wakeSend2 = true;
    // The wait ran again: it cleared the requests when it began.
    ASSERT_TRUE(WaitFor([&] { return Waiting() && !Entry().wakeSend.load(); }));
    EXPECT_TRUE(OnServer(person));

    // Cancel: a normal log-out.
    Stop();
    EXPECT_TRUE(result.load()) << Entry().StatusText();
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    EXPECT_FALSE(OnServer(person));
    std::string trace = Trace();
    EXPECT_GE(Count(trace, "\n1 35\n"), 3u);
    // The persons logged on are listed again after the interval.
    EXPECT_GE(Count(trace, "\n1 83 1 0 0\n"), 2u);
    EXPECT_NE(trace.find(Utf8ToLatin1("2 4 6HVäntar")), std::string::npos);
    EXPECT_NE(trace.find("\n1 1\n"), std::string::npos);
    EXPECT_NE(trace.find("\n1 55 "), std::string::npos);
}
