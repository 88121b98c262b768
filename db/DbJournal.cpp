// DbJournal.cpp — the journal that makes a flush all or nothing.
//
// Method: a flush (Commit, FlushLong, CommitLong) runs in this order:
//   1. when the journal is empty, its header (a new salt, the database's
//      identity and length) is written and synced, before any record;
//   2. one record per changed block (the byte ranges that differ from what
//      the file holds) and an end record with the database's new length
//      are appended, then fdatasync: the flush is now durable;
//   3. the blocks are written to the database, not synced.
// Every so often a checkpoint syncs the database; the next flush then
// starts the journal again from its header (and when the database is
// closed the journal is cut to length 0). A crash anywhere leaves a
// journal whose whole flushes, played in order at the next open, bring
// every block to its last flushed version: ranges are exact differences,
// so replaying one over a block that already holds a later version changes
// nothing a later record does not set again. A flush cut short lacks its
// end record (or its records fail their CRC) and is ignored; so are records
// of an earlier journal (another salt) and of a flush number out of turn.
// A journal with a damaged header but a sound first record is refused:
// the header is synced before any record, so it cannot merely be unwritten.
#include "db/DbJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <bit>
#include <random>

#include "db/Cdb.h"
#include "db/Format.h"

using namespace dbformat;

namespace {

constexpr char kJournalMagic[8] = {'O', 'r', 'b', 'J', 'r', 'n', 'l', '1'};
constexpr uint32_t kVersion1 = 1;
constexpr uint32_t kVersion2 = 2;  // without the header sector checksums
constexpr int kHeadCrcOffset = 64;
constexpr int kRecordSize1 = 16 + 2048;  // a record of a version 1 journal
constexpr uint32_t kKindBlock = 1, kKindEnd = 2;
constexpr uint32_t kMaxBody = 8 + kBlockSize + 4 * 1024;
constexpr size_t kWriteChunk = 1 << 20;
constexpr int kStampOffset = 48;
constexpr int kStampSize = 12;
constexpr int kHeaderCrcOffset = 508;

// Eight tables, so the checksum takes eight bytes a step.
struct cCrcTable {
  uint32_t t[8][256];
  explicit cCrcTable(uint32_t poly) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  uint32_t Run(uint32_t crc, const uint8_t* data, size_t len) const {
    crc = ~crc;
    for (; len >= 8; len -= 8, data += 8) {
      uint32_t lo = crc ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
      crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; len > 0; --len, ++data) crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return ~crc;
  }
};
const cCrcTable kCrc(0xEDB88320u);
const cCrcTable kCrcC(0x82F63B78u);

#if defined(__x86_64__)
// The processor's own CRC-32C instruction: every record of every flush
// passes through the checksum, and this is several times the speed of the
// tables.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* data, size_t len) {
  uint64_t c = ~crc;
  for (; len >= 8; len -= 8, data += 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    c = __builtin_ia32_crc32di(c, w);
  }
  uint32_t c32 = (uint32_t)c;
  for (; len > 0; --len, ++data) c32 = __builtin_ia32_crc32qi(c32, *data);
  return ~c32;
}
const bool kHaveCrc32c = __builtin_cpu_supports("sse4.2");
#endif

void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, (uint32_t)v);
  PutU32(p + 4, (uint32_t)(v >> 32));
}
uint64_t GetU64(const uint8_t* p) { return (uint64_t)GetU32(p) | ((uint64_t)GetU32(p + 4) << 32); }

uint32_t RecordCrc1(const uint8_t* rec) {
  uint32_t c = dbjournal::Crc32(0, rec, 4);
  return dbjournal::Crc32(c, rec + 8, kRecordSize1 - 8);
}

uint32_t RecordCrc(const uint8_t* head, const uint8_t* body, size_t len) {
  return dbjournal::Crc32c(dbjournal::Crc32c(0, head, 20), body, len);
}

// A block record's ranges lie inside the block and fill its body exactly.
bool RangesSound(const uint8_t* body, uint32_t len) {
  if (len < 8) return false;
  uint32_t n = GetU32(body + 4), at = 8;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + 4 > len) return false;
    uint32_t off = GetU16(body + at), rlen = GetU16(body + at + 2);
    if (rlen == 0 || off + rlen > (uint32_t)kBlockSize || at + 4 + rlen > len) return false;
    at += 4 + rlen;
  }
  return at == len;
}

// Reads exactly len bytes unless the file ends first; returns bytes read
// or -1.
ssize_t ReadFull(int fd, uint8_t* buf, size_t len, int64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, off + (int64_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += (size_t)n;
  }
  return (ssize_t)done;
}

// A record at off whose salt and CRC check out.
// Its length and flush number go to *len and *flush.
bool SoundRecordAt(int fd, int64_t off, int64_t size, uint64_t salt, uint32_t* len = nullptr,
                   uint32_t* flush = nullptr) {
  uint8_t head[cDbJournal::kRecordHead];
  if (off + cDbJournal::kRecordHead > size || ReadFull(fd, head, sizeof head, off) != cDbJournal::kRecordHead)
    return false;
  const uint32_t n = GetU32(head + 4);
  if (GetU64(head + 8) != salt || n > kMaxBody || off + cDbJournal::kRecordHead + n > size) return false;
  std::vector<uint8_t> body(n);
  if (ReadFull(fd, body.data(), n, off + cDbJournal::kRecordHead) != (ssize_t)n ||
      GetU32(head + 20) != RecordCrc(head, body.data(), n))
    return false;
  if (len) *len = n;
  if (flush) *flush = GetU32(head + 16);
  return true;
}

// Whether the sound records from off on reach one of a flush after the
// given one.
bool LaterFlushFollows(int fd, int64_t off, int64_t size, uint64_t salt, uint32_t flush) {
  uint32_t len = 0, number = 0;
  while (SoundRecordAt(fd, off, size, salt, &len, &number)) {
    if (number > flush) return true;
    off += cDbJournal::kRecordHead + len;
  }
  return false;
}

int WriteFull(int fd, const uint8_t* buf, size_t len, int64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, off + (int64_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += (size_t)n;
  }
  return 0;
}

// The hook's verdict as an I/O error.
bool Allowed(bool ok) {
  if (!ok) errno = EIO;
  return ok;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

int SyncDir(const std::string& path, cDbIoHook* hook) {
  if (hook && !Allowed(hook->SyncDir())) return -1;
  int fd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

void ReadStamp(int dbFd, uint8_t* stamp) {
  std::memset(stamp, 0, kStampSize);
  if (ReadFull(dbFd, stamp, kStampSize, kHeaderCreated) != kStampSize) std::memset(stamp, 0, kStampSize);
}

// The first sector of the database's header block: the key counter and
// the table marks change with the file, so an older copy of the same file
// differs in it. A sector is written whole or not at all, so a crash never
// leaves a mix of two versions of it.
constexpr int kHeadSector = 512;

uint32_t HeadSectorCrc(const uint8_t* block0) { return dbjournal::Crc32(0, block0, kHeadSector); }

uint32_t FileHeadSectorCrc(int dbFd) {
  uint8_t sector[kHeadSector] = {};
  if (ReadFull(dbFd, sector, kHeadSector, 0) < 0) std::memset(sector, 0, sizeof sector);
  return HeadSectorCrc(sector);
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

uint32_t dbjournal::Crc32(uint32_t crc, const uint8_t* data, size_t len) { return kCrc.Run(crc, data, len); }

uint32_t dbjournal::Crc32c(uint32_t crc, const uint8_t* data, size_t len, bool hardware) {
#if defined(__x86_64__)
  if (hardware && kHaveCrc32c) return Crc32cHardware(crc, data, len);
#endif
  return kCrcC.Run(crc, data, len);
}

// Named after the file itself, not after the name it was opened by: a
// database reached through a link or another relative path finds the same
// journal.
std::string cDbJournal::PathFor(const std::string& dbPath) {
  std::string base = dbPath;
  if (char* real = ::realpath(dbPath.c_str(), nullptr)) {
    base = real;
    std::free(real);
  } else if (char* dir = ::realpath(DirOf(dbPath).c_str(), nullptr)) {
    size_t slash = dbPath.rfind('/');
    std::string d = dir;
    if (d.empty() || d.back() != '/') d += '/';
    base = d + (slash == std::string::npos ? dbPath : dbPath.substr(slash + 1));
    std::free(dir);
  }
  return base + "-journal";
}

static_assert(std::endian::native == std::endian::little, "block differences read words little-endian");

// Eight bytes a step: a range starts at the first differing byte of a word
// and ends after the last differing byte of the last word it takes in; a
// range goes on across one equal word, which costs less than a new range.
uint32_t dbjournal::DiffBlock(const uint8_t* before, const uint8_t* after, std::vector<uint8_t>* out) {
  constexpr int kWords = kBlockSize / 8;
  auto xorAt = [&](int w) {
    uint64_t a, b;
    std::memcpy(&a, before + 8 * w, 8);
    std::memcpy(&b, after + 8 * w, 8);
    return a ^ b;
  };
  uint32_t ranges = 0;
  int w = 0;
  while (w < kWords) {
    uint64_t x = xorAt(w);
    if (!x) {
      ++w;
      continue;
    }
    const int start = 8 * w + __builtin_ctzll(x) / 8;
    int lastWord = w;
    uint64_t lastX = x;
    for (int v = w + 1; v < kWords && v - lastWord <= 2; ++v) {
      uint64_t y = xorAt(v);
      if (y) lastWord = v, lastX = y;
    }
    const int end = 8 * lastWord + 8 - __builtin_clzll(lastX) / 8;
    const int len = end - start;
    size_t at = out->size();
    out->resize(at + 4 + (size_t)len);
    PutU16(out->data() + at, (uint16_t)start);
    PutU16(out->data() + at + 2, (uint16_t)len);
    std::memcpy(out->data() + at + 4, after + start, (size_t)len);
    ++ranges;
    w = lastWord + 1;
  }
  return ranges;
}

cDbJournal::cDbJournal(Cdb& db, const std::string& dbPath, cDbIoHook* hook)
    : m_db(db), m_dbPath(dbPath), m_path(PathFor(dbPath)), m_hook(hook) {
  std::random_device rd;
  m_salt = ((uint64_t)rd() << 32) ^ rd() ^ (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
}

cDbJournal::~cDbJournal() {
  if (m_fd >= 0) ::close(m_fd);
}

int cDbJournal::Fail(const char* op, const char* what) {
  m_db.Error(op, "%s %s\n%s", what, m_path.c_str(), std::strerror(errno));
  return DB_ERROR;
}

// Opens (creating 0600, never through a link) the journal. A new journal's
// directory entry is synced before any database block depends on it.
int cDbJournal::OpenJournal(const char* op) {
  if (m_fd >= 0) return DB_OK;
  struct stat st;
  bool created = false;
  if (::lstat(m_path.c_str(), &st) != 0 && errno == ENOENT) {
    if (m_hook && !Allowed(m_hook->Create(cDbIoHook::kJournal))) return Fail(op, "journal");
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    created = m_fd >= 0;
  }
  if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (m_fd < 0) return Fail(op, "journal");
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(m_fd);
    m_fd = -1;
    m_db.Error(op, "Journal is not a regular file: %s", m_path.c_str());
    return DB_ERROR;
  }
  if (created) {
    if (SyncDir(m_path, m_hook) != 0) return Fail(op, "sync directory of");
  } else if (st.st_size > 0) {
    // Left behind empty of meaning (played at open); start from nothing.
    m_stale = true;
    if (Clear(op) != DB_OK) return DB_ERROR;
  }
  return DB_OK;
}

// A new journal: a new salt, so that nothing of an earlier one counts, and
// a header on disk before the first record.
int cDbJournal::Begin(int dbFd, const char* op) {
  struct stat st;
  if (::fstat(dbFd, &st) != 0) return Fail(op, "filelength");
  m_salt += 0x9E3779B97F4A7C15ull;
  uint8_t h[kHeaderSize] = {};
  std::memcpy(h, kJournalMagic, sizeof kJournalMagic);
  PutU32(h + 8, kVersion);
  PutU64(h + 16, m_salt);
  PutU64(h + 24, (uint64_t)st.st_size);
  PutU64(h + 32, (uint64_t)st.st_dev);
  PutU64(h + 40, (uint64_t)st.st_ino);
  ReadStamp(dbFd, h + kStampOffset);
  PutU32(h + 60, (uint32_t)kBlockSize);
  m_headCrc = FileHeadSectorCrc(dbFd);
  PutU32(h + kHeadCrcOffset, m_headCrc);
  PutU32(h + kHeaderCrcOffset, dbjournal::Crc32(0, h, kHeaderCrcOffset));
  m_clear = false;
  if (m_hook && !Allowed(m_hook->Write(cDbIoHook::kJournal, 0, h, sizeof h))) return Fail(op, "write");
  if (WriteFull(m_fd, h, sizeof h, 0) != 0) return Fail(op, "write");
  if (m_hook && !Allowed(m_hook->Sync(cDbIoHook::kJournal))) return Fail(op, "sync");
  if (::fdatasync(m_fd) != 0) return Fail(op, "sync");
  m_end = kHeaderSize;
  m_flushes = 0;
  m_stale = false;
  m_wholeFrom = st.st_size;
  return DB_OK;
}

void cDbJournal::AddRecord(uint32_t kind, const uint8_t* body, size_t len) {
  size_t at = m_buf.size();
  m_buf.resize(at + kRecordHead + len);
  uint8_t* r = m_buf.data() + at;
  PutU32(r, kind);
  PutU32(r + 4, (uint32_t)len);
  PutU64(r + 8, m_salt);
  PutU32(r + 16, m_flushes + 1);
  std::memcpy(r + kRecordHead, body, len);
  PutU32(r + 20, RecordCrc(r, r + kRecordHead, len));
}

// Writes the records gathered so far after those already written.
int cDbJournal::Emit(const char* op) {
  if (m_buf.empty()) return DB_OK;
  const int64_t at = m_end + m_written;
  if (m_hook && !Allowed(m_hook->Write(cDbIoHook::kJournal, at, m_buf.data(), m_buf.size()))) return Fail(op, "write");
  if (WriteFull(m_fd, m_buf.data(), m_buf.size(), at) != 0) return Fail(op, "write");
  m_written += (int64_t)m_buf.size();
  m_buf.clear();
  return DB_OK;
}

int cDbJournal::Append(int dbFd, const std::vector<cBlock>& blocks, int64_t wholeFrom, int64_t length,
                       const char* op) {
  if (m_broken) {
    m_db.Error(op, "Journal %s holds a flush that could not be taken back; open the database again",
               m_path.c_str());
    return DB_ERROR;
  }
  if (OpenJournal(op) != DB_OK) return DB_ERROR;
  m_buf.clear();
  m_written = 0;
  bool ok = m_end > 0 || Begin(dbFd, op) == DB_OK;
  const int64_t whole = std::min(m_wholeFrom, wholeFrom);
  uint32_t headCrc = m_headCrc;
  uint8_t fromFile[kBlockSize];
  uint32_t count = 0;
  for (size_t i = 0; ok && i < blocks.size(); ++i) {
    const cBlock& blk = blocks[i];
    if (blk.block == 0) headCrc = HeadSectorCrc(blk.after);
    const uint8_t* before = blk.before;
    if (BlockOffset(blk.block) >= whole) {
      before = nullptr;
    } else if (!before) {
      std::memset(fromFile, 0, sizeof fromFile);  // a block the file ends inside reads as zeros beyond it
      if (ReadFull(dbFd, fromFile, kBlockSize, BlockOffset(blk.block)) < 0) {
        ok = Fail(op, "read") == DB_OK;
        break;
      }
      before = fromFile;
    }
    m_body.resize(8);
    PutU32(m_body.data(), (uint32_t)blk.block);
    uint32_t ranges;
    if (before) {
      ranges = dbjournal::DiffBlock(before, blk.after, &m_body);
      if (ranges == 0) continue;  // written unchanged
    } else {
      ranges = 1;
      m_body.resize(8 + 4 + kBlockSize);
      PutU16(m_body.data() + 8, 0);
      PutU16(m_body.data() + 10, (uint16_t)kBlockSize);
      std::memcpy(m_body.data() + 12, blk.after, kBlockSize);
    }
    PutU32(m_body.data() + 4, ranges);
    AddRecord(kKindBlock, m_body.data(), m_body.size());
    ++count;
    if (m_buf.size() >= kWriteChunk) ok = Emit(op) == DB_OK;
  }
  if (ok) {
    uint8_t end[16];
    PutU64(end, (uint64_t)length);
    PutU32(end + 8, count);
    PutU32(end + 12, headCrc);
    AddRecord(kKindEnd, end, sizeof end);
    ok = Emit(op) == DB_OK;
  }
  if (ok && m_hook && !Allowed(m_hook->Sync(cDbIoHook::kJournal))) ok = Fail(op, "sync") == DB_OK;
  if (ok && ::fdatasync(m_fd) != 0) ok = Fail(op, "sync") == DB_OK;
  if (!ok) {
    // Take the unfinished flush off again, so that no later open plays a
    // flush the caller was told failed. If that fails too the journal is
    // left as it is, for the next open.
    m_buf.clear();
    bool cut = (!m_hook || m_hook->Truncate(cDbIoHook::kJournal, m_end)) && ::ftruncate(m_fd, m_end) == 0 &&
               (!m_hook || m_hook->Sync(cDbIoHook::kJournal)) && ::fdatasync(m_fd) == 0;
    if (!cut) m_broken = true;
    if (cut && m_end == 0) m_clear = true;
    return DB_ERROR;
  }
  m_end += m_written;
  ++m_flushes;
  m_headCrc = headCrc;
  m_wholeFrom = std::min(m_wholeFrom, length);
  return DB_OK;
}

int cDbJournal::Checkpoint(int dbFd, bool empty, const char* op) {
  if (m_broken) {
    m_db.Error(op, "Journal %s holds a flush that could not be taken back; open the database again",
               m_path.c_str());
    return DB_ERROR;
  }
  if (!m_clear) {
    if (m_end > 0) {
      if (m_hook && !Allowed(m_hook->Sync(cDbIoHook::kDatabase))) return Fail(op, "sync database of");
      if (::fdatasync(dbFd) != 0) return Fail(op, "sync database of");
    }
    // The next flush writes a new header (a new salt) over this one and
    // its records over these: cutting the file costs more than the sync.
    m_clear = true;
    m_stale = m_end > 0;
    m_end = 0;
    m_flushes = 0;
  }
  if (!empty || !m_stale) return DB_OK;
  return Clear(op);
}

int cDbJournal::Clear(const char* op) {
  if (m_clear && !m_stale) return DB_OK;
  if (m_fd < 0) {
    errno = EBADF;
    return Fail(op, "clear");
  }
  if (m_hook && !Allowed(m_hook->Truncate(cDbIoHook::kJournal, 0))) return Fail(op, "clear");
  if (::ftruncate(m_fd, 0) != 0) return Fail(op, "clear");
  if (m_hook && !Allowed(m_hook->Sync(cDbIoHook::kJournal))) return Fail(op, "sync");
  if (::fdatasync(m_fd) != 0) return Fail(op, "sync");
  m_clear = true;
  m_stale = false;
  m_end = 0;
  m_flushes = 0;
  return DB_OK;
}

void cDbJournal::Close(bool remove) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  // An empty journal that survives a crash is harmless, so no directory
  // sync; one with flushes must stay for the next open.
  if (remove && m_clear && !m_broken && (!m_hook || m_hook->Remove(cDbIoHook::kJournal))) ::unlink(m_path.c_str());
}

int cDbJournal::Remove(const std::string& dbPath, cDbIoHook* hook) {
  std::string path = PathFor(dbPath);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  if (hook && !Allowed(hook->Remove(cDbIoHook::kJournal))) return -1;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return SyncDir(path, hook);
}

int cDbJournal::Recover(Cdb& db, int dbFd, const std::string& dbPath, cDbIoHook* hook, const char* op) {
  const std::string path = PathFor(dbPath);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DB_OK;
    db.Error(op, "Journal unreadable: %s\n%s", path.c_str(), std::strerror(errno));
    return DB_ERROR;
  }
  if (!S_ISREG(st.st_mode)) {
    db.Error(op, "Journal is not a regular file: %s", path.c_str());
    return DB_ERROR;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    db.Error(op, "Journal unreadable: %s\n%s", path.c_str(), std::strerror(errno));
    return DB_ERROR;
  }
  struct cCloser {
    int fd;
    ~cCloser() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) {
    db.Error(op, "Journal unreadable: %s\n%s", path.c_str(), std::strerror(errno));
    return DB_ERROR;
  }
  const int64_t size = st.st_size;
  auto damaged = [&]() {
    db.Error(op, "Journal damaged, database not opened: %s", path.c_str());
    return DB_ERROR;
  };
  auto ioFailed = [&](const char* what) {
    db.Error(op, "%s %s\n%s", what, dbPath.c_str(), std::strerror(errno));
    return DB_ERROR;
  };
  auto removeJournal = [&]() {
    if (hook && !Allowed(hook->Remove(cDbIoHook::kJournal))) return;
    ::unlink(path.c_str());
  };
  auto writeBlock = [&](int64_t at, const uint8_t* data) {
    if (hook && !Allowed(hook->Write(cDbIoHook::kDatabase, at, data, kBlockSize))) return false;
    return WriteFull(dbFd, data, kBlockSize, at) == 0;
  };
  // The database is whole: cut it to its length, sync it, and only then
  // let the journal stop counting.
  auto finish = [&](int64_t length) {
    if (length >= 0) {
      if (hook && !Allowed(hook->Truncate(cDbIoHook::kDatabase, length))) return ioFailed("chsize");
      if (::ftruncate(dbFd, length) != 0) return ioFailed("chsize");
    }
    if (hook && !Allowed(hook->Sync(cDbIoHook::kDatabase))) return ioFailed("sync");
    if (::fdatasync(dbFd) != 0) return ioFailed("sync");
    if (hook && !Allowed(hook->Truncate(cDbIoHook::kJournal, 0))) return ioFailed("clear journal of");
    if (::ftruncate(fd, 0) != 0) return ioFailed("clear journal of");
    if (hook && !Allowed(hook->Sync(cDbIoHook::kJournal))) return ioFailed("sync journal of");
    if (::fdatasync(fd) != 0) return ioFailed("sync journal of");
    removeJournal();
    return DB_OK;
  };

  uint8_t h[kHeaderSize] = {};
  if (size > 0 && ReadFull(fd, h, sizeof h, 0) < 0) return damaged();
  const bool headerSound = size >= kHeaderSize && std::memcmp(h, kJournalMagic, sizeof kJournalMagic) == 0 &&
                           GetU32(h + kHeaderCrcOffset) == dbjournal::Crc32(0, h, kHeaderCrcOffset) &&
                           GetU32(h + 60) == (uint32_t)kBlockSize;
  const uint32_t version = headerSound ? GetU32(h + 8) : 0;
  std::vector<uint8_t> rec(kRecordSize1), cur(kBlockSize);

  if (!headerSound) {
    // A header is on disk before any record: a sound record behind a bad
    // header means the header was damaged.
    uint8_t head[kRecordHead];
    if (ReadFull(fd, head, sizeof head, kHeaderSize) == kRecordHead &&
        SoundRecordAt(fd, kHeaderSize, size, GetU64(head + 8)))
      return damaged();
    // A rollback journal of an earlier build that was never sealed: the
    // file was not touched, and every image that reached it proves it.
    bool haveNonce = false;
    uint64_t nonce = 0;
    for (int64_t off = kHeaderSize; off + kRecordSize1 <= size; off += kRecordSize1) {
      if (ReadFull(fd, rec.data(), kRecordSize1, off) != kRecordSize1) return damaged();
      if (GetU32(rec.data() + 4) != RecordCrc1(rec.data())) continue;
      uint64_t n = GetU64(rec.data() + 8);
      if (!haveNonce) nonce = n, haveNonce = true;
      if (n != nonce) continue;
      int64_t at = BlockOffset((int64_t)GetU32(rec.data()));
      ssize_t got = ReadFull(dbFd, cur.data(), kBlockSize, at);
      if (got < 0) return ioFailed("read");
      if (got < kBlockSize) std::memset(cur.data() + got, 0, (size_t)(kBlockSize - got));
      if (std::memcmp(cur.data(), rec.data() + 16, kBlockSize) != 0) return damaged();
    }
    removeJournal();
    if (size > 0) db.Trace("Discarded the unfinished journal %s", path.c_str());
    return DB_OK;
  }
  if (version != kVersion && version != kVersion2 && version != kVersion1) return damaged();

  // Sound: it must be this database's.
  struct stat dst;
  if (::fstat(dbFd, &dst) != 0) return ioFailed("filelength");
  uint8_t stamp[kStampSize];
  ReadStamp(dbFd, stamp);
  const uint8_t* jstamp = h + kStampOffset;
  // The device number is kept for diagnosis only: it may change between
  // boots (volume managers, network mounts), the inode and stamp do not.
  if (GetU64(h + 40) != (uint64_t)dst.st_ino ||
      (!AllZero(jstamp, kStampSize) && std::memcmp(jstamp, stamp, kStampSize) != 0)) {
    db.Error(op, "Journal of another database, not opened: %s", path.c_str());
    return DB_ERROR;
  }

  if (version == kVersion1) {
    // The old images go back, whole, and the file to its old length.
    const uint32_t count = GetU32(h + 12);
    const uint64_t nonce = GetU64(h + 16);
    const int64_t oldLength = (int64_t)GetU64(h + 24);
    if (oldLength < 0 || size < kHeaderSize + (int64_t)count * kRecordSize1) return damaged();
    for (uint32_t i = 0; i < count; ++i) {
      if (ReadFull(fd, rec.data(), kRecordSize1, kHeaderSize + (int64_t)i * kRecordSize1) != kRecordSize1)
        return damaged();
      if (GetU32(rec.data() + 4) != RecordCrc1(rec.data()) || GetU64(rec.data() + 8) != nonce ||
          BlockOffset((int64_t)GetU32(rec.data())) >= oldLength)
        return damaged();
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (ReadFull(fd, rec.data(), kRecordSize1, kHeaderSize + (int64_t)i * kRecordSize1) != kRecordSize1)
        return damaged();
      if (!writeBlock(BlockOffset((int64_t)GetU32(rec.data())), rec.data() + 16)) return ioFailed("write");
    }
    if (finish(oldLength) != DB_OK) return DB_ERROR;
    db.Trace("Rolled back an unfinished commit of %u blocks from %s", count, path.c_str());
    return DB_OK;
  }

  // Versions 2 and 3: every whole flush is played in order. A record that
  // does not check out ends the journal (a flush cut short); one that
  // checks out but cannot be a record was damaged. The journal is read
  // once to see that it fits the file as it is (below), and once more to
  // play it.
  const uint64_t salt = GetU64(h + 16);
  const size_t endLength = version == kVersion2 ? 12 : 16;
  int64_t length = -1;
  uint32_t flushes = 0;
  std::vector<int64_t> lengths{(int64_t)GetU64(h + 24)};
  std::vector<uint32_t> headCrcs{GetU32(h + kHeadCrcOffset)};
  std::vector<uint8_t> group;           // block records of the flush being read
  std::vector<std::pair<size_t, uint32_t>> bodies;
  uint8_t head[kRecordHead];
  auto walk = [&](bool play) -> int {
    int64_t off = kHeaderSize;
    length = -1;
    flushes = 0;
    for (bool more = true; more;) {
      group.clear();
      bodies.clear();
      for (;;) {
        if (off + kRecordHead > size || ReadFull(fd, head, sizeof head, off) != kRecordHead) {
          more = false;
          break;
        }
        const uint32_t kind = GetU32(head), len = GetU32(head + 4);
        if (GetU64(head + 8) != salt || GetU32(head + 16) != flushes + 1 || len > kMaxBody ||
            off + kRecordHead + len > size) {
          more = false;
          break;
        }
        const size_t at = group.size();
        group.resize(at + len);
        if (ReadFull(fd, group.data() + at, len, off + kRecordHead) != (ssize_t)len) return damaged();
        if (GetU32(head + 20) != RecordCrc(head, group.data() + at, len)) {
          // A flush's records may be torn anywhere until its sync; a later
          // flush is written only after that sync, so one behind this record
          // shows damage.
          if (LaterFlushFollows(fd, off + kRecordHead + len, size, salt, flushes + 1)) return damaged();
          more = false;
          break;
        }
        off += kRecordHead + len;
        if (kind == kKindBlock) {
          if (!RangesSound(group.data() + at, len)) return damaged();
          bodies.push_back({at, len});
          continue;
        }
        if (kind != kKindEnd || len != endLength || GetU32(group.data() + at + 8) != bodies.size()) return damaged();
        const int64_t newLength = (int64_t)GetU64(group.data() + at);
        if (newLength < 0 || newLength % kBlockSize != 0) return damaged();
        if (!play) {
          lengths.push_back(newLength);
          if (version != kVersion2) headCrcs.push_back(GetU32(group.data() + at + 12));
        }
        for (const auto& b : bodies) {
          if (!play) break;
          const uint8_t* body = group.data() + b.first;
          const int64_t blockAt = BlockOffset((int64_t)GetU32(body));
          const uint32_t ranges = GetU32(body + 4);
          const uint8_t* r = body + 8;
          if (ranges == 1 && GetU16(r) == 0 && GetU16(r + 2) == kBlockSize) {
            if (!writeBlock(blockAt, r + 4)) return ioFailed("write");
            continue;
          }
          ssize_t got = ReadFull(dbFd, cur.data(), kBlockSize, blockAt);
          if (got < 0) return ioFailed("read");
          if (got < kBlockSize) std::memset(cur.data() + got, 0, (size_t)(kBlockSize - got));
          for (uint32_t i = 0; i < ranges; ++i) {
            const uint16_t at2 = GetU16(r), n = GetU16(r + 2);
            std::memcpy(cur.data() + at2, r + 4, n);
            r += 4 + n;
          }
          if (!writeBlock(blockAt, cur.data())) return ioFailed("write");
        }
        length = newLength;
        ++flushes;
        break;
      }
    }
    return DB_OK;
  };
  if (walk(false) != DB_OK) return DB_ERROR;
  // Method: since the journal began, the file has only been cut or grown to
  // the lengths the journal records, and its header sector has held one of
  // the versions the journal records. A file outside that (an older copy
  // put back over the same file, say) is not what the journal was written
  // against: played onto it, the differences would wreck it.
  if (flushes > 0) {
    const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
    const uint32_t fileCrc = FileHeadSectorCrc(dbFd);
    if (dst.st_size < *shortest || dst.st_size > *longest ||
        (version != kVersion2 && std::find(headCrcs.begin(), headCrcs.end(), fileCrc) == headCrcs.end())) {
      db.Error(op, "Journal of another database, not opened: %s", path.c_str());
      return DB_ERROR;
    }
  }
  if (walk(true) != DB_OK) return DB_ERROR;
  if (finish(length) != DB_OK) return DB_ERROR;
  if (flushes > 0) db.Trace("Played %u flushes again from %s", flushes, path.c_str());
  return DB_OK;
}
