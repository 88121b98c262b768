// The mail client against the real dovecot and exim: 1,000 letters fetched
// (and deleted) over POP3, 200 letters sent over SMTP on one connection;
// letters per second beside fetchmail (keep, mda to /dev/null) and a raw
// client that pipelines every command, in the same run.
//
//   bench_mail [letters to fetch] [letters to send]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "clients/MailFixture.h"
#include "servers/ServerProcess.h"

namespace {

using namespace mailtest;

int gFetch = 1000;
int gSend = 200;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string LetterText(int i) {
  std::string body;
  for (int l = 0; l < 30; ++l) body += "Rad " + std::to_string(l) + " av brev " + std::to_string(i) + " med lite text i.\n";
  return "From: sender@example.com\nTo: bob@example.com\nSubject: brev " + std::to_string(i) +
         "\nMessage-ID: <bench." + std::to_string(i) + "." + std::to_string(getpid()) +
         "@example.com>\nDate: 1 Jan 2026 10:00:00 +0000\n\n" + body;
}

// Straight into the maildir, as exim would leave them.
bool Fill(const cMailServer& server, int n) {
  std::string dir = server.Maildir("bob") + "/new/";
  for (int i = 0; i < n; ++i) {
    std::string path = dir + std::to_string(1700000000 + i) + ".B" + std::to_string(i) + ".bench";
    std::ofstream out(path, std::ios::binary);
    out << LetterText(i);
    out.close();
    if (!out || chown(path.c_str(), 65534, 65534) != 0) return false;
  }
  return true;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `count` occurrences of `marker` (a reply end) came in;
// `buffer` keeps what came after the last one.
bool ReadUntil(int fd, const std::string& marker, long count, std::string& buffer) {
  char chunk[65536];
  for (long seen = 0; seen < count;) {
    size_t at = buffer.find(marker);
    if (at != std::string::npos) {
      buffer.erase(0, at + marker.size());
      ++seen;
      continue;
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// POP3 with every RETR and DELE in one write.
double RawFetch(int port, int n) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  double start = Now();
  std::string tail;
  std::string commands = "USER bob\r\nPASS bob-pw\r\n";
  for (int i = 1; i <= n; ++i) commands += "RETR " + std::to_string(i) + "\r\nDELE " + std::to_string(i) + "\r\n";
  commands += "QUIT\r\n";
  // Greeting, USER, PASS, every DELE and QUIT answer "+OK" at a line's
  // start; a letter's end is "\r\n.\r\n".
  bool ok = WriteAll(fd, commands) && ReadUntil(fd, "\r\n.\r\n", n, tail) && ReadUntil(fd, "+OK bye", 0, tail);
  char buffer[65536];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  double seconds = Now() - start;
  close(fd);
  return ok ? seconds : 0;
}

// SMTP: each letter's envelope in one write, its data in another.
double RawSend(int port, int n) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  double start = Now();
  std::string tail;
  bool ok = ReadUntil(fd, "\r\n", 1, tail) && WriteAll(fd, "EHLO [127.0.0.1]\r\n") &&
            ReadUntil(fd, "\r\n250 ", 1, tail) && ReadUntil(fd, "\r\n", 1, tail);
  for (int i = 0; ok && i < n; ++i) {
    std::string letter = LetterText(i);
    std::string data;
    size_t at = 0;
    while (at < letter.size()) {
      size_t end = letter.find('\n', at);
      data += letter.substr(at, end - at) + "\r\n";
      at = end + 1;
    }
    ok = WriteAll(fd, "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.com>\r\nDATA\r\n") &&
         ReadUntil(fd, "354 ", 1, tail) && ReadUntil(fd, "\r\n", 1, tail) && WriteAll(fd, data + ".\r\n") &&
         ReadUntil(fd, "250 ", 1, tail) && ReadUntil(fd, "\r\n", 1, tail);
    tail.clear();
  }
  WriteAll(fd, "QUIT\r\n");
  double seconds = Now() - start;
  close(fd);
  return ok ? seconds : 0;
}

// fetchmail, keeping the letters and handing each to /bin/cat.
double Fetchmail(const std::string& dir, int port) {
  if (system("command -v fetchmail >/dev/null 2>&1") != 0) return -1;
  std::string rc = dir + "/fetchmailrc";
  {
    std::ofstream out(rc);
    out << "set no syslog\npoll 127.0.0.1 protocol pop3 port " << port
        << " user \"bob\" password \"bob-pw\" keep no rewrite mda \"/bin/cat > /dev/null\" sslproto ''\n";
  }
  chmod(rc.c_str(), 0600);
  std::string command = "FETCHMAILHOME=" + dir + " fetchmail -f " + rc + " -N -s -a > " + dir + "/fetchmail.log 2>&1";
  double start = Now();
  int r = system(command.c_str());
  double seconds = Now() - start;
  return (r == 0 || WEXITSTATUS(r) == 0) ? seconds : 0;
}

void Line(const char* what, int n, double ours, double peer, const char* peerName) {
  std::printf("%-34s ours %8.1f letters/s   %-10s %8.1f letters/s   ours/%s %.2f\n", what, n / ours, peerName,
              peer > 0 ? n / peer : 0.0, peerName, peer > 0 ? peer / ours : 0.0);
}

class BenchMail : public cMailTest {
 protected:
  cMailServer server;
};

TEST_F(BenchMail, FetchAndSend) {
  ORBALUX_REQUIRE_SERVER(server);
  ASSERT_TRUE(server.Reset());

  // Fetching, with deletion.
  ASSERT_TRUE(Fill(server, gFetch));
  MailService(server.SmtpPort(), server.Pop3Port(), "bob", "bob-pw", {kFetchMail, kDeleteMail});
  double start = Now();
  ASSERT_TRUE(Run()) << statusText;
  double ours = Now() - start;
  ASSERT_EQ(fetched, gFetch);
  ASSERT_TRUE(server.Letters("bob").empty());

  ASSERT_TRUE(Fill(server, gFetch));
  double fetchmail = Fetchmail(dir, server.Pop3Port());
  ASSERT_TRUE(server.Reset());
  ASSERT_TRUE(Fill(server, gFetch));
  double raw = RawFetch(server.Pop3Port(), gFetch);
  EXPECT_TRUE(server.Letters("bob").empty());

  std::printf("\nfetching %d letters over POP3 (dovecot)\n", gFetch);
  if (fetchmail > 0) Line("  ours (stored, deleted)", gFetch, ours, fetchmail, "fetchmail");
  else std::printf("  fetchmail not installed or failed (bash scripts/deps.sh --with-bench)\n");
  Line("  ours (stored, deleted)", gFetch, ours, raw, "raw");

  // The same fetch over TLS at once (POP3S, the test CA trusted), into a
  // fresh store.
  TearDown();
  SetUp();
  ASSERT_TRUE(server.Reset());
  ASSERT_TRUE(Fill(server, gFetch));
  setenv("SSL_CERT_FILE", server.Process().CaFile().c_str(), 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  MailService(server.SmtpPort(), server.Pop3sPort(), "bob", "bob-pw", {kFetchMail, kDeleteMail});
  unsigned char bbs[Bbs::Size];
  ASSERT_EQ(0, db->GetBbs(0, bbs, bbsId));
  SetTlsMode(bbs, 1, 2);
  ASSERT_EQ(0, db->UpdBbs(0, bbs, bbsId));
  start = Now();
  ASSERT_TRUE(Run()) << statusText;
  double tls = Now() - start;
  ASSERT_EQ(fetched, gFetch);
  Line("  ours over TLS (POP3S)", gFetch, tls, ours, "plain");

  // Sending, on one connection.
  TearDown();
  SetUp();
  ASSERT_TRUE(server.Reset());
  MailService(server.SmtpPort(), server.Pop3Port(), "alice", "", {kSendMail});
  for (int i = 0; i < gSend; ++i)
    Letter("brev " + std::to_string(i), {{0, 0, 0, "bob@example.com"}},
           {{0, "text.txt", LetterText(i).substr(LetterText(i).find("\n\n") + 2)}});
  start = Now();
  ASSERT_TRUE(Run()) << statusText;
  ours = Now() - start;
  ASSERT_EQ(sent, gSend);
  raw = RawSend(server.SmtpPort(), gSend);
  std::printf("sending %d letters over SMTP (exim), one connection\n", gSend);
  Line("  ours (built from the store)", gSend, ours, raw, "raw");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) gFetch = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gSend = std::max(1, std::atoi(argv[2]));
  return RUN_ALL_TESTS();
}
