// The private exim and dovecot the mail client tests use: letters sent by
// SMTP land in the maildirs byte for byte, dovecot serves them back over
// POP3, the refusals (550, 530, 535) answer as configured, users can be
// added, and a reset empties the mailboxes. Over TLS: each TLS port serves
// its certificate (the faulty ones are refused for their faults), STARTTLS
// and STLS work where offered, and the servers' logs tell who tried to log
// in.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "servers/LineClient.h"
#include "servers/ServerProcess.h"

namespace {

// Encodes three bytes at a time into four characters of the table, six bits each. For example,
// bytes 0x4D 0x61 0x6E give v = 0x4D616E and the indices 19, 22, 5 and 46. One or two bytes left
// over give two or three characters plus '=' padding, so the output is 4 × ceil(n / 3) long. Empty
// input gives an empty string.
std::string Base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // i + 2 < size holds only while a whole group of three is left. For 5 bytes the loop stops at
    // i = 3, and the branch at 310 pads the remaining two.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// Splits on LF only; a CR stays at the end of its line. A final LF adds no empty last line, so
// "a\nb\n" gives two lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// An SMTP session after the greeting (with implicit TLS: once the TLS
// handshake with caFile as the only trusted CA succeeded).
class cSmtp {
public:
    // The greeting is read only after a successful connect and, when a CA file is given, after a
    // successful handshake. Otherwise greeting stays empty, and Code() of it gives 0.
    explicit cSmtp(int port, const std::string& caFile = "") {
        if (c.Connect(port) && (caFile.empty() || c.StartTls(caFile, "localhost"))) greeting = Reply();
    }
    // The reply's last line; every line of it into lines when given.
    std::string Reply(std::vector<std::string>* lines = nullptr) {
        // A multi-line SMTP reply marks every line but its last with '-' after the three-digit
        // code. So "250-SIZE" continues and "250 OK" ends the reply.
        for (;;) {
            auto line = c.ReadLine();
            // A failed read gives text beginning with '(', so Code() of it gives 0 and never
            // matches a real code.
            if (!line) return "(none: " + c.Error() + ")";
            if (lines) lines->push_back(*line);
            // A line shorter than four characters is taken as the last line, since it has no
            // fourth character to test.
            if (line->size() < 4 || (*line)[3] != '-') return *line;
        }
    }
    std::string Cmd(const std::string& line, std::vector<std::string>* lines = nullptr) {
        c.SendLine(line);
        return Reply(lines);
    }
    // The three-digit code of a reply.
    static int Code(const std::string& reply) { return std::atoi(reply.substr(0, 3).c_str()); }
    int CmdCode(const std::string& line) { return Code(Cmd(line)); }
    // DATA with the letter's lines (LF-separated), dot-stuffed, then ".".
    int Data(const std::string& letter) {
        // Returns 0 without sending the letter when the server does not invite the text with 354.
        if (CmdCode("DATA") != 354) return 0;
        std::string wire;
        // Dot-stuffing: a line beginning with "." gets one more. So ".leading dot" goes out as
        // "..leading dot" and "..two dots" as "...two dots", and the server removes one dot again.
        // Lines are sent with CR LF whatever the letter used.
        for (auto& line : SplitLines(letter)) wire += (line.rfind(".", 0) == 0 ? "." : "") + line + "\r\n";
        // The letter and the closing "." line go out in one Send. The reply to the whole DATA is
        // then read.
        c.Send(wire + ".\r\n");
        return Code(Reply());
    }

    cLineClient c;
    std::string greeting;
};

// A POP3 session after the greeting (with implicit TLS as cSmtp).
class cPop3 {
public:
    explicit cPop3(int port, const std::string& caFile = "") {
        // As in cSmtp, the greeting is read only after the connect and any handshake succeeded;
        // otherwise it stays empty.
        if (c.Connect(port) && (caFile.empty() || c.StartTls(caFile, "localhost")))
            greeting = c.ReadLine().value_or("");
    }
    bool Login(const std::string& user, const std::string& password) {
        // PASS is sent only after USER was accepted, so a refused USER fails the login without
        // sending the password.
        return c.Command("USER " + user).rfind("+OK", 0) == 0 && c.Command("PASS " + password).rfind("+OK", 0) == 0;
    }
    // STAT: the count and the size.
    std::pair<int, long> Stat() {
        // Parses "+OK count size". For example, "+OK 2 320" gives {2, 320}.
        std::istringstream in(c.Command("STAT"));
        std::string ok;
        int count = -1;
        long size = -1;
        in >> ok >> count >> size;
        return {count, size};
    }
    std::vector<std::string> Retr(int n) {
        // The dot block is read only after a "+OK" status line. A refusal, or a block that does
        // not end in time, gives an empty vector.
        if (c.Command("RETR " + std::to_string(n)).rfind("+OK", 0) != 0) return {};
        return c.ReadDotBlock().value_or(std::vector<std::string>{});
    }

    // CAPA's lines.
    std::vector<std::string> Capabilities() {
        if (c.Command("CAPA").rfind("+OK", 0) != 0) return {};
        return c.ReadDotBlock().value_or(std::vector<std::string>{});
    }

    cLineClient c;
    std::string greeting;
};

// Matches a substring of any line, so "STARTTLS" also matches "250-STARTTLS".
bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class cMailServerTest : public ::testing::Test {
protected:
    void SetUp() override { ORBALUX_REQUIRE_SERVER(mail); }
    cMailServer mail;
};

TEST_F(cMailServerTest, StaysOnLoopback) { ExpectLoopbackOnly(mail.Process()); }

TEST_F(cMailServerTest, SentLetterLandsInTheMaildirAsSent) {
    // Counted first, so letters already in the mailbox do not matter. The test waits for exactly
    // one more.
    size_t before = mail.Letters("alice").size();
    cSmtp s(mail.SmtpPort());
    EXPECT_EQ(cSmtp::Code(s.greeting), 220) << s.greeting;
    std::vector<std::string> ehlo;
    EXPECT_EQ(cSmtp::Code(s.Cmd("EHLO client.test.invalid", &ehlo)), 250);
    bool authOffered = false;
    for (auto& l : ehlo) authOffered |= l.find("AUTH PLAIN LOGIN") != std::string::npos;
    EXPECT_TRUE(authOffered);
    EXPECT_EQ(s.CmdCode("MAIL FROM:<sender@example.com>"), 250);
    EXPECT_EQ(s.CmdCode("RCPT TO:<alice@example.com>"), 250);
    // Latin-1 bytes and lines starting with dots check that the text arrives byte for byte and
    // that dot-stuffing is undone.
    std::string body = "Subject: smoke\nFrom: sender@example.com\n\nR\xe4ksm\xf6rg\xe5s\n.leading dot\n..two dots\n";
    EXPECT_EQ(s.Data(body), 250);
    s.Cmd("QUIT");

    auto letters = mail.WaitForLetters("alice", before + 1);
    ASSERT_EQ(letters.size(), before + 1);
    const std::string& got = letters.back();
    EXPECT_NE(got.find("Envelope-to: alice@example.com\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Return-path: <sender@example.com>\n"), std::string::npos) << got;
    // Headers and body as sent, with LF line ends and dots unstuffed.
    EXPECT_NE(got.find(body), std::string::npos) << got;
    // The maildir keeps LF line ends, so the CR LF sent on the wire must not appear.
    EXPECT_EQ(got.find('\r'), std::string::npos);
}

TEST_F(cMailServerTest, LettersBelongToTheMailUser) {
    std::string path = mail.Deliver("alice", "Subject: owner\n\nx\n");
    ASSERT_FALSE(path.empty());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(path.find(mail.Maildir("alice") + "/new/"), 0u) << path;
}

TEST_F(cMailServerTest, UnknownLocalPartGoesToTheCatchAll) {
    size_t before = mail.Letters(cMailServer::kCatchAll).size();
    cSmtp s(mail.SmtpPort());
    s.Cmd("HELO client.test.invalid");
    EXPECT_EQ(s.CmdCode("MAIL FROM:<sender@example.com>"), 250);
    EXPECT_EQ(s.CmdCode("RCPT TO:<nobody-like-this@example.org>"), 250);
    EXPECT_EQ(s.Data("Subject: stray\n\nstray\n"), 250);
    auto letters = mail.WaitForLetters(cMailServer::kCatchAll, before + 1);
    ASSERT_EQ(letters.size(), before + 1);
    EXPECT_NE(letters.back().find("Envelope-to: nobody-like-this@example.org"), std::string::npos);
}

TEST_F(cMailServerTest, RefusalsAndAuthentication) {
    struct cCase {
        const char* what;
        const char* portKey;
        const char* mechanism;  // "" none, "PLAIN", "LOGIN"
        const char* user;
        const char* password;
        int authCode;  // 0 when no AUTH is sent
        int mailCode;
        const char* recipient;
        int rcptCode;  // 0 when MAIL was refused
    };
    // mailCode 530 follows when AUTH failed or was not sent on the AUTH port. rcptCode 0 then
    // skips RCPT.
    const cCase cases[] = {
        {"the refused local part", "SMTP", "", "", "", 0, 250, "refuse@example.com", 550},
        {"no AUTH on the AUTH port", "SMTP_AUTH", "", "", "", 0, 530, "", 0},
        {"AUTH PLAIN", "SMTP_AUTH", "PLAIN", "alice", "alice-pw", 235, 250, "bob@example.com", 250},
        {"AUTH PLAIN, wrong password", "SMTP_AUTH", "PLAIN", "alice", "bob-pw", 535, 530, "", 0},
        {"AUTH PLAIN, unknown user", "SMTP_AUTH", "PLAIN", "mallory", "x", 535, 530, "", 0},
        {"AUTH LOGIN", "SMTP_AUTH", "LOGIN", "bob", "bob-pw", 235, 250, "carol@example.com", 250},
        {"AUTH LOGIN, wrong password", "SMTP_AUTH", "LOGIN", "bob", "nope", 535, 530, "", 0},
        {"AUTH on the open port", "SMTP", "PLAIN", "carol", "carol-pw", 235, 250, "alice@example.com", 250},
        {"the refused local part after AUTH", "SMTP_AUTH", "PLAIN", "carol", "carol-pw", 235, 250, "refuse@x.test", 550},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cSmtp s(mail.Process().Port(c.portKey));
        ASSERT_EQ(cSmtp::Code(s.greeting), 220);
        ASSERT_EQ(s.CmdCode("EHLO client.test.invalid"), 250);
        if (std::string(c.mechanism) == "PLAIN") {
            // The AUTH PLAIN payload is NUL, user, NUL, password. For example, "\0alice\0alice-pw"
            // is 15 bytes and encodes to 20 characters without padding.
            EXPECT_EQ(s.CmdCode("AUTH PLAIN " + Base64(std::string(1, '\0') + c.user + '\0' + c.password)), c.authCode);
        } else if (std::string(c.mechanism) == "LOGIN") {
            // AUTH LOGIN asks twice with 334: once for the Base64 user and once for the Base64
            // password. The answer to the password is the result.
            EXPECT_EQ(s.CmdCode("AUTH LOGIN"), 334);
            EXPECT_EQ(s.CmdCode(Base64(c.user)), 334);
            EXPECT_EQ(s.CmdCode(Base64(c.password)), c.authCode);
        }
        std::string mailReply = s.Cmd("MAIL FROM:<sender@example.com>");
        EXPECT_EQ(cSmtp::Code(mailReply), c.mailCode) << mailReply;
        if (c.rcptCode) {
            EXPECT_EQ(s.CmdCode(std::string("RCPT TO:<") + c.recipient + ">"), c.rcptCode);
        }
        s.Cmd("QUIT");
    }
}

TEST_F(cMailServerTest, Pop3ServesAFixtureLetter) {
    // LF line ends as a maildir holds them; POP3 sends CR LF and counts it.
    std::string letter = "From: fixture@example.com\nSubject: fixture\n\nline one\n.starts with a dot\nR\xe4k\n";
    // Count and size are taken before delivery, so the expected values below are relative to what
    // bob already had.
    cPop3 before(mail.Pop3Port());
    ASSERT_TRUE(before.Login("bob", "bob-pw"));
    auto [count, size] = before.Stat();
    before.c.Command("QUIT");
    // Delivered directly into the maildir rather than through SMTP, so the stored bytes are
    // exactly the string above.
    ASSERT_FALSE(mail.Deliver("bob", letter).empty());

    cPop3 p(mail.Pop3Port());
    EXPECT_EQ(p.greeting.rfind("+OK", 0), 0u) << p.greeting;
    ASSERT_TRUE(p.Login("bob", "bob-pw"));
    auto [count2, size2] = p.Stat();
    EXPECT_EQ(count2, count + 1);
    // Each of the six LF-ended lines is counted one byte longer by POP3, because it sends CR LF.
    // So the size grows by letter.size() + 6.
    long lines = static_cast<long>(SplitLines(letter).size());
    EXPECT_EQ(size2 - size, static_cast<long>(letter.size()) + lines);
    // The letter delivered last is expected at the highest number. ReadDotBlock undoes the
    // stuffing of ".starts with a dot", so the lines equal the split letter.
    EXPECT_EQ(p.Retr(count2), SplitLines(letter));
    EXPECT_EQ(p.c.Command("QUIT").rfind("+OK", 0), 0u);
}

TEST_F(cMailServerTest, Pop3RefusesAWrongPasswordWithoutSlowingTheNext) {
    cPop3 wrong(mail.Pop3Port());
    EXPECT_EQ(wrong.c.Command("USER carol").rfind("+OK", 0), 0u);
    EXPECT_EQ(wrong.c.Command("PASS alice-pw").rfind("-ERR", 0), 0u);
    // The clock starts after the refusal, so only the second session's login is timed against the
    // 1.5 s bound.
    auto began = std::chrono::steady_clock::now();
    cPop3 right(mail.Pop3Port());
    EXPECT_TRUE(right.Login("carol", "carol-pw"));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(seconds, 1.5);
}

TEST_F(cMailServerTest, SentLetterIsFetchedBackOverPop3) {
    // The process id makes the subject unique, so the line found below can only be this letter's.
    std::string subject = "Subject: round trip " + std::to_string(getpid());
    size_t before = mail.Letters("carol").size();
    cSmtp s(mail.SmtpPort());
    s.Cmd("HELO client.test.invalid");
    EXPECT_EQ(s.CmdCode("MAIL FROM:<alice@example.com>"), 250);
    EXPECT_EQ(s.CmdCode("RCPT TO:<carol@example.com>"), 250);
    EXPECT_EQ(s.Data(subject + "\n\nhello carol\n"), 250);
    ASSERT_EQ(mail.WaitForLetters("carol", before + 1).size(), before + 1);

    cPop3 p(mail.Pop3Port());
    ASSERT_TRUE(p.Login("carol", "carol-pw"));
    // The newest letter is taken to be message number count, the last in the mailbox.
    auto [count, size] = p.Stat();
    ASSERT_GT(count, 0);
    auto lines = p.Retr(count);
    EXPECT_NE(std::find(lines.begin(), lines.end(), subject), lines.end());
    EXPECT_EQ(lines.back(), "hello carol");
}

TEST_F(cMailServerTest, AddedUserReceivesAndLogsIn) {
    // Unique per run, so the new mailbox starts empty and exactly one letter is expected.
    std::string user = "user" + std::to_string(getpid());
    ASSERT_TRUE(mail.AddUser(user, "new-pw"));
    cSmtp s(mail.SmtpAuthPort());
    s.Cmd("EHLO client.test.invalid");
    EXPECT_EQ(s.CmdCode("AUTH PLAIN " + Base64(std::string(1, '\0') + user + '\0' + "new-pw")), 235);
    EXPECT_EQ(s.CmdCode("MAIL FROM:<" + user + "@example.com>"), 250);
    EXPECT_EQ(s.CmdCode("RCPT TO:<" + user + "@example.com>"), 250);
    EXPECT_EQ(s.Data("Subject: to myself\n\nme\n"), 250);
    ASSERT_EQ(mail.WaitForLetters(user, 1).size(), 1u);
    cPop3 p(mail.Pop3Port());
    ASSERT_TRUE(p.Login(user, "new-pw"));
    EXPECT_EQ(p.Stat().first, 1);
}

TEST_F(cMailServerTest, ResetEmptiesEveryMailbox) {
    ASSERT_FALSE(mail.Deliver("alice", "Subject: before reset\n\nx\n").empty());
    ASSERT_TRUE(mail.Reset()) << mail.Process().Error();
    for (const auto& u : cMailServer::kUsers) EXPECT_TRUE(mail.Letters(u.name).empty()) << u.name;
    cPop3 p(mail.Pop3Port());
    ASSERT_TRUE(p.Login("alice", "alice-pw"));
    // The pair type matches Stat()'s pair<int, long>, hence 0L.
    EXPECT_EQ(p.Stat(), std::make_pair(0, 0L));
}

// ---- TLS

TEST_F(cMailServerTest, EachTlsPortServesItsCertificate) {
    // verifyResult X509_V_OK means the handshake must succeed. Any other code means it must be
    // refused with exactly that code. The greeting is checked only when the handshake was
    // accepted.
    struct cCase {
        const char* what;
        int port;
        eTestCert cert;
        const char* host;
        long verifyResult;
        const char* greeting;  // after a handshake that succeeded
    };
    const cCase cases[] = {
        {"SMTPS by name", mail.SmtpsPort(), eTestCert::Good, "localhost", X509_V_OK, "220 "},
        {"SMTPS by address", mail.SmtpsPort(), eTestCert::Good, "127.0.0.1", X509_V_OK, "220 "},
        {"POP3S", mail.Pop3sPort(), eTestCert::Good, "localhost", X509_V_OK, "+OK"},
        {"another host's", mail.SmtpsPort(eTestCert::WrongHost), eTestCert::WrongHost, "localhost",
         X509_V_ERR_HOSTNAME_MISMATCH, ""},
        {"another address's", mail.SmtpsPort(eTestCert::WrongHost), eTestCert::WrongHost, "127.0.0.1",
         X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
        {"expired", mail.SmtpsPort(eTestCert::Expired), eTestCert::Expired, "localhost",
         X509_V_ERR_CERT_HAS_EXPIRED, ""},
        {"from an unknown CA", mail.SmtpsPort(eTestCert::UnknownCa), eTestCert::UnknownCa, "localhost",
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ""},
        {"self-signed", mail.SmtpsPort(eTestCert::SelfSigned), eTestCert::SelfSigned, "localhost",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ""},
    };
    // The one CA file is trusted in every case, so the failures come from the certificates
    // themselves, not from the client's trust.
    const std::string ca = mail.Process().CaFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string fingerprint = mail.Process().Fingerprint(c.cert);
        // A SHA-256 fingerprint is 32 bytes, written as 32 hex pairs joined by 31 colons, so 64 +
        // 31 = 95 characters.
        ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
        ASSERT_NE(c.port, 0);
        cLineClient client;
        ASSERT_TRUE(client.Connect(c.port)) << client.Error();
        // The client keeps the peer certificate even when verification refuses it. So fingerprint
        // and subject are checked for the refused certificates too.
        bool accepted = client.StartTls(ca, c.host);
        EXPECT_EQ(accepted, c.verifyResult == X509_V_OK) << client.Error();
        EXPECT_EQ(client.VerifyResult(), c.verifyResult) << X509_verify_cert_error_string(client.VerifyResult());
        EXPECT_EQ(client.PeerSha256(), fingerprint);
        // The "-" after the name keeps one certificate name from matching as the prefix of
        // another.
        EXPECT_NE(client.PeerSubject().find(std::string("CN=") + cServerProcess::CertName(c.cert) + "-"),
                  std::string::npos)
            << client.PeerSubject();
        if (accepted) {
            EXPECT_EQ(client.ReadLine().value_or("").rfind(c.greeting, 0), 0u);
        }
    }
    // The CA signed every one but the two from elsewhere.
    EXPECT_NE(mail.Process().Fingerprint(eTestCert::Good), mail.Process().Fingerprint(eTestCert::Expired));
    std::ifstream caPem(ca);
    std::string caText((std::istreambuf_iterator<char>(caPem)), std::istreambuf_iterator<char>());
    EXPECT_NE(caText.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(cMailServerTest, StartTlsOnThePlainSmtpPorts) {
    const std::string ca = mail.Process().CaFile();
    // Letters are counted per port, inside the loop, since the first pass delivers one to bob.
    for (int port : {mail.SmtpPort(), mail.SmtpAuthPort()}) {
        SCOPED_TRACE(port);
        size_t before = mail.Letters("bob").size();
        cSmtp s(port);
        std::vector<std::string> ehlo;
        ASSERT_EQ(cSmtp::Code(s.Cmd("EHLO client.test.invalid", &ehlo)), 250);
        EXPECT_TRUE(Has(ehlo, "STARTTLS"));
        // The whole 220 reply is read before StartTls, which refuses when the server sent anything
        // not yet read.
        ASSERT_EQ(s.CmdCode("STARTTLS"), 220);
        ASSERT_TRUE(s.c.StartTls(ca, "localhost")) << s.c.Error();
        EXPECT_EQ(s.c.PeerSha256(), mail.Process().Fingerprint(eTestCert::Good));
        // Inside TLS the dialogue starts again with EHLO; STARTTLS is gone.
        std::vector<std::string> again;
        // After the handshake the earlier EHLO no longer counts, so it is sent again inside TLS.
        ASSERT_EQ(cSmtp::Code(s.Cmd("EHLO client.test.invalid", &again)), 250);
        EXPECT_FALSE(Has(again, "STARTTLS"));
        EXPECT_TRUE(Has(again, "AUTH PLAIN LOGIN"));
        EXPECT_EQ(s.CmdCode("AUTH PLAIN " + Base64(std::string(1, '\0') + "alice" + '\0' + "alice-pw")), 235);
        EXPECT_EQ(s.CmdCode("MAIL FROM:<alice@example.com>"), 250);
        EXPECT_EQ(s.CmdCode("RCPT TO:<bob@example.com>"), 250);
        EXPECT_EQ(s.Data("Subject: over STARTTLS\n\nsecret\n"), 250);
        s.Cmd("QUIT");
        EXPECT_EQ(mail.WaitForLetters("bob", before + 1).size(), before + 1);
    }
}

TEST_F(cMailServerTest, SmtpNoTlsPortDoesNotOfferStartTls) {
    cSmtp s(mail.SmtpNoTlsPort());
    ASSERT_EQ(cSmtp::Code(s.greeting), 220) << s.greeting;
    std::vector<std::string> ehlo;
    ASSERT_EQ(cSmtp::Code(s.Cmd("EHLO client.test.invalid", &ehlo)), 250);
    EXPECT_FALSE(Has(ehlo, "STARTTLS"));
    EXPECT_TRUE(Has(ehlo, "AUTH PLAIN LOGIN"));
    // 503 refuses a command the server did not offer in this session.
    EXPECT_EQ(s.CmdCode("STARTTLS"), 503);
}

TEST_F(cMailServerTest, SmtpsDemandsAuthAndDelivers) {
    size_t before = mail.Letters("carol").size();
    // With a CA file the handshake comes first, so the greeting is read through TLS. On failure,
    // Error() is printed beside the empty greeting.
    cSmtp s(mail.SmtpsPort(), mail.Process().CaFile());
    ASSERT_EQ(cSmtp::Code(s.greeting), 220) << s.greeting << " " << s.c.Error();
    std::vector<std::string> ehlo;
    ASSERT_EQ(cSmtp::Code(s.Cmd("EHLO client.test.invalid", &ehlo)), 250);
    EXPECT_FALSE(Has(ehlo, "STARTTLS"));
    // Before AUTH, MAIL is refused with 530 on this port. After AUTH the same command is accepted.
    EXPECT_EQ(s.CmdCode("MAIL FROM:<bob@example.com>"), 530);
    EXPECT_EQ(s.CmdCode("AUTH LOGIN"), 334);
    EXPECT_EQ(s.CmdCode(Base64("bob")), 334);
    EXPECT_EQ(s.CmdCode(Base64("bob-pw")), 235);
    EXPECT_EQ(s.CmdCode("MAIL FROM:<bob@example.com>"), 250);
    EXPECT_EQ(s.CmdCode("RCPT TO:<carol@example.com>"), 250);
    EXPECT_EQ(s.Data("Subject: over SMTPS\n\nsecret\n"), 250);
    EXPECT_EQ(mail.WaitForLetters("carol", before + 1).size(), before + 1);
}

TEST_F(cMailServerTest, Pop3OverTls) {
    const std::string ca = mail.Process().CaFile();
    {
        SCOPED_TRACE("POP3S");
        cPop3 p(mail.Pop3sPort(), ca);
        ASSERT_EQ(p.greeting.rfind("+OK", 0), 0u) << p.greeting << " " << p.c.Error();
        EXPECT_FALSE(Has(p.Capabilities(), "STLS"));
        EXPECT_TRUE(p.Login("alice", "alice-pw"));
    }
    // Both ports offer STLS before TLS. Neither offers it once TLS is on.
    for (int port : {mail.Pop3Port(), mail.Pop3TlsOnlyPort()}) {
        SCOPED_TRACE(port);
        cPop3 p(port);
        EXPECT_TRUE(Has(p.Capabilities(), "STLS"));
        ASSERT_EQ(p.c.Command("STLS").rfind("+OK", 0), 0u);
        // The name checked is an address, so the good certificate must also match 127.0.0.1.
        ASSERT_TRUE(p.c.StartTls(ca, "127.0.0.1")) << p.c.Error();
        EXPECT_FALSE(Has(p.Capabilities(), "STLS"));
        EXPECT_TRUE(p.Login("bob", "bob-pw"));
    }
}

TEST_F(cMailServerTest, Pop3TlsOnlyPortRefusesALogInWithoutTls) {
    cPop3 p(mail.Pop3TlsOnlyPort());
    ASSERT_EQ(p.greeting.rfind("+OK", 0), 0u) << p.greeting;
    // The TLS-only port answers USER or PASS without TLS with a refusal, so Login is false
    // although the password is right.
    EXPECT_FALSE(p.Login("carol", "carol-pw"));
    cPop3 plain(mail.Pop3Port());
    EXPECT_TRUE(plain.Login("carol", "carol-pw")) << "the plain port takes it";
}

TEST_F(cMailServerTest, LogsTellWhoTriedToLogIn) {
    auto& server = mail.Process();
    // Every check below is given this one mark, taken before any session here.
    auto mark = server.LoginLogMark();
    {
        cSmtp s(mail.SmtpAuthPort());
        s.Cmd("EHLO client.test.invalid");
        EXPECT_EQ(s.CmdCode("AUTH PLAIN " + Base64(std::string(1, '\0') + "alice" + '\0' + "wrong")), 535);
        s.Cmd("QUIT");
    }
    // The third argument is a wait in milliseconds, giving the server time to write its log.
    EXPECT_TRUE(server.LoginAttempted("alice", mark, 5000)) << "exim";
    {
        cPop3 p(mail.Pop3Port());
        EXPECT_FALSE(p.Login("bob", "wrong"));
        p.c.Command("QUIT");
    }
    EXPECT_TRUE(server.LoginAttempted("bob", mark, 5000)) << "dovecot, refused";
    {
        cPop3 p(mail.Pop3sPort(), server.CaFile());
        EXPECT_TRUE(p.Login("carol", "carol-pw"));
    }
    EXPECT_TRUE(server.LoginAttempted("carol", mark, 5000)) << "dovecot, taken";
    {
        // A refused certificate: nothing is sent.
        cLineClient c;
        ASSERT_TRUE(c.Connect(mail.SmtpsPort(eTestCert::Expired)));
        // The expired certificate is refused before any SMTP command, so no user name reaches the
        // server on this connection.
        EXPECT_FALSE(c.StartTls(server.CaFile(), "localhost"));
        cPop3 p(mail.Pop3Port());
        // USER alone, with no PASS, must not count as a login attempt.
        p.c.Command("USER mallory");
        p.c.Command("QUIT");
    }
    // A short wait suffices here, since nothing is expected to appear.
    EXPECT_FALSE(server.LoginAttempted("mallory", mark, 300)) << "a user name alone is no attempt";
    // A fresh mark taken after all sessions; alice's earlier attempt must not be found after it.
    EXPECT_FALSE(server.LoginAttempted("alice", server.LoginLogMark())) << "nothing after a new mark";
}

}  // namespace
