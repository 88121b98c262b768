// The encrypted transport against a scripted TLS server with certificates
// made for the test: what is accepted, what is refused and why, pinning,
// the upgrade of a plain connection, and cancel during a handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestEnv.h"
#include "app/Util.h"
#include "clients/Certificate.h"
#include "clients/Connection.h"
#include "support/FakeServer.h"
#include "store/Records.h"
#include "support/TestCerts.h"

namespace {

using namespace std::chrono;

const cTestCerts& Certs() {
  // A function-local static is initialised once, thread-safely, so every test shares one set of
  // certificates.
  static const cTestCerts certs = cTestCerts::Make();
  return certs;
}

class TlsTest : public ::testing::Test {
 protected:
  // The test CA goes into SSL_CERT_FILE and SSL_CERT_DIR names a directory that does not exist, so
  // verification in this process uses the test CA.
  void SetUp() override {
    util.Settings().SetInt("Net", "Timeout", 5);
    util.Settings().SetInt("Debug", "Net", 1);
    std::string caFile = env.Path("ca.pem");
    cTestCerts::WriteFile(caFile, Certs().ca.certPem);
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    setenv("SSL_CERT_DIR", env.Path("no-such-dir").c_str(), 1);
    table.Entry(0).cancel = false;
    table.Entry(0).status = STATUS_ACTIVE;
    // The connection reports into run-table entry 0. Its status and text are what the tests check.
    conn.Init(nullptr, &table, 12, 0);
  }
  void TearDown() override {
    // Unset so the variables do not reach later tests in the same process.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  // A server that speaks TLS at once with `cert`, then echoes one line.
  static cFakeServer::cScript Echoing(const cTestCert& cert) {
    // `cert` is captured by reference. It refers to a member of Certs(), which lives until the
    // program ends.
    return [&cert](cFakeSession& s) {
      if (!s.StartTls(cert)) return;
      std::string line;
      if (s.ReadLine(line)) s.Send("echo " + line + "\r\n");
      // Keeps the session open for a while after the echo.
      s.Stall(200);
    };
  }
  bool Connect(const cFakeServer& server, const std::string& host, const std::string& pin = "") {
    if (!conn.Open(host, server.Port(), "tls_0.trc", nullptr)) return false;
    // The status text is cleared after Open, so the checks see only what StartTls wrote. An empty
    // pin means no pinning.
    table.Entry(0).SetStatusText("");
    return conn.StartTls({host, pin});
  }

  cTestEnv env;
  cUtil util;
  cRunTable table;
  cConnection conn;
};

TEST_F(TlsTest, AGoodCertificateCarriesTheDialogue) {
  // Both a host name and an IP address must match the good certificate.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    cFakeServer server(Echoing(Certs().good));
    ASSERT_TRUE(Connect(server, host)) << host << ": " << table.Entry(0).StatusText();
    EXPECT_TRUE(conn.Encrypted());
    EXPECT_EQ(conn.PeerCertificate().sha256, Certs().good.sha256);
    conn.WriteString("hello\r\n");
    std::string line;
    ASSERT_TRUE(conn.ReadLine(line, false));
    EXPECT_EQ(line, "echo hello");
    conn.Close();
  }
}

TEST_F(TlsTest, CertificatesThatMustBeRefusedAreRefusedWithTheirReason) {
  static const struct {
    const cTestCert* cert;
    const char* reason;
  } cases[] = {
      {&Certs().expired, "certificate has expired"},
      {&Certs().wrongHost, "hostname mismatch"},
      {&Certs().unknownCa, "self-signed certificate in certificate chain"},
      {&Certs().selfSigned, "self-signed certificate"},
  };
  for (const auto& c : cases) {
    cFakeServer server(Echoing(*c.cert));
    // A refusal sets the status to STATUS_ERROR, so each case first sets it back to active.
    table.Entry(0).status = STATUS_ACTIVE;
    EXPECT_FALSE(Connect(server, "localhost")) << c.reason;
    std::string text = table.Entry(0).StatusText();
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(table.Entry(0).status.load(), STATUS_ERROR);
    // && short-circuits, so Flush runs only after a successful write. The expectation passes only
    // if one of the two fails.
    EXPECT_FALSE(conn.WriteString("PASS secret\r\n") && conn.Flush()) << "nothing goes out after a refusal";
    conn.Close();
  }
}

TEST_F(TlsTest, APinnedCertificateIsTakenAndAChangedOneRefused) {
  {
    cFakeServer server(Echoing(Certs().selfSigned));
    ASSERT_TRUE(Connect(server, "localhost", Certs().selfSigned.sha256)) << table.Entry(0).StatusText();
    conn.Close();
  }
  cFakeServer server(Echoing(Certs().unknownCa));
  // The pin of the self-signed certificate is given for a server with a different certificate. The
  // refusal still records that server's fingerprint.
  EXPECT_FALSE(Connect(server, "localhost", Certs().selfSigned.sha256));
  EXPECT_EQ(table.Entry(0).StatusText(), "StartTls Certificate is not the trusted one");
  EXPECT_EQ(conn.PeerCertificate().sha256, Certs().unknownCa.sha256) << "the fingerprint to pin is known";
}

TEST_F(TlsTest, AnUpgradeRefusesWhatTheServerSentAheadOfIt) {
  cFakeServer server([](cFakeSession& s) {
    std::string line;
    s.ReadLine(line);
    // Both lines go in one send, so the injected line arrives with the 220. The 100 ms sleep below
    // lets it be buffered before StartTls.
    s.Send("220 Go ahead\r\n250 injected before the handshake\r\n");
    s.Stall(500);
  });
  ASSERT_TRUE(conn.Open("localhost", server.Port(), nullptr, nullptr));
  table.Entry(0).SetStatusText("");
  conn.WriteString("STARTTLS\r\n");
  std::string line;
  ASSERT_TRUE(conn.ReadLine(line, false));
  std::this_thread::sleep_for(milliseconds(100));  // the rest has arrived
  EXPECT_FALSE(conn.StartTls({"localhost", ""}));
  EXPECT_EQ(table.Entry(0).StatusText(), "StartTls Data ahead of the encrypted layer");
}

TEST_F(TlsTest, CancelEndsAHandshakeThatHangs) {
  // A 30 second timeout means only the cancel can end the handshake within the 1200 ms bound.
  util.Settings().SetInt("Net", "Timeout", 30);
  cFakeServer server([](cFakeSession& s) { s.Stall(6000); });
  ASSERT_TRUE(conn.Open("localhost", server.Port(), nullptr, nullptr));
  int64_t cancelledAt = 0;
  std::thread cancel([&] {
    std::this_thread::sleep_for(milliseconds(300));
    cancelledAt = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    table.Entry(0).cancel = true;
  });
  EXPECT_FALSE(conn.StartTls({"localhost", ""}));
  int64_t ended = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  cancel.join();
  EXPECT_LT(ended - cancelledAt, 1200);
  // A cancel ends the handshake without setting STATUS_ERROR.
  EXPECT_EQ(table.Entry(0).status.load(), STATUS_ACTIVE);
}

TEST_F(TlsTest, InspectingShowsAnyCertificate) {
  cFakeServer server(Echoing(Certs().unknownCa));
  ASSERT_TRUE(conn.Open("localhost", server.Port(), nullptr, nullptr));
  // The third member is set, which lets the handshake finish with the unknown-CA certificate that
  // Connect refuses.
  net::cTlsPolicy policy{"localhost", "", true};
  ASSERT_TRUE(conn.StartTls(policy));
  EXPECT_EQ(conn.PeerCertificate().sha256, Certs().unknownCa.sha256);
  EXPECT_EQ(conn.PeerCertificate().subject, "CN=localhost");
  EXPECT_EQ(conn.PeerCertificate().issuer, "CN=Unknown CA");
  EXPECT_FALSE(conn.PeerCertificate().notAfter.empty());
}

// Each service type's own upgrade, spoken before the certificate is taken.
TEST_F(TlsTest, InspectingSpeaksEachUpgradeFirst) {
  // SMTP (which 0) speaks EHLO and STARTTLS, POP3 (which 1) speaks STLS, and news speaks STARTTLS.
  // The script stops at the first line that differs, so a wrong dialogue makes the inspection
  // fail.
  static const struct {
    int type, which;
    std::vector<std::pair<std::string, std::string>> dialogue;  // what the server expects, what it answers
    const char* greeting;
  } cases[] = {
      {store::Bbs::Mail, 0, {{"EHLO localhost", "250-x\r\n250 STARTTLS\r\n"}, {"STARTTLS", "220 go\r\n"}}, "220-a\r\n220 b\r\n"},
      {store::Bbs::Mail, 1, {{"STLS", "+OK go\r\n"}}, "+OK ready\r\n"},
      {store::Bbs::News, 0, {{"STARTTLS", "382 go\r\n"}}, "200 news\r\n"},
  };
  for (const auto& c : cases) {
    cFakeServer server([&c](cFakeSession& s) {
      s.Send(c.greeting);
      for (const auto& [expect, answer] : c.dialogue) {
        std::string line;
        if (!s.ReadLine(line) || line != expect) return;
        s.Send(answer);
      }
      if (s.StartTls(Certs().selfSigned)) s.Stall(200);
    });
    net::cCertificateInfo info;
    ASSERT_TRUE(net::InspectCertificate(conn, c.type, c.which, "localhost", server.Port(), net::TLS_STARTTLS, info))
        << c.type << "/" << c.which << ": " << table.Entry(0).StatusText();
    EXPECT_EQ(info.sha256, Certs().selfSigned.sha256);
  }
  // A POP3 server that refuses STLS: the inspection fails and the status text carries the server's
  // reply.
  cFakeServer refusing([](cFakeSession& s) {
    s.Send("+OK ready\r\n");
    std::string line;
    if (s.ReadLine(line)) s.Send("-ERR not here\r\n");
    s.Stall(200);
  });
  net::cCertificateInfo info;
  EXPECT_FALSE(net::InspectCertificate(conn, store::Bbs::Mail, 1, "localhost", refusing.Port(), net::TLS_STARTTLS, info));
  EXPECT_NE(table.Entry(0).StatusText().find("-ERR not here"), std::string::npos);
}

TEST(Fingerprint, FormsAUserMayType) {
  // The colon form is 32 upper-case hex pairs. The bare lower-case 64 digits normalise to it,
  // while 62 digits or trailing non-hex characters give "".
  std::string colons = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  std::string bare = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  EXPECT_EQ(net::NormalFingerprint(colons), colons);
  EXPECT_EQ(net::NormalFingerprint(bare), colons);
  EXPECT_EQ(net::NormalFingerprint(bare.substr(2)), "");
  EXPECT_EQ(net::NormalFingerprint(bare + "zz"), "");
}

}  // namespace
