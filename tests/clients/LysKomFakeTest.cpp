// The LysKOM client against a scripted server, for what lyskomd will not do
// on request: asynchronous lines far longer than any buffer, new-text
// messages with many recipients and time items, an unknown misc-info type,
// counts and strings that do not fit, a close inside a string, protocol
// errors and silence. Each case is one log-in dialogue with one answer
// changed or one message put in front of it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TestEnv.h"
#include "app/Util.h"
#include "clients/LysKOM.h"
#include "runs/RunTable.h"
#include "outgoing/Cmd.h"
#include "store/Bbs.h"
#include "store/TextCreator.h"
#include "support/FakeServer.h"

using namespace store;

namespace {

const char* kTime = "1 2 3 4 5 120 1 100 0";

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The answers of a log-in and log-out by the request that asks (its text
// after the reference number, or only its call number), and what comes
// before the answer to one of
// them (asynchronous messages). An answer of "" closes the connection; one
// of "-" leaves the request unanswered.
struct cDialogue {
  std::map<std::string, std::string> answers = {
      {"62", "=1\n"}, {"56", "=1 17\n"}, {"75", "=1 11 7Hlyskomd 5H2.1.2\n"},
      {"94", "=1 20102 1 2 3 4 0 0 *\n"}, {"83", "=1 0 *\n"}, {"1", "=1\n"}, {"55", "=1\n"},
      {"70", "=1 0H\n"}, {"78", "%1 10 8\n"},
  };
  std::string greeting = "LysKOM\n";
  std::string before83;  // sent just before the who-is-on answer
};

void Serve(cFakeSession& s, const cDialogue& d) {
  std::string line;
  if (!s.ReadLine(line)) return;
  if (!s.Send(d.greeting)) return;
  while (s.ReadLine(line)) {
    if (line.rfind("1 ", 0) != 0) continue;  // reference 2: no answer awaited
    // An answer for the whole request goes before one for the call.
    std::string call = line.substr(2, line.find(' ', 2) - 2);
    auto it = d.answers.find(line.substr(2));
    if (it == d.answers.end()) it = d.answers.find(call);
    std::string answer = it == d.answers.end() ? "%1 2 0\n" : it->second;
    if (call == "83" && !d.before83.empty() && !s.Send(d.before83)) return;
    if (answer == "-") {
      s.Stall(30000);
      return;
    }
    if (answer.empty() || !s.Send(answer)) return;
    if (answer.back() != '\n') {
      s.Close();
      return;
    }
  }
}

class LysKomFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util.Settings().SetInt("Debug", "DbDump", 0);
    util.Settings().SetInt("Net", "Timeout", 2);
    std::string path = env.Path("kom.dbs");
    ASSERT_EQ(0, db.New(path.c_str(), false)) << db.LastErrorLine();
    unsigned char luser[Luser::Size] = {};
    SetText(luser, Luser::Identity, Luser::IdentityCap, "anna");
    ASSERT_EQ(0, db.AddLuser(0, luser));
    ASSERT_EQ(0, db.SelectLuser(0));
  }
  void TearDown() override { db.Close(); }

  // One run against the dialogue, for a new service or the one of the run
  // before; the entry tells how it ended.
  cRunEntry& RunAgainst(const cDialogue& d, uint32_t options = 0, bool sameService = false) {
    cFakeServer server([&](cFakeSession& s) { Serve(s, d); });
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, Bbs::LysKOM);
    if (sameService)
      EXPECT_EQ(0, db.GetBbs(0, bbs, lastService));
    else
      EXPECT_EQ(0, db.AddBbs(0, bbs));
    int32_t id = lastService = GetI32(bbs, Bbs::Id);
    SetText(bbs, Bbs::Name, Bbs::NameCap, "KOM" + std::to_string(id));
    SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
    SetI16(bbs, Bbs::Port, int16_t(server.Port()));
    EXPECT_EQ(0, db.UpdBbs(0, bbs, id));
    unsigned char lubbs[Lubbs::Size], user[User::Size];
    EXPECT_EQ(0, db.GetLubbs(0, lubbs, id));
    EXPECT_EQ(0, db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false));
    SetText(user, User::Login, User::LoginCap, "6");
    SetText(user, User::Password, User::PasswordCap, "pw");
    SetU32(user, User::Settings, options);
    EXPECT_EQ(0, db.UpdUser(0, user));
    cRunEntry& e = table.Entry(0);
    e.key = id;
    e.cancel = false;
    cLysKOM client(db, table);
    client.Init(12, 0);
    EXPECT_EQ(0, db.HoldLong());
    client.Start();
    EXPECT_EQ(0, db.ReleaseLong());
    server.WaitSessions(1, 5000);
    sent = server.Received(0);
    chal = db.CntChal(12);
    if (chal > 0) {
      unsigned char line[Chal::Size];
      EXPECT_GE(db.GetChal(12, line, chal - 1), 0);
      lastChat = GetText(line, Chal::Text, Chal::TextCap);
    }
    return e;
  }

  cTestEnv env;
  cUtil util;
  cBbs db;
  cRunTable table;
  int chal = 0;
  int32_t lastService = 0;
  std::string lastChat;
  std::string sent;  // what the client sent in the last run
};

TEST_F(LysKomFakeTest, AsynchronousMessagesOfAnyLengthKeepTheStreamInStep) {
  std::string chat = Repeat('x', 1024);
  std::string longChat = Repeat('y', 5000);
  std::string many = "22";  // 11 recipients, each with a local number
  for (int i = 1; i <= 11; ++i) many += " 0 " + std::to_string(i) + " 6 " + std::to_string(i);
  const struct {
    const char* name;
    std::string before;
    int chats;
  } cases[] = {
      {"chat of 1,024 bytes", ":3 12 0 9 " + std::to_string(chat.size()) + "H" + chat + "\n", 1},
      {"chat over 4 KiB", ":3 12 0 9 " + std::to_string(longChat.size()) + "H" + longChat + "\n", 1},
      {"chat with line feeds", ":3 12 0 9 7Ha\nb\n{c}\n", 1},
      {"new text with 11 recipients", ":16 15 100 " + std::string(kTime) + " 5 1 10 0 " + many + " }\n", 0},
      {"new text with time items", ":16 15 101 " + std::string(kTime) + " 5 1 10 0 3 { 0 7 6 3 7 " + kTime +
                                       " } 0 *\n", 0},
      {"new text with misc type 16", ":16 15 102 " + std::string(kTime) + " 5 1 10 0 2 { 16 1 0 7 } 0 *\n", 0},
      {"new text with aux items over 4 KiB", ":16 15 103 " + std::string(kTime) + " 5 1 10 0 1 { 0 7 } 1 { 1 1 5 " +
                                                 kTime + " 00000000 0 5000H" + Repeat('z', 5000) + " }\n", 0},
      {"an unknown message", ":2 99 12Hwhatever\nnow 5\n", 0},
      {"a login and a logout", ":2 9 8 20\n:2 13 8 20\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cDialogue d;
    d.before83 = c.before;
    cRunEntry& e = RunAgainst(d);
    EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
    EXPECT_EQ(chal, c.chats);
  }
}

TEST_F(LysKomFakeTest, AChatLineIsCutAt999Bytes) {
  cDialogue d;
  d.before83 = ":3 12 0 9 1024H" + Repeat('x', 1024) + "\n";
  cRunEntry& e = RunAgainst(d);
  EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
  EXPECT_EQ(lastChat, Repeat('x', 999));
}

TEST_F(LysKomFakeTest, ALostConnectionInTheOnlineWaitIsAnErrorNotALogOut) {
  cDialogue d;
  d.answers["35"] = "";  // the keep-alive meets a closed connection
  cRunEntry& e = RunAgainst(d, OPT_STAY);
  EXPECT_EQ(e.status.load(), STATUS_ERROR) << e.StatusText();
  EXPECT_NE(sent.find("1 35\n"), std::string::npos);
  EXPECT_EQ(sent.find("1 1\n"), std::string::npos);
  EXPECT_FALSE(e.online.load());
}

TEST_F(LysKomFakeTest, BrokenRepliesEndTheRunWithAMessage) {
  const struct {
    const char* name;
    std::string call, answer;
    std::string greeting;
    int status;
    const char* text;
  } cases[] = {
      {"a count that does not fit", "83", "=1 4294967296 1 6 0 0 00000000 0H\n", "", STATUS_ERROR, "too large"},
      {"an absurd listing", "83", "=1 2000000 1 6 0 0 00000000 0H\n", "", STATUS_ERROR, "too large"},
      {"a string longer than 64 bits", "75", "=1 18446744073709551615H\n", "", STATUS_ERROR, "too large"},
      {"a close inside a string", "75", "=1 11 100Habc", "", STATUS_ERROR, ""},
      {"a protocol error", "56", "%% LysKOM protocol error.\n", "", STATUS_ERROR, "LysKOM protocol error."},
      {"no connections left", "", "", "%% No connections left.\n", STATUS_ERROR, "No connections left"},
      {"an unknown reply", "56", "=7 1\n", "", STATUS_ERROR, "Unexpected reply"},
      {"a wrong password", "62", "%1 4 6\n", "", STATUS_ERROR, "Wrong or illegal password"},
      {"silence", "56", "-", "", STATUS_TIMEOUT, "Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cDialogue d;
    if (!c.call.empty()) d.answers[c.call] = c.answer;
    if (!c.greeting.empty()) d.greeting = c.greeting;
    cRunEntry& e = RunAgainst(d);
    EXPECT_EQ(e.status.load(), c.status) << e.StatusText();
    EXPECT_NE(e.StatusText().find(c.text), std::string::npos) << e.StatusText();
  }
}

TEST_F(LysKomFakeTest, ATextThatCannotBeReadIsPassedOverAndTheRunEndsInError) {
  std::string when = kTime;
  cDialogue d;
  d.answers["52"] = "=1 1 { 7 }\n";
  d.answers["98"] = "=1 0 " + when + " 7 100 0 0 * 5 " + when + " 00000000\n";
  d.answers["78"] = "=1 4HKonf 00000000 2\n";
  d.answers["91"] = "=1 4HKonf 00000000 " + when + " " + when + " 5 0 5 0 0 0 77 0 1 1 2 0 0 *\n";
  d.answers["34"] = "=1 1 1 { 100 }\n";
  // A misc-info item of a type that does not exist: nothing after it can
  // be read.
  d.answers["90"] = "=1 " + when + " 5 1 10 0 2 { 16 1 0 7 } 0 *\n";
  cRunEntry& e = RunAgainst(d, OPT_FETCH_TEXTS);
  EXPECT_EQ(e.status.load(), STATUS_ERROR) << e.StatusText();
  EXPECT_NE(e.StatusText().find("unknown misc-info"), std::string::npos) << e.StatusText();
  // The run went on: the conference was done and the client logged out.
  EXPECT_NE(sent.find("2 77 7 2\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("1 55 17\n"), std::string::npos) << sent;
}

// Conference 7 with three texts, 100-102 at local numbers 1-3, each by
// person 5 and one of them a comment: one window of the fetch.
cDialogue ThreeTexts() {
  std::string when = kTime;
  cDialogue d;
  d.answers["52"] = "=1 1 { 7 }\n";
  d.answers["98"] = "=1 0 " + when + " 7 100 0 0 * 5 " + when + " 00000000\n";
  d.answers["78 7"] = "=1 4HKonf 00000000 3\n";
  d.answers["91"] = "=1 4HKonf 00000000 " + when + " " + when + " 5 0 5 0 0 0 77 0 1 1 3 0 0 *\n";
  d.answers["78 5"] = "=1 4HAnna 00010000 0\n";
  d.answers["49"] = "%1 10 5\n";
  for (int i = 0; i < 3; ++i) {
    std::string local = std::to_string(i + 1), text = std::to_string(100 + i);
    std::string body = "Subject " + text + "\nBody of " + text;
    std::string comment = i == 2 ? " 2 100" : "";
    d.answers["34 7 " + local + " 1"] = "=1 " + local + " 1 { " + text + " }\n";
    d.answers["90 " + text] = "=1 " + when + " 5 2 " + std::to_string(body.size()) + " 0 " + (i == 2 ? "3" : "2") +
                              " { 0 7 6 " + local + comment + " } 0 *\n";
    d.answers["25 " + text + " 0 " + std::to_string(body.size())] =
        "=1 " + std::to_string(body.size()) + "H" + body + "\n";
  }
  return d;
}

// The copies of a text the store holds for the service of the last run.
int StoredCopies(cBbs& db, int32_t number) {
  int32_t confs[4] = {};
  unsigned char text[Text::Size] = {};
  if (db.GetTextGlobal(12, number, text, 0, confs, 4, false, false) != 0) return 0;
  int n = 0;
  for (int32_t c : confs) n += c != 0;
  return n;
}

TEST_F(LysKomFakeTest, AWindowOfTextsGoesOutInBatchesAndIsStoredInOrder) {
  cRunEntry& e = RunAgainst(ThreeTexts(), OPT_FETCH_TEXTS);
  EXPECT_EQ(e.status.load(), STATUS_DONE) << e.StatusText();
  // One batch of maps, one of status requests, then bodies with the
  // author (the commented text's status is known already).
  EXPECT_NE(sent.find("1 34 7 1 1\n1 34 7 2 1\n1 34 7 3 1\n1 90 100\n1 90 101\n1 90 102\n1 25 100 0 "),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("1 78 5\n1 49 5\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("1 90 100\n", sent.find("1 25 ")), std::string::npos) << sent;
  for (int32_t n : {100, 101, 102}) EXPECT_EQ(StoredCopies(db, n), 1) << n;
  EXPECT_NE(sent.find("2 27 7 3 { 1 2 3 }\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("2 77 7 3\n"), std::string::npos) << sent;
}

TEST_F(LysKomFakeTest, AnErrorInsideAWindowPassesOverOneTextOrEndsTheRun) {
  const struct {
    const char* name;
    std::string request, answer;
    int status;
    bool others;       // texts 100 and 102 stored
    const char* text;  // in the status text
  } cases[] = {
      {"a local number not shown", "34 7 2 1", "%1 14 2\n", STATUS_DONE, true, ""},
      {"a text not shown", "90 101", "%1 14 101\n", STATUS_DONE, true, ""},
      {"a text deleted between its status and its body", "25 101 0 23", "%1 14 101\n", STATUS_DONE, true, ""},
      {"a refused map", "34 7 2 1", "%1 2 0\n", STATUS_ERROR, false, "Not implemented yet"},
      {"a refused body", "25 101 0 23", "%1 12 101\n", STATUS_ERROR, false, "No permission"},
      {"a protocol error", "90 101", "%% LysKOM protocol error.\n", STATUS_ERROR, false, "protocol error"},
      {"a line cut inside a body", "25 101 0 23", "=1 23HSubject 1", STATUS_ERROR, false, ""},
      {"a line cut inside a status", "90 101", "=1 1 2 3 4 5 120 1 100 0 5 2 23 0 2 { 0 7", STATUS_ERROR, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cDialogue d = ThreeTexts();
    d.answers[c.request] = c.answer;
    cRunEntry& e = RunAgainst(d, OPT_FETCH_TEXTS);
    EXPECT_EQ(e.status.load(), c.status) << e.StatusText();
    EXPECT_NE(e.StatusText().find(c.text), std::string::npos) << e.StatusText();
    EXPECT_EQ(StoredCopies(db, 101), 0);
    EXPECT_EQ(StoredCopies(db, 100), c.others ? 1 : 0);
    EXPECT_EQ(StoredCopies(db, 102), c.others ? 1 : 0);
    // The server learns of read texts only for what was stored.
    bool marked = sent.find("2 27 7") != std::string::npos;
    EXPECT_EQ(marked, c.others) << sent;
    if (c.others) {
      EXPECT_NE(sent.find("2 27 7 2 { 1 3 }\n"), std::string::npos) << sent;
    }
    if (c.status == STATUS_DONE) continue;
    // The next run fetches all three, each once.
    cRunEntry& again = RunAgainst(ThreeTexts(), OPT_FETCH_TEXTS, true);
    EXPECT_EQ(again.status.load(), STATUS_DONE) << again.StatusText();
    for (int32_t n : {100, 101, 102}) EXPECT_EQ(StoredCopies(db, n), 1) << n;
  }
}

TEST(LysKomNumbers, OnlyPlainDecimalNumbersGoIntoRequests) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"6", true},         {"2147483647", true}, {"2147483648", false}, {"0", false}, {"06", false},
               {"", false},         {"6 1", false},       {"6\n1 1", false},     {"-6", false}, {"99999999999", false}};
  for (const auto& c : cases) EXPECT_EQ(cLysKOM::IsNumberText(c.text), c.ok) << c.text;
}

TEST(LysKomErrors, TextsOfTheProtocolsCodes) {
  EXPECT_EQ(cLysKOM::ErrorText(4), "Wrong or illegal password");
  EXPECT_EQ(cLysKOM::ErrorText(61), "bad-bool");
  EXPECT_EQ(cLysKOM::ErrorText(62), "LysKOM error code 62");
  EXPECT_EQ(cLysKOM::ErrorText(-1), "LysKOM error code -1");
}

}  // namespace

// Runs once to make the service, then writes a post to conference 8 for
// the next run (with further recipients when given).
class LysKomFakeSendTest : public LysKomFakeTest {
 protected:
  void QueuePost(cDialogue& d, const std::vector<cRecipient>& more = {}) {
    RunAgainst(d, OPT_SEND_TEXTS);
    unsigned char conf[Conf::Size] = {};
    SetText(conf, Conf::Name, Conf::NameCap, "Fika");
    SetI32(conf, Conf::Number, 8);
    ASSERT_EQ(0, db.SetBbs(4, lastService));
    ASSERT_GE(db.AddConf(4, conf, false, -1), 0) << db.LastErrorLine();
    unsigned char lubbs[Lubbs::Size];
    ASSERT_EQ(0, db.GetLubbs(4, lubbs, lastService));
    ASSERT_EQ(0, db.JoinConf(4, conf, GetI32(lubbs, Lubbs::UserId), false, false)) << db.LastErrorLine();
    cCreateRequest request;
    request.slot = 4;
    request.hasBody = true;
    request.body = "Kaffe kl 15.";
    request.subject = "Fika";
    cRecipient to{};
    SetI32(to.data(), Senr::ConfId, GetI32(conf, Conf::Id));
    request.recipient = to.data();
    request.recipients = more;
    cCreateQuestions questions;
    cTextMaker maker(db);
    ASSERT_EQ(0, maker.Create(request, questions)) << db.LastErrorLine();
    ASSERT_EQ(Queued(), 1);
  }
  // Texts the next run would send.
  int Queued() {
    int texts = 0;
    EXPECT_EQ(0, outgoing::PreviewQueue(db, 4, outgoing::RUN_LYSKOM,
                                        [&](int code, const std::string&, const std::string&, const std::string&) {
                                          texts += code == outgoing::CMD_TEXT;
                                        }));
    return texts;
  }
};

// A text the server may have created when the connection broke before its
// answer: nothing is lost and nothing is marked failed - the next run sends
// it and confirms it once the server numbers it.
TEST_F(LysKomFakeSendTest, ATextWhoseAnswerWasLostIsSentAgainByTheNextRun) {
  cDialogue d;
  ASSERT_NO_FATAL_FAILURE(QueuePost(d));
  d.answers["86"] = "";  // the connection breaks instead of the answer
  cRunEntry& lost = RunAgainst(d, OPT_SEND_TEXTS, true);
  EXPECT_NE(lost.status.load(), STATUS_DONE);
  EXPECT_NE(sent.find("1 86 17HFika\nKaffe kl 15."), std::string::npos) << sent;
  EXPECT_EQ(Queued(), 1);

  d.answers["86"] = "=1 100\n";
  cRunEntry& again = RunAgainst(d, OPT_SEND_TEXTS, true);
  EXPECT_EQ(again.status.load(), STATUS_DONE) << again.StatusText();
  EXPECT_NE(sent.find("1 86 17HFika\nKaffe kl 15. 1 { 0 8 }"), std::string::npos) << sent;
  EXPECT_EQ(Queued(), 0);
}

// Below protocol version 10 a blind copy could only go as an ordinary
// recipient, in view of everybody: the text is kept unsent instead.
TEST_F(LysKomFakeSendTest, ABlindCopyIsNotSentToAServerBelowVersion10) {
  cDialogue d;
  d.answers["75"] = "=1 9 7Hlyskomd 5H1.9.0\n";
  d.answers["36"] = "=1 9 1 2 3 4 0\n";
  cRecipient bcc{};
  SetU32(bcc.data(), Senr::Flags, 1u << RECE_BCC);
  SetText(bcc.data(), Senr::Key, Senr::KeyCap, "7");
  ASSERT_NO_FATAL_FAILURE(QueuePost(d, {bcc}));
  cRunEntry& e = RunAgainst(d, OPT_SEND_TEXTS, true);
  EXPECT_EQ(e.status.load(), STATUS_ERROR);
  EXPECT_NE(e.StatusText().find("blind copy"), std::string::npos) << e.StatusText();
  EXPECT_EQ(sent.find("1 28 "), std::string::npos) << sent;
  EXPECT_EQ(Queued(), 1);  // kept, to be sent once the recipient is changed
}
