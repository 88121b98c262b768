// The connection's readers against the plainest possible client: a server
// on 127.0.0.1 streams the same bytes to both, once as a dot-terminated
// block of text lines (as a POP3 or NNTP body comes) and once as Protocol A
// replies (integers and Hollerith strings). The plain client is a recv loop
// that finds the line ends with memchr and does nothing else; ours hands
// out every line or token. MB/s side by side and their ratio.
//
//   bench_connection [MEGABYTES]   (default 100)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/Util.h"
#include "clients/Connection.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Lines of 20..120 characters, some starting with a dot, ending with ".".
std::string TextBlock(size_t bytes) {
  std::string s;
  s.reserve(bytes + 200);
  unsigned seed = 1;
  while (s.size() < bytes) {
    seed = seed * 1103515245 + 12345;
    size_t len = 20 + (seed >> 16) % 100;
    if ((seed >> 8) % 50 == 0) s += "..";
    for (size_t i = 0; i < len; ++i) s += char('a' + (i * 7 + seed) % 26);
    s += "\r\n";
  }
  s += ".\r\n";
  return s;
}

// Replies "=N number number NH<text>" with texts of 10..500 bytes.
std::string TokenStream(size_t bytes, long& tokens) {
  std::string s;
  s.reserve(bytes + 600);
  unsigned seed = 7;
  tokens = 0;
  while (s.size() < bytes) {
    seed = seed * 1103515245 + 12345;
    size_t len = 10 + (seed >> 16) % 490;
    std::string text(len, 'x');
    for (size_t i = 0; i < len; i += 37) text[i] = '\n';
    s += std::to_string(seed % 100000) + " " + std::to_string(seed >> 12) + " " + std::to_string(len) + "H" + text + "\n";
    tokens += 3;
  }
  return s;
}

// Serves `data` to one client on a fresh port, then closes.
class cStreamer {
 public:
  explicit cStreamer(const std::string& data) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, &data] {
      int fd = accept(listener_, nullptr, nullptr);
      size_t sent = 0;
      while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      close(fd);
    });
  }
  ~cStreamer() {
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_;
  int port_;
  std::thread thread_;
};

int PlainConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The baseline: receive and count line ends, nothing more.
double PlainLines(const std::string& data, long& lines) {
  cStreamer server(data);
  auto t0 = Clock::now();
  int fd = PlainConnect(server.Port());
  static char buffer[65536];
  lines = 0;
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    const char* p = buffer;
    const char* end = buffer + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p))))) {
      ++lines;
      ++p;
    }
  }
  close(fd);
  return Seconds(t0);
}

double OurLines(const std::string& data, long& lines) {
  cStreamer server(data);
  auto t0 = Clock::now();
  cConnection conn;
  conn.Init(nullptr, nullptr, 0, -1);
  if (!conn.Open("127.0.0.1", server.Port(), nullptr, nullptr)) std::exit(1);
  std::string line;
  bool end = false;
  lines = 0;
  while (conn.ReadDotLine(line, end, false)) {
    ++lines;
    if (end) break;
  }
  conn.Close();
  return Seconds(t0);
}

double OurTokens(const std::string& data, long& tokens) {
  cStreamer server(data);
  auto t0 = Clock::now();
  cConnection conn;
  conn.Init(nullptr, nullptr, 0, -1);
  if (!conn.Open("127.0.0.1", server.Port(), nullptr, nullptr)) std::exit(1);
  tokens = 0;
  long value;
  std::string text;
  for (;;) {
    if (!conn.ReadInt(value) || !conn.ReadInt(value) || !conn.ReadHollerith(text)) break;
    tokens += 3;
  }
  conn.Close();
  return Seconds(t0);
}

void Row(const char* what, double mb, double plain, double ours, long plainCount, long ourCount) {
  std::printf("%-44s %9.1f %9.1f %7.2fx   (%ld / %ld)\n", what, mb / plain, mb / ours, plain / ours, plainCount,
              ourCount);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? size_t(std::atol(argv[1])) : 100;
  char folder[] = "/tmp/bench-connection-XXXXXX";
  std::string dir = mkdtemp(folder);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  cUtil util;
  util.Settings().SetInt("Debug", "Program", 0);

  std::string text = TextBlock(megabytes << 20);
  long expected;
  std::string tokens = TokenStream(megabytes << 20, expected);
  double mbText = double(text.size()) / 1e6, mbTokens = double(tokens.size()) / 1e6;
  std::printf("%zu MB over 127.0.0.1; MB/s: plain recv + memchr loop, ours; ratio ours / plain\n\n", megabytes);
  std::printf("%-44s %9s %9s %8s\n", "best of 3 rounds", "plain", "ours", "ratio");
  double p = 1e9, o = 1e9, pt = 1e9, ot = 1e9;
  long plainLines = 0, ourLines = 0, plainTokenLines = 0, ourTokens = 0;
  for (int round = 0; round < 3; ++round) {
    p = std::min(p, PlainLines(text, plainLines));
    o = std::min(o, OurLines(text, ourLines));
    pt = std::min(pt, PlainLines(tokens, plainTokenLines));
    ot = std::min(ot, OurTokens(tokens, ourTokens));
  }
  Row("dot-terminated lines (ReadDotLine)", mbText, p, o, plainLines, ourLines);
  Row("Protocol A tokens (ReadInt, ReadHollerith)", mbTokens, pt, ot, plainTokenLines, ourTokens);
  std::printf("\n(counts: line ends the plain loop saw / lines or tokens ours handed out)\n");
  std::string cleanup = "rm -rf " + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
