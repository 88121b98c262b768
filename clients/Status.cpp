/*
 * Writes a client's reports into its service's run-table entry: formatted text, a status value,
 * and the changed flag that each write raises. It also reads whether the entry or the whole run
 * was asked to stop. While no entry is attached, every write does nothing.
 */
#include "clients/Status.h"

#include <cstdio>

#include "app/Strings.h"

bool cStatusReporter::Cancelled() const {
  const cRunEntry* e = Entry();
  return e && (e->cancel.load() || table_->stopAll.load());
}

void cStatusReporter::SetStatusText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetStatusTextV(format, args);
  va_end(args);
}

void cStatusReporter::SetStatusTextV(const char* format, va_list args) {
  char text[kFormatSize];
  std::vsnprintf(text, sizeof text, format, args);
  if (cRunEntry* e = Entry()) {
    e->SetStatusText(text);
    e->changed = true;
  }
}

void cStatusReporter::ShowStatus(int id, ...) {
  std::string format = LoadString(id);
  va_list args;
  va_start(args, id);
  SetStatusTextV(format.c_str(), args);
  va_end(args);
}

void cStatusReporter::SetStatus(int value) {
  if (cRunEntry* e = Entry()) {
    e->status = value;
    e->changed = true;
  }
}

std::string cStatusReporter::StatusText() const {
  const cRunEntry* e = Entry();
  return e ? e->StatusText() : std::string();
}

bool cStatusReporter::AppendError(const std::string& message, int status) {
  std::string text = StatusText();
  // E.g. the text "Fetching - old" and the message "X" give "Fetching - X"; an empty text gives
  // just "X".
  size_t cut = text.find(" - ");
  if (cut != std::string::npos) text.resize(cut);
  if (!text.empty()) text += " - ";
  text += message;
  cRunEntry* e = Entry();
  if (!e) return true;
  e->SetStatusText(text);
  // A cancelled entry still gets the text but keeps its status value.
  bool shown = !Cancelled();
  if (shown) e->status = status;
  e->changed = true;
  return shown;
}
