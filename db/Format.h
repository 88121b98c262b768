// Format.h — the decisions that are written into every database file.
//
// FROZEN. Each constant and routine here shapes bytes that live on disk or
// orders keys that live in stored indexes. Changing any of them after
// databases exist makes every existing file unreadable or its indexes
// wrongly ordered. Add new things; never change these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dbformat {

// --- Blocks (frozen) -------------------------------------------------------
constexpr int kBlockSize = 2048;                 // bytes per block
constexpr uint32_t kMagic = 0x00610604;          // header offset 0
constexpr uint32_t kVersion = 0x00010001;        // header offset 4
constexpr int kHeaderCreated = 8;                // three equal u32 creation times: 8, 12, 16
constexpr int kHeaderKeyCounter = 20;            // u32, last GenerateKey value
constexpr int kHeaderTableMarks = 24;            // i16 at 24 + 2*t, t = 1..27
constexpr int kMapGroup = 512;                   // map block + 511 data blocks
constexpr int kMapEntries = 511;                 // data blocks a map block describes

// Byte offsets are always 64-bit (block * kBlockSize computed in int64_t).
// The bound of the format is the block number: objects and leaves store it
// as a signed 32-bit value, and a map group is found by (block-1)/512. We
// allow at most 1,048,576 map groups, i.e. 536,870,912 blocks (1 TiB); past
// that an allocation fails with "Data base full", never a wrapped offset.
constexpr int64_t kMaxMapGroups = 1048576;
constexpr int64_t kMaxBlocks = kMaxMapGroups * kMapGroup;

inline int64_t BlockOffset(int64_t block) { return block * (int64_t)kBlockSize; }
inline int32_t MapBlockOf(int32_t block) { return (block - 1) / kMapGroup * kMapGroup + 1; }
inline int MapEntryOf(int32_t block) { return (block - 1) % kMapGroup; }

// --- Records (frozen) ------------------------------------------------------
constexpr uint16_t kRecHead = 0x8000;            // head record of a table row
constexpr uint16_t kRecInternal = 0x4000;        // index node or leaf
constexpr uint16_t kRecNumberMask = 0x3FFF;
constexpr int kChunk = 200;                      // packed bytes per record of a row
constexpr uint8_t kObjEnd = 0xFF;
constexpr uint8_t kObjSubrec = 251;
constexpr uint8_t kObjChildBase = 0x80;          // DB_CHILD = 0x80 + key id
constexpr int kObjSize = 8;
constexpr uint8_t kKeyNode = 252;
constexpr uint8_t kKeyLeaf = 253;
constexpr int kLeafMax = 16;
constexpr int kLeafHeader = 10;
constexpr int kLeafEntry = 10;
constexpr int kNodeSize = 38;

// --- The packing scramble (frozen) -----------------------------------------
// Literal bytes are stored XOR kScramble; the run escape is what 0xFF
// becomes under the scramble, so no scrambled literal ever equals it.
constexpr uint8_t kScramble = 0xA5;
constexpr uint8_t kEscape = 0xFF ^ kScramble;

// --- Little-endian accessors (frozen: every field is little-endian and many
// are unaligned, so they are read and written byte-wise, never as structs) --
inline uint16_t GetU16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline int16_t GetI16(const uint8_t* p) { return (int16_t)GetU16(p); }
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline int32_t GetI32(const uint8_t* p) { return (int32_t)GetU32(p); }
inline void PutU16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
inline void PutI16(uint8_t* p, int16_t v) { PutU16(p, (uint16_t)v); }
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, (uint32_t)v); }

// --- Default record comparison (frozen) ------------------------------------
// Bytes (unsigned) over the shorter length; on a tie the shorter row first.
inline int CompareBytes(const uint8_t* a, int alen, const uint8_t* b, int blen) {
  int n = alen < blen ? alen : blen;
  int c = n > 0 ? std::memcmp(a, b, (size_t)n) : 0;
  if (c != 0) return c;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

// --- Collation of text keys (frozen) ---------------------------------------
// ISO 8859-1 text in Swedish order, never the process locale: letters by
// their base letter (accents folded, å ä ö after z, æ with ä, ø with ö,
// ü with y), then case as a tie-break (lower before upper), then bytes.
// Text ends at the first NUL or at the given length.
int CollateText(const char* a, size_t alen, const char* b, size_t blen);
inline int CollateText(const char* a, const char* b) { return CollateText(a, (size_t)-1, b, (size_t)-1); }

}  // namespace dbformat
