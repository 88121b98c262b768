// The connection against a scripted server: line and token reading, the
// bounds on what a server may send, time-outs, cancelling in every blocking
// state, the trace and replay files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestEnv.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "clients/Connection.h"
#include "support/FakeServer.h"

namespace {

using namespace std::chrono;

// A steady clock, so changes to the wall clock cannot distort the measured waits.
int64_t NowMs() { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(); }

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Each test starts with a five second timeout and table entry 0 active and not cancelled. The
  // checks read status, status text and the cancel flag of that entry through the table passed to
  // Init.
  void SetUp() override {
    util.Settings().SetInt("Net", "Timeout", 5);
    table.Entry(0).cancel = false;
    table.Entry(0).status = STATUS_ACTIVE;
    conn.Init(nullptr, &table, 12, 0);
  }

  // Serves `bytes` to the client and closes.
  std::unique_ptr<cFakeServer> Serving(const std::string& bytes) {
    return std::make_unique<cFakeServer>([bytes](cFakeSession& s) {
      s.Send(bytes);
      // The server keeps the socket open briefly after sending, so the reads finish before it
      // closes.
      s.Stall(200);
    });
  }
  // Connects and clears the status text that the connect showed.
  bool OpenTo(const cFakeServer& server) {
    bool open = conn.Open("127.0.0.1", server.Port(), nullptr, nullptr);
    // Clearing the text means later checks see only what the step under test wrote.
    table.Entry(0).SetStatusText("");
    return open;
  }
  // Cancels the service from another thread after `ms`.
  std::thread CancelAfter(int ms) {
    return std::thread([this, ms] {
      std::this_thread::sleep_for(milliseconds(ms));
      // The time is taken just before the flag is set, so the measured delay covers only the
      // connection's reaction to the cancel.
      cancelledAt = NowMs();
      table.Entry(0).cancel = true;
    });
  }
  std::atomic<int64_t> cancelledAt{0};
  // Error sounds arrive as posted messages, so counting UM_PLAY_SOUND posts counts them.
  size_t ErrorSounds() { return env.poster.Count(UM_PLAY_SOUND); }

  // Members are built in declaration order: the environment before cUtil, whose settings SetUp
  // changes, and the table before the connection that is given its address.
  cTestEnv env;
  cUtil util;
  cRunTable table;
  cFixedClock clock{1234567};
  cConnection conn;
};

// ---- lines --------------------------------------------------------------------------

TEST_F(ConnectionTest, LinesAsTheServerSendsThem) {
  static const struct {
    const char* input;
    bool anyLineFeed;
    std::vector<std::string> lines;
    bool lineEndedAfterFirst;
  } cases[] = {
      {"a\nb\r\n", false, {"ab"}, true},             // a lone line feed is dropped
      {"a\nb\r\n", true, {"a", "b"}, false},
      {"x\ry\r\nz\r\n", false, {"xy", "z"}, false},  // carriage returns are never kept
      {"\r\n\r\n", false, {"", ""}, false},
  };
  // Each case gets its own server and a closed connection afterwards, so leftover bytes from one
  // input cannot reach the next.
  for (const auto& c : cases) {
    auto server = Serving(c.input);
    ASSERT_TRUE(OpenTo(*server));
    std::string line;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      ASSERT_TRUE(conn.ReadLine(line, c.anyLineFeed)) << c.input;
      EXPECT_EQ(line, c.lines[i]) << c.input;
      if (i == 0) {
        EXPECT_EQ(conn.LineEnded(), c.lineEndedAfterFirst) << c.input;
      }
    }
    conn.Close();
  }
}

// Lines are not limited to a buffer size: 5000 and 200000 bytes come back whole. A NUL inside a
// line is kept, because the line is a std::string that carries its own length.
TEST_F(ConnectionTest, LongLinesAndNulBytesComeWhole) {
  std::string big(200000, 'q');
  std::string withNul("a\0b", 3);
  auto server = Serving(std::string(5000, 'x') + "\r\n" + big + "\r\n" + withNul + "\r\n");
  ASSERT_TRUE(OpenTo(*server));
  std::string line;
  ASSERT_TRUE(conn.ReadLine(line, false));
  EXPECT_EQ(line.size(), 5000u);
  ASSERT_TRUE(conn.ReadLine(line, false));
  EXPECT_EQ(line, big);
  ASSERT_TRUE(conn.ReadLine(line, false));
  EXPECT_EQ(line, withNul);
}

// A doubled leading dot loses one dot, a single dot before other text stays, and a line of just a
// dot sets end instead of returning text.
TEST_F(ConnectionTest, DotLines) {
  auto server = Serving("..x\r\n.y\r\n..\r\n.\r\n");
  ASSERT_TRUE(OpenTo(*server));
  std::string line;
  bool end;
  const char* expected[] = {".x", ".y", "."};
  for (const char* e : expected) {
    ASSERT_TRUE(conn.ReadDotLine(line, end, false));
    EXPECT_EQ(line, e);
    EXPECT_FALSE(end);
  }
  ASSERT_TRUE(conn.ReadDotLine(line, end, false));
  EXPECT_TRUE(end);
}

// A close before the final dot line fails the read and marks the entry as an error, so a cut-off
// block is never taken as complete.
TEST_F(ConnectionTest, AMissingFinalDotIsAnErrorNotAnEmptyBlock) {
  auto server = Serving("line\r\n");  // then the server closes
  ASSERT_TRUE(OpenTo(*server));
  std::string line;
  bool end;
  ASSERT_TRUE(conn.ReadDotLine(line, end, false));
  EXPECT_FALSE(conn.ReadDotLine(line, end, false));
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_ERROR);
  EXPECT_NE(table.Entry(0).StatusText().find("ReadChar Receive"), std::string::npos);
}

TEST_F(ConnectionTest, ALineSplitAcrossSegmentsIsOneLine) {
  // The server trickles the line out in pieces, and ReadLine joins the pieces into one line.
  cFakeServer server([](cFakeSession& s) { s.SendTrickled("split line\r\n", 5); });
  ASSERT_TRUE(OpenTo(server));
  std::string line;
  ASSERT_TRUE(conn.ReadLine(line, false));
  EXPECT_EQ(line, "split line");
}

// One byte of rest is read first. The pushed-back text, 3000 bytes here, then comes before the
// rest of the socket data, so the next line after it is est.
TEST_F(ConnectionTest, PushBackComesFirstWhateverItsLength) {
  auto server = Serving("rest\n");
  ASSERT_TRUE(OpenTo(*server));
  std::string line;
  char c;
  ASSERT_TRUE(conn.ReadChar(c));
  std::string back(3000, 'p');
  conn.PushBack(back + "\n");
  ASSERT_TRUE(conn.ReadLine(line, true));
  EXPECT_EQ(line, back);
  ASSERT_TRUE(conn.ReadLine(line, true));
  EXPECT_EQ(line, "est");
}

// With a limit of 10, the 20-byte token fails with a status text, and its remainder is skipped
// instead of being returned as a second token.
TEST_F(ConnectionTest, AnOverlongTokenFailsInsteadOfSplitting) {
  auto server = Serving(std::string(20, 'a') + " next\n");
  ASSERT_TRUE(OpenTo(*server));
  std::string token;
  EXPECT_FALSE(conn.Read(token, ' ', 10));
  EXPECT_NE(table.Entry(0).StatusText().find("Token too long"), std::string::npos);
  ASSERT_TRUE(conn.Read(token, ' '));
  EXPECT_EQ(token, "next") << "the rest of the long token is not read as a token";
}

// ---- Protocol A tokens --------------------------------------------------------------

TEST_F(ConnectionTest, IntegersAndTheirBounds) {
  // ReadInt skips the *, { and } tokens before a number and accepts values up to 2147483647. A
  // larger value, or a letter after the digits, fails with an error status. A leading % or = fails
  // silently and leaves the entry active. A null error means the status text is not checked.
  static const struct {
    const char* input;
    bool ok;
    long value;
    const char* error;  // in the status text; "" for a silent failure
  } cases[] = {
      {"12 ", true, 12, nullptr},
      {"* { } 7\n", true, 7, nullptr},
      {"2147483647 ", true, 2147483647L, nullptr},
      {"2147483648 ", false, 0, "ReadInt Number too large"},
      {"99999999999999999999999 ", false, 0, "ReadInt Number too large"},
      {"12x", false, 0, "ReadInt Invalid char=0x78"},
      {"%1 ", false, 0, ""},
      {"=1 ", false, 0, ""},
  };
  for (const auto& c : cases) {
    table.Entry(0).SetStatusText("");
    table.Entry(0).status = STATUS_ACTIVE;
    auto server = Serving(c.input);
    ASSERT_TRUE(OpenTo(*server));
    long value = -1;
    EXPECT_EQ(conn.ReadInt(value), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.input;
    }
    if (c.error) {
      EXPECT_EQ(table.Entry(0).StatusText(), c.error) << c.input;
      EXPECT_EQ(table.Entry(0).status.load(), *c.error ? STATUS_ERROR : STATUS_ACTIVE) << c.input;
    }
    conn.Close();
  }
}

// A Hollerith string is a count, the letter H and that many raw bytes, newlines and braces
// included, so 7Ha then newline then { } b is seven bytes. Whitespace between strings is skipped,
// and 0H gives an empty string.
TEST_F(ConnectionTest, HollerithStrings) {
  auto server = Serving("7Ha\n{ } b 0H 3Hxyz\n");
  ASSERT_TRUE(OpenTo(*server));
  std::string text;
  ASSERT_TRUE(conn.ReadHollerith(text));
  EXPECT_EQ(text, "a\n{ } b");
  ASSERT_TRUE(conn.ReadHollerith(text));
  EXPECT_EQ(text, "");
  ASSERT_TRUE(conn.ReadHollerith(text));
  EXPECT_EQ(text, "xyz");
}

TEST_F(ConnectionTest, AbsurdHollerithCountsFailWithoutAllocating) {
  // A real server answers some requests with this very count.
  for (const char* input : {"18446744073709551615Hxx", "99999999Hxx"}) {
    table.Entry(0).SetStatusText("");
    auto server = Serving(input);
    ASSERT_TRUE(OpenTo(*server));
    std::string text;
    EXPECT_FALSE(conn.ReadHollerith(text));
    EXPECT_EQ(table.Entry(0).StatusText(), "ReadHollerith Number too large") << input;
    conn.Close();
  }
}

TEST_F(ConnectionTest, ACloseInsideAHollerithStringFails) {
  // The count promises 10 bytes, but only 3 arrive before the close, so the read fails as an
  // error.
  auto server = Serving("10Habc");
  ASSERT_TRUE(OpenTo(*server));
  std::string text;
  EXPECT_FALSE(conn.ReadHollerith(text));
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_ERROR);
}

TEST_F(ConnectionTest, BitStringsAndTimes) {
  // The fixed clock makes the fallback time known in advance, and TZ set to UTC lets the
  // broken-down time fields convert without a zone offset.
  InstallHooks({nullptr, nullptr, nullptr, &clock});
  setenv("TZ", "UTC", 1);
  tzset();
  auto server = Serving("0101110 1 30 12 14 11 126 1 347 0\n 0 0 0 1 0 79 0 0 0\n01x");
  ASSERT_TRUE(OpenTo(*server));
  std::string bits;
  // A size of 5 keeps four of the seven bits sent.
  ASSERT_TRUE(conn.ReadBitString(bits, 5));
  EXPECT_EQ(bits, "0101") << "bits past the caller's size are dropped";
  int64_t when = 0;
  ASSERT_TRUE(conn.ReadTime(when));
  EXPECT_EQ(when, 1797251401) << "2026-12-14 12:30:01 UTC";
  EXPECT_TRUE(conn.LineEnded());
  ASSERT_TRUE(conn.ReadTime(when));
  // A year outside the accepted range gives the clock's current time instead of a failure.
  EXPECT_EQ(when, 1234567) << "year 79 is outside the range: the current time";
  EXPECT_FALSE(conn.ReadBitString(bits, 10));
  EXPECT_EQ(table.Entry(0).StatusText(), "ReadBitString Invalid char=0x78");
  // Clears TZ so later tests use the system zone.
  unsetenv("TZ");
  tzset();
}

// ---- failures, time-outs and cancels -----------------------------------------------------

TEST_F(ConnectionTest, ARefusedConnectionIsAnErrorWithTheSocketText) {
  // ClosedPort gives a port with no listener. The failed connect sets the error status and a text
  // naming the host, the step and the socket error, and it posts one error sound.
  EXPECT_FALSE(conn.Open("127.0.0.1", cFakeServer::ClosedPort(), nullptr, nullptr));
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_ERROR);
  EXPECT_EQ(table.Entry(0).StatusText(), "Kontaktar 127.0.0.1 - Connect - WSAECONNREFUSED: Connection refused");
  EXPECT_EQ(ErrorSounds(), 1u);
}

// With a two second timeout, a silent server fails the read after about two seconds. The 1900 to
// 3200 ms window allows for scheduling.
TEST_F(ConnectionTest, AStallTimesOutWithinTheTimeOut) {
  util.Settings().SetInt("Net", "Timeout", 2);
  cFakeServer server([](cFakeSession& s) { s.Stall(6000); });
  ASSERT_TRUE(OpenTo(server));
  int64_t start = NowMs();
  char c;
  EXPECT_FALSE(conn.ReadChar(c));
  int64_t took = NowMs() - start;
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3200);
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_TIMEOUT);
  EXPECT_NE(table.Entry(0).StatusText().find("ReadChar Receive - Timeout"), std::string::npos);
}

// The whole line takes longer than the two second timeout to arrive, yet the read succeeds, so the
// timeout runs from the latest data rather than from the start of the read.
TEST_F(ConnectionTest, ASlowButSteadyServerDoesNotTimeOut) {
  util.Settings().SetInt("Net", "Timeout", 2);
  cFakeServer server([](cFakeSession& s) { s.SendTrickled("abc\r\n", 1500); });
  ASSERT_TRUE(OpenTo(server));
  std::string line;
  ASSERT_TRUE(conn.ReadLine(line, false));
  EXPECT_EQ(line, "abc");
}

// Every blocking state ends within about a second of a cancel, shows no
// error and plays no error sound: the run control shows the cancel.
TEST_F(ConnectionTest, CancelEndsEveryBlockingStateWithinASecond) {
  struct cCase {
    const char* state;
    std::function<bool()> block;
    bool holdConnects;
    cFakeServer::cScript script;
  };
  // 24 MiB is more than the socket buffers take in while the server never reads, so the send
  // blocks until it is cancelled.
  std::string big(24 << 20, 'w');
  cCase cases[] = {
      {"receive", [&] { char c; return conn.ReadChar(c); }, false, [](cFakeSession& s) { s.Stall(8000); }},
      {"line", [&] { std::string l; return conn.ReadLine(l, false); }, false,
       [](cFakeSession& s) { s.Send("half a li"); s.Stall(8000); }},
      {"blocked send", [&] { return conn.WriteString(big) && conn.Flush(); }, false,
       [](cFakeSession& s) { s.Stall(8000); }},
  };
  // A 30 second timeout is far beyond the 1200 ms bound, so only the cancel can end each blocked
  // call.
  util.Settings().SetInt("Net", "Timeout", 30);
  for (auto& c : cases) {
    cFakeServer server(c.script, c.holdConnects);
    table.Entry(0).cancel = false;
    table.Entry(0).status = STATUS_ACTIVE;
    ASSERT_TRUE(OpenTo(server)) << c.state;
    std::thread cancel = CancelAfter(300);
    EXPECT_FALSE(c.block()) << c.state;
    int64_t ended = NowMs();
    cancel.join();
    // Measured from the moment the other thread set the flag, not from the start of the call.
    EXPECT_LT(ended - cancelledAt, 1200) << c.state;
    // A cancel fails the call but leaves the status active, so the run shows the cancel and not an
    // error.
    EXPECT_EQ(table.Entry(0).status.load(), STATUS_ACTIVE) << c.state;
    conn.Close();
  }
  EXPECT_EQ(ErrorSounds(), 0u);
}

TEST_F(ConnectionTest, CancelEndsAConnectThatHangs) {
  util.Settings().SetInt("Net", "Timeout", 30);
  // With a null script and connects held, the connect is never completed, so Open waits until the
  // cancel arrives.
  cFakeServer server(nullptr, true);
  std::thread cancel = CancelAfter(300);
  int64_t start = NowMs();
  EXPECT_FALSE(conn.Open("127.0.0.1", server.Port(), nullptr, nullptr));
  cancel.join();
  EXPECT_LT(NowMs() - start, 1500);
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_ACTIVE);
  EXPECT_EQ(ErrorSounds(), 0u);
}

// The same hanging connect with a one second timeout ends with the timeout status instead.
TEST_F(ConnectionTest, AConnectThatHangsTimesOut) {
  util.Settings().SetInt("Net", "Timeout", 1);
  cFakeServer server(nullptr, true);
  int64_t start = NowMs();
  EXPECT_FALSE(conn.Open("127.0.0.1", server.Port(), nullptr, nullptr));
  EXPECT_LT(NowMs() - start, 2500);
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_TIMEOUT);
}

// ForceStop from another thread ends a receive that would otherwise wait out a 30 second timeout.
TEST_F(ConnectionTest, AForcedStopFromAnotherThreadEndsAReceiveAtOnce) {
  util.Settings().SetInt("Net", "Timeout", 30);
  cFakeServer server([](cFakeSession& s) { s.Stall(8000); });
  ASSERT_TRUE(OpenTo(server));
  std::thread stop([this] {
    std::this_thread::sleep_for(milliseconds(200));
    conn.ForceStop();
  });
  int64_t start = NowMs();
  char c;
  EXPECT_FALSE(conn.ReadChar(c));
  stop.join();
  EXPECT_LT(NowMs() - start, 1000);
}

// With idle wait on, the wake flag does not cut a line that has already begun: the read waits
// through the mid-line stall and returns the whole line. The next read starts between lines with
// the flag still set, so it ends at once, reports TimedOut and leaves the status active.
TEST_F(ConnectionTest, AWakeFlagEndsAnIdleWaitOnlyBetweenLines) {
  util.Settings().SetInt("Net", "Timeout", 10);
  cFakeServer server([](cFakeSession& s) {
    s.Send(":2 9 ");
    s.Stall(1500);  // the wake flag comes while the line is half read
    s.Send("5 1\n");
    s.Stall(5000);
  });
  ASSERT_TRUE(OpenTo(server));
  // SetTimeout overrides the ten seconds from the settings for this connection.
  conn.SetTimeout(60);
  conn.SetIdleWait(true);
  std::thread wake([this] {
    std::this_thread::sleep_for(milliseconds(500));
    table.Entry(0).wakeChat = true;
  });
  std::string line;
  ASSERT_TRUE(conn.ReadLine(line, true));
  EXPECT_EQ(line, ":2 9 5 1") << "the rest of the line was not left for the next read";
  int64_t start = NowMs();
  char c;
  EXPECT_FALSE(conn.ReadChar(c)) << "between lines the wake flag ends the wait";
  EXPECT_LT(NowMs() - start, 1500);
  EXPECT_TRUE(conn.TimedOut());
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_ACTIVE) << "an idle wait ends silently";
  wake.join();
}

// ---- trace and replay ---------------------------------------------------------------------

TEST_F(ConnectionTest, TheTraceMasksPasswordsAndIsPrivate) {
  // Debug/Net 1 turns on the trace file named in Open, written in the state folder.
  util.Settings().SetInt("Debug", "Net", 1);
  cFakeServer server([](cFakeSession& s) {
    std::string line;
    s.ReadLine(line);
    s.ReadLine(line);
    s.Send("+OK\r\n");
    s.Stall(300);
  });
  ASSERT_TRUE(conn.Open("127.0.0.1", server.Port(), "pop_0.trc", nullptr));
  conn.WriteString("USER kalle\r\n");
  // While the mask is on, the data still goes to the server, but the trace shows asterisks and
  // none of the text.
  conn.SetMask(true);
  conn.WriteString("PASS hemligt\r\n");
  conn.SetMask(false);
  std::string line;
  ASSERT_TRUE(conn.ReadLine(line, false));
  conn.Close();
  // Waits for the session to end so that Received holds everything the client sent.
  ASSERT_TRUE(server.WaitSessions(1));
  EXPECT_NE(server.Received(0).find("PASS hemligt\r\n"), std::string::npos) << "the server gets the data";
  std::string path = env.StateDir() + "/pop_0.trc";
  std::string trace = FileText(path);
  EXPECT_EQ(trace.find("hemligt"), std::string::npos);
  EXPECT_NE(trace.find("USER kalle\r\n*****+OK\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Connected to 127.0.0.1 port"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConnectionTest, ATraceStartsAfreshOncePerRunAndNeverFollowsALink) {
  util.Settings().SetInt("Debug", "Net", 1);
  std::string path = env.StateDir() + "/news_3.trc";
  // The first Open of this run must replace a trace left by an earlier run. A reconnect on the
  // same connection appends, adding a second Trace header.
  std::ofstream(path) << "old run\n";
  auto server = std::make_unique<cFakeServer>([](cFakeSession& s) { s.Stall(100); });
  ASSERT_TRUE(conn.Open("127.0.0.1", server->Port(), "news_3.trc", nullptr));
  conn.Close();
  ASSERT_TRUE(conn.Open("127.0.0.1", server->Port(), "news_3.trc", nullptr));  // a reconnect
  conn.Close();
  std::string trace = FileText(path);
  EXPECT_EQ(trace.find("old run"), std::string::npos);
  size_t first = trace.find("Trace ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(trace.find("Trace ", first + 1), std::string::npos) << "the reconnect continued the trace";

  // The trace path is then made a symbolic link to another file. A new connection must not write
  // through the link, so the target keeps its text.
  std::string target = env.Path("victim");
  std::ofstream(target) << "keep";
  unlink(path.c_str());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  cConnection other;
  other.Init(nullptr, &table, 12, 0);
  ASSERT_TRUE(other.Open("127.0.0.1", server->Port(), "news_3.trc", nullptr));
  other.Close();
  EXPECT_EQ(FileText(target), "keep");
}

TEST_F(ConnectionTest, ReplayReadsTheCapturedInputAndSendsNothing) {
  // Debug/NetIn 1 makes Open read the named input file from the state folder instead of
  // connecting, so the host name is never resolved. Writes succeed without sending anything, and
  // reading past the end of the file fails.
  util.Settings().SetInt("Debug", "NetIn", 1);
  std::ofstream(env.StateDir() + "/smtp_1.in") << "220 ready\r\n";
  ASSERT_TRUE(conn.Open("nowhere.invalid", 25, nullptr, "smtp_1.in"));
  EXPECT_TRUE(conn.WriteString("HELO x\r\n"));
  std::string line;
  ASSERT_TRUE(conn.ReadLine(line, false));
  EXPECT_EQ(line, "220 ready");
  EXPECT_FALSE(conn.ReadLine(line, false));
  EXPECT_NE(table.Entry(0).StatusText().find("ReadChar read"), std::string::npos);
}

}  // namespace
