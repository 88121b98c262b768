// DbJournal.cpp — the rollback journal that makes a flush all or nothing.
//
// Method: a flush (Commit, FlushLong, CommitLong) runs in this order:
//   1. the old contents of every block it will overwrite inside the file go
//      to the journal's records (from offset 512), then fdatasync;
//   2. the header (count, nonce, the file's old length and identity, CRC)
//      is written over the zeroed first 512 bytes, then fdatasync: the
//      journal is now sealed, and only now is the database touched;
//   3. the blocks are written to the database, fdatasync;
//   4. the journal is cut to length 0, fdatasync: the flush is complete;
//   5. a file that shrank is cut (its tail holds only free blocks).
// A crash before 2 completes leaves the database untouched and a journal
// without a valid header: it is discarded at open, after checking that the
// database still holds every saved image (so damage to a sealed header is
// not mistaken for an unfinished one). A crash between 2 and 4 leaves a
// sealed journal: at open its images are written back, the file is cut to
// its old length and synced, and only then the journal is cleared and
// removed, so a crash during that rollback simply repeats it. The nonce in
// every record keeps records of an earlier flush from counting.
#include "db/DbJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <random>

#include "db/Cdb.h"
#include "db/Format.h"

using namespace dbformat;

namespace {

constexpr char kJournalMagic[8] = {'O', 'r', 'b', 'J', 'r', 'n', 'l', '1'};
constexpr uint32_t kJournalVersion = 1;
constexpr int kStampOffset = 48;
constexpr int kStampSize = 12;
constexpr int kHeaderCrcOffset = 508;

// Eight tables, so the checksum takes eight bytes a step: every flushed
// block passes through it twice (journal record and check at open).
struct cCrcTable {
  uint32_t t[8][256];
  cCrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
const cCrcTable kCrc;

void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, (uint32_t)v);
  PutU32(p + 4, (uint32_t)(v >> 32));
}
uint64_t GetU64(const uint8_t* p) { return (uint64_t)GetU32(p) | ((uint64_t)GetU32(p + 4) << 32); }

uint32_t RecordCrc(const uint8_t* rec) {
  uint32_t c = dbjournal::Crc32(0, rec, 4);
  return dbjournal::Crc32(c, rec + 8, cDbJournal::kRecordSize - 8);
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

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

uint32_t dbjournal::Crc32(uint32_t crc, const uint8_t* data, size_t len) {
  const auto& t = kCrc.t;
  crc = ~crc;
  for (; len >= 8; len -= 8, data += 8) {
    uint32_t lo = crc ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  for (; len > 0; --len, ++data) crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
  return ~crc;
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

cDbJournal::cDbJournal(Cdb& db, const std::string& dbPath, cDbIoHook* hook)
    : m_db(db), m_dbPath(dbPath), m_path(PathFor(dbPath)), m_hook(hook) {
  std::random_device rd;
  m_nonceBase = ((uint64_t)rd() << 32) ^ rd() ^
                (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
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
    // Left behind empty of meaning (checked at open); start from nothing.
    m_clear = false;
    if (Clear(op) != DB_OK) return DB_ERROR;
  }
  return DB_OK;
}

int cDbJournal::Save(int dbFd, const std::vector<cBlock>& blocks, const char* op) {
  if (OpenJournal(op) != DB_OK) return DB_ERROR;
  struct stat st;
  if (::fstat(dbFd, &st) != 0) return Fail(op, "filelength");
  const int64_t oldLength = st.st_size;
  const uint64_t nonce = m_nonceBase + ++m_flushes * 0x9E3779B97F4A7C15ull;

  // Records go out in batches, so a large transaction needs no copy of its
  // whole size in memory.
  constexpr size_t kBatch = 256;
  m_buf.resize(kBatch * kRecordSize);
  size_t n = 0, inBatch = 0;
  m_clear = false;
  auto writeBatch = [&]() {
    if (inBatch == 0) return true;
    int64_t at = kHeaderSize + (int64_t)(n - inBatch) * kRecordSize;
    size_t len = inBatch * kRecordSize;
    inBatch = 0;
    if (m_hook && !Allowed(m_hook->Write(cDbIoHook::kJournal, at, m_buf.data(), len))) return false;
    return WriteFull(m_fd, m_buf.data(), len, at) == 0;
  };
  for (const cBlock& blk : blocks) {
    const int32_t b = blk.block;
    if (BlockOffset(b) >= oldLength) continue;
    uint8_t* rec = m_buf.data() + inBatch * kRecordSize;
    std::memset(rec, 0, 16);
    if (blk.before) {
      std::memcpy(rec + 16, blk.before, kBlockSize);
    } else {
      std::memset(rec + 16, 0, kBlockSize);  // a block the file ends inside reads as zeros beyond it
      if (ReadFull(dbFd, rec + 16, kBlockSize, BlockOffset(b)) < 0) return Fail(op, "read");
    }
    PutU32(rec, (uint32_t)b);
    PutU64(rec + 8, nonce);
    PutU32(rec + 4, RecordCrc(rec));
    ++n;
    if (++inBatch == kBatch && !writeBatch()) return Fail(op, "write");
  }
  if (!writeBatch()) return Fail(op, "write");
  if (n > 0) {
    if (m_hook && !Allowed(m_hook->Sync(cDbIoHook::kJournal))) return Fail(op, "sync");
    if (::fdatasync(m_fd) != 0) return Fail(op, "sync");
  }

  uint8_t h[kHeaderSize] = {};
  std::memcpy(h, kJournalMagic, sizeof kJournalMagic);
  PutU32(h + 8, kJournalVersion);
  PutU32(h + 12, (uint32_t)n);
  PutU64(h + 16, nonce);
  PutU64(h + 24, (uint64_t)oldLength);
  PutU64(h + 32, (uint64_t)st.st_dev);
  PutU64(h + 40, (uint64_t)st.st_ino);
  ReadStamp(dbFd, h + kStampOffset);
  PutU32(h + 60, (uint32_t)kBlockSize);
  PutU32(h + kHeaderCrcOffset, dbjournal::Crc32(0, h, kHeaderCrcOffset));
  if (m_hook && !Allowed(m_hook->Write(cDbIoHook::kJournal, 0, h, sizeof h))) return Fail(op, "write");
  if (WriteFull(m_fd, h, sizeof h, 0) != 0) return Fail(op, "write");
  if (m_hook && !Allowed(m_hook->Sync(cDbIoHook::kJournal))) return Fail(op, "sync");
  if (::fdatasync(m_fd) != 0) return Fail(op, "sync");
  return DB_OK;
}

int cDbJournal::Clear(const char* op) {
  if (m_clear) return DB_OK;
  if (m_fd < 0) {
    errno = EBADF;
    return Fail(op, "clear");
  }
  if (m_hook && !Allowed(m_hook->Truncate(cDbIoHook::kJournal, 0))) return Fail(op, "clear");
  if (::ftruncate(m_fd, 0) != 0) return Fail(op, "clear");
  if (m_hook && !Allowed(m_hook->Sync(cDbIoHook::kJournal))) return Fail(op, "sync");
  if (::fdatasync(m_fd) != 0) return Fail(op, "sync");
  m_clear = true;
  return DB_OK;
}

void cDbJournal::Close(bool remove) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  // An empty journal that survives a crash is harmless, so no directory
  // sync; a sealed one must stay for the next open.
  if (remove && m_clear && (!m_hook || m_hook->Remove(cDbIoHook::kJournal))) ::unlink(m_path.c_str());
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

  uint8_t h[kHeaderSize] = {};
  if (size > 0 && ReadFull(fd, h, sizeof h, 0) < 0) return damaged();
  const bool sealed = size >= kHeaderSize && std::memcmp(h, kJournalMagic, sizeof kJournalMagic) == 0 &&
                      GetU32(h + kHeaderCrcOffset) == dbjournal::Crc32(0, h, kHeaderCrcOffset) &&
                      GetU32(h + 8) == kJournalVersion && GetU32(h + 60) == (uint32_t)kBlockSize;
  std::vector<uint8_t> rec(kRecordSize), cur(kBlockSize);

  if (!sealed) {
    // Never sealed: the flush stopped before it wrote to the database. The
    // images that did reach the journal prove it: each must still match.
    bool haveNonce = false;
    uint64_t nonce = 0;
    for (int64_t off = kHeaderSize; off + kRecordSize <= size; off += kRecordSize) {
      if (ReadFull(fd, rec.data(), kRecordSize, off) != kRecordSize) return damaged();
      if (GetU32(rec.data() + 4) != RecordCrc(rec.data())) continue;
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
    if (size > 0) db.Trace("Discarded the unsealed journal %s", path.c_str());
    return DB_OK;
  }

  // Sealed: it must be this database's, whole, and is then played back.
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
  const uint32_t count = GetU32(h + 12);
  const uint64_t nonce = GetU64(h + 16);
  const int64_t oldLength = (int64_t)GetU64(h + 24);
  if (oldLength < 0 || size < kHeaderSize + (int64_t)count * kRecordSize) return damaged();
  for (uint32_t i = 0; i < count; ++i) {
    if (ReadFull(fd, rec.data(), kRecordSize, kHeaderSize + (int64_t)i * kRecordSize) != kRecordSize)
      return damaged();
    if (GetU32(rec.data() + 4) != RecordCrc(rec.data()) || GetU64(rec.data() + 8) != nonce ||
        BlockOffset((int64_t)GetU32(rec.data())) >= oldLength)
      return damaged();
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (ReadFull(fd, rec.data(), kRecordSize, kHeaderSize + (int64_t)i * kRecordSize) != kRecordSize)
      return damaged();
    int64_t at = BlockOffset((int64_t)GetU32(rec.data()));
    if (hook && !Allowed(hook->Write(cDbIoHook::kDatabase, at, rec.data() + 16, kBlockSize))) return ioFailed("write");
    if (WriteFull(dbFd, rec.data() + 16, kBlockSize, at) != 0) return ioFailed("write");
  }
  if (hook && !Allowed(hook->Truncate(cDbIoHook::kDatabase, oldLength))) return ioFailed("chsize");
  if (::ftruncate(dbFd, oldLength) != 0) return ioFailed("chsize");
  if (hook && !Allowed(hook->Sync(cDbIoHook::kDatabase))) return ioFailed("sync");
  if (::fdatasync(dbFd) != 0) return ioFailed("sync");
  // The database is whole again; now the journal may stop counting.
  if (hook && !Allowed(hook->Truncate(cDbIoHook::kJournal, 0))) return ioFailed("clear journal of");
  if (::ftruncate(fd, 0) != 0) return ioFailed("clear journal of");
  if (hook && !Allowed(hook->Sync(cDbIoHook::kJournal))) return ioFailed("sync journal of");
  if (::fdatasync(fd) != 0) return ioFailed("sync journal of");
  removeJournal();
  db.Trace("Rolled back an unfinished commit of %u blocks from %s", count, path.c_str());
  return DB_OK;
}
