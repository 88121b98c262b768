// DbJournal.h — the journal beside a database file that makes every flush
// all or nothing, and the hook through which tests watch (and cut short)
// every write and sync of the file layer.
//
// The journal is FILE + "-journal", FILE with its links resolved. A flush
// appends what it changes in each block to the journal and syncs it; only
// then are the blocks written to the database, which is synced only now and
// then (a checkpoint), after which the journal starts again from its header. A
// journal found at open is played forward: every flush it holds whole is
// written again, so the file ends as after the last of them.
//
// Journal layout (little-endian), version 3:
//   header, 512 bytes at offset 0, synced before any record is written:
//     0  8  magic "OrbJrnl1"
//     8  u32 version (3)          12 u32 0
//     16 u64 salt of this journal 24 u64 length of the database when it began
//     32 u64 st_dev, 40 u64 st_ino of the database
//     48 12 bytes creation stamp of the database (header bytes 8..19)
//     60 u32 block size (2048)
//     64 u32 CRC-32 of the database's first 512 bytes when it began
//     508 u32 CRC-32 of bytes 0..507
//   records from offset 512, one flush after another:
//     0 u32 kind (1 block, 2 end of flush)   4 u32 length of the body
//     8 u64 salt   16 u32 flush number (1, 2, ...)
//     20 u32 CRC-32C of bytes 0..19 and the body
//     24 the body:
//       block: u32 block, u32 number of ranges, then for each range
//              u16 offset, u16 length and the block's new bytes there
//       end of flush: u64 length of the database after it,
//              u32 number of block records of the flush,
//              u32 CRC-32 of the database's first 512 bytes after it
// Before a journal is played, the file must fit it: its length one of
// those the journal records (or between them) and its first 512 bytes one
// of the versions the journal records; else it is another file (an older
// copy put back in place, say) and is not opened.
//
// Version 2, of earlier builds, lacks the two checksums (its end record is
// 12 bytes); it is played after the length check alone.
// A range covers bytes that differ from the block as the previous flush (or
// the checkpoint) left it; bytes outside every range are the same in all
// versions of the block, so playing the ranges in order over any mix of
// old and new writes gives the last version. A block that lies past the
// file's length at any point since the checkpoint is journalled whole.
//
// Version 1, the rollback journal of earlier builds (a header with the
// record count at 12, the nonce at 16, the old length at 24; records of
// block, CRC, nonce and the block's 2048 bytes before the flush), is still
// played back at open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Cdb;

// Test hook of the file layer. Each call comes before the operation it
// names; false makes the operation fail as an I/O error (the machine is
// gone). Only tests install one; the engine checks a null pointer.
struct cDbIoHook {
  enum { kDatabase = 0, kJournal = 1 };
  virtual ~cDbIoHook() = default;
  virtual bool Write(int file, int64_t offset, const uint8_t* data, size_t len) = 0;
  virtual bool Truncate(int file, int64_t length) = 0;
  virtual bool Sync(int file) = 0;
  // The journal's directory entry: made, removed, and made durable.
  virtual bool Create(int file) = 0;
  virtual bool Remove(int file) = 0;
  virtual bool SyncDir() = 0;
};

// One database's journal while the database is open for writing.
class cDbJournal {
 public:
  static constexpr int kHeaderSize = 512;
  static constexpr int kRecordHead = 24;
  static constexpr uint32_t kVersion = 3;

  cDbJournal(Cdb& db, const std::string& dbPath, cDbIoHook* hook);
  ~cDbJournal();
  cDbJournal(const cDbJournal&) = delete;
  cDbJournal& operator=(const cDbJournal&) = delete;

  static std::string PathFor(const std::string& dbPath);

  // A block of a flush: what the file holds now (nullptr: read it from the
  // file) and what the flush writes.
  struct cBlock {
    int32_t block;
    const uint8_t* before;
    const uint8_t* after;
  };
  // Appends one flush (blocks in block order; length is the database's
  // length after it) and syncs. Blocks at or past wholeFrom go in whole:
  // the caller's copy of them need not be what the file holds. After this
  // the blocks may be written to the database; the flush is durable. On failure the journal is cut back
  // to the flushes before it, or, when even that fails, Broken() is true
  // and the journal must be left for the next open to play.
  int Append(int dbFd, const std::vector<cBlock>& blocks, int64_t wholeFrom, int64_t length, const char* op);
  // With every appended flush written to the database: syncs the database,
  // after which the journal starts again; empty also cuts the file to
  // length 0 (for a close, a pack, or a caller that reads the file).
  int Checkpoint(int dbFd, bool empty, const char* op);
  // Bytes the journal holds.
  int64_t Bytes() const { return m_end; }
  // True while the journal holds no flush the database lacks.
  bool IsClear() const { return m_clear; }
  bool Broken() const { return m_broken; }
  // Closes the journal and removes it when it holds nothing.
  void Close(bool remove);
  void SetHook(cDbIoHook* hook) { m_hook = hook; }

  // At open, with the database locked for writing: a journal left behind
  // is played (its whole flushes written to the database, which is then
  // synced) and removed. Refuses (-1, reported under op) a journal that is
  // damaged, belongs to another file or is not a regular file; the database
  // is then left untouched.
  static int Recover(Cdb& db, int dbFd, const std::string& dbPath, cDbIoHook* hook, const char* op);
  // Removes the journal of a database path (after the file was replaced
  // by a packed copy, or before a new file is created in its place) and
  // syncs the directory. 0, or -1 with errno set.
  static int Remove(const std::string& dbPath, cDbIoHook* hook = nullptr);

 private:
  int OpenJournal(const char* op);
  int Begin(int dbFd, const char* op);
  int Emit(const char* op);
  int Clear(const char* op);
  int Fail(const char* op, const char* what);
  void AddRecord(uint32_t kind, const uint8_t* body, size_t len);

  Cdb& m_db;
  std::string m_dbPath;
  std::string m_path;
  cDbIoHook* m_hook;
  int m_fd = -1;
  bool m_clear = true;
  bool m_broken = false;
  bool m_stale = false;        // the file holds a journal already checkpointed
  uint64_t m_salt = 0;         // of the journal being written; the next one adds a step
  uint32_t m_flushes = 0;      // whole flushes since the header
  uint32_t m_headCrc = 0;      // of the database's first 512 bytes after the last flush
  int64_t m_end = 0;           // end of the last whole flush (0: no header yet)
  int64_t m_wholeFrom = 0;     // blocks at or past this offset are journalled whole
  int64_t m_written = 0;       // bytes of the flush being appended already written
  std::vector<uint8_t> m_buf;  // records not yet written
  std::vector<uint8_t> m_body;
};

namespace dbjournal {
// CRC-32 (the polynomial of zlib), continued from crc.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t len);
// CRC-32C (Castagnoli), continued from crc; with the processor's
// instruction where it has one, unless hardware is false.
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t len, bool hardware = true);
// The ranges of a block that differ between before and after, as the
// journal stores them: u16 offset, u16 length, the new bytes. Returns the
// number of ranges; out receives them.
uint32_t DiffBlock(const uint8_t* before, const uint8_t* after, std::vector<uint8_t>* out);
}  // namespace dbjournal
