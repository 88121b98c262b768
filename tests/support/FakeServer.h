// A scripted server on 127.0.0.1 for the clients' tests: what a real server
// will not do on request - answer a byte at a time, stall with the
// connection open, cut a line or a string in the middle, reset, stop
// reading, refuse, hold a connect. Each accepted connection runs the test's
// script (a function) on the server's own thread; everything the client
// sent is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
struct cTestCert;

class cFakeSession {
 public:
  explicit cFakeSession(int fd, std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~cFakeSession();

  // Answers a TLS handshake with the certificate; from then on everything
  // goes through TLS. False when the client gave up.
  bool StartTls(const cTestCert& cert);

  // Sends the bytes in one write (or as many as the socket takes).
  bool Send(const std::string& bytes);
  // Sends one byte per segment, `gapMs` apart.
  bool SendTrickled(const std::string& bytes, int gapMs);
  // Reads one line up to its line feed (kept out, "\r" too) within
  // `timeoutMs`; false when the client closed or nothing came.
  bool ReadLine(std::string& line, int timeoutMs = 5000);
  // Reads exactly `n` bytes.
  bool ReadBytes(std::string& bytes, size_t n, int timeoutMs = 5000);
  // Reads until the client closes; what it sent.
  std::string ReadToEnd(int timeoutMs = 5000);
  // Keeps the connection open and silent (reading nothing) for `ms`, or
  // until the server stops.
  void Stall(int ms);
  // Closes in order, or with a reset (RST).
  void Close();
  void Reset();
  // Everything the client sent and this session has read.
  const std::string& Received() const { return received_; }

 private:
  long Receive(char* buffer, size_t size);
  bool Readable(int timeoutMs);

  int fd_;
  SSL* ssl_ = nullptr;
  std::atomic<bool>& stopping_;
  std::string pending_;
  std::string received_;
};

class cFakeServer {
 public:
  using cScript = std::function<void(cFakeSession&)>;

  // Listens on 127.0.0.1, a free port. With `holdConnects` no connection is
  // ever accepted and the queue is kept full, so a connect waits until the
  // client gives up.
  explicit cFakeServer(cScript script, bool holdConnects = false);
  ~cFakeServer();
  cFakeServer(const cFakeServer&) = delete;
  cFakeServer& operator=(const cFakeServer&) = delete;

  int Port() const { return port_; }
  // Waits until `n` sessions have ended; false after `timeoutMs`.
  bool WaitSessions(int n, int timeoutMs = 10000);
  int Sessions() const;
  // What the client sent in session `i` (after it ended).
  std::string Received(int i) const;

  // A port on 127.0.0.1 where nothing listens (connections are refused).
  static int ClosedPort();

 private:
  void Serve();

  cScript script_;
  int listener_ = -1;
  int filler_ = -1;  // the connection that keeps a held queue full
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::string> received_;
  int ended_count_ = 0;
  std::vector<std::thread> sessions_;
};
