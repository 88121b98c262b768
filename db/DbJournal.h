// DbJournal.h — the rollback journal beside a database file, and the hook
// through which tests watch (and cut short) every write and sync of the
// file layer.
//
// The journal is FILE + "-journal", FILE with its links resolved. A flush
// that overwrites blocks of the file first saves their old contents there;
// only once that copy is on disk is the database written. A journal found at open means a flush was
// cut short, and the file is put back as it was before that flush.
//
// Journal layout (little-endian):
//   header, 512 bytes at offset 0:
//     0  8  magic "OrbJrnl1"
//     8  u32 version (1)          12 u32 number of records
//     16 u64 nonce (this flush)   24 u64 length of the database before it
//     32 u64 st_dev, 40 u64 st_ino of the database
//     48 12 bytes creation stamp of the database (header bytes 8..19)
//     60 u32 block size (2048)    508 u32 CRC-32 of bytes 0..507
//   records from offset 512, 2064 bytes each:
//     0 u32 block   4 u32 CRC-32 of (block, nonce, image)   8 u64 nonce
//     16 the block's 2048 bytes before the flush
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
  static constexpr int kRecordSize = 16 + 2048;

  cDbJournal(Cdb& db, const std::string& dbPath, cDbIoHook* hook);
  ~cDbJournal();
  cDbJournal(const cDbJournal&) = delete;
  cDbJournal& operator=(const cDbJournal&) = delete;

  static std::string PathFor(const std::string& dbPath);

  // A block to be overwritten, and its contents in the file when the
  // caller has them (else they are read from the file).
  struct cBlock {
    int32_t block;
    const uint8_t* before;
  };
  // Saves the current contents of those blocks that lie inside the file
  // (sorted block numbers) and the file's length, syncs, then seals the
  // journal with its header and syncs again. After this the database may
  // be written.
  int Save(int dbFd, const std::vector<cBlock>& blocks, const char* op);
  // After the database is synced: the journal no longer counts.
  int Clear(const char* op);
  // True while no sealed journal is outstanding.
  bool IsClear() const { return m_clear; }
  // Closes the journal and removes it when it holds nothing.
  void Close(bool remove);
  void SetHook(cDbIoHook* hook) { m_hook = hook; }

  // At open, with the database locked for writing: a journal left by a
  // flush that did not finish is played back and removed. Refuses (-1,
  // reported under op) a journal that is damaged, belongs to another file
  // or is not a regular file; the database is then left untouched.
  static int Recover(Cdb& db, int dbFd, const std::string& dbPath, cDbIoHook* hook, const char* op);
  // Removes the journal of a database path (after the file was replaced
  // by a packed copy, or before a new file is created in its place) and
  // syncs the directory. 0, or -1 with errno set.
  static int Remove(const std::string& dbPath, cDbIoHook* hook = nullptr);

 private:
  int OpenJournal(const char* op);
  int Fail(const char* op, const char* what);

  Cdb& m_db;
  std::string m_dbPath;
  std::string m_path;
  cDbIoHook* m_hook;
  int m_fd = -1;
  bool m_clear = true;
  uint64_t m_nonceBase = 0;
  uint64_t m_flushes = 0;
  std::vector<uint8_t> m_buf;
};

namespace dbjournal {
// CRC-32 (the polynomial of zlib), continued from crc.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t len);
}  // namespace dbjournal
