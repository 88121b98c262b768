// cConnection: the one connection a client owns for a run. A TCP connection
// (every address of the host tried in turn) with a time-out per blocking
// call, buffered reading and writing, a trace file of everything sent and
// received, replay of a captured input file instead of a server, and the
// readers of LysKOM Protocol A tokens.
//
// Waiting: every blocking step (name lookup, connect, receive, send) waits
// in poll slices of at most one second and asks between slices whether to
// go on: the service cancelled, the deadline passed, or - in an idle wait,
// and only before the first byte of a line - one of the entry's wake flags
// set. Deadlines come from the monotonic clock.
//
// Writing is buffered: what WriteString gives is sent before the next read
// (or by Flush), so a request of several pieces goes out in one segment.
// While a send waits for room, whatever the server sends meanwhile is read
// into the receive buffer, so a server that stops reading until we read
// cannot deadlock us.
//
// Failures are reported into the service's run-table entry (status value,
// status text, the error sound) and the reader returns false; a step that
// noticed a cancel shows its text but no error (the run control shows the
// cancel). A reader never hands out a silently cut line or token.
//
// Threads: one client thread uses the connection; ForceStop may come from
// any thread and only shuts the socket down (never closes it), so the
// client's own calls fail and it ends by itself.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clients/Status.h"
#include "clients/Tls.h"
#include "clients/Transport.h"

class cBbs;

class cConnection {
 public:
  // Longest text line a server may send: far above what real servers send
  // (100,000-byte news lines exist), below what would exhaust memory.
  static constexpr size_t kMaxLine = size_t(32) << 20;
  // Longest Protocol A string, and the most bytes buffered while a send waits.
  static constexpr size_t kMaxHollerith = size_t(16) << 20;
  static constexpr size_t kMaxBuffered = size_t(64) << 20;
  // Largest number a Protocol A integer may carry here.
  static constexpr long kMaxInt = 2147483647L;
  static constexpr int kSlice = 1000;  // ms between looks at the flags
  static constexpr size_t kReceiveSize = 65536;
  static constexpr size_t kTraceBufferSize = 4096;

  cConnection();
  ~cConnection();
  cConnection(const cConnection&) = delete;
  cConnection& operator=(const cConnection&) = delete;

  // Records where to report; clears the flags and the times.
  bool Init(cBbs* bbs, cRunTable* table, int slot, int index);

  // Connects (or, with replay on, opens the captured input). The trace and
  // input names are files in the state folder; either may be null. A trace
  // is started afresh by the first Open of this object and continued by
  // later ones (a reconnect within the run).
  bool Open(const std::string& host, int port, const char* traceName, const char* inputName);
  void Close();
  bool IsOpen() const;

  // ---- reading and writing ----
  bool ReadChar(char& c);
  bool WriteString(std::string_view data);
  // Sends everything written so far.
  bool Flush();
  // One token up to `stop` or a line feed (neither kept; bytes below 32
  // dropped). A token longer than `maxSize` is consumed and fails.
  bool Read(std::string& token, char stop, size_t maxSize = 4095);
  // One line without its line end and without carriage returns. With
  // `anyLineFeed` every line feed ends it; otherwise only one directly after
  // a carriage return (a lone one is dropped and sets LineEnded).
  bool ReadLine(std::string& line, bool anyLineFeed);
  // A line of a dot-terminated block: "." alone sets `end`; a leading ".."
  // loses one dot.
  bool ReadDotLine(std::string& line, bool& end, bool anyLineFeed);
  // Makes `text` the next input, ahead of what is buffered (not traced).
  void PushBack(std::string_view text);
  // Whether input is waiting that a read gives without the network.
  bool HasBufferedInput() const;
  // Drops everything received and not yet read (before a transport upgrade,
  // so nothing sent in the clear is taken as said inside the new layer).
  void DiscardInput();

  // ---- Protocol A tokens ----
  bool ReadInt(long& value);
  bool ReadBitString(std::string& bits, size_t size);
  bool ReadHollerith(std::string& text);
  bool ReadTime(int64_t& time);

  // ---- dial-up (a stand-in: this system has no dial-up entries) ----
  bool Dial();
  bool Hangup();

  // ---- settings of the following calls ----
  void SetTimeout(int seconds) { timeout_ = seconds; }
  int Timeout() const { return timeout_; }
  // The time-out from the settings, which Open installs.
  int DefaultTimeout() const { return defaultTimeout_; }
  void SetIdleWait(bool on);
  bool TimedOut() const { return timedOut_; }
  bool SetMask(bool on);
  bool LineEnded() const { return lineEnded_; }
  int64_t ConnectTime() const { return connectTime_; }
  int64_t EndTime() const { return endTime_; }

  // ---- reporting ----
  bool Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  cStatusReporter& Status() { return status_; }
  void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ReportSocketError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // From any thread: ends every blocking call of the client at once.
  void ForceStop();

  // ---- encryption ----
  // Puts TLS under the connection: at once for implicit TLS, or after the
  // server agreed to an upgrade. Refused when the server sent anything not
  // yet read: bytes that came in the clear are never taken as said inside
  // the encrypted layer. A failure (reported, naming a certificate's
  // fault) leaves nothing to send on: the connection must be closed.
  bool StartTls(const net::cTlsPolicy& policy);
  bool Encrypted() const { return encrypted_; }
  // The server's certificate, after StartTls (also after one that failed
  // on the certificate).
  const net::cCertificateInfo& PeerCertificate() const { return peer_; }

  // ---- the transport ----
  int Fd() const { return fd_; }
  void SetTransport(std::unique_ptr<net::cTransport> transport);
  // Waits for the socket (POLLIN/POLLOUT) under the waiting rules; false
  // when cancelled, timed out or failed (reported as `step`).
  bool WaitSocket(short events, const char* step);
  // Starts the deadline of a blocking step (now + time-out).
  void StartDeadline();

 private:
  enum class Why { Go, Cancelled, TimedOut };
  Why KeepWaiting();
  bool Lookup(const std::string& host, int port, struct addrinfo** result);
  bool ConnectTo(const std::string& host, int port);
  bool OpenTrace(const char* name);
  bool OpenInput(const char* name);
  void TraceConnection(const char* what, const struct sockaddr* address, int port, const std::string& host);

  // Makes at least one more byte available; false on end, failure, cancel.
  bool Fill(const char* step);
  bool ReceiveMore(const char* step, bool reportClosed);
  bool SendPending(const char* step);
  size_t Buffered() const { return end_ - pos_; }
  void Consumed(size_t n);
  void TraceRaw(const char* data, size_t n);
  void FlushTraceBuffer();
  void CloseTrace();
  bool Aborted(const char* step);
  int64_t NowMs() const;
  // Reads the digits of a number whose first byte `c` was read; `end` gets
  // the byte after them.
  bool ReadDigits(char c, long& value, char& end, const char* step, long limit);
  bool SkipToToken(char& c, const char* step);
  bool EndToken(char c, const char* step);

  cBbs* bbs_ = nullptr;
  int slot_ = 0;
  cStatusReporter status_;

  mutable std::mutex fdLock_;  // fd_ against ForceStop
  int fd_ = -1;
  std::unique_ptr<net::cTransport> transport_;
  bool encrypted_ = false;
  net::cCertificateInfo peer_;
  std::atomic<bool> stopped_{false};  // ForceStop came

  std::vector<char> in_;
  size_t pos_ = 0, end_ = 0;
  std::string out_;
  int input_ = -1;  // replay file
  bool replaying_ = false;

  int trace_ = -1;
  bool tracing_ = false;
  bool traceStarted_ = false;
  std::string traceBuffer_;
  bool mask_ = false;

  int timeout_ = 45;
  int defaultTimeout_ = 45;
  int64_t deadline_ = 0;  // ms of the monotonic clock
  bool timedOut_ = false;
  bool idleWait_ = false;
  bool lineStart_ = true;  // the last byte read ended a line (or none read)
  bool lineEnded_ = false;
  int lastError_ = 0;      // errno (or lookup code) of the last failed call
  int64_t connectTime_ = 0;
  int64_t endTime_ = 0;
  bool dialJoined_ = false;
};
