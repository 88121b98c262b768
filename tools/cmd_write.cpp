// orbalux-tool write: a text or letter written offline, made by the same
// CreateText core as the windows' composer and queued for the next
// connection run. The composer's questions are answered from the options:
// the new-text dialog takes --subject, a comment to one's own text is
// meant, several recipients are kept as given; a chooser the windows
// would open (the mail service, the recipients) is an error here.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/Hooks.h"
#include "app/Latin1.h"
#include "app/Strings.h"
#include "global/Global.h"
#include "mime/HeaderUtil.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "store/TextCreator.h"
#include "tools/Commands.h"
#include "tools/Session.h"

using namespace store;

namespace {

constexpr const char* kWriteUsage =
    "write FILE SERVICE --user ID (--conf NAME | --to ADDRESS ...) [--cc ADDRESS ...] [--bcc ADDRESS ...] "
    "--subject TEXT --body FILE [--comment-to NUMBER] [--attach FILE ...]";
constexpr const char* kWriteHelp =
    "A post in the conference --conf, or a letter to the --to (--cc, --bcc) addresses (a LysKOM\n"
    "letter: person numbers), queued for the next connection run. --comment-to NUMBER answers\n"
    "the stored text of that number (in --conf when given, else in any conference or mailbox of\n"
    "the service); its subject is the default. A letter from a news service goes through the\n"
    "one active mail service.\n"
    "The body file is read as UTF-8 when it is valid UTF-8, else as ISO-8859-1 bytes; the store\n"
    "keeps ISO-8859-1, characters outside it become \"?\". Attachments are stored as they are\n"
    "(at most 16 MiB each).\n";
// The composer's slot.
constexpr int kSlot = 4;
// 0x1000000 is 16 MiB (16,777,216 bytes), as the help says. ReadFile applies it to the body file
// as well.
constexpr size_t kMaxFile = 0x1000000;  // larger files are refused as attachments
constexpr int kFileTooLarge = 20014;    // "Filen är för stor för att kunna bifogas som en bilaga!"

// n is the number of continuation bytes the lead byte announces. 9 marks a byte that cannot lead
// (0x80 to 0xBF, 0xF8 and up), and 0xC0 or 0xC1 would be an overlong two-byte form. For C3 A9: n =
// 1, A9 is a continuation byte, valid. A lone Latin-1 E9: n = 2 with one byte left, invalid, so
// the body stays Latin-1.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || i + n >= s.size() + (n ? 0 : 1)) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// The whole file; false (said why) when it cannot be read or is too large.
bool ReadFile(const std::string& path, std::string& data) {
  // When stat fails, st stays zeroed, so S_ISDIR is false and errno's text is printed; a folder
  // opens as a stream but fails S_ISREG and gets its own words.
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (!in || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "orbalux-tool write: %s: %s\n", path.c_str(),
                 S_ISDIR(st.st_mode) ? "a folder" : std::strerror(errno));
    return false;
  }
  // The size comes from stat, so an oversized file is refused before any byte is read.
  if (size_t(st.st_size) > kMaxFile) {
    std::fprintf(stderr, "orbalux-tool write: %s: %s\n", path.c_str(), Latin1ToUtf8(LoadString(kFileTooLarge)).c_str());
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Bytes below 0x20 and DEL count as control characters; Latin-1 bytes above 0x7F pass.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// "Name <address>" or a bare address (or LysKOM person number).
bool AddRecipient(std::vector<cRecipient>& list, const std::string& text, uint32_t flags) {
  // Every check is made on the Latin-1 form that the store keeps.
  std::string latin1 = Utf8ToLatin1(text);
  if (latin1.empty() || HasControl(latin1)) return false;
  // "Ann <ann@host>" gives the key ann@host and the full name Ann; a bare "42" has no parsed
  // address, so the whole text, 42, becomes the key.
  mime::cAddress a = mime::ParseAddress(latin1, Senr::KeyCap, Senr::FullNameCap);
  std::string key = a.hasAddress ? a.address : latin1;
  // The key must fit its field with one byte to spare.
  if (key.empty() || key.size() >= size_t(Senr::KeyCap)) return false;
  // Value-initialised, so every field not set below is zero.
  cRecipient r{};
  SetU32(r.data(), Senr::Flags, flags);
  SetText(r.data(), Senr::Key, Senr::KeyCap, key);
  if (a.hasName) SetText(r.data(), Senr::FullName, Senr::FullNameCap, a.name);
  list.push_back(r);
  return true;
}

// The composer's questions, answered from the command line.
class cToolQuestions : public cCreateQuestions {
 public:
  explicit cToolQuestions(std::string subject) : subject_(std::move(subject)) {}
  // Any other question gets the default answer for its message-box type.
  int Ask(int stringId, unsigned type) override {
    if (stringId == 1421 || stringId == 1065) return IDYES;  // meant as written
    if (stringId == 1420) return IDNO;                       // keep the recipients
    return DefaultAnswer(type);
  }
  void Tell(const std::string& text) override {
    std::fprintf(stderr, "orbalux-tool write: %s\n", Latin1ToUtf8(text).c_str());
  }
  // -1 refuses the choice, so the letter is not made.
  int32_t ChooseService(const std::string&) override {
    Tell("the letter needs exactly one active mail service to go through");
    return -1;
  }
  // Refusing leaves the text unmade, with the reason printed.
  bool ChooseRecipients(int32_t, std::vector<cRecipient>&) override {
    Tell("no recipient");
    return false;
  }
  // The first call takes the --subject value and clears bit 16, the bit the texts listing names
  // "html". A second call returns false, so refused options end the run instead of looping.
  bool NewTextDialog(const cCreateRequest&, cNewTextChoices& choices) override {
    if (shown_++) return false;  // a second time: the options were refused
    if (!subject_.empty()) choices.subject = subject_;
    choices.flags &= ~(1u << 16);
    return true;
  }

 private:
  std::string subject_;
  int shown_ = 0;
};

// The stored text of this number in the conference (id), made the slot's
// current; 0 found, 1 not, -1 store failure.
int FindText(cBbs& db, int32_t confId, uint32_t number, unsigned char* text, unsigned char* author,
             unsigned char* subj, unsigned char* conf) {
  // The conference is found by its id through key 1, then relation 1 limits the slot to its texts,
  // and key 1 finds the text by number.
  if (db.GetConfKey(kSlot, conf, uint32_t(confId), 1, true) != 0) return -1;
  if (db.SetTextRelation(kSlot, 1) < 0) return -1;
  int index = db.GetTextIndex(kSlot, number, 1);
  // A negative index counts as not found (1), not as a store failure.
  if (index < 0) return 1;
  return db.GetTextAt(kSlot, index, text, author, subj, conf, nullptr) < 0 ? -1 : 0;
}

int CmdWrite(const std::vector<std::string>& argsIn) {
  static const char* cmd = "write";
  std::vector<std::string> args = argsIn;
  // Taken before any other option, so --help wins wherever it stands and whatever else is given.
  if (TakeFlag(args, "--help")) {
    std::printf("usage: orbalux-tool %s\n\n%s", kWriteUsage, kWriteHelp);
    return 0;
  }
  std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
  std::string confName = Utf8ToLatin1(TakeOption(args, "--conf"));
  // Tested before TakeOption removes it, so an explicit empty --subject still counts as given.
  bool hasSubject = std::find(args.begin(), args.end(), "--subject") != args.end();
  std::string subject = Utf8ToLatin1(TakeOption(args, "--subject"));
  std::string bodyFile = TakeOption(args, "--body");
  std::string commentTo = TakeOption(args, "--comment-to");
  std::vector<cRecipient> recipients;
  bool badAddress = false;
  const struct { const char* option; uint32_t flags; } kinds[] = {
      {"--to", 0}, {"--cc", 1u << RECE_CC}, {"--bcc", 1u << RECE_BCC}};
  size_t toCount = 0;
  for (const auto& k : kinds)
    for (std::string s; !(s = TakeOption(args, k.option)).empty();) {
      // AddRecipient runs first in the expression, so every address is still added and checked
      // after an earlier bad one; badAddress stays set once set.
      badAddress = !AddRecipient(recipients, s, k.flags) || badAddress;
      // Only --to counts, so --cc or --bcc alone do not make a letter.
      if (k.flags == 0) ++toCount;
    }
  std::vector<std::string> attachFiles;
  for (std::string s; !(s = TakeOption(args, "--attach")).empty();) attachFiles.push_back(s);
  uint32_t number = 0;
  if (!commentTo.empty()) {
    char* end = nullptr;
    unsigned long n = std::strtoul(commentTo.c_str(), &end, 10);
    // Trailing characters ("12x"), 0 and values above 32 bits are usage errors.
    if (*end || n == 0 || n > 0xFFFFFFFFul) return UsageError(kWriteUsage);
    number = uint32_t(n);
  }
  bool letter = toCount > 0;
  // A post needs --conf and takes no --cc or --bcc. A subject is required unless commenting, where
  // the stored text's subject is the default.
  if (args.size() != 2 || identity.empty() || bodyFile.empty() || (!letter && confName.empty()) ||
      (!letter && recipients.size() > 0) || (!hasSubject && commentTo.empty()))
    return UsageError(kWriteUsage);
  // Address and subject errors come only after the usage checks, with exit code 2 like them.
  if (badAddress) {
    std::fprintf(stderr, "orbalux-tool write: an address is empty, too long or holds a control character\n");
    return 2;
  }
  if (HasControl(subject)) {
    std::fprintf(stderr, "orbalux-tool write: the subject holds a control character\n");
    return 2;
  }

  cCreateRequest request;
  request.slot = kSlot;
  request.letter = letter;
  request.interactive = true;
  request.hasBody = true;
  if (!ReadFile(bodyFile, request.body)) return 1;
  // Valid UTF-8 is converted; anything else is kept as Latin-1 bytes.
  if (ValidUtf8(request.body)) request.body = Utf8ToLatin1(request.body);
  for (const std::string& file : attachFiles) {
    cCreatePart part;
    if (!ReadFile(file, part.data)) return 1;
    size_t slash = file.find_last_of('/');
    // The attachment's name is the last path component: "dir/a.png" gives "a.png".
    part.name = Utf8ToLatin1(slash == std::string::npos ? file : file.substr(slash + 1));
    request.attachments.push_back(std::move(part));
  }
  request.recipients = recipients;

  cGlobal global;
  cBbs& db = global.Store();
  unsigned char bbs[Bbs::Size];
  if (int r = tool::OpenAsUser(cmd, db, args[0], args[1], identity, kSlot, bbs)) return r;
  // Called only after the store is open as the user.
  global.DatabaseOpened();

  unsigned char conf[Conf::Size] = {};
  if (!confName.empty()) {
    SetText(conf, Conf::Name, Conf::NameCap, confName);
    // Looks the conference up by the name set above; a negative result is a store failure, any
    // other nonzero means no such conference, and 0 fills conf, including Conf::Id.
    int r = db.GetConfName(kSlot, conf, false);
    if (r < 0) return tool::StoreFailure(cmd, db);
    if (r != 0) return tool::Failure(cmd, "no conference " + confName);
  }
  unsigned char text[Text::Size] = {}, subj[Subj::Size] = {}, textConf[Conf::Size] = {};
  std::vector<unsigned char> author(User::Size);
  // The search covers the given conference only, or else each conference in turn, until found is
  // no longer 1; a failure (-1) also stops the loop.
  if (number) {
    int found = 1;
    if (!confName.empty()) {
      found = FindText(db, GetI32(conf, Conf::Id), number, text, author.data(), subj, textConf);
    } else {
      int n = db.CntConfAll(kSlot);
      if (n < 0) return tool::StoreFailure(cmd, db);
      for (int i = 0; i < n && found == 1; ++i) {
        unsigned char c[Conf::Size];
        if (db.GetConfAll(kSlot, c, i) < 0) return tool::StoreFailure(cmd, db);
        found = FindText(db, GetI32(c, Conf::Id), number, text, author.data(), subj, textConf);
      }
    }
    if (found < 0) return tool::StoreFailure(cmd, db);
    if (found != 0) return tool::Failure(cmd, "no stored text " + commentTo);
    // The request points into these local buffers, which live until Create returns.
    request.text = text;
    request.author = author.data();
    request.conf = textConf;
    request.subject = GetText(subj, Subj::Text, Subj::TextCap);
  }
  // An explicit --subject overrides the commented text's subject.
  if (hasSubject) request.subject = subject;
  cRecipient given{};
  // A new post (neither a letter nor a comment) names its conference as the recipient by id; a
  // comment takes its conference from the text.
  if (!letter && !number) {
    SetI32(given.data(), Senr::ConfId, GetI32(conf, Conf::Id));
    request.recipient = given.data();
  }
  unsigned char created[Text::Size] = {};
  request.result = created;
  // Gets the same subject the request carries, for NewTextDialog to fill in.
  cToolQuestions questions(hasSubject ? subject : request.subject);
  int result = global.TextCreator().Create(request, questions);
  if (result < 0) return tool::StoreFailure(cmd, db);
  // The store is closed before a nonzero result is turned into exit code 1, so a text the composer
  // did not make still closes the store.
  if (!global.CloseDatabase()) return tool::StoreFailure(cmd, db);
  if (result != 0) return 1;
  return 0;
}

}  // namespace

ORBALUX_TOOL_COMMAND(write, kWriteUsage, "write a text or letter offline, sent by the next run (write --help)",
                     CmdWrite);
