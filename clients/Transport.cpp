/*
 * Moves bytes over a plain socket with recv and send, retrying on EINTR. EAGAIN becomes WantRead
 * or WantWrite, and any other failure becomes Error with errno kept in error_.
 */
#include "clients/Transport.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace net {

void AckPromptly(int fd) {
  int on = 1;
  // The result is ignored; if it fails, ACKs are simply delayed.
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Io cSocketTransport::Read(char* buffer, size_t size, size_t& got) {
  got = 0;
  AckPromptly(fd_);
  for (;;) {
    ssize_t n = recv(fd_, buffer, size, 0);
    if (n > 0) {
      got = size_t(n);
      return Io::Ok;
    }
    // recv returning 0 is the peer's orderly shutdown.
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantRead;
    error_ = errno;
    return Io::Error;
  }
}

Io cSocketTransport::Write(const char* data, size_t size, size_t& put) {
  put = 0;
  for (;;) {
    ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      put = size_t(n);
      // Nothing sent for a non-empty buffer reports WantWrite, keeping Ok for at least one byte
      // moved.
      return n > 0 || size == 0 ? Io::Ok : Io::WantWrite;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantWrite;
    error_ = errno;
    return Io::Error;
  }
}

}  // namespace net
