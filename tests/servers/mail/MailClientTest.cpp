// The mail client against the real exim and dovecot: letters written in the
// store go out over SMTP, land in the maildirs, and come back over POP3
// into the store byte for byte; refusals, AUTH, deletion after storing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/MailFixture.h"
#include "servers/ServerProcess.h"

namespace {

using namespace mailtest;

// Fixture that adds the mail servers to the store set up by cMailTest; tests that need empty
// mailboxes call server.Reset themselves.
class MailClientTest : public cMailTest {
 protected:
  void SetUp() override {
    cMailTest::SetUp();
    // Checked after the base SetUp; the TearDown and SetUp pairs inside tests run this check
    // again.
    ORBALUX_REQUIRE_SERVER(server);
  }
  // authPort picks the SMTP port that asks for AUTH instead of the plain one; POP3 always uses the
  // plain port, and address is passed on unchanged.
  void Service(const std::string& login, const std::string& password, std::initializer_list<int> settings,
               bool authPort = false, std::string address = "") {
    MailService(authPort ? server.SmtpAuthPort() : server.SmtpPort(), server.Pop3Port(), login, password, settings,
                address);
  }

  // One server object lives as long as the fixture, so its mailboxes outlast the TearDown and
  // SetUp pairs inside tests.
  cMailServer server;
};

TEST_F(MailClientTest, SendsToEveryRecipientWithoutDisclosingBccAndFetchesTheLetterBack) {
  ASSERT_TRUE(server.Reset()) << server.Process().Error();
  Service("alice", "alice-pw", {kSendMail});
  // A line holding a lone dot and one starting with a dot exercise the SMTP dot handling, and the
  // non-ASCII bytes check that the body is passed through unaltered.
  std::string body = "Hej!\r\n.\r\n.x\r\nR\xE4ksm\xF6rg\xE5s \xE5\xE4\xF6\r\nslut\r\n";
  // The first field is 0 for the three visible recipients and 2 for the one that must stay out of
  // the sent headers; alice is among the recipients, so the fetch below finds her own letter.
  int32_t id = Letter("Tre mottagare",
                      {{0, 0, 0, "bob@example.com"},
                       {0, 0, 0, "Carol <carol@example.com>"},
                       {0, 0, 0, "alice@example.com"},
                       {2, 0, 0, "catchall-bcc@example.org"}},
                      {{0, "text.txt", body}});
  ASSERT_TRUE(Run()) << statusText;
  EXPECT_EQ(status, STATUS_DONE) << statusText;
  EXPECT_EQ(sent, 1);
  auto stored = StoredText(box, id);
  ASSERT_FALSE(stored.empty());
  // Bit 0 of the flags marks a letter still to be sent, and it is cleared once the server has
  // accepted the letter.
  EXPECT_FALSE(GetBit(stored.data(), Text::Flags, 0)) << "final after 250";
  std::string ident = GetText(stored.data(), Text::Ident, Text::IdentCap);
  // rfind at position 0 checks that the ident starts with the prefix.
  EXPECT_EQ(ident.rfind("<Orbalux.", 0), 0u) << ident;

  // Every recipient, the hidden one included, must get exactly one copy, and no copy may carry a
  // Bcc line.
  for (const char* who : {"bob", "carol", "alice", cMailServer::kCatchAll}) {
    SCOPED_TRACE(who);
    auto letters = server.WaitForLetters(who, 1);
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].find("Bcc:"), std::string::npos) << letters[0];
    EXPECT_NE(letters[0].find("Message-ID: " + ident), std::string::npos);
    // One To line and two continuation lines, in whatever order.
    size_t to = letters[0].find("\nTo: ");
    ASSERT_NE(to, std::string::npos) << letters[0];
    // The To header runs up to the Date line, so the block cut there holds the To line and its
    // continuations.
    std::string block = letters[0].substr(to, letters[0].find("\nDate:") - to);
    for (const char* a : {"bob@example.com", "Carol <carol@example.com>", "alice@example.com"})
      EXPECT_NE(block.find(a), std::string::npos) << block;
    // Three addresses folded over three lines give two continuation lines that start with a tab,
    // and two separating commas.
    EXPECT_EQ(std::count(block.begin(), block.end(), '\t'), 2) << block;
    EXPECT_EQ(std::count(block.begin(), block.end(), ','), 2) << block;
  }
  // The stored copy keeps its header lines, Bcc included.
  auto own = Stored();
  const cStored* mine = BySubject(own, "Tre mottagare");
  ASSERT_NE(mine, nullptr);
  ASSERT_TRUE(mine->parts.count("header.txt"));
  EXPECT_NE(mine->parts.at("header.txt").find("Bcc: catchall-bcc@example.org\r\n"), std::string::npos);

  // Fetched back (alice had herself among the recipients): the same
  // letter is recognised by its Message-ID and date, and not stored twice.
  SetSettings({kFetchMail, kDeleteMail});
  ASSERT_TRUE(Run()) << statusText;
  // The one letter in alice's box matches the stored copy, so nothing new is stored, yet the
  // letter is still deleted on the server.
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(Stored().size(), own.size());
  EXPECT_TRUE(server.Letters("alice").empty()) << "a duplicate is deleted";
}

TEST_F(MailClientTest, BodyComesBackByteEqualThroughTheServers) {
  ASSERT_TRUE(server.Reset()) << server.Process().Error();
  Service("alice", "alice-pw", {kSendMail});
  // Dot lines, a line starting with two dots and non-ASCII bytes must all survive the trip out and
  // back.
  std::string body = "F\xF6rsta raden\r\n.\r\n.x\r\n..tv\xE5\r\n\xE5\xE4\xF6\xC5\xC4\xD6\r\n";
  std::string pdf = "%PDF-1.4\n\x01\x02\xFF binary \r\n\x00 end";
  // The pushed byte makes the attachment end in a NUL, so a zero byte has to survive the trip.
  pdf.push_back('\0');
  Letter("Text", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", body}});
  Letter("Bilaga", {{0, 0, 0, "bob@example.com"}}, {{0, "dokument.pdf", pdf}});
  ASSERT_TRUE(Run()) << statusText;
  ASSERT_EQ(server.WaitForLetters("bob", 2).size(), 2u);
  auto raw = server.Letters("bob");
  bool labelled = false;
  // Only one of the two letters needs to carry the PDF type.
  for (auto& l : raw) labelled |= l.find("Content-Type: application/pdf") != std::string::npos;
  EXPECT_TRUE(labelled) << "a single non-text part is labelled with its own type";

  // Bob fetches them into a store of his own.
  TearDown();
  SetUp();
  Service("bob", "bob-pw", {kFetchMail});
  ASSERT_TRUE(Run()) << statusText;
  EXPECT_EQ(fetched, 2);
  auto letters = Stored();
  const cStored* text = BySubject(letters, "Text");
  const cStored* attachment = BySubject(letters, "Bilaga");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(attachment, nullptr);
  // Two parts are expected: text.txt and one more beside it.
  ASSERT_EQ(text->parts.size(), 2u);
  ASSERT_TRUE(text->parts.count("text.txt"));
  EXPECT_EQ(text->parts.at("text.txt"), body);
  bool found = false;
  // The part name is not checked; any part holding exactly the PDF's bytes will do.
  for (auto& [name, data] : attachment->parts) found |= data == pdf;
  EXPECT_TRUE(found) << "the PDF's bytes";
}

TEST_F(MailClientTest, ARefusedRecipientFailsItsLetterAndTheNextStillGoes) {
  ASSERT_TRUE(server.Reset()) << server.Process().Error();
  // A log-in that is an address must not reach HELO (exim refuses it).
  Service("kalle@example.com", "", {kSendMail}, false, "alice@example.com");
  int32_t refused = Letter("Nej", {{0, 0, 0, "refuse@example.com"}}, {{0, "text.txt", "a\r\n"}});
  int32_t fine = Letter("Ja", {{0, 0, 0, "carol@example.com"}}, {{0, "text.txt", "b\r\n"}});
  // Run's result is not asserted, because the refusal ends the run in error even though the next
  // letter is still sent.
  Run();
  EXPECT_EQ(status, STATUS_ERROR);
  EXPECT_NE(statusText.find("550"), std::string::npos) << statusText;
  auto r = StoredText(box, refused);
  // The refused letter is marked failed and keeps bit 0, so it stays queued for a later run.
  EXPECT_TRUE(GetBit(r.data(), Text::Flags, kFailedBit));
  EXPECT_TRUE(GetBit(r.data(), Text::Flags, 0)) << "still to send";
  auto f = StoredText(box, fine);
  // The session goes on after the refusal, and the second letter is accepted.
  EXPECT_FALSE(GetBit(f.data(), Text::Flags, 0)) << "sent after RSET";
  EXPECT_EQ(server.WaitForLetters("carol", 1).size(), 1u);
}

TEST_F(MailClientTest, AuthOnThePortThatDemandsIt) {
  ASSERT_TRUE(server.Reset()) << server.Process().Error();
  Service("alice", "alice-pw", {kSendMail}, true);
  Letter("Med inloggning", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
  ASSERT_TRUE(Run()) << statusText;
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(server.WaitForLetters("bob", 1).size(), 1u);

  TearDown();
  // A fresh store sets up a second service on the same AUTH port, this time with the wrong
  // password.
  SetUp();
  Service("alice", "wrong-pw", {kSendMail}, true);
  Letter("Fel l\xF6senord", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
  // Run fails, and the status text carries the server's 535 answer.
  EXPECT_FALSE(Run());
  EXPECT_NE(statusText.find("535"), std::string::npos) << statusText;
}

// Letters as a maildir may hold them, stored with exact bodies; deleted
// on the server only once stored; a second run adds nothing.
TEST_F(MailClientTest, FetchesAwkwardLettersWhole) {
  ASSERT_TRUE(server.Reset()) << server.Process().Error();
  std::string longLine(5000, 'x');
  // Each fixture holds a letter as delivered, with bare line feeds, and the subject and body to
  // look for in the store.
  struct cFixture {
    std::string letter;
    std::string subject;
    std::string body;  // as stored
  };
  // In order: a header with no blank line and no body, a last line with no line end, a
  // 5000-character line, two letters without a Message-ID, the letter that is delivered twice
  // below, a non-ASCII header and body, and a subject with a part number. Every stored body is
  // expected with CRLF line ends.
  const cFixture fixtures[] = {
      {"From: a@example.com\nSubject: bara huvud\nMessage-ID: <h@x>\nDate: 1 Jan 2026 10:00:00 +0000\n",
       "bara huvud", ""},
      {"From: a@example.com\nSubject: utan radslut\nMessage-ID: <n@x>\n\nsista raden", "utan radslut",
       "sista raden\r\n"},
      {"From: a@example.com\nSubject: lang\nMessage-ID: <l@x>\n\n" + longLine + "\n", "lang", longLine + "\r\n"},
      {"From: a@example.com\nSubject: utan id 1\n\nett\n", "utan id 1", "ett\r\n"},
      {"From: a@example.com\nSubject: utan id 2\n\ntv\xE5\n", "utan id 2", "tv\xE5\r\n"},
      {"From: a@example.com\nSubject: samma id\nMessage-ID: <same@x>\nDate: 2 Jan 2026 10:00:00 +0000\n\nett\n",
       "samma id", "ett\r\n"},
      {"From: \xC5sa <asa@example.com>\nSubject: R\xE4ksm\xF6rg\xE5s\nMessage-ID: <r@x>\n\nr\xE5\n",
       "R\xE4ksm\xF6rg\xE5s", "r\xE5\r\n"},
      {"From: a@example.com\nSubject: Del (2/3)\nMessage-ID: <p@x>\n\ndel tv\xE5\n", "Del (2/3)", "del tv\xE5\r\n"},
  };
  for (const auto& f : fixtures) ASSERT_FALSE(server.Deliver("bob", f.letter).empty());
  // The same letter delivered twice.
  ASSERT_FALSE(server.Deliver("bob", fixtures[5].letter).empty());

  Service("bob", "bob-pw", {kFetchMail});
  ASSERT_TRUE(Run()) << statusText;
  auto letters = Stored();
  // Nine letters sit on the server but eight are stored: the second copy of fixtures[5] is
  // skipped, while the two letters without a Message-ID differ in body and are both kept.
  EXPECT_EQ(letters.size(), std::size(fixtures));
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.subject);
    const cStored* s = BySubject(letters, f.subject);
    ASSERT_NE(s, nullptr);
    // A letter with no mail.txt part compares as an empty body, which is what the header-only
    // fixture expects.
    std::string body = s->parts.count("mail.txt") ? s->parts.at("mail.txt") : std::string();
    EXPECT_EQ(body, f.body);
  }
  // Without kDeleteMail every delivered copy stays on the server, the duplicate included.
  EXPECT_EQ(server.Letters("bob").size(), std::size(fixtures) + 1) << "kept without the option";

  // A second run adds nothing.
  ASSERT_TRUE(Run()) << statusText;
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(Stored().size(), letters.size());

  // With deletion the mailbox empties, once everything is stored.
  SetSettings({kFetchMail, kDeleteMail});
  ASSERT_TRUE(Run()) << statusText;
  // The store keeps its count while the mailbox empties, duplicate included.
  EXPECT_EQ(Stored().size(), letters.size());
  EXPECT_TRUE(server.Letters("bob").empty());
}

}  // namespace

// ---- encrypted connections ----

class MailTlsTest : public MailClientTest {
 protected:
  void SetUp() override {
    MailClientTest::SetUp();
    // SSL_CERT_FILE points certificate checks at the test CA, and SSL_CERT_DIR at a directory
    // named no-certificates, so verification rests on the test CA.
    setenv("SSL_CERT_FILE", server.Process().CaFile().c_str(), 1);
    setenv("SSL_CERT_DIR", (dir + "/no-certificates").c_str(), 1);
  }
  void TearDown() override {
    // Unset again so that later tests' connections do not see them.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    MailClientTest::TearDown();
  }
  // The service's SMTP and POP3 connections, with no password in the clear.
  void Protect(int smtpPort, int smtpMode, int popPort, int popMode) {
    // Reads the service record, changes ports and TLS modes and writes it back. Slot 0 is SMTP and
    // slot 1 is POP3; the cases below use mode 2 on the ports that speak TLS at once and mode 1 on
    // those that upgrade.
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, bbs, bbsId));
    SetI16(bbs, Bbs::Port, int16_t(smtpPort));
    SetI16(bbs, Bbs::Port2, int16_t(popPort));
    SetTlsMode(bbs, 0, smtpMode);
    SetTlsMode(bbs, 1, popMode);
    SetPlainPassword(bbs, false);
    ASSERT_EQ(0, db->UpdBbs(0, bbs, bbsId)) << db->LastErrorLine();
  }
  void Pin(int which, eTestCert cert) {
    // Pins the fingerprint of the given test certificate to connection slot which, 0 being SMTP as
    // in Protect.
    ASSERT_EQ(0, db->SetCertificatePin(0, bbsId, which, server.Process().Fingerprint(cert)));
  }
};

TEST_F(MailTlsTest, SendsAndFetchesOverTlsAtOnceAndAfterAnUpgrade) {
  const struct {
    const char* what;
    int smtpPort, smtpMode, popPort, popMode;
  } cases[] = {
      {"TLS at once", server.SmtpsPort(), 2, server.Pop3sPort(), 2},
      {"STARTTLS and STLS", server.SmtpAuthPort(), 1, server.Pop3TlsOnlyPort(), 1},
  };
  // Each case starts with emptied mailboxes and a new service, and ends with TearDown and SetUp so
  // that the next case gets a fresh store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(server.Reset()) << server.Process().Error();
    Service("alice", "alice-pw", {kSendMail});
    Protect(c.smtpPort, c.smtpMode, c.popPort, c.popMode);
    Letter("Krypterat", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "hemligt\r\n"}});
    ASSERT_TRUE(Run()) << statusText;
    EXPECT_EQ(sent, 1);
    ASSERT_EQ(server.WaitForLetters("bob", 1).size(), 1u);
    // A reply is put straight into alice's mailbox for the POP3 fetch that follows.
    ASSERT_FALSE(server.Deliver("alice", "From: bob@example.com\nSubject: svar\nMessage-ID: <tls@x>\n\nhej\n").empty());
    SetSettings({kFetchMail, kDeleteMail});
    ASSERT_TRUE(Run()) << statusText;
    EXPECT_EQ(fetched, 1);
    EXPECT_TRUE(server.Letters("alice").empty()) << "deleted after the fetch";
    // The status text must not contain okrypterat.
    EXPECT_EQ(statusText.find("okrypterat"), std::string::npos) << statusText;
    TearDown();
    SetUp();
  }
}

TEST_F(MailTlsTest, ARefusedServerNeverGetsThePassword) {
  const struct {
    const char* what;
    int port, mode;
    eTestCert pinned;  // Good: nothing pinned
    const char* reason;
  } cases[] = {
      {"wrong host name", server.SmtpsPort(eTestCert::WrongHost), 2, eTestCert::Good, "Certificate"},
      {"expired", server.SmtpsPort(eTestCert::Expired), 2, eTestCert::Good, "expire"},
      {"unknown CA", server.SmtpsPort(eTestCert::UnknownCa), 2, eTestCert::Good, "Certificate"},
      {"a pin that no longer matches", server.SmtpsPort(eTestCert::SelfSigned), 2, eTestCert::Expired,
       "not the trusted one"},
      {"STARTTLS not offered", server.SmtpNoTlsPort(), 1, eTestCert::Good, "STARTTLS"},
  };
  // server.Reset is not called for each case, since every case expects sent to stay 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service("alice", "alice-pw", {kSendMail});
    // POP3 stays on the plain port with mode 0, so only the SMTP connection is under test.
    Protect(c.port, c.mode, server.Pop3Port(), 0);
    // The pin case stores the expired certificate's fingerprint while its port serves the
    // self-signed one, so the pin does not match.
    if (c.pinned != eTestCert::Good) Pin(0, c.pinned);
    Letter("Stoppas", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
    // The mark is taken before Run, so that only log-in attempts made after it are looked at.
    auto mark = server.Process().LoginLogMark();
    EXPECT_FALSE(Run());
    EXPECT_EQ(status, STATUS_ERROR);
    EXPECT_NE(statusText.find(c.reason), std::string::npos) << statusText;
    EXPECT_EQ(sent, 0);
    // No log-in attempt for alice may appear on the server after the mark.
    EXPECT_FALSE(server.Process().LoginAttempted("alice", mark, 300));
    TearDown();
    SetUp();
  }
}

TEST_F(MailTlsTest, APinnedSelfSignedServerIsTrusted) {
  ASSERT_TRUE(server.Reset()) << server.Process().Error();
  Service("alice", "alice-pw", {kSendMail});
  // The self-signed certificate is accepted through its own pin; with another certificate's pin,
  // the same kind of port was refused in the test above.
  Protect(server.SmtpsPort(eTestCert::SelfSigned), 2, server.Pop3Port(), 0);
  Pin(0, eTestCert::SelfSigned);
  Letter("Betrodd", {{0, 0, 0, "bob@example.com"}}, {{0, "text.txt", "x\r\n"}});
  ASSERT_TRUE(Run()) << statusText;
  EXPECT_EQ(sent, 1);
}
