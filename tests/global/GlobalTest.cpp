// The run control: starting runs, the long transaction they share, the
// bounded cancel, and when the database may close - with the test service
// and with scripted clients that misbehave on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "TestEnv.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "clients/SrvThread.h"
#include "clients/Test.h"
#include "global/Clients.h"
#include "global/Global.h"
#include "db/DbJournal.h"
#include "store/Bbs.h"
#include "store/Filter.h"
#include "support/FakeServer.h"
#include "support/TestCerts.h"

using namespace store;
using namespace std::chrono;

namespace {

// Milliseconds from the steady clock, so the deadlines and elapsed-time bounds in these tests do
// not move when the wall clock is set.
int64_t NowMs() { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(); }

// A client whose whole run is the test's function.
class cScriptedClient : public cSrvThread {
 public:
  using cBody = std::function<bool(cScriptedClient&)>;
  // The body is stored and runs only when the run control calls Start, so a test must assign the
  // fixture's body before StartRun for the factory to hand it over.
  cScriptedClient(cBbs& bbs, cRunTable& table, cBody body) : cSrvThread(bbs, table), body_(std::move(body)) {}
  // The body's return value becomes Start's result, which is how a scripted client reports success
  // or failure to the run control.
  bool Start() override { return body_(*this); }
  // A forced stop only raises the flag; the body decides whether to poll it, which lets one test
  // obey only the force and another ignore both cancel and force.
  void ForceStop() override { forced = true; }
  // Exposes the protected SetOnline so a body can put its service online.
  void Online() { SetOnline(true); }
  using cSrvThread::LoadService;
  using cSrvThread::OpenConnection;
  using cSrvThread::PasswordMayGo;
  using cSrvThread::UpgradeConnection;
  using cSrvThread::UpgradeRefused;
  using cSrvThread::UpgradeWanted;
  // Commits the shared long transaction under the name "Test" and returns false when the store
  // could not write it, which the failed-flush test relies on.
  bool Flush() { return FlushLong("Test"); }
  cBbs& Db() { return bbs_; }
  // Atomic because the cancelling thread sets it while the client's own thread polls it.
  std::atomic<bool> forced{false};

 private:
  cBody body_;
};

// Records what the windows would see while the run control waits.
class cRecordingHost : public cRunHost {
 public:
  // Called on every pump while the run control waits; left empty, pumping does nothing but report
  // that waiting may go on.
  std::function<void()> onPump;
  bool Pump() override {
    if (onPump) onPump();
    return true;
  }
};

// Each test gets a fresh store file with one user, selected in slot 0, and a client factory;
// services are added per test.
class GlobalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util.Settings().SetInt("Debug", "DbDump", 0);
    path = env.Path("runs.dbs");
    cBbs& db = global.Store();
    ASSERT_EQ(0, db.New(path.c_str(), false)) << db.LastErrorLine();
    unsigned char luser[Luser::Size] = {};
    SetText(luser, Luser::Identity, Luser::IdentityCap, "anna");
    SetText(luser, Luser::Password, Luser::PasswordCap, "pw");
    ASSERT_EQ(0, db.AddLuser(0, luser)) << db.LastErrorLine();
    ASSERT_EQ(0, db.SelectLuser(0));
    global.DatabaseOpened();
    // Test services get the real test client; LysKOM services get a scripted client only when body
    // is set, and every other type gets no client.
    global.SetClientFactory([this](int type, cBbs& store, cRunTable& table) -> std::unique_ptr<cSrvThread> {
      if (type == Bbs::Test) return std::make_unique<cTest>(store, table);
      // The lambda reads body at creation time, so assigning body after StartRun has no effect on
      // clients already made.
      if (type == Bbs::LysKOM && body) return std::make_unique<cScriptedClient>(store, table, body);
      return nullptr;
    });
  }
  void TearDown() override {
    // Cancels every run first so that no client thread still uses the store when it is closed.
    global.CancelRun(-1);
    global.CloseDatabase();
  }

  // Adds a service record, names it, then sets bit 0 of the user's per-service flags; StartRun(-1)
  // starts only services whose bit is set, while an inactive one can still be started by its
  // entry.
  int32_t AddService(int type, const std::string& name, bool active = true) {
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, int16_t(type));
    EXPECT_EQ(0, global.Store().AddBbs(0, bbs)) << global.Store().LastErrorLine();
    // AddBbs writes the new record's id into the buffer, so it is read back only after the add.
    int32_t id = GetI32(bbs, Bbs::Id);
    SetText(bbs, Bbs::Name, Bbs::NameCap, name);
    EXPECT_EQ(0, global.Store().UpdBbs(0, bbs, id));
    unsigned char lubbs[Lubbs::Size];
    EXPECT_EQ(0, global.Store().GetLubbs(0, lubbs, id));
    SetBit(lubbs, Lubbs::Flags, 0, active);
    EXPECT_EQ(0, global.Store().UpdLubbs(0, lubbs, id));
    return id;
  }
  // Maps a service name to its index in the run table; E returns that entry by reference.
  int Entry(const std::string& name) { return global.FindService(name); }
  cRunEntry& E(const std::string& name) { return global.Runs().Entry(Entry(name)); }
  // Polls the condition every 10 ms until it holds or ms have passed, returning false on timeout;
  // with the default 5000 ms that is about 500 checks.
  bool WaitFor(const std::function<bool()>& condition, int ms = 5000) {
    int64_t end = NowMs() + ms;
    while (!condition()) {
      if (NowMs() > end) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
  // Walks a whole table inside a read transaction; the not-found result that ends the walk is
  // cleared so it does not linger as the store's last error, and an empty table gives 0.
  long Count(int table) {
    cBbs& db = global.Store();
    long n = 0;
    EXPECT_EQ(0, db.BeginRead());
    if (db.FindFirst(table) == 0) {
      ++n;
      while (db.FindNext(table) == 0) ++n;
    }
    db.ClearError();
    db.EndRead();
    return n;
  }

  cTestEnv env;
  cUtil util;
  cRecordingHost host;
  // Declared after host, so the host exists when the run control is built and outlives it.
  cGlobal global{&host};
  std::string path;
  // Empty unless a test sets it, and then LysKOM services start no client.
  cScriptedClient::cBody body;
};

// With its only service inactive, a start of all services is refused with a question to the user
// and no client runs.
TEST_F(GlobalTest, WithEveryServiceInactiveNothingStarts) {
  AddService(Bbs::Test, "test", false);
  ASSERT_TRUE(global.LoadServices());
  EXPECT_FALSE(global.StartRun(-1, true));
  ASSERT_FALSE(env.asker.Asked().empty());
  EXPECT_EQ(env.asker.Asked().back().text, LoadString(20050));
  EXPECT_EQ(global.Runs().runningCount.load(), 0);
}

// The test service runs until cancelled; afterwards its entry is cancelled, stopped and ready, and
// the long transaction is committed.
TEST_F(GlobalTest, TheTestServiceRunsUntilCancelledAndLeavesOnlyPermanentPartners) {
  AddService(Bbs::Test, "test");
  ASSERT_TRUE(global.LoadServices());
  ASSERT_TRUE(global.StartRun(-1, true));
  // The run opened the long transaction that all its clients share.
  EXPECT_TRUE(global.Store().InLong());
  std::this_thread::sleep_for(milliseconds(1500));
  int64_t start = NowMs();
  global.CancelRun(-1);
  EXPECT_LT(NowMs() - start, 1000) << "the test service stops within a step";
  cRunEntry& e = E("test");
  EXPECT_EQ(e.status.load(), STATUS_CANCELLED);
  EXPECT_FALSE(e.running.load());
  EXPECT_TRUE(e.ready.load());
  EXPECT_FALSE(global.Store().InLong()) << "the last client committed the long transaction";
  EXPECT_EQ(Count(TABLE_CHAT), 0) << "no partner was permanent";
  EXPECT_EQ(Count(TABLE_LOG), 0) << "the test service opens no connection and logs none";
  // Take drains the messages posted so far; each expected message is matched with its exact
  // parameters, and sound 6 must be absent.
  auto posted = env.poster.Take();
  EXPECT_NE(std::find(posted.begin(), posted.end(), cPosted{UM_BUDDY_LOGIN, 0, 832}), posted.end());
  EXPECT_NE(std::find(posted.begin(), posted.end(), cPosted{UM_RUN_ENDED, 0, 0}), posted.end());
  EXPECT_NE(std::find(posted.begin(), posted.end(), cPosted{UM_PLAY_SOUND, 4, 0}), posted.end());
  EXPECT_EQ(std::find(posted.begin(), posted.end(), cPosted{UM_PLAY_SOUND, 6, 0}), posted.end())
      << "a cancel is no error";
}

// A random source that always gives the same bytes would make a redraw of
// the line number loop for ever; lines alternate between two numbers.
class cSameBytes : public cRandom {
 public:
  // Every byte is 0x70, so each draw of the random source gives the same value.
  void Fill(void* buffer, size_t size) override { std::memset(buffer, 0x70, size); }
};

TEST_F(GlobalTest, ChatLinesNeverRepeatTheirNumberAndCountUp) {
  cSameBytes same;  // 0x7070 & 0x7fff = 28784: always a chat line
  InstallHooks({nullptr, nullptr, nullptr, nullptr, &same});
  AddService(Bbs::Test, "test");
  ASSERT_TRUE(global.LoadServices());
  ASSERT_TRUE(global.StartRun(-1, true));
  std::this_thread::sleep_for(milliseconds(1100));
  global.CancelRun(-1);
  cBbs& db = global.Store();
  // The test computes the service's chat slot as 12 past its run-table index.
  int slot = 12 + Entry("test");
  int n = db.CntChal(slot);
  ASSERT_GE(n, 3);
  std::string previous;
  for (int i = 0; i < n; ++i) {
    unsigned char chal[Chal::Size];
    ASSERT_EQ(i, db.GetChal(slot, chal, i));
    std::string text = GetText(chal, Chal::Text, Chal::TextCap);
    // Line i ends with "[i]", counting from 0, and its first 11 characters must differ from the
    // line before.
    EXPECT_EQ(text.substr(text.find('[')), "[" + std::to_string(i) + "]");
    EXPECT_NE(text.substr(0, 11), previous);
    previous = text.substr(0, 11);
  }
  ResetHooks();
}

// Services a and b are active, c is not; bodies hold until released or cancelled, so the running
// count shows exactly which services were started.
TEST_F(GlobalTest, AServiceNeverRunsTwiceAndTheLongTransactionLastsForAll) {
  std::atomic<bool> release{false};
  body = [&](cScriptedClient& c) {
    while (!release && !c.Cancelled()) std::this_thread::sleep_for(milliseconds(10));
    return true;
  };
  AddService(Bbs::LysKOM, "a");
  AddService(Bbs::LysKOM, "b");
  AddService(Bbs::LysKOM, "c", false);
  ASSERT_TRUE(global.LoadServices());
  ASSERT_TRUE(global.StartRun(-1, true));
  EXPECT_EQ(global.Runs().runningCount.load(), 2);
  ASSERT_TRUE(global.StartRun(Entry("c"), true));
  EXPECT_EQ(global.Runs().runningCount.load(), 3) << "only c was started";
  ASSERT_TRUE(global.StartRun(-1, true));
  EXPECT_EQ(global.Runs().runningCount.load(), 3) << "a running service is not started again";
  EXPECT_TRUE(global.Store().InLong());
  release = true;
  // True once every client has ended within 5000 ms; the long transaction is committed only after
  // the last one ends.
  ASSERT_TRUE(global.WaitForRunEnd(5000));
  EXPECT_FALSE(global.Store().InLong());
  EXPECT_EQ(global.Runs().runningCount.load(), 0);
}

// This client ignores the cancel and ends only when forced, returning failure.
TEST_F(GlobalTest, ACancelCountsDownAndAClientThatWillNotStopIsStoppedByForce) {
  body = [](cScriptedClient& c) {
    while (!c.forced) std::this_thread::sleep_for(milliseconds(10));  // deaf to the cancel
    return false;
  };
  AddService(Bbs::LysKOM, "deaf");
  ASSERT_TRUE(global.LoadServices());
  std::vector<std::string> texts;
  // Records each change of the status text while the cancel waits, and checks that no run can
  // start during it.
  host.onPump = [&] {
    std::string t = E("deaf").StatusText();
    if (texts.empty() || texts.back() != t) texts.push_back(t);
    EXPECT_FALSE(global.StartRun(-1, true)) << "no start during a cancel";
  };
  ASSERT_TRUE(global.StartRun(-1, true));
  // With a 2000 ms budget, the first countdown text shows 2 seconds left.
  global.SetCancelBudget(2000);
  global.CancelRun(-1);
  EXPECT_EQ(E("deaf").status.load(), STATUS_KILLED);
  EXPECT_FALSE(E("deaf").running.load());
  ASSERT_GE(texts.size(), 2u);
  // The first status seen is message 1380, then the countdown.
  EXPECT_EQ(texts[0], LoadString(1380));
  EXPECT_EQ(texts[1], "V\xE4nta... (2 sekunder kvar)");
  host.onPump = nullptr;
}

// This client ignores both the cancel and the forced stop, so its thread outlives the cancel.
TEST_F(GlobalTest, AThreadThatOutlivesTheForcedStopKeepsTheDatabaseOpen) {
  std::atomic<bool> release{false};
  body = [&](cScriptedClient&) {
    while (!release) std::this_thread::sleep_for(milliseconds(10));
    return false;
  };
  AddService(Bbs::LysKOM, "stuck");
  ASSERT_TRUE(global.LoadServices());
  ASSERT_TRUE(global.StartRun(-1, true));
  global.SetCancelBudget(200);
  int64_t start = NowMs();
  global.CancelRun(-1);
  // CancelRun must return after the budget plus the forced grace, with 1000 ms of slack, even
  // though the thread still runs.
  EXPECT_LT(NowMs() - start, 200 + cGlobal::kForcedGraceMs + 1000);
  EXPECT_TRUE(E("stuck").running.load());
  // The store is not closed while a client thread lives; after release and the run's end, closing
  // succeeds.
  EXPECT_FALSE(global.CloseDatabase()) << "never closed under a live thread";
  release = true;
  ASSERT_TRUE(global.WaitForRunEnd(5000));
  EXPECT_TRUE(global.CloseDatabase());
}

// Closing during a run asks the user: No leaves the run going and refuses, Yes cancels it and
// allows the close, and the question is message 1377.
TEST_F(GlobalTest, CanCloseAsksWhileARunGoesOn) {
  AddService(Bbs::Test, "test");
  ASSERT_TRUE(global.LoadServices());
  ASSERT_TRUE(global.StartRun(-1, true));
  env.asker.Script({IDNO});
  EXPECT_FALSE(global.CanClose());
  EXPECT_TRUE(E("test").running.load()) << "No keeps the run going";
  env.asker.Script({IDYES});
  EXPECT_TRUE(global.CanClose());
  EXPECT_FALSE(E("test").running.load());
  EXPECT_EQ(env.asker.Asked().back().text, LoadString(1377));
}

// The ready flag decides whether composing is allowed; a request that
// arrives while a run ends must not leave it off.
TEST_F(GlobalTest, ConcurrentSendLocalNowNeverLeavesComposingDisabled) {
  // The client goes online and returns at once, so each run ends quickly while SendLocalNow calls
  // race its end.
  body = [](cScriptedClient& c) {
    c.Online();
    return true;
  };
  AddService(Bbs::LysKOM, "quick");
  ASSERT_TRUE(global.LoadServices());
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(global.StartRun(-1, true));
    int64_t end = NowMs() + 20;
    while (NowMs() < end) global.SendLocalNow(-1, true, true);
    ASSERT_TRUE(global.WaitForRunEnd(5000));
    // One more request after the end; the ready flag must be set in every one of the 50 rounds.
    global.SendLocalNow(-1, true, true);
    EXPECT_TRUE(E("quick").ready.load()) << round;
  }
}

TEST_F(GlobalTest, ConcurrentStartAndCancelOfTheTestServiceLeaveAStoreThatChecks) {
  AddService(Bbs::Test, "test");
  ASSERT_TRUE(global.LoadServices());
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(global.StartRun(-1, true));
    // Cancels after 0, 30, 60, up to 270 ms, so the cancel lands at a different point of the test
    // service's work each round.
    std::this_thread::sleep_for(milliseconds(round * 30));
    global.CancelRun(-1);
    EXPECT_EQ(E("test").status.load(), STATUS_CANCELLED);
  }
  EXPECT_FALSE(global.Store().InLong());
  cBbs& db = global.Store();
  ASSERT_EQ(DB_OK, db.BeginRead());
  // Each fault the check finds is reported as a test failure, and the count must be zero.
  long faults = db.VerifyFile([](const std::string& f) { ADD_FAILURE() << f; });
  db.EndRead();
  EXPECT_EQ(faults, 0);
}

// A flush that fails loses the unwritten work of every client of the run,
// so none may go on to act on a server as if its texts were stored.
class cFailingWrites : public cDbIoHook {
 public:
  // While fail is false each file operation reports success, and while it is true each reports
  // failure.
  std::atomic<bool> fail{false};
  bool Write(int, int64_t, const uint8_t*, size_t) override { return !fail; }
  bool Truncate(int, int64_t) override { return !fail; }
  bool Sync(int) override { return !fail; }
  bool Create(int) override { return !fail; }
  bool Remove(int) override { return !fail; }
  bool SyncDir() override { return !fail; }
};

// The rule filter's automatic answer, as a client runs it during a run: the
// run control's text creator writes the letter, to the letter's sender.
TEST_F(GlobalTest, RuleFilterAnswersThroughTheRunControlsCreator) {
  cBbs& db = global.Store();
  // A mail service becomes slot 0's service, and one letter numbered 5 from an outside author is
  // stored in the user's mail box.
  int32_t mail = AddService(Bbs::Mail, "Post");
  ASSERT_EQ(0, db.SetBbs(0, mail));
  std::vector<unsigned char> text(Text::Size), subj(Subj::Size), author(User::Size), own(User::Size);
  db.GetSlotUser(0, own.data());
  SetI32(text.data(), Text::Number, 5);
  SetI32(text.data(), Text::Date, 1700000000);
  SetText(text.data(), Text::Ident, Text::IdentCap, "<5@example.org>");
  SetText(subj.data(), Subj::Text, Subj::TextCap, "Fr\xE5ga");
  SetText(author.data(), User::Key, User::KeyCap, "kalle@example.org");
  ASSERT_EQ(0, db.AddMail(0, false, false, own.data(), subj.data(), author.data(), text.data(), nullptr, false,
                          nullptr)) << db.LastErrorLine();
  unsigned char box[Conf::Size];
  ASSERT_EQ(0, db.GetMailBox(0, box, 0, false));
  unsigned char rule[Rule::Size] = {};
  SetU32(rule, Rule::Flags, 1 | 2);  // active, every (no) condition holds
  SetI16(rule, Rule::Action, Rule::AnswerMail);
  SetI16(rule, Rule::Order, 1);
  SetText(rule, Rule::ActionText, Rule::ActionTextCap, "Tack, jag svarar snart.");
  // One active rule with no condition whose action is to answer the letter with the given text.
  ASSERT_EQ(0, db.AddRule(0, rule, 0)) << db.LastErrorLine();

  cFilterText in;
  in.text = text.data();
  in.author = author.data();
  in.subject = "Fr\xE5ga";
  // The filter reports a send: afterwards there are two texts (the letter and the answer), one
  // receiver row, and one local unsent text in slot 0.
  EXPECT_EQ(FILTER_BIT_SEND, db.RuleFilter(0, in, box, true)) << db.LastErrorLine();
  EXPECT_EQ(2, Count(TABLE_TEXT));
  EXPECT_EQ(1, Count(TABLE_RECE));
  EXPECT_EQ(1, db.CntLocalText(0, -1));
}

// Two clients share one run; the first writes a chat line and flushes while writes fail, and the
// second waits for the cancel.
TEST_F(GlobalTest, AFailedFlushStopsEveryClientOfTheRun) {
  cFailingWrites hook;
  global.Store().SetIoHook(&hook);
  std::atomic<bool> failedFlush{false}, otherStopped{false};
  AddService(Bbs::LysKOM, "first");
  AddService(Bbs::LysKOM, "second");
  ASSERT_TRUE(global.LoadServices());
  int first = Entry("first");
  body = [&](cScriptedClient& c) {
    // Index tells the clients apart: only the first service's client provokes the failing flush.
    if (c.Index() != first) {
      while (!c.Cancelled()) std::this_thread::sleep_for(milliseconds(10));
      otherStopped = true;
      return false;
    }
    unsigned char chal[Chal::Size] = {};
    SetU32(chal, Chal::Time, 1000);
    c.Db().AddChal(c.Slot(), chal);
    // Writes fail only around the flush, so the rest of the run can still write.
    hook.fail = true;
    failedFlush = !c.Flush();
    hook.fail = false;
    return false;
  };
  ASSERT_TRUE(global.StartRun(-1, true));
  ASSERT_TRUE(global.WaitForRunEnd(5000));
  EXPECT_TRUE(failedFlush);
  EXPECT_TRUE(otherStopped) << "the other client saw the run stopped";
  // The failed flush sets stopAll and marks both entries as errors, and the second entry's text
  // names FlushLong.
  EXPECT_TRUE(global.Runs().stopAll.load());
  EXPECT_EQ(E("first").status.load(), STATUS_ERROR);
  EXPECT_EQ(E("second").status.load(), STATUS_ERROR);
  EXPECT_NE(E("second").StatusText().find("FlushLong"), std::string::npos);
  global.Store().SetIoHook(nullptr);
  // The hook is removed first; a new start clears stopAll.
  ASSERT_TRUE(global.StartRun(Entry("second"), true));
  EXPECT_FALSE(global.Runs().stopAll.load()) << "the next run starts clean";
  // Cancelled here so that TearDown finds nothing running.
  global.CancelRun(-1);
}

}  // namespace

// ---- the protection a service asks for, on its connections ----

struct cProtectionCase {
  const char* what;
  // In the cases below, mode 0 is plain, 1 upgrade and 2 TLS at once.
  int mode;            // TLS mode of the first connection; -1: a service from before the settings
  bool plainPassword;  // a password allowed in the clear
  bool pin;            // the good certificate's fingerprint pinned
  bool trusted;        // the system's store holds the test CA
  int server;          // 0 plain, 1 TLS at once, 2 upgrade offered, 3 upgrade refused
  // The expected encryption of the connection and the expected password verdict.
  bool encrypted, passwordGoes;
  // A piece of text the status must contain; an empty one is found in any status, so those cases
  // check nothing there.
  const char* statusHas;
};

// Reuses the GlobalTest fixture with one protection case per instance.
class ProtectionTest : public GlobalTest, public ::testing::WithParamInterface<cProtectionCase> {};

TEST_P(ProtectionTest, TheServiceSettingsDecideEncryptionAndWhetherThePasswordGoes) {
  const cProtectionCase& c = GetParam();
  // The certificates are made once and shared by every case.
  static const cTestCerts certs = cTestCerts::Make();
  std::string caFile = env.Path("ca.pem");
  cTestCerts::WriteFile(caFile, c.trusted ? certs.ca.certPem : certs.unknownCa.certPem);
  // The usual variables that name the default trust file and directory point at the test CA file
  // and a directory that holds nothing.
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  setenv("SSL_CERT_DIR", env.Path("none").c_str(), 1);
  // Mode 1 starts TLS at once; the greeting follows; an STLS line is answered with OK and an
  // upgrade (mode 2) or with an error; then the server stalls 300 ms so the client can finish.
  cFakeServer server([&](cFakeSession& s) {
    if (c.server == 1 && !s.StartTls(certs.good)) return;
    s.Send("+OK hello\r\n");
    std::string line;
    if (!s.ReadLine(line)) return;
    if (line == "STLS") {
      s.Send(c.server == 2 ? "+OK go\r\n" : "-ERR no\r\n");
      if (c.server == 2 && !s.StartTls(certs.good)) return;
    }
    s.Stall(300);
  });
  int32_t id = AddService(Bbs::LysKOM, "secured");
  unsigned char bbs[Bbs::Size];
  ASSERT_EQ(0, global.Store().GetBbs(0, bbs, id));
  if (c.mode < 0) {
    // Keeping only the low four flag bits clears any TLS settings, like a service stored before
    // the settings existed.
    SetU32(bbs, Bbs::Flags, GetU32(bbs, Bbs::Flags) & 0xFu);
  } else {
    SetTlsMode(bbs, 0, c.mode);
    SetPlainPassword(bbs, c.plainPassword);
  }
  ASSERT_EQ(0, global.Store().UpdBbs(0, bbs, id));
  // Pins the good certificate's SHA-256 fingerprint for connection 0.
  if (c.pin) ASSERT_EQ(0, global.Store().SetCertificatePin(0, id, 0, certs.good.sha256));

  bool encrypted = false, passwordGoes = false;
  // The body connects to the fake server, reads its greeting, upgrades when the service wants it,
  // and records encryption and the password verdict; the run succeeds only when the password may
  // go.
  body = [&](cScriptedClient& client) {
    if (!client.LoadService(false) || !client.OpenConnection(0, "localhost", server.Port(), nullptr, nullptr))
      return false;
    std::string line;
    if (!client.Connection().ReadLine(line, false)) return false;
    if (client.UpgradeWanted(0)) {
      if (!client.Connection().WriteString("STLS\r\n") || !client.Connection().ReadLine(line, false)) return false;
      // A refused STLS is reported through UpgradeRefused and ends the run without falling back to
      // plain.
      if (line.rfind("+OK", 0) != 0) {
        client.UpgradeRefused(0, "STLS");
        return false;
      }
      if (!client.UpgradeConnection(0)) return false;
    }
    encrypted = client.Connection().Encrypted();
    passwordGoes = client.PasswordMayGo(0);
    return passwordGoes;
  };
  ASSERT_TRUE(global.LoadServices());
  ASSERT_TRUE(global.StartRun(-1, true));
  ASSERT_TRUE(global.WaitForRunEnd(10000));
  EXPECT_EQ(encrypted, c.encrypted);
  EXPECT_EQ(passwordGoes, c.passwordGoes);
  std::string status = E("secured").StatusText();
  EXPECT_NE(status.find(c.statusHas), std::string::npos) << status;
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

// Names are built from the index, since the descriptions hold spaces. In "upgrade not offered" the
// client wants STLS, is refused, stays plain and sends no password although the clear was allowed.
INSTANTIATE_TEST_SUITE_P(
    Services, ProtectionTest,
    ::testing::Values(
        cProtectionCase{"old service: as before, said once", -1, true, false, true, 0, false, true, "okrypterat"},
        cProtectionCase{"new service, plain refused", 0, false, false, true, 0, false, false, "skickas inte okrypterat"},
        cProtectionCase{"plain allowed by the user", 0, true, false, true, 0, false, true, ""},
        cProtectionCase{"TLS at once", 2, false, false, true, 1, true, true, ""},
        cProtectionCase{"upgrade", 1, false, false, true, 2, true, true, ""},
        cProtectionCase{"upgrade not offered: no fall-back", 1, true, false, true, 3, false, false, "erbjuder inte STLS"},
        cProtectionCase{"pinned self-signed server", 2, false, true, false, 1, true, true, ""},
        cProtectionCase{"unknown CA without a pin", 2, false, false, false, 1, false, false, "StartTls"}),
    [](const ::testing::TestParamInfo<cProtectionCase>& info) { return "Case" + std::to_string(info.index); });
