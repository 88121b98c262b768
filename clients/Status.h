// What a client and its connection tell the user: the status value and text
// of their service's entry in the run table, and whether the user has asked
// the service to stop. Shared by cSrvThread and cConnection, which both
// report into the same entry.
#pragma once

#include <cstdarg>
#include <string>

#include "runs/RunTable.h"

class cStatusReporter {
 public:
  static constexpr size_t kFormatSize = 200;

  void Attach(cRunTable* table, int index) {
    table_ = table;
    index_ = index;
  }
  cRunTable* Table() const { return table_; }
  int Index() const { return index_; }
  // The entry, or null when not attached (tests of the connection alone).
  cRunEntry* Entry() const { return table_ && cRunTable::ValidIndex(index_) ? &table_->Entry(index_) : nullptr; }

  // The user asked this service (or the whole run) to stop.
  bool Cancelled() const;

  void SetStatusText(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetStatusTextV(const char* format, va_list args);
  // The string-table text `id` formatted with up to three arguments, which
  // the caller gives as the text's own conversions expect.
  void ShowStatus(int id, ...);
  void SetStatus(int value);
  std::string StatusText() const;

  // The entry's text up to its first " - ", then " - " and `message`; the
  // status value becomes `status` unless the user cancelled (a cancel is
  // shown by the run control, never as an error). True when it was shown as
  // an error (not cancelled).
  bool AppendError(const std::string& message, int status);

 private:
  cRunTable* table_ = nullptr;
  int index_ = -1;
};
