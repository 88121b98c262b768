// Base64 decoding, one line at a time (see Codecs.h for the line rules).
#include <array>

#include "mime/Codecs.h"

namespace mime {
namespace {

constexpr std::array<unsigned char, 256> MakeTable() {
  std::array<unsigned char, 256> table{};  // every other character counts 0
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return table;
}
constexpr std::array<unsigned char, 256> kValue = MakeTable();

// The alphabet's values, and 0x80 for every other character (white space,
// "=" and the rest), which the fast path leaves to the careful one.
constexpr std::array<unsigned char, 256> MakeFastTable() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = 0x80;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return table;
}
constexpr std::array<unsigned char, 256> kFast = MakeFastTable();

// Decodes whole groups of alphabet characters from p on; returns where it stopped.
const unsigned char* DecodeRun(const unsigned char* p, const unsigned char* end, std::string& out) {
  size_t groups = static_cast<size_t>(end - p) / 4;
  if (groups == 0) return p;
  size_t at = out.size();
  out.resize(at + groups * 3);
  char* d = out.data() + at;
  const unsigned char* start = p;
  for (; groups; --groups, p += 4) {
    unsigned a = kFast[p[0]], b = kFast[p[1]], c = kFast[p[2]], e = kFast[p[3]];
    if ((a | b | c | e) & 0x80) break;
    unsigned v = (a << 18) | (b << 12) | (c << 6) | e;
    d[0] = static_cast<char>(v >> 16);
    d[1] = static_cast<char>(v >> 8);
    d[2] = static_cast<char>(v);
    d += 3;
  }
  out.resize(at + static_cast<size_t>(p - start) / 4 * 3);
  return p;
}

}  // namespace

void cLineDecoder::DecodeStream(std::string_view data, std::string& out, bool finish) {
  while (!data.empty()) {
    size_t end = data.find('\n');
    if (end == std::string_view::npos) {
      Feed(data.data(), data.size(), out);
      break;
    }
    Feed(data.data(), end, out);
    EndLine(out);
    data.remove_prefix(end + 1);
  }
  if (finish) {
    EndLine(out);
    Flush(out);
  }
}

void cBase64Decoder::Put(unsigned char c, std::string& out) {
  group_[filled_++] = c;
  if (filled_ < 4) return;
  filled_ = 0;
  unsigned v = (kValue[group_[0]] << 18) | (kValue[group_[1]] << 12) | (kValue[group_[2]] << 6) | kValue[group_[3]];
  char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  size_t count = group_[2] == '=' ? 1 : group_[3] == '=' ? 2 : 3;
  out.append(bytes, count);
}

void cBase64Decoder::Feed(const char* data, size_t size, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  if (!trim_) {
    while (p < end) Put(*p++, out);
    return;
  }
  while (p < end) {
    unsigned char c = *p++;
    if (IsTrailingSpace(c)) {
      ++pendingSpace_;
      continue;
    }
    // The white space was inside the line after all: each counts 0.
    for (; pendingSpace_; --pendingSpace_) Put(' ', out);
    if (filled_ == 0) {
      // Fast path: whole groups of alphabet characters.
      p = DecodeRun(p - 1, end, out);
      if (p == end) break;
      c = *p++;
      if (IsTrailingSpace(c)) {
        ++pendingSpace_;
        continue;
      }
    }
    Put(c, out);
  }
}

void cBase64Decoder::EndLine(std::string& out) {
  filled_ = 0;  // an incomplete group at the end of a line gives nothing
  pendingSpace_ = 0;
}

void cBase64Decoder::Reset() {
  filled_ = 0;
  pendingSpace_ = 0;
}

std::string DecodeBase64(std::string_view text, bool trim) {
  cBase64Decoder decoder(trim);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  decoder.DecodeLine(text, out);
  return out;
}

}  // namespace mime
