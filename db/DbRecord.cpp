// DbRecord.cpp — records and their object lists inside blocks, the row
// packing codec and chunking. A row is a head record (id bit 15) followed by
// a chain of continuation records linked by DB_SUBREC objects; a record's
// objects tie it to parents (DB_CHILD) and to the indexes of its children
// (DB_PARENT).
#include <algorithm>
#include <cstring>

#include "db/Cdb.h"
#include "db/DbInternal.h"
#include "db/Format.h"

using namespace dbformat;

namespace {
// Upper bound for walking a chain, so that a corrupt file whose links form
// a loop cannot hang a reader.
long ChainLimit(int64_t logical) { return (long)(logical / kBlockSize + 1) * 410 + 16; }
// A record directory holds offset + 1 by record number 1..512, the list's
// end at 0, zeros up to kDirTop, and at kDirTop the highest number it has
// held since it was built (a bound for the passes over it, which go eight
// entries at a time and so may reach past that number, never to kDirTop).
constexpr int kDirTop = 520;
constexpr int kHeadRoom = 2 * kObjSize;
constexpr int kDirEntries = kDirTop + 8;
typedef uint16_t cDirLanes __attribute__((vector_size(16)));
}  // namespace

// ---------------------------------------------------------------------------
// Packing codec

// Method: with room for the worst case (two bytes out per byte in) the
// bounds checks go, and a run is recognised by one 32-bit compare and
// extended eight bytes at a time. The bytes written are those of the
// checked loop below.
static int PackWithRoom(const uint8_t* in, int len, uint8_t* out) {
  uint8_t* o = out;
  int i = 0;
  while (i < len) {
    const uint8_t b = in[i];
    uint32_t w;
    if (i + 3 < len && (std::memcpy(&w, in + i, 4), w == b * 0x01010101u)) {
      int n = 4;
      const uint64_t b8 = b * 0x0101010101010101ull;
      while (n + 8 <= 254 && i + n + 8 <= len) {
        uint64_t q;
        std::memcpy(&q, in + i + n, 8);
        if (q != b8) break;
        n += 8;
      }
      while (i + n < len && in[i + n] == b && n < 254) ++n;
      o[0] = kEscape;
      o[1] = (uint8_t)n;
      o[2] = b;
      o += 3;
      i += n;
    } else if (b == 0xFF) {
      o[0] = kEscape;
      o[1] = 0xFF;
      o += 2;
      ++i;
    } else {
      *o++ = b ^ kScramble;
      ++i;
    }
  }
  return (int)(o - out);
}

int Cdb::PackData(const uint8_t* in, int len, uint8_t* out, int outSize) {
  if (out && len >= 0 && outSize / 2 >= len) return PackWithRoom(in, len, out);
  int o = 0;
  auto emit = [&](uint8_t b) {
    if (out) {
      if (o >= outSize) return false;
      out[o] = b;
    }
    ++o;
    return true;
  };
  for (int i = 0; i < len;) {
    uint8_t b = in[i];
    if (i + 3 < len && in[i + 1] == b && in[i + 2] == b && in[i + 3] == b) {
      int n = 4;
      while (i + n < len && in[i + n] == b && n < 254) ++n;
      if (!emit(kEscape) || !emit((uint8_t)n) || !emit(b)) return -1;
      i += n;
    } else if (b == 0xFF) {
      if (!emit(kEscape) || !emit(0xFF)) return -1;
      ++i;
    } else {
      if (!emit(b ^ kScramble)) return -1;
      ++i;
    }
  }
  return o;
}

int Cdb::UnpackData(const uint8_t* in, int len, uint8_t* out, int outSize) {
  long o = 0;
  if (!out) outSize = 0;
  // Once the buffer is full the rest would only be dropped.
  for (int i = 0; i < len && !(out && o >= outSize);) {
    uint8_t b = in[i++];
    if (b != kEscape) {
      if (o < outSize) out[o] = b ^ kScramble;
      ++o;
      continue;
    }
    if (i >= len) break;  // a cut escape: nothing more to decode
    uint8_t n = in[i++];
    if (n == 0xFF) {
      if (o < outSize) out[o] = 0xFF;
      ++o;
      continue;
    }
    if (i >= len) break;
    uint8_t v = in[i++];
    if (o < outSize) std::memset(out + o, v, (size_t)std::min<long>(outSize - o, n));
    o += n;
  }
  if (out && o > outSize) return outSize;
  return (int)std::min<long>(o, 0x7FFFFFFF);
}

// Packs into out, which only grows (its size is room, not the result): the
// packed length is returned, or -1.
int Cdb::PackInto(const void* data, int len, std::vector<uint8_t>& out, const char* op) {
  if (len < 0) {
    Error(op, "Pack failed");
    return DB_ERROR;
  }
  // One pass: no input byte packs to more than two bytes.
  try {
    if (out.size() < (size_t)len * 2 + 16) out.resize((size_t)len * 2 + 16);
  } catch (...) {
    Error(op, "GlobalAlloc failed");
    return DB_ERROR;
  }
  int n = PackData((const uint8_t*)data, len, out.data(), (int)out.size());
  if (n < 0) Error(op, "Pack failed");
  return n;
}

// ---------------------------------------------------------------------------
// Walking a block

// Finds the end of the record at off: its objects start at *objStart and the
// 0xFF end marker is at *objEnd. Every offset is checked against the block.
int Cdb::RecordEnd(const uint8_t* buf, int off, int* objStart, int* objEnd, const char* op) {
  if (off < 0 || off + 4 > kBlockSize) {
    Error(op, "Block corrupt, no end found");
    return DB_ERROR;
  }
  int L = GetU16(buf + off + 2);
  int p = off + 2 + L;
  if (L < 2 || p >= kBlockSize) {
    Error(op, "Block corrupt, no end found");
    return DB_ERROR;
  }
  *objStart = p;
  while (buf[p] != kObjEnd) {
    uint8_t t = buf[p];
    if (t >= 136 && t != kObjSubrec) {
      Error(op, "Wrong object type");
      return DB_ERROR;
    }
    p += kObjSize;
    if (p >= kBlockSize) {
      Error(op, "Block corrupt, no end found");
      return DB_ERROR;
    }
  }
  *objEnd = p;
  return DB_OK;
}

int Cdb::ListEnd(const uint8_t* buf, const char* op, int32_t block) {
  if (block >= 0) {
    if (const uint16_t* d = RecordDirectory(buf, block)) return d[0] - 1;
  }
  int off = 0;
  for (;;) {
    if (off + 2 > kBlockSize) {
      Error(op, "Block corrupt, no end found");
      return DB_ERROR;
    }
    if (GetU16(buf + off) == 0) return off;
    int os, oe;
    if (RecordEnd(buf, off, &os, &oe, op) != DB_OK) return DB_ERROR;
    off = oe + 1;
  }
}

void Cdb::LayoutChanged(int32_t block) {
  int s = FindSlot(block);
  if (s >= 0) m_slots[s].dirValid = false;
}

// The block's directory when it is built, else nullptr.
uint16_t* Cdb::BuiltDirectory(int32_t block) {
  int s = FindSlot(block);
  if (s < 0 || !m_slots[s].dirValid) return nullptr;
  return m_slots[s].dir.get();
}

// Method: a change of layout inside a block moves every byte from one
// offset on by the same amount, so the directory follows with one pass over
// its entries up to the highest record number instead of a walk over every
// record and object of the block. Entries are offset + 1, 0 for a free
// number; the list's end (entry 0) always lies at or after the change.
void Cdb::MoveDirectory(int32_t block, int from, int delta) {
  uint16_t* d = BuiltDirectory(block);
  if (!d || delta == 0) return;
  const cDirLanes f = cDirLanes{} + (uint16_t)(from + 1);
  const cDirLanes add = cDirLanes{} + (uint16_t)delta;
  const int top = d[kDirTop];
  for (int n = 0; n <= top; n += 8) {
    cDirLanes v;
    std::memcpy(&v, d + n, sizeof v);
    v += (cDirLanes)(v >= f) & add;  // a true lane compares as all ones
    std::memcpy(d + n, &v, sizeof v);
  }
}

// A record was written at off (InsRec) or removed from off (DelRec). A
// number met twice means a damaged block: its directory is dropped, and the
// lookups walk the block.
void Cdb::DirectoryRecord(int32_t block, uint16_t rec, int off, bool added) {
  uint16_t* d = BuiltDirectory(block);
  if (!d) return;
  int n = rec & kRecNumberMask;
  if (n < 1 || n > 512) return;
  if (added && d[n] == 0) {
    d[n] = (uint16_t)(off + 1);
    if (n > d[kDirTop]) d[kDirTop] = (uint16_t)n;
  } else if (!added && d[n] == off + 1) {
    d[n] = 0;
  } else {
    LayoutChanged(block);
  }
}

// Method: the first lookup in a cached block walks its record list once and
// notes every record's offset by record number; later lookups are one table
// read. Every change of a block's layout drops its directory.
const uint16_t* Cdb::RecordDirectory(const uint8_t* buf, int32_t block) {
  int s = FindSlot(block);
  if (s < 0) return nullptr;
  cSlot& sl = m_slots[s];
  if (sl.buf.get() != buf) return nullptr;
  if (sl.dirValid) return sl.dir.get();
  if (!sl.dir) sl.dir.reset(new uint16_t[kDirEntries]);
  uint16_t* d = sl.dir.get();
  std::memset(d, 0, kDirEntries * sizeof(uint16_t));
  int off = 0;
  while (off + 2 <= kBlockSize) {
    uint16_t id = GetU16(buf + off);
    if (id == 0) break;
    int n = id & kRecNumberMask;
    int L = off + 4 <= kBlockSize ? GetU16(buf + off + 2) : 0;
    int p = off + 2 + L;
    if (L < 2 || p >= kBlockSize) return nullptr;
    while (buf[p] != kObjEnd) {
      if (buf[p] >= 136 && buf[p] != kObjSubrec) return nullptr;
      p += kObjSize;
      if (p >= kBlockSize) return nullptr;
    }
    if (n >= 1 && n <= 512) {
      if (d[n] != 0) return nullptr;  // a number twice: damaged, walk it
      d[n] = (uint16_t)(off + 1);
      if (n > d[kDirTop]) d[kDirTop] = (uint16_t)n;
    }
    off = p + 1;
  }
  if (off + 2 > kBlockSize) return nullptr;
  d[0] = (uint16_t)(off + 1);  // the list's end marker
  sl.dirValid = true;
  return d;
}

int Cdb::FindRec(const uint8_t* buf, int32_t block, uint16_t rec) {
  if (const uint16_t* d = RecordDirectory(buf, block)) {
    int n = rec & kRecNumberMask;
    if (n <= 512 && d[n] && GetU16(buf + d[n] - 1) == rec) return d[n] - 1;
  }
  int off = 0;
  while (off + 2 <= kBlockSize) {
    uint16_t id = GetU16(buf + off);
    if (id == 0) break;
    if (id == rec) return off;
    int os, oe;
    if (RecordEnd(buf, off, &os, &oe, "FindRec") != DB_OK) return DB_ERROR;
    off = oe + 1;
  }
  Error("FindRec", "Record 0x%04X not found in block %li", rec, (long)block);
  m_errKind = DB_ERRKIND_MISSING;
  m_errBlk = block;
  m_errRec = rec;
  return DB_ERROR;
}

int Cdb::NewRecordNumber(const uint8_t* buf, int32_t block) {
  if (const uint16_t* d = RecordDirectory(buf, block)) {
    for (int n = 1; n <= 511; ++n)
      if (!d[n]) return n;
    return 512;
  }
  bool used[513] = {};
  int off = 0;
  while (off + 2 <= kBlockSize) {
    uint16_t id = GetU16(buf + off);
    if (id == 0) break;
    int n = id & kRecNumberMask;
    if (n <= 512) used[n] = true;
    int os, oe;
    if (RecordEnd(buf, off, &os, &oe, "InsRec") != DB_OK) return DB_ERROR;
    off = oe + 1;
  }
  for (int n = 1; n <= 511; ++n)
    if (!used[n]) return n;
  return 512;
}

// ---------------------------------------------------------------------------
// Inserting, reading and deleting records

int Cdb::InsRec(int table, const void* data, int len, int extra, int32_t* outBlk, uint16_t* outRec,
                bool chunk, bool head, bool pack, bool internal) {
  const uint8_t* P = (const uint8_t*)data;
  int plen = len;
  if (pack) {
    // Nothing below packs again: the engine's buffer stays ours.
    plen = PackInto(data, len, m_insPack, "InsRec");
    if (plen < 0) return DB_ERROR;
    P = m_insPack.data();
  }
  int pieces = 1, headLen = plen;
  if (chunk && plen > kChunk) {
    pieces = (plen + kChunk - 1) / kChunk;
    headLen = plen - kChunk * (pieces - 1);
  }
  int32_t prevBlk = 0;
  uint16_t prevRec = 0;
  for (int k = pieces - 1; k >= 0; --k) {
    const uint8_t* piece = k == 0 ? P : P + headLen + kChunk * (k - 1);
    int plen_k = k == 0 ? headLen : kChunk;
    bool link = k != pieces - 1;
    int size = plen_k + 5 + (link ? kObjSize : 0);
    if (size + extra + 2 > kBlockSize) {
      Error("InsRec", "Can't insert record");
      return DB_ERROR;
    }
    // A row's head gains an object with each relation, and one without room
    // for it must move; so a head goes where two more would fit, if any
    // block has that room, and only else where it just fits.
    int32_t blk = k == 0 && head ? FindSpace(table, size + extra + kHeadRoom) : 0;
    if (blk == 0) blk = FindSpace(table, size + extra);
    if (blk < 0) return DB_ERROR;
    if (blk == 0 && (blk = AllocBlk(table)) < 0) return DB_ERROR;
    uint8_t* buf = Blk(blk, true);
    if (!buf) return DB_ERROR;
    int end = ListEnd(buf, "InsRec", blk);
    if (end < 0) return DB_ERROR;
    int num = NewRecordNumber(buf, blk);
    if (num < 0) return DB_ERROR;
    if (end + size + 2 > kBlockSize) {
      Error("InsRec", "Length error in block %li", (long)blk);
      return DB_ERROR;
    }
    uint16_t id = (uint16_t)num;
    if (k == 0 && head) id |= kRecHead;
    if (internal) id |= kRecInternal;
    if (AllocSpace(blk, size) != DB_OK) return DB_ERROR;
    uint8_t* r = buf + end;
    PutU16(r, id);
    PutU16(r + 2, (uint16_t)(plen_k + 2));
    if (plen_k) std::memcpy(r + 4, piece, (size_t)plen_k);
    int p = 4 + plen_k;
    if (link) {
      r[p] = kObjSubrec;
      r[p + 1] = 0;
      PutI32(r + p + 2, prevBlk);
      PutU16(r + p + 6, prevRec);
      p += kObjSize;
    }
    r[p] = kObjEnd;
    PutU16(r + p + 1, 0);
    MoveDirectory(blk, end, size);
    DirectoryRecord(blk, id, end, true);
    prevBlk = blk;
    prevRec = id;
  }
  *outBlk = prevBlk;
  *outRec = prevRec;
  return DB_OK;
}

// What the packed bytes of a chain decode to so far, counted as they come:
// complete sequences only, so a run cut at a chunk's end is counted once
// its rest arrives.
struct cDecodedCount {
  size_t pos = 0;
  long bytes = 0;
  long Add(const std::vector<uint8_t>& packed) {
    while (pos < packed.size()) {
      if (packed[pos] != kEscape) {
        ++pos;
        ++bytes;
      } else if (pos + 1 < packed.size() && packed[pos + 1] == 0xFF) {
        pos += 2;
        ++bytes;
      } else if (pos + 2 < packed.size()) {
        bytes += packed[pos + 1];
        pos += 3;
      } else {
        break;
      }
    }
    return bytes;
  }
};

int Cdb::GetRec(int32_t block, uint16_t rec, void* out, int size) {
  std::vector<uint8_t>& work = m_getBuf;  // reused: rows are read under the lock, one at a time
  work.clear();
  cDecodedCount decoded;
  long limit = ChainLimit(m_logical);
  for (long n = 0;; ++n) {
    if (n > limit) {
      Error("GetRec", "Block corrupt, no end found");
      return DB_ERROR;
    }
    const uint8_t* buf = Blk(block, false);
    if (!buf) return DB_ERROR;
    int off = FindRec(buf, block, rec);
    if (off < 0) return DB_ERROR;
    int os, oe;
    if (RecordEnd(buf, off, &os, &oe, "GetRec") != DB_OK) return DB_ERROR;
    int dlen = GetU16(buf + off + 2) - 2;
    try {
      work.insert(work.end(), buf + off + 4, buf + off + 4 + dlen);
    } catch (...) {
      Error("GetRec", "GlobalReAlloc failed");
      return DB_ERROR;
    }
    int sub = os;
    if (FindSub(buf, &sub) != DB_OK) break;
    if (out && decoded.Add(work) >= size) break;  // the caller sees no more
    block = GetI32(buf + sub + 2);
    rec = GetU16(buf + sub + 6);
  }
  return UnpackData(work.data(), (int)work.size(), (uint8_t*)out, size);
}

int Cdb::FindSub(const uint8_t* buf, int* offset) {
  int p = *offset;
  while (p < kBlockSize && buf[p] != kObjEnd) {
    if (buf[p] == kObjSubrec) {
      if (p + kObjSize > kBlockSize) break;
      *offset = p;
      return DB_OK;
    }
    if (buf[p] >= 136) {
      Error("FindSub", "Wrong object type");
      return DB_ERROR;
    }
    p += kObjSize;
  }
  return DB_ERROR;
}

int Cdb::DelRec(int32_t block, uint16_t rec, bool wholeChain) {
  long limit = ChainLimit(m_logical);
  for (long n = 0; block != 0; ++n) {
    if (n > limit) {
      Error("DelRec", "Block corrupt, no end found");
      return DB_ERROR;
    }
    uint8_t* buf = Blk(block, true);
    if (!buf) return DB_ERROR;
    int off = FindRec(buf, block, rec);
    if (off < 0) return DB_ERROR;
    int os, oe;
    if (RecordEnd(buf, off, &os, &oe, "DelRec") != DB_OK) return DB_ERROR;
    int32_t nextBlk = 0;
    uint16_t nextRec = 0;
    for (int p = os; p < oe; p += kObjSize) {
      uint8_t t = buf[p];
      int32_t rb = GetI32(buf + p + 2);
      uint16_t rr = GetU16(buf + p + 6);
      if (t == kObjSubrec) {
        if (wholeChain && !nextBlk) {
          nextBlk = rb;
          nextRec = rr;
        }
      } else if (!wholeChain) {
        continue;
      } else if (t < 0x80) {
        Trace("DB_PARENT found, ignoring (id %i, record 0x%04X, block %li, table %i)", t, rr, (long)rb, buf[p + 1]);
      } else if (t < 136) {
        Trace("DB_CHILD found, ignoring (id %i, record 0x%04X, block %li, table %i)", t - 0x80, rr, (long)rb,
              buf[p + 1]);
      } else {
        Error("DelRec", "Unknown object found in record");
        return DB_ERROR;
      }
    }
    int size = oe + 1 - off;
    int end = ListEnd(buf, "DelRec", block);
    if (end < 0) return DB_ERROR;
    int used = GetSpace(block);
    if (used != end + 2) {
      Error("DelRec", "Length error in block %li", (long)block);
      return DB_ERROR;
    }
    std::memmove(buf + off, buf + off + size, (size_t)(end + 2 - (off + size)));
    DirectoryRecord(block, rec, off, false);
    MoveDirectory(block, off + size, -size);
    if (AllocSpace(block, -size) != DB_OK) return DB_ERROR;
    block = nextBlk;
    rec = nextRec;
  }
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Changing a record's size in place

// Sets the data length of a record to newLen, moving the rest of the block;
// new bytes are zero. The caller fills them.
int Cdb::ResizeRecData(int32_t block, uint16_t rec, int newLen, int* offOut) {
  uint8_t* buf = Blk(block, true);
  if (!buf) return DB_ERROR;
  int off = FindRec(buf, block, rec);
  if (off < 0) return DB_ERROR;
  int oldLen = GetU16(buf + off + 2) - 2;
  int delta = newLen - oldLen;
  if (delta != 0) {
    int end = ListEnd(buf, "UpdRec", block);
    if (end < 0) return DB_ERROR;
    if (end + 2 + delta > kBlockSize) {
      Error("UpdRec", "Length error in record");
      return DB_ERROR;
    }
    uint8_t* at = buf + off + 4 + oldLen;
    std::memmove(at + delta, at, (size_t)(end + 2 - (off + 4 + oldLen)));
    if (delta > 0) std::memset(at, 0, (size_t)delta);
    PutU16(buf + off + 2, (uint16_t)(newLen + 2));
    MoveDirectory(block, off + 4 + oldLen, delta);
    if (AllocSpace(block, delta) != DB_OK) return DB_ERROR;
  }
  if (offOut) *offOut = off;
  return DB_OK;
}

// Inserts (count > 0) or removes (count < 0) bytes at pos of a block's
// record list and keeps the bytes in use true.
int Cdb::ShiftBlock(int32_t block, uint8_t* buf, int pos, int count) {
  int end = ListEnd(buf, "InsObj", block);
  if (end < 0) return DB_ERROR;
  if (end + 2 + count > kBlockSize || pos > end + 2 || pos - (count < 0 ? count : 0) > end + 2) {
    Error("InsObj", "Length error in record");
    return DB_ERROR;
  }
  if (count > 0)
    std::memmove(buf + pos + count, buf + pos, (size_t)(end + 2 - pos));
  else
    std::memmove(buf + pos, buf + pos - count, (size_t)(end + 2 - (pos - count)));
  MoveDirectory(block, count > 0 ? pos : pos - count, count);
  return AllocSpace(block, count);
}

int Cdb::SetSubrec(int32_t block, uint16_t rec, int32_t tBlk, uint16_t tRec, int flag) {
  uint8_t* buf = Blk(block, true);
  if (!buf) return DB_ERROR;
  int off = FindRec(buf, block, rec);
  if (off < 0) return DB_ERROR;
  int os, oe;
  if (RecordEnd(buf, off, &os, &oe, "UpdRec") != DB_OK) return DB_ERROR;
  int p = os;
  if (FindSub(buf, &p) != DB_OK) return DB_ERROR;
  if (flag >= 0) buf[p + 1] = (uint8_t)flag;
  PutI32(buf + p + 2, tBlk);
  PutU16(buf + p + 6, tRec);
  return DB_OK;
}

int Cdb::RecInfo(int32_t block, uint16_t rec, cRecInfo* info, const char* op) {
  const uint8_t* buf = Blk(block, false);
  if (!buf) return DB_ERROR;
  int off = FindRec(buf, block, rec);
  if (off < 0) return DB_ERROR;
  int os, oe;
  if (RecordEnd(buf, off, &os, &oe, op) != DB_OK) return DB_ERROR;
  *info = cRecInfo();
  info->dataLen = GetU16(buf + off + 2) - 2;
  for (int p = os; p < oe; p += kObjSize) {
    if (buf[p] == kObjSubrec) {
      if (!info->hasSub) {
        info->hasSub = true;
        info->subFlag = buf[p + 1];
        info->subBlk = GetI32(buf + p + 2);
        info->subRec = GetU16(buf + p + 6);
      }
    } else {
      ++info->objects;
    }
  }
  int used = GetSpace(block);
  if (used < 0) return DB_ERROR;
  info->freeBytes = kBlockSize - used;
  info->objEnd = oe;
  return DB_OK;
}

// Method: walk the chain from the head and pour the packed bytes into the
// existing records, growing each up to 200 bytes as its block allows. Left
// over chunks are emptied, not deleted; a last record without room is moved
// (or, for a head that others refer to, its objects are split off) and the
// rest of the data is appended as a new chain.
int Cdb::UpdRec(int32_t* block, uint16_t* rec, int table, const void* data, int len) {
  // InsRec below stores what is already packed and never touches this
  // buffer; UpdRec itself does not nest.
  std::vector<uint8_t>& P = m_updPack;
  int pos = 0, c = PackInto(data, len, P, "UpdRec");
  if (c < 0) return DB_ERROR;
  int32_t curBlk = *block, prevBlk = 0;
  uint16_t curRec = *rec, prevRec = 0;
  long limit = ChainLimit(m_logical) + 64;
  for (long n = 0;; ++n) {
    if (n > limit) {
      Error("UpdRec", "Block corrupt, no end found");
      return DB_ERROR;
    }
    cRecInfo ri;
    if (RecInfo(curBlk, curRec, &ri, "UpdRec") != DB_OK) return DB_ERROR;
    int i = ri.dataLen;
    int off = 0;
    if (i >= c) {
      if (ResizeRecData(curBlk, curRec, c, &off) != DB_OK) return DB_ERROR;
      uint8_t* buf = Blk(curBlk, true);
      if (c) std::memcpy(buf + off + 4, P.data() + pos, (size_t)c);
      // Empty the rest of the chain.
      int32_t nb = ri.hasSub ? ri.subBlk : 0;
      uint16_t nr = ri.subRec;
      for (long m = 0; nb != 0; ++m) {
        if (m > limit) {
          Error("UpdRec", "Block corrupt, no end found");
          return DB_ERROR;
        }
        cRecInfo ni;
        if (RecInfo(nb, nr, &ni, "UpdRec") != DB_OK) return DB_ERROR;
        if (ni.dataLen && ResizeRecData(nb, nr, 0, nullptr) != DB_OK) return DB_ERROR;
        nb = ni.hasSub ? ni.subBlk : 0;
        nr = ni.subRec;
      }
      return DB_OK;
    }
    int t = std::min(std::min(c, kChunk), i + ri.freeBytes);
    if (t < i) t = i;
    if (ri.hasSub) {
      if (ResizeRecData(curBlk, curRec, t, &off) != DB_OK) return DB_ERROR;
      uint8_t* buf = Blk(curBlk, true);
      if (t) std::memcpy(buf + off + 4, P.data() + pos, (size_t)t);
      pos += t;
      c -= t;
      prevBlk = curBlk;
      prevRec = curRec;
      curBlk = ri.subBlk;
      curRec = ri.subRec;
      continue;
    }
    if (t == c) {
      if (ResizeRecData(curBlk, curRec, t, &off) != DB_OK) return DB_ERROR;
      uint8_t* buf = Blk(curBlk, true);
      std::memcpy(buf + off + 4, P.data() + pos, (size_t)t);
      return DB_OK;
    }
    if (t >= 8) {
      // Fill, then turn the last 8 bytes of growth into the link to the rest.
      if (ResizeRecData(curBlk, curRec, t - 8, &off) != DB_OK) return DB_ERROR;
      uint8_t* buf = Blk(curBlk, true);
      if (t - 8) std::memcpy(buf + off + 4, P.data() + pos, (size_t)(t - 8));
      pos += t - 8;
      c -= t - 8;
      int os, oe;
      if (RecordEnd(buf, off, &os, &oe, "UpdRec") != DB_OK) return DB_ERROR;
      if (ShiftBlock(curBlk, buf, oe, kObjSize) != DB_OK) return DB_ERROR;
      buf[oe] = kObjSubrec;
      buf[oe + 1] = 0;
      PutI32(buf + oe + 2, 0);
      PutU16(buf + oe + 6, 0);
      int32_t nb;
      uint16_t nr;
      if (InsRec(table, P.data() + pos, c, 0, &nb, &nr, true, false, false, false) != DB_OK) {
        Error("UpdRec", "Can't insert record");
        return DB_ERROR;
      }
      if (SetSubrec(curBlk, curRec, nb, nr, 0) != DB_OK) {
        Error("UpdRec", "Can't find previous DB_SUBREC");
        return DB_ERROR;
      }
      return DB_OK;
    }
    bool isHead = curBlk == *block && curRec == *rec;
    if (!isHead || ri.objects == 0) {
      int32_t nb = curBlk;
      uint16_t nr = curRec;
      if (MoveRec(&nb, &nr, prevBlk, prevRec, std::min(c, kChunk) + 8 - i, table) != DB_OK) return DB_ERROR;
      if (isHead) {
        *block = nb;
        *rec = nr;
      }
      curBlk = nb;
      curRec = nr;
    } else {
      if (SplitRec(&curBlk, &curRec, table) != DB_OK) return DB_ERROR;
    }
  }
}

int Cdb::SplitRec(int32_t* block, uint16_t* rec, int table) {
  uint8_t* buf = Blk(*block, true);
  if (!buf) return DB_ERROR;
  int off = FindRec(buf, *block, *rec);
  if (off < 0) return DB_ERROR;
  int os, oe;
  if (RecordEnd(buf, off, &os, &oe, "SplitRec") != DB_OK) return DB_ERROR;
  int objBytes = oe - os;
  std::vector<uint8_t> objs(buf + os, buf + oe);
  int32_t nb;
  uint16_t nr;
  if (InsRec(table, objs.data(), objBytes, kObjSize, &nb, &nr, false, false, false, false) != DB_OK) {
    Error("SplitRec", "Can't insert record");
    return DB_ERROR;
  }
  // The copied bytes become the new record's objects again.
  uint8_t* nbuf = Blk(nb, true);
  if (!nbuf) return DB_ERROR;
  int noff = FindRec(nbuf, nb, nr);
  if (noff < 0) return DB_ERROR;
  PutU16(nbuf + noff + 2, 2);  // same bytes, now objects: no record moves
  buf = Blk(*block, true);
  if (!buf) return DB_ERROR;
  off = FindRec(buf, *block, *rec);
  if (off < 0) return DB_ERROR;
  if (RecordEnd(buf, off, &os, &oe, "SplitRec") != DB_OK) return DB_ERROR;
  if (objBytes > kObjSize) {
    if (ShiftBlock(*block, buf, os + kObjSize, -(objBytes - kObjSize)) != DB_OK)
      return DB_ERROR;
  } else if (objBytes < kObjSize) {
    if (ShiftBlock(*block, buf, os, kObjSize - objBytes) != DB_OK) return DB_ERROR;
  }
  buf[os] = kObjSubrec;
  buf[os + 1] = 1;
  PutI32(buf + os + 2, nb);
  PutU16(buf + os + 6, nr);
  buf[os + kObjSize] = kObjEnd;
  return DB_OK;
}

int Cdb::MoveRec(int32_t* block, uint16_t* rec, int32_t prevBlk, uint16_t prevRec, int extra, int table) {
  const uint8_t* buf = Blk(*block, false);
  if (!buf) return DB_ERROR;
  int off = FindRec(buf, *block, *rec);
  if (off < 0) return DB_ERROR;
  int os, oe;
  if (RecordEnd(buf, off, &os, &oe, "MoveRec") != DB_OK) return DB_ERROR;
  int L = GetU16(buf + off + 2);
  std::vector<uint8_t> body(buf + off + 4, buf + oe);
  bool head = (*rec & kRecHead) != 0;
  int32_t nb;
  uint16_t nr;
  if (InsRec(table, body.data(), (int)body.size(), std::max(extra, 0), &nb, &nr, false, head, false,
             (*rec & kRecInternal) != 0) != DB_OK) {
    Error("MoveRec", "Can't insert record");
    return DB_ERROR;
  }
  uint8_t* nbuf = Blk(nb, true);
  if (!nbuf) return DB_ERROR;
  int noff = FindRec(nbuf, nb, nr);
  if (noff < 0) return DB_ERROR;
  PutU16(nbuf + noff + 2, (uint16_t)L);  // same bytes: no record moves
  if (DelRec(*block, *rec, false) != DB_OK) {
    Error("MoveRec", "Can't delete record");
    return DB_ERROR;
  }
  if (prevBlk != 0 && SetSubrec(prevBlk, prevRec, nb, nr, -1) != DB_OK) {
    Error("MoveRec", "Previous DB_SUBREC not found!");
    return DB_ERROR;
  }
  *block = nb;
  *rec = nr;
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Objects

int Cdb::FindObj(int32_t* block, uint16_t* rec, int* offset, int table, int type, int n) {
  int32_t b = *block;
  uint16_t r = *rec;
  long limit = ChainLimit(m_logical);
  for (long hop = 0;; ++hop) {
    if (hop > limit) {
      Error("FindObj", "Block corrupt, no end found");
      return DB_ERROR;
    }
    const uint8_t* buf = Blk(b, false);
    if (!buf) return DB_ERROR;
    int off = FindRec(buf, b, r);
    if (off < 0) return DB_ERROR;
    // One pass both checks the object list as RecordEnd does and looks for
    // the object; a match counts only once the whole list proved sound.
    int found = -1;
    int32_t nb = 0;
    uint16_t nr = 0;
    int L = off + 4 <= kBlockSize ? GetU16(buf + off + 2) : 0;
    int p = off + 2 + L;
    const char* fault = nullptr;
    if (off + 4 > kBlockSize || L < 2 || p >= kBlockSize) fault = "Block corrupt, no end found";
    while (!fault && buf[p] != kObjEnd) {
      uint8_t t = buf[p];
      if (t >= 136 && t != kObjSubrec) {
        fault = "Wrong object type";
        break;
      }
      if (p + kObjSize >= kBlockSize) {
        fault = "Block corrupt, no end found";
        break;
      }
      if (t == type && buf[p + 1] == table && found < 0 && n-- == 0) found = p;
      if (t == kObjSubrec && buf[p + 1] == 1 && !nb) {
        nb = GetI32(buf + p + 2);
        nr = GetU16(buf + p + 6);
      }
      p += kObjSize;
    }
    if (fault) {
      Error("FindObj", "%s", fault);
      DumpBlock(buf);
      return DB_ERROR;
    }
    if (found >= 0) {
      *block = b;
      *rec = r;
      *offset = found;
      return DB_OK;
    }
    if (!nb) return DB_NOTFOUND;
    b = nb;
    r = nr;
  }
}

int Cdb::InsObj(int32_t* block, uint16_t* rec, int table, const uint8_t* obj) {
  int32_t curBlk = *block, prevBlk = 0;
  uint16_t curRec = *rec, prevRec = 0;
  for (int step = 0; step < 8; ++step) {
    cRecInfo ri;
    if (RecInfo(curBlk, curRec, &ri, "InsObj") != DB_OK) return DB_ERROR;
    bool isHead = prevBlk == 0;
    // Nothing changed the block since RecInfo looked: its end marker is
    // where RecInfo found it.
    if (ri.freeBytes >= kObjSize) return AppendObj(curBlk, curRec, obj, ri.objEnd);
    if (isHead && ri.hasSub) {
      if (SetSubrec(curBlk, curRec, ri.subBlk, ri.subRec, 1) != DB_OK) return DB_ERROR;
      prevBlk = curBlk;
      prevRec = curRec;
      curBlk = ri.subBlk;
      curRec = ri.subRec;
      continue;
    }
    if (!isHead || (ri.objects == 0 && !ri.hasSub)) {
      if (MoveRec(&curBlk, &curRec, prevBlk, prevRec, kObjSize, table) != DB_OK) return DB_ERROR;
      if (isHead) {
        *block = curBlk;
        *rec = curRec;
      }
      return AppendObj(curBlk, curRec, obj);
    }
    int32_t sb = curBlk;
    uint16_t sr = curRec;
    if (SplitRec(&sb, &sr, table) != DB_OK) return DB_ERROR;
    if (RecInfo(curBlk, curRec, &ri, "InsObj") != DB_OK) return DB_ERROR;
    return AppendObj(ri.subBlk, ri.subRec, obj);
  }
  Error("InsObj", "Length error in record");
  return DB_ERROR;
}

// objEnd: the record's end marker as the caller just found it, or -1.
int Cdb::AppendObj(int32_t block, uint16_t rec, const uint8_t* obj, int objEnd) {
  uint8_t* buf = Blk(block, true);
  if (!buf) return DB_ERROR;
  int oe = objEnd;
  if (oe < 0) {
    int off = FindRec(buf, block, rec);
    if (off < 0) return DB_ERROR;
    int os;
    if (RecordEnd(buf, off, &os, &oe, "InsObj") != DB_OK) return DB_ERROR;
  }
  if (ShiftBlock(block, buf, oe, kObjSize) != DB_OK) return DB_ERROR;
  std::memcpy(buf + oe, obj, kObjSize);
  return DB_OK;
}

int Cdb::DelObj(int32_t block, uint16_t rec, int table, int type, int n) {
  int off = 0;
  int rc = FindObj(&block, &rec, &off, table, type, n);
  if (rc != DB_OK) {
    if (rc == DB_NOTFOUND) Error("DelObj", "Wrong object type");
    return DB_ERROR;
  }
  uint8_t* buf = Blk(block, true);
  if (!buf) return DB_ERROR;
  return ShiftBlock(block, buf, off, -kObjSize);
}

// ---------------------------------------------------------------------------
// Scanning a table in file order

int Cdb::NextHead(int table, int32_t* block, uint16_t* rec, bool after) {
  int32_t start = *block < 2 ? 2 : *block;
  for (int64_t b = start; BlockOffset(b) < m_logical; ++b) {
    if ((b - 1) % kMapGroup == 0) continue;
    int owner = 0;
    if (GetMapEntry((int32_t)b, &owner, nullptr) != DB_OK) return DB_ERROR;
    if (owner != table) {
      if (owner == 0 && MapEntryOf((int32_t)b) == 1) {
        // Skip a whole empty group quickly only when its map is all free.
      }
      continue;
    }
    const uint8_t* buf = Blk((int32_t)b, false);
    if (!buf) return DB_ERROR;
    bool passed = !(after && b == *block);
    int off = 0;
    while (off + 2 <= kBlockSize) {
      uint16_t id = GetU16(buf + off);
      if (id == 0) break;
      if (passed && (id & kRecHead)) {
        *block = (int32_t)b;
        *rec = id;
        return DB_OK;
      }
      if (id == *rec) passed = true;
      int os, oe;
      if (RecordEnd(buf, off, &os, &oe, "NextBlk") != DB_OK) return DB_ERROR;
      off = oe + 1;
    }
  }
  return DB_NOTFOUND;
}

int Cdb::NextBlk(int table, int32_t* block, uint16_t* rec) {
  int rc = NextHead(table, block, rec, false);
  if (rc == DB_NOTFOUND) Error("NextBlk", "No block found");
  return rc == DB_OK ? DB_OK : DB_ERROR;
}
