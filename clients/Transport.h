// The byte stream under a connection: plain TCP today, and the layer where
// encryption goes later without the clients noticing. A transport never
// blocks: it moves what it can and says what it waits for, and the
// connection does the waiting (in slices, so cancel and wake flags are
// seen). It does not own the socket: the connection does, so that another
// thread can shut it down.
#pragma once

#include <cstddef>
#include <string>

namespace net {

enum class Io {
  Ok,         // some bytes moved (at least one)
  WantRead,   // nothing moved: wait until the socket is readable, then call again
  WantWrite,  // nothing moved: wait until the socket is writable, then call again
  Closed,     // the peer closed the stream in order
  Error,      // failed: Error() tells why
};

class cTransport {
 public:
  virtual ~cTransport() = default;
  virtual Io Read(char* buffer, size_t size, size_t& got) = 0;
  virtual Io Write(const char* data, size_t size, size_t& put) = 0;
  // Bytes the transport holds that a Read gives without the socket being
  // readable (decrypted records); a plain socket holds none.
  virtual bool HasBuffered() const { return false; }
  // The errno of the last Error, 0 when the transport has its own text.
  virtual int ErrorCode() const = 0;
  // The transport's own text for its last Error ("" for plain errno ones).
  virtual std::string ErrorText() const { return ""; }
};

// Plain TCP over a connected non-blocking socket. Every send carries
// MSG_NOSIGNAL (a closed peer is an error, not a signal), and every receive
// re-arms TCP_QUICKACK: Linux clears it after use, and a request/answer
// dialogue with a peer that delays its ACKs otherwise waits ~40 ms a turn.
class cSocketTransport : public cTransport {
 public:
  explicit cSocketTransport(int fd) : fd_(fd) {}
  Io Read(char* buffer, size_t size, size_t& got) override;
  Io Write(const char* data, size_t size, size_t& put) override;
  int ErrorCode() const override { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Asks the kernel to acknowledge what arrives on fd at once. A server that
// writes an answer in several small pieces waits for our acknowledgement
// of the first (Nagle's rule) while a delayed one holds it back; Linux
// falls back to delaying, so this is asked before every read.
void AckPromptly(int fd);

}  // namespace net
