/*
 * Runs a scripted TCP server on the loopback address for tests. Serve's thread polls the listener
 * and starts one thread per accepted connection; that thread runs the script on a cFakeSession,
 * then stores what the session read in received_ under mutex_ and signals ended_. The server hands
 * its stopping_ flag to every session it creates, so the destructor can end polls, stalls and
 * trickles before it joins the threads. A session keeps unconsumed input in pending_ and a full
 * record in received_, and goes through TLS once StartTls succeeds. In hold mode no thread is
 * started; the constructor fills the accept queue instead.
 */
#include "support/FakeServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/TestCerts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

namespace {

// Uses steady_clock, so deadlines built from it do not jump when the wall clock is changed.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until fd is readable; false after timeoutMs or when stopping.
bool Readable(int fd, int timeoutMs, std::atomic<bool>& stopping) {
  int64_t end = NowMs() + timeoutMs;
  while (!stopping) {
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Polls in slices of at most 100 ms so a set stopping flag is noticed quickly; with 250 ms
    // left it waits 100, 100, then 50.
    int r = poll(&p, 1, int(left < 100 ? left : 100));
    if (r > 0) return true;
    // A timeout (r == 0) or EINTR loops back and rechecks the deadline; any other poll error gives
    // false.
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

int Listen(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  // sin_port is still 0 from the value-initialised address, so the kernel picks a free port, and
  // getsockname reads it back into `port`.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// ---- a session -------------------------------------------------------------------

cFakeSession::~cFakeSession() {
  // The context is taken from ssl_ before SSL_free and then freed; the socket is not closed here,
  // so Serve calls Close after the script.
  if (ssl_) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx);
  }
}

bool cFakeSession::StartTls(const cTestCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // certPem may hold the leaf followed by its chain: the first certificate read becomes the server
  // certificate and the rest are added as extra chain certificates.
  BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), int(cert.certPem.size()));
  X509* x = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  X509_free(x);
  while (X509* chain = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, chain);
  // The chain loop stops when PEM reading fails at the end of the data, which leaves an error on
  // OpenSSL's queue; it is cleared so it does not show up in later calls.
  ERR_clear_error();
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), int(cert.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, fd_);
  // A 5 s receive timeout makes a blocking SSL_accept or SSL read return when the client goes
  // quiet, instead of hanging the session thread.
  timeval t{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return SSL_accept(ssl_) == 1;
}

long cFakeSession::Receive(char* buffer, size_t size) {
  if (!ssl_) return recv(fd_, buffer, size, 0);
  size_t got = 0;
  // Any result of SSL_read_ex other than 1, including a TLS close, maps to -1; callers treat every
  // value <= 0 as the end.
  return SSL_read_ex(ssl_, buffer, size, &got) == 1 ? long(got) : -1;
}

bool cFakeSession::Readable(int timeoutMs) {
  // TLS may already hold decrypted bytes that poll on the socket cannot see, so SSL_pending is
  // checked first.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  return ::Readable(fd_, timeoutMs, stopping_);
}

bool cFakeSession::Send(const std::string& bytes) {
  if (ssl_) {
    size_t put = 0;
    return bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; partial sends loop
    // until every byte is out.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

bool cFakeSession::SendTrickled(const std::string& bytes, int gapMs) {
  int on = 1;
  // TCP_NODELAY stops Nagle's algorithm from merging the one-byte writes, so each byte leaves as
  // its own segment.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char c : bytes) {
    // The gap also follows the last byte, so 3 bytes at 50 ms take about 150 ms.
    if (stopping_ || !Send(std::string(1, c))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  return true;
}

bool cFakeSession::ReadLine(std::string& line, int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    // Buffered input is used before the socket is read: with pending_ "A\r\nB" the call yields "A"
    // and leaves "B".
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, lf + 1);
      return true;
    }
    int64_t left = end - NowMs();
    // The deadline covers the whole call, not each read.
    if (left <= 0 || !Readable(int(left))) return false;
    char buffer[65536];
    long n = Receive(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, size_t(n));
    // pending_ is consumed by the reads; received_ keeps everything for the server's record.
    received_.append(buffer, size_t(n));
  }
}

bool cFakeSession::ReadBytes(std::string& bytes, size_t n, int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  while (pending_.size() < n) {
    int64_t left = end - NowMs();
    if (left <= 0 || !Readable(int(left))) return false;
    char buffer[65536];
    long got = Receive(buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, size_t(got));
    received_.append(buffer, size_t(got));
  }
  // Bytes beyond `n` stay in pending_ for the next read.
  bytes = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::string cFakeSession::ReadToEnd(int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  // The buffered part was already added to received_ when it was read, so only new data is
  // appended there; close, error and timeout all end the loop alike.
  std::string all = pending_;
  pending_.clear();
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0 || !Readable(int(left))) break;
    char buffer[65536];
    long n = Receive(buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, size_t(n));
    received_.append(buffer, size_t(n));
  }
  return all;
}

void cFakeSession::Stall(int ms) {
  // Sleeps in 20 ms steps so a stopping server ends the stall soon; nothing is read, so client
  // data piles up in the socket buffers.
  int64_t end = NowMs() + ms;
  while (!stopping_ && NowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void cFakeSession::Close() {
  // Setting fd_ to -1 makes a later Close or Reset do nothing.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void cFakeSession::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close abort the connection with RST instead of FIN,
  // dropping unsent data.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

// ---- the server ------------------------------------------------------------------------

cFakeServer::cFakeServer(cScript script, bool holdConnects) : script_(std::move(script)) {
  // A TLS session writes through the socket itself: a client that hung up
  // must not end the test program with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  listener_ = Listen(holdConnects ? 0 : 16, port_);
  if (holdConnects) {
    // The queue of a listener that never accepts takes one more connection
    // than its backlog; once full, further SYNs are dropped and a connect
    // waits.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    // Non-blocking connects return at once instead of waiting on the full queue; the first is kept
    // in filler_, the second is closed 10 ms later by a thread stored in sessions_, so the
    // destructor joins it.
    for (int i = 0; i < 2; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (i == 0)
        filler_ = fd;
      else
        sessions_.emplace_back([fd] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); close(fd); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  // Only reached without holdConnects; in hold mode thread_ is never joinable and the destructor
  // skips it.
  thread_ = std::thread(&cFakeServer::Serve, this);
}

cFakeServer::~cFakeServer() {
  // stopping_ is set before any join so Serve and the sessions leave their loops; thread_ is
  // joined first because Serve appends to sessions_.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& t : sessions_)
    if (t.joinable()) t.join();
  if (listener_ >= 0) close(listener_);
  if (filler_ >= 0) close(filler_);
}

void cFakeServer::Serve() {
  while (!stopping_) {
    if (!Readable(listener_, 100, stopping_)) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The slot is reserved at accept time, so received_ is in accept order even when sessions end
    // out of order; Sessions() counts accepted, not ended, sessions.
    size_t index = received_.size();
    received_.emplace_back();
    sessions_.emplace_back([this, fd, index] {
      cFakeSession session(fd, stopping_);
      if (script_) script_(session);
      session.Close();
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied before the session is destroyed at the end of the lambda; until then the slot stays
      // empty.
      received_[index] = session.Received();
      ++ended_count_;
      ended_.notify_all();
    });
  }
}

bool cFakeServer::WaitSessions(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked under the lock, so a session that ended before this call is still
  // counted.
  return ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_count_ >= n; });
}

int cFakeServer::Sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(received_.size());
}

std::string cFakeServer::Received(int i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index out of range gives an empty string, the same as a session that has not ended yet.
  return i >= 0 && size_t(i) < received_.size() ? received_[size_t(i)] : std::string();
}

int cFakeServer::ClosedPort() {
  int port = 0;
  // The port is bound and then released, so connections to it are refused until something else
  // takes it.
  int fd = Listen(1, port);
  close(fd);
  return port;
}
