// The mail client against a scripted server, for what the real ones will
// not do on request: a POP3 server without TOP, a session cut at any byte,
// SMTP replies 251 and 451, a cut between "." and 250, multi-line
// greetings, stalls, absurd counts and malformed replies.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clients/MailFixture.h"
#include "support/FakeServer.h"

namespace {

using namespace mailtest;

// A POP3 mailbox: deletions take effect at QUIT, as in dovecot. `cutAt`
// closes the connection once that many bytes were sent (-1: never).
struct cPopBox {
  // Guards letters, cutAt and sessionBytes, which the server's session thread and the test body
  // both use; Serve copies what it needs under the lock, so each session works on its own
  // snapshot.
  std::mutex lock;
  std::vector<std::string> letters;  // LF line ends, as in a maildir
  // When false, TOP falls through to the final branch and gets "-ERR no", so the client has to
  // fetch every letter with RETR.
  bool top = true;
  long cutAt = -1;
  long sessionBytes = 0;  // what the last session sent in all
  std::string stat;       // a STAT reply of the test's own, when not empty

  // Deletions live only in this session's set and reach letters only after the QUIT reply was sent
  // whole, so a session cut earlier deletes nothing.
  void Serve(cFakeSession& s) {
    std::vector<std::string> box;
    long cut;
    {
      std::lock_guard<std::mutex> g(lock);
      box = letters;
      cut = cutAt;
    }
    long sentBytes = 0;
    bool alive = true;
    auto send = [&](const std::string& bytes) {
      if (!alive) return false;
      // With >=, a send that reaches cut exactly also ends the session; e.g. cut 10 after 7 bytes
      // sent, "+OK bye\r\n" (9 bytes) gives 16 >= 10, so only "+OK" goes out before the close.
      if (cut >= 0 && sentBytes + long(bytes.size()) >= cut) {
        s.Send(bytes.substr(0, size_t(cut - sentBytes)));
        s.Close();
        alive = false;
        return false;
      }
      sentBytes += long(bytes.size());
      return s.Send(bytes);
    };
    // Byte-stuffs a letter for the wire: each LF line ends in CRLF, a line beginning with "." gets
    // another "." in front, and ".\r\n" ends the reply; e.g. ".punkt\n" goes out as "..punkt\r\n".
    auto dotted = [](const std::string& text) {
      std::string out;
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        out += (line.rfind(".", 0) == 0 ? "." : "") + line + "\r\n";
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return out + ".\r\n";
    };
    // Indices are zero-based, n - 1 of the command's number.
    std::set<size_t> deleted;
    send("+OK ready\r\n");
    std::string line;
    while (alive && s.ReadLine(line)) {
      std::string verb = line.substr(0, line.find(' '));
      // With no argument n is 0, which valid rejects; valid also rejects a letter already deleted,
      // so a second RETR or DELE of it gets "-ERR no".
      long n = line.find(' ') == std::string::npos ? 0 : std::atol(line.c_str() + line.find(' ') + 1);
      bool valid = n >= 1 && size_t(n) <= box.size() && !deleted.count(size_t(n - 1));
      if (verb == "USER" || verb == "PASS") {
        send("+OK\r\n");
      } else if (verb == "STAT") {
        // A test's own stat replaces the whole reply, so it must carry its own CRLF.
        send(stat.empty() ? "+OK " + std::to_string(box.size()) + " 100\r\n" : stat);
      } else if (verb == "LIST") {
        std::string out = "+OK\r\n";
        // Sizes are those of the stored LF text, not of the stuffed CRLF bytes sent.
        for (size_t i = 0; i < box.size(); ++i) out += std::to_string(i + 1) + " " + std::to_string(box[i].size()) + "\r\n";
        send(out + ".\r\n");
      } else if (verb == "TOP" && top && valid) {
        const std::string& l = box[size_t(n - 1)];
        // TOP ignores its line count and sends the header lines up to the line before the blank
        // one, or the whole letter when there is no blank line.
        size_t blank = l.find("\n\n");
        send("+OK\r\n" + dotted(blank == std::string::npos ? l : l.substr(0, blank + 1)));
      } else if (verb == "RETR" && valid) {
        send("+OK\r\n" + dotted(box[size_t(n - 1)]));
      } else if (verb == "DELE" && valid) {
        deleted.insert(size_t(n - 1));
        send("+OK\r\n");
      } else if (verb == "QUIT") {
        // A cut inside this reply breaks out before letters is rewritten, so the deletions of this
        // session are dropped.
        if (!send("+OK bye\r\n")) break;
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> kept;
        for (size_t i = 0; i < box.size(); ++i)
          if (!deleted.count(i)) kept.push_back(box[i]);
        letters = kept;
        break;
      } else {
        send("-ERR no\r\n");
      }
    }
    // Recorded however the session ended; the cut test reads it from a full run to choose its cut
    // points.
    std::lock_guard<std::mutex> g(lock);
    sessionBytes = sentBytes;
  }
};

class MailFakeTest : public cMailTest {
 protected:
  // The fake server listens on the second port; the first one, which Smtp fills, stays closed.
  void Pop(cFakeServer& server, std::initializer_list<int> settings) {
    MailService(cFakeServer::ClosedPort(), server.Port(), "bob", "pw", settings);
  }
};

// The first letter has a line starting with "." and a non-ASCII byte, the second has no
// Message-ID, the fourth is large.
const std::vector<std::string> kLetters = {
    "From: a@example.com\nSubject: ett\nMessage-ID: <1@x>\nDate: 1 Jan 2026 10:00:00 +0000\n\nf\xF6rsta\n.punkt\n",
    "From: b@example.com\nSubject: tv\xE5\n\nutan id\n",
    "From: c@example.com\nSubject: tre\nMessage-ID: <3@x>\n\ntredje\n",
    // Large enough that its header lines are looked at (TOP) first.
    "From: d@example.com\nSubject: stor\nMessage-ID: <4@x>\n\n" + std::string(40000, 'x') + "\n",
};

TEST_F(MailFakeTest, AServerWithoutTopGivesEveryLetterWhole) {
  cPopBox box;
  box.letters = kLetters;
  box.top = false;
  cFakeServer server([&](cFakeSession& s) { box.Serve(s); });
  Pop(server, {kFetchMail});
  ASSERT_TRUE(Run()) << statusText;
  EXPECT_EQ(fetched, 4);
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 4u);
  const cStored* first = BySubject(stored, "ett");
  ASSERT_NE(first, nullptr);
  // The stored body has CRLF line ends and the stuffing "." taken off again.
  EXPECT_EQ(first->parts.at("mail.txt"), "f\xF6rsta\r\n.punkt\r\n");
  EXPECT_EQ(box.letters.size(), 4u) << "nothing deleted without the option";
}

// A run cut at any byte of the POP3 session loses nothing and stores
// nothing twice: the next run finds what is stored, and the server drops
// a letter only after it was stored.
TEST_F(MailFakeTest, ASessionCutAnywhereLosesNothingAndStoresNothingTwice) {
  // A first, uncut run without deletion measures how many bytes a whole session sends.
  cPopBox probe;
  probe.letters = kLetters;
  {
    cFakeServer server([&](cFakeSession& s) { probe.Serve(s); });
    Pop(server, {kFetchMail});
    ASSERT_TRUE(Run()) << statusText;
  }
  long total = probe.sessionBytes;
  ASSERT_GT(total, 100);
  // The probe session had no DELE replies, so these points spread over the deleting session
  // without covering its end evenly.
  for (long cut : {1L, 5L, total / 7, total / 3, total / 2, total * 2 / 3, total - 20, total - 3}) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut) + " of " + std::to_string(total));
    // Each cut starts from a fresh store.
    TearDown();
    SetUp();
    cPopBox box;
    box.letters = kLetters;
    box.cutAt = cut;
    cFakeServer server([&](cFakeSession& s) { box.Serve(s); });
    Pop(server, {kFetchMail, kDeleteMail});
    EXPECT_FALSE(Run());
    size_t after = Stored().size();
    // After the cut each letter is stored, still on the server, or both.
    EXPECT_EQ(box.letters.size() + after >= kLetters.size(), true) << "a letter neither stored nor on the server";
    // Serve reads cutAt under the lock when a session starts, so the next run's session is not
    // cut.
    box.cutAt = -1;
    ASSERT_TRUE(Run()) << statusText;
    auto stored = Stored();
    EXPECT_EQ(stored.size(), kLetters.size());
    std::set<std::string> subjects;
    for (auto& s : stored) subjects.insert(s.subject);
    EXPECT_EQ(subjects.size(), kLetters.size());
    EXPECT_TRUE(box.letters.empty());
  }
}

// Nothing is deleted on the server once the run's store is not safe (a
// flush failed): the letters stay where they are.
TEST_F(MailFakeTest, NoDeletionAfterTheRunsStoreFailed) {
  cPopBox box;
  box.letters = kLetters;
  cFakeServer server([&](cFakeSession& s) { box.Serve(s); });
  Pop(server, {kFetchMail, kDeleteMail});
  EXPECT_FALSE(Run(0, true));
  ASSERT_TRUE(server.WaitSessions(1));
  EXPECT_EQ(server.Received(0).find("DELE"), std::string::npos) << server.Received(0);
  EXPECT_EQ(box.letters.size(), kLetters.size());
}

TEST_F(MailFakeTest, AbsurdOrMalformedCountsEndTheRunWithoutStoring) {
  // A count past any real mailbox, a count that is not a number, and a refusal.
  for (const char* stat : {"+OK 99999999999 1\r\n", "+OK many\r\n", "-ERR locked\r\n"}) {
    SCOPED_TRACE(stat);
    TearDown();
    SetUp();
    cPopBox box;
    box.letters = kLetters;
    box.stat = stat;
    cFakeServer server([&](cFakeSession& s) { box.Serve(s); });
    Pop(server, {kFetchMail, kDeleteMail});
    EXPECT_FALSE(Run());
    EXPECT_EQ(status, STATUS_ERROR);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(box.letters.size(), kLetters.size());
  }
}

// ---- SMTP ----------------------------------------------------------------

// An SMTP server answering each command from a script: the reply for the
// first command that begins with a key, else "250 OK".
struct cSmtpScript {
  std::string greeting = "220-first line\r\n220-second\r\n220 ready\r\n";
  std::vector<std::pair<std::string, std::string>> replies;
  // Closes the connection after the whole letter but before its 250, when the server may have
  // taken it.
  bool cutAfterDot = false;
  int stallMs = 0;

  void Serve(cFakeSession& s) {
    // Nothing is sent, not even the greeting, so the client waits on silence.
    if (stallMs) {
      s.Stall(stallMs);
      return;
    }
    s.Send(greeting);
    std::string line;
    bool data = false;
    while (s.ReadLine(line)) {
      // Every line up to a lone "." is swallowed; these comparisons take lines without their line
      // end.
      if (data) {
        if (line != ".") continue;
        data = false;
        if (cutAfterDot) {
          s.Close();
          return;
        }
        s.Send("250 queued\r\n");
        continue;
      }
      std::string reply = "250 OK\r\n";
      if (line.rfind("EHLO", 0) == 0) reply = "250-fake\r\n250 PIPELINING\r\n";
      if (line == "DATA") reply = "354 go\r\n";
      if (line == "QUIT") reply = "221 bye\r\n";
      // A key is a prefix of the command line and also overrides the EHLO, DATA and QUIT defaults.
      for (auto& [key, answer] : replies)
        if (line.rfind(key, 0) == 0) reply = answer;
      s.Send(reply);
      // Data mode starts only after a 354; a scripted refusal of DATA keeps the server reading
      // commands.
      if (line == "DATA" && reply.rfind("354", 0) == 0) data = true;
      if (line == "QUIT") return;
    }
  }
};

class MailSmtpFakeTest : public MailFakeTest {
 protected:
  void Smtp(cFakeServer& server) {
    MailService(server.Port(), cFakeServer::ClosedPort(), "alice", "", {kSendMail});
  }
};

TEST_F(MailSmtpFakeTest, RepliesToRecipientsDecideEachLetter) {
  struct cCase {
    const char* rcptReply;
    bool sent;
  } cases[] = {
      {"251 User not local; will forward\r\n", true},
      {"451 Try again later\r\n", false},
      {"550 No such user\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcptReply);
    TearDown();
    SetUp();
    cSmtpScript script;
    // Only the first letter's recipient begins with "b", so only it meets the scripted reply.
    script.replies = {{"RCPT TO:<b", c.rcptReply}};
    cFakeServer server([&](cFakeSession& s) { script.Serve(s); });
    Smtp(server);
    int32_t first = Letter("f\xF6rsta", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
    int32_t second = Letter("andra", {{0, 0, 0, "carol@example.com"}}, {{0, "text.txt", "y\r\n"}});
    Run();
    auto a = StoredText(box, first), b = StoredText(box, second);
    // Bit 0 of the flags marks a letter still to send; 251 must count as accepted, 451 and 550 as
    // failed.
    EXPECT_EQ(!GetBit(a.data(), Text::Flags, 0), c.sent);
    EXPECT_EQ(GetBit(a.data(), Text::Flags, kFailedBit), !c.sent);
    EXPECT_FALSE(GetBit(b.data(), Text::Flags, 0)) << "the next letter goes all the same";
    ASSERT_TRUE(server.WaitSessions(1));
    std::string wire = server.Received(0);
    if (!c.sent) {
      // The status text carries the three-digit code of the refusal.
      EXPECT_NE(statusText.find(std::string(c.rcptReply).substr(0, 3)), std::string::npos) << statusText;
      // After a refused recipient the client resets with RSET before the next letter's MAIL FROM.
      EXPECT_NE(wire.find("RSET\r\nMAIL FROM:<alice@example.com>"), std::string::npos) << wire;
    }
  }
}

// The reply to "." never came: the letter stays to send, and its next
// attempt carries the same Message-ID.
TEST_F(MailSmtpFakeTest, ACutBeforeTheReplyToTheDotKeepsTheLetterAndItsIdentity) {
  cSmtpScript script;
  script.cutAfterDot = true;
  cFakeServer server([&](cFakeSession& s) { script.Serve(s); });
  Smtp(server);
  int32_t id = Letter("kvar", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
  EXPECT_FALSE(Run());
  auto text = StoredText(box, id);
  EXPECT_TRUE(GetBit(text.data(), Text::Flags, 0)) << "still to send";
  // The Message-ID is kept on the stored text from the first attempt, and both sessions must carry
  // it unchanged.
  std::string ident = GetText(text.data(), Text::Ident, Text::IdentCap);
  ASSERT_FALSE(ident.empty());
  script.cutAfterDot = false;
  ASSERT_TRUE(Run()) << statusText;
  ASSERT_TRUE(server.WaitSessions(2));
  EXPECT_NE(server.Received(0).find("Message-ID: " + ident), std::string::npos);
  EXPECT_NE(server.Received(1).find("Message-ID: " + ident), std::string::npos);
  EXPECT_EQ(GetText(StoredText(box, id).data(), Text::Ident, Text::IdentCap), ident);
}

TEST_F(MailSmtpFakeTest, BadValuesNeverReachTheServer) {
  cSmtpScript script;
  cFakeServer server([&](cFakeSession& s) { script.Serve(s); });
  Smtp(server);
  // A recipient holding CRLF and a second command must fail the letter without any of it going
  // out.
  int32_t bad = Letter("inbrott", {{0, 0, 0, "bob@example.com>\r\nRCPT TO:<evil@example.com"}},
                       {{0, "text.txt", "x\r\n"}});
  // A quoted display name with a comma must not split the address list wrongly: two RCPT TO lines,
  // each with the bare address.
  int32_t two = Letter("tv\xE5", {{0, 0, 0, "a@example.com,\"Svensson, K\" <k@example.com>"}},
                       {{0, "text.txt", "y\r\n"}});
  Run();
  EXPECT_TRUE(GetBit(StoredText(box, bad).data(), Text::Flags, kFailedBit));
  EXPECT_FALSE(GetBit(StoredText(box, two).data(), Text::Flags, 0));
  ASSERT_TRUE(server.WaitSessions(1));
  std::string wire = server.Received(0);
  EXPECT_EQ(wire.find("evil"), std::string::npos) << wire;
  EXPECT_NE(wire.find("RCPT TO:<a@example.com>\r\nRCPT TO:<k@example.com>\r\n"), std::string::npos) << wire;
  // The client greets with its address literal in brackets.
  EXPECT_NE(wire.find("EHLO [127.0.0.1]\r\n"), std::string::npos) << wire;
}

TEST_F(MailSmtpFakeTest, ASilentServerTimesOut) {
  cSmtpScript script;
  script.stallMs = 4000;
  cFakeServer server([&](cFakeSession& s) { script.Serve(s); });
  Smtp(server);
  Letter("tyst", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
  // The run must give up with a timeout before the 4-second stall ends.
  EXPECT_FALSE(Run(1));
  EXPECT_EQ(status, STATUS_TIMEOUT) << statusText;
}

TEST_F(MailSmtpFakeTest, AMalformedReplyEndsTheRun) {
  cSmtpScript script;
  // The reply to MAIL FROM has no reply code at all.
  script.replies = {{"MAIL", "hello there\r\n"}};
  cFakeServer server([&](cFakeSession& s) { script.Serve(s); });
  Smtp(server);
  int32_t id = Letter("konstig", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
  EXPECT_FALSE(Run());
  EXPECT_EQ(status, STATUS_ERROR);
  EXPECT_NE(statusText.find("Malformed"), std::string::npos) << statusText;
  // The letter is not marked sent after the broken reply, so it stays for the next run.
  EXPECT_TRUE(GetBit(StoredText(box, id).data(), Text::Flags, 0));
}

}  // namespace
