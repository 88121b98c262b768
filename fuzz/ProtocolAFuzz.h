// The body of the Protocol A token reader's fuzz target, shared with
// test_clients, which replays the saved inputs in tests/clients/corpus/.
// The input's first byte chooses the order in which the readers are asked
// for tokens; the rest is what the server sent. The reader's promises: no
// crash, no allocation beyond its bounds, an end to every call, and no
// number above the Protocol A bound handed out.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "clients/Connection.h"
#include "clients/Transport.h"

namespace protocolafuzz {

inline void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// Serves a fixed run of bytes, a few at a time, then the end.
class cMemoryTransport : public net::cTransport {
 public:
  cMemoryTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  net::Io Read(char* buffer, size_t size, size_t& got) override {
    got = std::min(std::min(size, size_ - pos_), size_t(7));
    if (got == 0) return net::Io::Closed;
    std::memcpy(buffer, data_ + pos_, got);
    pos_ += got;
    return net::Io::Ok;
  }
  net::Io Write(const char*, size_t size, size_t& put) override {
    put = size;
    return net::Io::Ok;
  }
  int ErrorCode() const override { return 0; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0;
};

inline void Tokens(const uint8_t* data, size_t size) {
  if (size == 0) return;
  uint8_t program = data[0];
  cConnection conn;
  conn.Init(nullptr, nullptr, 0, -1);
  conn.SetTransport(std::make_unique<cMemoryTransport>(data + 1, size - 1));
  for (int step = 0; step < 10000; ++step) {
    bool ok = false;
    switch ((program >> ((step % 4) * 2)) & 3) {
      case 0: {
        long value = -1;
        ok = conn.ReadInt(value);
        if (ok) Check(value >= 0 && value <= cConnection::kMaxInt);
        break;
      }
      case 1: {
        std::string text;
        ok = conn.ReadHollerith(text);
        Check(text.size() <= cConnection::kMaxHollerith);
        break;
      }
      case 2: {
        int64_t when = 0;
        ok = conn.ReadTime(when);
        break;
      }
      default: {
        std::string line;
        ok = step % 8 == 3 ? conn.ReadLine(line, true) : conn.ReadBitString(line, 33);
        Check(line.size() <= cConnection::kMaxLine);
        break;
      }
    }
    // A reader that fails for want of input ends the run; one that met a
    // malformed token may be followed by more reading, as a client would.
    if (!ok && !conn.HasBufferedInput()) return;
  }
}

}  // namespace protocolafuzz
