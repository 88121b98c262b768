/*
 * Runs one client dialogue over a socket, or replays a recorded one from a file. Writes collect in
 * out_ and reach the transport through SendPending, which Fill also calls, so a request is sent
 * before its reply is awaited. Reads come through ReadLine, Read and ReadChar, which take bytes
 * from in_ between pos_ and end_ and refill it through Fill and ReceiveMore. Every wait goes
 * through WaitSocket or Lookup in slices of at most kSlice, with KeepWaiting checking the
 * deadline, cancellation and wake requests between slices. The call order is Init, Open, the
 * dialogue, then Close; ForceStop may come from another thread and is guarded by fdLock_.
 */
#include "clients/Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Util.h"
#include "clients/SocketErrors.h"

namespace {

constexpr int kErrorSound = 6;
constexpr int kContacting = 1392;  // "Kontaktar %s"

// A name lookup on a thread of its own, so that a cancel or a deadline can
// abandon it: the thread and the waiting connection share this state, and
// whoever lets go last frees it.
struct cLookupState {
  std::mutex mutex;
  std::condition_variable done;
  // Set by the lookup thread under the mutex, so the waiting side knows result and list are valid.
  bool finished = false;
  int result = 0;
  addrinfo* list = nullptr;
  // A list the connection never took, because it gave up waiting, is freed here when the last
  // owner lets go.
  ~cLookupState() {
    if (list) freeaddrinfo(list);
  }
};

addrinfo LookupHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

}  // namespace

cConnection::cConnection() : in_(kReceiveSize) {}

cConnection::~cConnection() {
  Close();
  CloseTrace();
}

bool cConnection::Init(cBbs* bbs, cRunTable* table, int slot, int index) {
  bbs_ = bbs;
  slot_ = slot;
  status_.Attach(table, index);
  // Init always succeeds.
  mask_ = timedOut_ = idleWait_ = dialJoined_ = false;
  connectTime_ = endTime_ = 0;
  return true;
}

int64_t cConnection::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void cConnection::StartDeadline() {
  // Inside a line the idle wait no longer applies: the rest of the line
  // must come within the ordinary time-out.
  int seconds = idleWait_ && !lineStart_ ? defaultTimeout_ : timeout_;
  // Example: with idleWait_ set and a line half read, the deadline is defaultTimeout_ seconds
  // away; at a line start it is timeout_ seconds.
  deadline_ = NowMs() + int64_t(seconds) * 1000;
}

void cConnection::SetIdleWait(bool on) {
  idleWait_ = on;
  timedOut_ = false;
}

bool cConnection::SetMask(bool on) {
  bool was = mask_;
  mask_ = on;
  return was;
}

cConnection::Why cConnection::KeepWaiting() {
  if (stopped_ || status_.Cancelled()) return Why::Cancelled;
  if (NowMs() >= deadline_) {
    timedOut_ = true;
    return Why::TimedOut;
  }
  const cRunEntry* e = status_.Entry();
  // An idle wait at a line start ends early when the run entry asks for a send or chat wake. It is
  // marked as a time-out, so ReceiveMore returns without reporting an error.
  if (idleWait_ && lineStart_ && e && (e->wakeSend || e->wakeChat || e->wakeSend2)) {
    timedOut_ = true;
    return Why::TimedOut;
  }
  return Why::Go;
}

bool cConnection::WaitSocket(short events, const char* step) {
  for (;;) {
    if (KeepWaiting() != Why::Go) return false;
    int64_t left = deadline_ - NowMs();
    // Polling in slices of at most kSlice milliseconds means a cancel or ForceStop is noticed
    // within one slice; a zero result just loops back to the checks.
    int slice = int(std::clamp<int64_t>(left, 0, kSlice));
    pollfd p{fd_, events, 0};
    int r = poll(&p, 1, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      lastError_ = errno;
      return false;
    }
    if (r == 0) continue;
    // POLLNVAL means fd_ is not an open descriptor.
    if (p.revents & POLLNVAL) {
      lastError_ = EBADF;
      return false;
    }
    return true;  // readable, writable, or an error the next call returns
  }
}

// ---- reporting --------------------------------------------------------------

void cConnection::ReportError(const char* format, ...) {
  // The end time is the first error's time; later errors keep it.
  if (endTime_ == 0) endTime_ = CurrentTime();
  char message[cStatusReporter::kFormatSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // A time-out is filed under its own status, and the error sound plays only when the status
  // reporter says it showed the message.
  bool shown = status_.AppendError(message, timedOut_ ? STATUS_TIMEOUT : STATUS_ERROR);
  Trace("%s", status_.StatusText().c_str());
  if (shown) PlaySoundEvent(kErrorSound);
}

void cConnection::ReportSocketError(const char* format, ...) {
  // After a stop or cancel, a socket error is expected and is not reported.
  if (stopped_ || status_.Cancelled()) return;
  char step[cStatusReporter::kFormatSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(step, sizeof step, format, args);
  va_end(args);
  // The reason is "Timeout" when the wait ran out, else the text for lastError_, which Lookup may
  // have set from a getaddrinfo code.
  std::string why = timedOut_ ? "Timeout" : net::SocketErrorText(lastError_);
  ReportError("%s - %s", step, why.c_str());
}

bool cConnection::Aborted(const char* step) {
  if (!stopped_ && !status_.Cancelled()) return false;
  ReportError("%s Aborted", step);
  return true;
}

void cConnection::ForceStop() {
  std::lock_guard<std::mutex> lock(fdLock_);
  stopped_ = true;
  // shutdown rather than close keeps the descriptor valid for the thread using it, whose pending
  // and later calls then fail; the lock keeps fd_ from changing underneath.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// ---- trace ---------------------------------------------------------------------

bool cConnection::OpenTrace(const char* name) {
  cUtil util;
  std::string path = util.StateDir() + "/" + name;
  // The first trace file of this connection is truncated, and a reopening after CloseTrace
  // appends. O_NOFOLLOW refuses a symbolic link in place of the file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (traceStarted_ ? O_APPEND : O_TRUNC);
  trace_ = open(path.c_str(), flags, 0600);
  if (trace_ < 0) {
    LogError("Trace file %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // The mode given to open applies only to a new file; fchmod sets 0600 on an existing one as
  // well.
  fchmod(trace_, 0600);
  traceStarted_ = true;
  traceBuffer_.clear();
  Trace("%s  -  Trace %s", util.NameVersionText().c_str(), path.c_str());
  return true;
}

void cConnection::CloseTrace() {
  if (trace_ < 0) return;
  FlushTraceBuffer();
  // FlushTraceBuffer may itself have closed the file after a failed write, hence the second check.
  if (trace_ >= 0) close(trace_);
  trace_ = -1;
}

// A trace that cannot be written is given up, once and with a log line; the
// dialogue itself goes on.
void cConnection::FlushTraceBuffer() {
  if (trace_ < 0 || traceBuffer_.empty()) return;
  const char* p = traceBuffer_.data();
  size_t left = traceBuffer_.size();
  while (left > 0) {
    ssize_t n = write(trace_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is reported as a full device.
    if (n <= 0) {
      LogError("Trace write: %s; the trace stops here", std::strerror(n < 0 ? errno : ENOSPC));
      close(trace_);
      trace_ = -1;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  traceBuffer_.clear();
}

void cConnection::TraceRaw(const char* data, size_t n) {
  if (trace_ < 0) return;
  traceBuffer_.append(data, n);
  // Raw bytes are only buffered until kTraceBufferSize and then written in one go.
  if (traceBuffer_.size() >= kTraceBufferSize) FlushTraceBuffer();
}

bool cConnection::Trace(const char* format, ...) {
  if (trace_ < 0) return false;
  // Pending raw bytes go out first, so the timestamped line follows them in order.
  FlushTraceBuffer();
  char when[64];
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%c", &local);
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  traceBuffer_ = std::string(when) + "  " + text + "\r\n";
  FlushTraceBuffer();
  // False when the trace was given up while writing this line.
  return trace_ >= 0;
}

// ---- open and close ------------------------------------------------------------

bool cConnection::OpenInput(const char* name) {
  cUtil util;
  std::string path = util.StateDir() + "/" + name;
  input_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (input_ >= 0) Trace("Orbalux %s  -  Input %s", util.NameVersionText().c_str(), path.c_str());
  return input_ >= 0;
}

bool cConnection::Open(const std::string& host, int port, const char* traceName, const char* inputName) {
  cUtil util;
  mask_ = timedOut_ = encrypted_ = false;
  peer_ = {};
  lastError_ = 0;
  // Tracing needs both a trace name and a nonzero Debug Net setting; replay likewise needs an
  // input name and a nonzero Debug NetIn.
  tracing_ = traceName && util.GetInt("Debug", "Net") != 0;
  if (tracing_ && trace_ < 0) OpenTrace(traceName);
  replaying_ = inputName && util.GetInt("Debug", "NetIn") != 0;
  if (replaying_) OpenInput(inputName);
  defaultTimeout_ = util.GetInt("Net", "Timeout");
  // A missing or non-positive Net Timeout setting gives 45 seconds.
  if (defaultTimeout_ <= 0) defaultTimeout_ = 45;
  timeout_ = defaultTimeout_;
  pos_ = end_ = 0;
  out_.clear();
  lineEnded_ = false;
  lineStart_ = true;
  // A replay reads only from the input file and opens no socket.
  if (replaying_) return true;

  if (!Dial()) return false;
  status_.ShowStatus(kContacting, host.c_str());
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  Trace("POSIX sockets");
  Trace("Running");
  Trace("Max number of simultanious sockets = %li", long(files.rlim_cur));
  return ConnectTo(host, port);
}

bool cConnection::Lookup(const std::string& host, int port, addrinfo** result) {
  std::string service = std::to_string(port);
  // An address written as numbers needs no lookup.
  addrinfo hints = LookupHints(AI_NUMERICHOST | AI_NUMERICSERV);
  // A numeric address resolves here at once, with no thread.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, result) == 0) return true;

  auto state = std::make_shared<cLookupState>();
  // The thread holds its own shared copy of state, so it may outlive this call.
  std::thread([state, host, service] {
    addrinfo hints = LookupHints(AI_NUMERICSERV);
    addrinfo* list = nullptr;
    int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->result = r;
    state->list = list;
    state->finished = true;
    state->done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->finished) {
    if (KeepWaiting() != Why::Go) return false;  // the thread finishes alone
    // Each wait lasts at least one millisecond and at most kSlice, so the loop neither spins nor
    // misses a cancel for long.
    int64_t left = std::clamp<int64_t>(deadline_ - NowMs(), 1, kSlice);
    state->done.wait_for(lock, std::chrono::milliseconds(left));
  }
  if (state->result != 0) {
    // The getaddrinfo code is kept in lastError_ as kLookupErrorBase minus the code.
    lastError_ = net::kLookupErrorBase - state->result;
    return false;
  }
  *result = state->list;
  // Cleared so the state's destructor does not free the list now owned by the caller.
  state->list = nullptr;
  return true;
}

void cConnection::TraceConnection(const char* what, const sockaddr* address, int port, const std::string& host) {
  if (trace_ < 0) return;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // An IPv4 address is printed byte by byte in network order; IPv6 uses inet_ntop, and any other
    // family shows "?".
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    if (host.empty())
      Trace("%s %i.%i.%i.%i port %i", what, b[0], b[1], b[2], b[3], port);
    else
      Trace("%s %i.%i.%i.%i port %i (%s)", what, b[0], b[1], b[2], b[3], port, host.c_str());
    return;
  }
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  if (host.empty())
    Trace("%s [%s] port %i", what, text, port);
  else
    Trace("%s [%s] port %i (%s)", what, text, port, host.c_str());
}

bool cConnection::ConnectTo(const std::string& host, int port) {
  // One deadline covers the lookup and every connect attempt together.
  StartDeadline();
  Trace("Creating socket");
  addrinfo* list = nullptr;
  if (!Lookup(host, port, &list)) {
    ReportSocketError("Create");
    return false;
  }
  Trace("Connecting socket");
  bool connected = false;
  // Addresses are tried in the order the lookup returned until one connects.
  for (addrinfo* a = list; a && !connected; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError_ = errno;
      continue;
    }
    {
      // fd_ is published under fdLock_ so that ForceStop can shut down a connect in progress.
      std::lock_guard<std::mutex> lock(fdLock_);
      fd_ = fd;
    }
    // The socket is non-blocking, so connect usually returns EINPROGRESS; the outcome is then read
    // from SO_ERROR once the socket turns writable.
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
      if (WaitSocket(POLLOUT, "Connect")) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        r = error ? -1 : 0;
        errno = error;
      } else {
        errno = lastError_;
      }
    }
    if (r == 0) {
      connected = true;
      break;
    }
    lastError_ = errno;
    std::lock_guard<std::mutex> lock(fdLock_);
    close(fd_);
    fd_ = -1;
    // A time-out, stop or cancel ends the search instead of trying the next address.
    if (timedOut_ || stopped_ || status_.Cancelled()) break;
  }
  freeaddrinfo(list);
  if (!connected) {
    ReportSocketError("Connect");
    return false;
  }
  int on = 1;
  // Disables Nagle's algorithm, so short command lines are sent without delay.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  transport_ = std::make_unique<net::cSocketTransport>(fd_);
  // Only the first connection's time is kept.
  if (connectTime_ == 0) connectTime_ = CurrentTime();

  Trace("Getting socket info");
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    lastError_ = errno;
    ReportSocketError("GetSockName");
    return false;
  }
  // The local port is read from the IPv6 or IPv4 form according to the family.
  int localPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  TraceConnection("Local socket", reinterpret_cast<sockaddr*>(&local), localPort, "");
  len = sizeof peer;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
    lastError_ = errno;
    ReportSocketError("GetPeerName");
    return false;
  }
  TraceConnection("Connected to", reinterpret_cast<sockaddr*>(&peer), port, host);
  return true;
}

bool cConnection::IsOpen() const { return fd_ >= 0 || input_ >= 0; }

void cConnection::Close() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  // In a replay no socket exists, so only the input file and the trace are closed.
  if (!replaying_) {
    Trace("Closing socket");
    if (fd_ >= 0) {
      endTime_ = CurrentTime();
      // The transport goes before the descriptor it wraps is closed.
      transport_.reset();
      encrypted_ = false;
      std::lock_guard<std::mutex> lock(fdLock_);
      close(fd_);
      fd_ = -1;
    }
  }
  if (trace_ >= 0) {
    Trace("End of Trace");
    CloseTrace();
  }
  out_.clear();
  pos_ = end_ = 0;
}

void cConnection::SetTransport(std::unique_ptr<net::cTransport> transport) { transport_ = std::move(transport); }

// ---- dial-up -----------------------------------------------------------------------
// This system has no dial-up entries: the connection is always there, and
// nothing is hung up.

bool cConnection::Dial() { return true; }
bool cConnection::Hangup() { return true; }

// ---- receiving -------------------------------------------------------------------

void cConnection::Consumed(size_t n) { pos_ += n; }

bool cConnection::HasBufferedInput() const { return pos_ < end_ || (transport_ && transport_->HasBuffered()); }

void cConnection::DiscardInput() { pos_ = end_ = 0; }

void cConnection::PushBack(std::string_view text) {
  lineEnded_ = false;
  if (text.empty()) return;
  // When the text fits before pos_, it is simply written back into the consumed space.
  if (pos_ >= text.size()) {
    pos_ -= text.size();
  } else {
    // Otherwise a new buffer holds the text followed by the unread bytes. Example: pos_ 2, a
    // 5-byte text and 10 unread bytes give end_ 15 and pos_ 0, with the text at 0 and the old
    // bytes from 5.
    std::vector<char> joined(std::max(kReceiveSize, text.size() + Buffered()));
    std::memcpy(joined.data() + text.size(), in_.data() + pos_, Buffered());
    end_ = text.size() + Buffered();
    pos_ = 0;
    in_.swap(joined);
  }
  std::memcpy(in_.data() + pos_, text.data(), text.size());
  // Pushed-back text is treated as the start of a line for the next deadline.
  lineStart_ = true;
}

// Reads what the transport has into the free end of the buffer, waiting for
// at most the time-out. `reportClosed`: the peer's close is an error here.
bool cConnection::ReceiveMore(const char* step, bool reportClosed) {
  if (pos_ == end_) pos_ = end_ = 0;
  // At least 4096 free bytes are kept at the end. Unread bytes are moved to the front first, and
  // the buffer doubles only if that is not enough.
  if (in_.size() - end_ < 4096) {
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (in_.size() - end_ < 4096) in_.resize(in_.size() * 2);
  }
  StartDeadline();
  for (;;) {
    if (!transport_) {
      lastError_ = ENOTCONN;
      break;
    }
    size_t got = 0;
    net::Io io = transport_->Read(in_.data() + end_, in_.size() - end_, got);
    if (io == net::Io::Ok) {
      TraceRaw(in_.data() + end_, got);
      end_ += got;
      return true;
    }
    // The transport may need the socket readable or writable before it can go on; after the wait
    // the read is retried.
    if (io == net::Io::WantRead || io == net::Io::WantWrite) {
      if (WaitSocket(io == net::Io::WantRead ? POLLIN : POLLOUT, step)) continue;
      if (timedOut_ && idleWait_) return false;  // the idle wait ended: no error
      break;
    }
    if (io == net::Io::Closed) {
      // A peer close where it is expected ends the read quietly with false.
      if (!reportClosed) return false;
      lastError_ = ECONNRESET;
    } else {
      lastError_ = transport_->ErrorCode();
      // A transport error that carries its own text is reported with that text instead of the
      // socket error.
      if (!transport_->ErrorText().empty()) {
        if (!stopped_ && !status_.Cancelled()) ReportError("%s Receive - %s", step, transport_->ErrorText().c_str());
        return false;
      }
    }
    break;
  }
  ReportSocketError("%s Receive", step);
  return false;
}

bool cConnection::Fill(const char* step) {
  if (Aborted(step)) return false;
  if (replaying_) {
    if (input_ < 0) {
      lastError_ = EBADF;
      ReportSocketError("%s EOF", step);
      return false;
    }
    // Each replay read refills the buffer from its start with the next chunk of the file.
    pos_ = end_ = 0;
    ssize_t n;
    do n = read(input_, in_.data(), in_.size());
    while (n < 0 && errno == EINTR);
    // End of file is reported as an error and closes the input, so the dialogue stops there.
    if (n <= 0) {
      close(input_);
      input_ = -1;
      ReportError("%s read", step);
      return false;
    }
    TraceRaw(in_.data(), size_t(n));
    end_ = size_t(n);
    return true;
  }
  // Pending writes go out before the read, so the request is sent before its reply is awaited.
  if (!SendPending("WriteString")) return false;
  return ReceiveMore(step, true);
}

bool cConnection::ReadChar(char& c) {
  if (pos_ == end_ && !Fill("ReadChar")) return false;
  c = in_[pos_++];
  // lineStart_ records whether the next byte begins a line, which StartDeadline uses.
  lineStart_ = c == '\n';
  return true;
}

// ---- sending ---------------------------------------------------------------------

bool cConnection::WriteString(std::string_view data) {
  if (Aborted("WriteString")) return false;
  if (trace_ >= 0) {
    // A masked write is traced as five asterisks instead of its bytes.
    if (mask_)
      TraceRaw("*****", 5);
    else
      TraceRaw(data.data(), data.size());
  }
  // In a replay nothing is sent.
  if (replaying_) return true;
  out_.append(data);
  // A large request goes out at once rather than growing without end.
  return out_.size() < kReceiveSize * 4 || SendPending("WriteString");
}

bool cConnection::Flush() { return replaying_ || SendPending("WriteString"); }

bool cConnection::SendPending(const char* step) {
  size_t sent = 0;
  StartDeadline();
  while (sent < out_.size()) {
    if (!transport_) {
      lastError_ = ENOTCONN;
      out_.clear();
      ReportSocketError("%s Send", step);
      return false;
    }
    size_t put = 0;
    net::Io io = transport_->Write(out_.data() + sent, out_.size() - sent, put);
    if (io == net::Io::Ok) {
      sent += put;
      // The deadline restarts after each bit of progress, so the time-out limits a stall rather
      // than the whole send.
      StartDeadline();
      continue;
    }
    if (io == net::Io::WantWrite || io == net::Io::WantRead) {
      // While the peer does not take our bytes, take its own: a server that
      // waits for us to read before it reads again would otherwise hang
      // both sides.
      short events = io == net::Io::WantRead ? POLLIN : POLLOUT;
      // Reading is only added while the receive buffer stays below kMaxBuffered with 4096 bytes to
      // spare.
      bool room = Buffered() + 4096 < kMaxBuffered;
      if (room && io == net::Io::WantWrite) events |= POLLIN;
      if (!WaitSocket(events, step)) break;
      if (room && io == net::Io::WantWrite) {
        pollfd p{fd_, POLLIN, 0};
        // Bytes read here stay in in_ for later reads. A peer close met here is not reported, and
        // only a stop or cancel ends the send.
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && !ReceiveMore(step, false)) {
          if (stopped_ || status_.Cancelled()) break;
        }
      }
      continue;
    }
    lastError_ = io == net::Io::Closed ? ECONNRESET : transport_->ErrorCode();
    break;
  }
  // out_ is emptied whether or not everything went, so a failed request is not resent with the
  // next one.
  if (sent == out_.size()) {
    out_.clear();
    return true;
  }
  out_.clear();
  ReportSocketError("%s Send", step);
  return false;
}

// ---- text lines ------------------------------------------------------------------

bool cConnection::Read(std::string& token, char stop, size_t maxSize) {
  if (Aborted("Read")) return false;
  token.clear();
  lineEnded_ = false;
  bool tooLong = false;
  for (;;) {
    char c;
    if (!ReadChar(c)) return false;
    // A line feed always ends the token; the stop character ends it too, without reading further.
    if (c == '\n') {
      lineEnded_ = true;
      break;
    }
    if (c == stop) break;
    // Control characters are dropped.
    if (uint8_t(c) < 32) continue;
    if (token.size() < maxSize)
      token += c;
    else
      tooLong = true;
  }
  // A token longer than maxSize is read to its end before failing, so the next read starts at a
  // fresh token.
  if (tooLong) {
    ReportError("Read Token too long");
    return false;
  }
  return true;
}

bool cConnection::ReadLine(std::string& line, bool anyLineFeed) {
  if (Aborted("ReadLine")) return false;
  line.clear();
  lineEnded_ = false;
  bool crBefore = false;  // the byte before the line feed was a carriage return
  for (;;) {
    if (pos_ == end_ && !Fill("ReadChar")) return false;
    const char* p = in_.data() + pos_;
    size_t n = end_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
    size_t take = lf ? size_t(lf - p) : n;
    if (take > 0) {
      // crBefore comes from the last byte taken so far. A carriage return at the end of one fill
      // still counts when its line feed arrives at the start of the next fill, where take is 0.
      crBefore = p[take - 1] == '\r';
      // Carriage returns are never kept; most lines have none but the last.
      size_t keep = crBefore ? take - 1 : take;
      if (!std::memchr(p, '\r', keep)) {
        line.append(p, keep);
      } else {
        for (size_t i = 0; i < keep; ++i)
          if (p[i] != '\r') line += p[i];
      }
    }
    // An over-long line consumes the rest of this line or fill before failing.
    if (line.size() > kMaxLine) {
      Consumed(lf ? take + 1 : n);
      ReportError("ReadLine Line longer than %zu bytes", kMaxLine);
      return false;
    }
    if (!lf) {
      Consumed(n);
      lineStart_ = false;
      continue;
    }
    Consumed(take + 1);
    lineStart_ = true;
    // A line feed without a carriage return ends the line only with anyLineFeed. Otherwise it is
    // dropped, lineEnded_ is set, and the following text joins the same line.
    if (anyLineFeed || crBefore) return true;
    lineEnded_ = true;
    crBefore = false;
  }
}

bool cConnection::ReadDotLine(std::string& line, bool& end, bool anyLineFeed) {
  end = false;
  if (!ReadLine(line, anyLineFeed)) return false;
  // "." alone ends a dot-terminated block, and a line starting with ".." loses one dot, so "..x"
  // yields ".x".
  if (line == ".")
    end = true;
  else if (line.size() >= 2 && line[0] == '.' && line[1] == '.')
    line.erase(0, 1);
  return true;
}
