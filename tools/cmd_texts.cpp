// orbalux-tool texts / chat: the stored texts of a service (or of one of
// its conferences or mailboxes) and its stored chat lines, one per line,
// tab-separated, read the way the windows' lists read them.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"
#include "store/Records.h"
#include "tools/Commands.h"
#include "tools/Session.h"

using namespace store;

namespace {

constexpr const char* kTextsUsage = "texts FILE SERVICE --user ID [--conf NAME] [--unread]";
constexpr const char* kChatUsage = "chat FILE SERVICE --user ID";
// The slot of the lists in dialogs.
constexpr int kSlot = 3;

// A stored time in UTC. A text written here and not yet sent carries its
// creation time with the top bit set: shown without it.
std::string UtcTime(uint32_t stored) {
  // Clearing the top bit drops the not-yet-sent mark: 0x80000000 | t and t print the same time.
  time_t t = time_t(stored & 0x7FFFFFFFu);
  // gmtime_r gives UTC whatever the local zone is; the 19-character result fits in buf.
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Builds a comma list of the set flag bits in table order, with "unread" first. An unread text
// with bits 1 and 4 set gives "unread,letter,held"; a text with no bits gives "-".
std::string TextFlags(const unsigned char* text, bool unread) {
  static const struct {
    int bit;
    const char* word;
  } kWords[] = {{0, "local"}, {1, "letter"}, {3, "personal"}, {4, "held"}, {5, "saved"}, {6, "deletion-marked"},
                {10, "failed"}, {16, "html"}, {17, "no-comments"}, {18, "personal-comments"},
                {19, "confirmation-asked"}, {24, "faq"}};
  std::string words = unread ? "unread" : "";
  for (const auto& w : kWords)
    if (GetBit(text, Text::Flags, w.bit)) words += (words.empty() ? "" : ",") + std::string(w.word);
  return words.empty() ? "-" : words;
}

// Tabs and line breaks of stored texts would break the columns.
std::string Cell(const std::string& latin1) {
  // A copy is changed, so the caller's Latin-1 text stays as it was; the conversion to UTF-8 comes
  // after the replacement.
  std::string s = latin1;
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return Latin1ToUtf8(s);
}

// Makes the conference current in the slot by its id through key 1, then relation 1 limits the
// texts to that conference, and each text is read by index. Any nonzero key result, or any failing
// read, returns -1 for the caller to report.
int ListConf(cBbs& db, const unsigned char* conf, bool unreadOnly) {
  unsigned char current[Conf::Size];
  if (db.GetConfKey(kSlot, current, GetU32(conf, Conf::Id), 1, true) != 0) return -1;
  if (db.SetTextRelation(kSlot, 1) < 0) return -1;
  int n = db.CntText(kSlot);
  if (n < 0) return -1;
  std::string confName = GetText(conf, Conf::Name, Conf::NameCap);
  for (int i = 0; i < n; ++i) {
    unsigned char text[Text::Size], subj[Subj::Size], mark[Lote::Size];
    std::vector<unsigned char> author(User::Size);
    if (db.GetTextAt(kSlot, i, text, author.data(), subj, nullptr, mark) < 0) return -1;
    // A text counts as unread when its mark's Lote::One field is nonzero.
    bool unread = GetI32(mark, Lote::One) != 0;
    if (unreadOnly && !unread) continue;
    // Columns: number, UTC date, author, subject, flags, conference name.
    std::printf("%lu\t%s\t%s\t%s\t%s\t%s\n", (unsigned long)GetU32(text, Text::Number),
                UtcTime(GetU32(text, Text::Date)).c_str(), Cell(UserDisplayName(author.data())).c_str(),
                Cell(GetText(subj, Subj::Text, Subj::TextCap)).c_str(), TextFlags(text, unread).c_str(),
                Cell(confName).c_str());
  }
  return 0;
}

int CmdTexts(const std::vector<std::string>& argsIn) {
  static const char* cmd = "texts";
  std::vector<std::string> args = argsIn;
  std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
  std::string confName = Utf8ToLatin1(TakeOption(args, "--conf"));
  bool unread = TakeFlag(args, "--unread");
  if (args.size() != 2 || identity.empty()) return UsageError(kTextsUsage);
  cBbs db;
  unsigned char bbs[Bbs::Size];
  // A nonzero result is an exit code whose message is already printed; on 0 the store is open as
  // the user and bbs holds the service.
  if (int r = tool::OpenAsUser(cmd, db, args[0], args[1], identity, kSlot, bbs)) return r;
  // Every conference and mailbox of the service (key 1 holds both).
  int n = db.CntConfAll(kSlot);
  if (n < 0) return tool::StoreFailure(cmd, db);
  // Matching conferences are copied out first, and listed only afterwards, when ListConf moves the
  // slot's current conference.
  std::vector<std::vector<unsigned char>> confs;
  for (int i = 0; i < n; ++i) {
    std::vector<unsigned char> conf(Conf::Size);
    if (db.GetConfAll(kSlot, conf.data(), i) < 0) return tool::StoreFailure(cmd, db);
    // An empty --conf keeps every conference. A given name is compared exactly in Latin-1, so
    // several conferences of that name are all listed.
    if (confName.empty() || GetText(conf.data(), Conf::Name, Conf::NameCap) == confName) confs.push_back(conf);
  }
  // Only a given name can come up empty; listing a service with no conferences at all succeeds
  // with no output.
  if (!confName.empty() && confs.empty()) return tool::Failure(cmd, "no conference " + confName);
  for (const auto& conf : confs)
    if (ListConf(db, conf.data(), unread) < 0) return tool::StoreFailure(cmd, db);
  // All lines are flushed before the store is closed.
  std::fflush(stdout);
  db.Close();
  return 0;
}

int CmdChat(const std::vector<std::string>& argsIn) {
  static const char* cmd = "chat";
  std::vector<std::string> args = argsIn;
  std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
  if (args.size() != 2 || identity.empty()) return UsageError(kChatUsage);
  cBbs db;
  unsigned char bbs[Bbs::Size];
  if (int r = tool::OpenAsUser(cmd, db, args[0], args[1], identity, kSlot, bbs)) return r;
  int n = db.CntChal(kSlot);
  if (n < 0) return tool::StoreFailure(cmd, db);
  for (int i = 0; i < n; ++i) {
    unsigned char chal[Chal::Size];
    if (db.GetChal(kSlot, chal, i) < 0) return tool::StoreFailure(cmd, db);
    // The own bit tells the user's lines ("sent") from other people's ("received").
    const char* way = GetBit(chal, Chal::Flags, Chal::OwnBit) ? "sent" : "received";
    // Columns: UTC time, way, sender number, recipient number, text with tabs and line breaks made
    // spaces.
    std::printf("%s\t%s\t%li\t%li\t%s\n", UtcTime(GetU32(chal, Chal::Time)).c_str(), way,
                long(GetI32(chal, Chal::Sender)), long(GetI32(chal, Chal::Recipient)),
                Cell(GetText(chal, Chal::Text, Chal::TextCap)).c_str());
  }
  std::fflush(stdout);
  db.Close();
  return 0;
}

}  // namespace

ORBALUX_TOOL_COMMAND(texts, kTextsUsage,
                     "the stored texts of a service: number, date, author, subject, flags, conference", CmdTexts);
ORBALUX_TOOL_COMMAND(chat, kChatUsage, "the stored chat lines of a service: time, way, sender, recipient, text",
                     CmdChat);
