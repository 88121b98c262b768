// cMail: fetching letters over POP3 into the store.
#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Strings.h"
#include "app/Util.h"
#include "clients/Mail.h"
#include "clients/MailText.h"
#include "mime/HeaderUtil.h"
#include "mime/Mime.h"
#include "outgoing/Builder.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"
#include "store/Filter.h"

using namespace store;

namespace {

constexpr int kFetching = 1298;     // "Hämtar nya brev"
constexpr int kNoSender = 1301;     // "Avsändare saknas"
constexpr int kNoMessageId = 1302;  // "Messageid saknas"
constexpr int kNewLetterSound = 2;  // "Nytt brev mottaget"
constexpr uint32_t kLetterFlags = 0x1002;
constexpr uint32_t kMimeFlag = 0x80, kOwnProgramFlag = 0x100, kXFaceFlag = 0x800000;
// One unfolded header line looked at (the stored header keeps every byte).
constexpr size_t kMaxHeaderLine = 65536;
// The stored header lines of one letter.
constexpr size_t kMaxStoredHeader = size_t(4) << 20;

// The value after "Name:" when the line has that header name (any case).
bool HeaderIs(const std::string& line, const char* name, std::string& value) {
  size_t n = std::strlen(name);
  if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return false;
  size_t at = line.find_first_not_of(" \t", n);
  value = at == std::string::npos ? std::string() : line.substr(at);
  return true;
}

int32_t IdentHash(const std::string& ident) { return NameHash(ident.c_str(), ident.size() + 1); }

// A count or size from a server: digits only, bounded.
bool ReadNumber(const std::string& text, size_t& at, long limit, long& value) {
  while (at < text.size() && text[at] == ' ') ++at;
  size_t start = at;
  value = 0;
  while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
    value = value * 10 + (text[at] - '0');
    if (value > limit) return false;
    ++at;
  }
  return at > start;
}

}  // namespace

struct cMail::cLetter {
  unsigned char text[Text::Size];
  unsigned char author[User::Size];
  unsigned char subj[Subj::Size];
  std::vector<std::array<unsigned char, Rece::Size>> recipients;
  std::string header;  // the raw header lines, each ending in "\r\n"
  std::string ident;
  bool hasFrom = false, hasDate = false;
};

// What the rules look at of a letter (the body is added once read).
cFilterText cMail::FilterInput(cLetter& letter) {
  cFilterText in;
  in.text = letter.text;
  in.author = letter.author;
  in.subject = GetText(letter.subj, Subj::Text, Subj::TextCap);
  in.header = letter.header.data();
  in.headerLen = letter.header.size();
  return in;
}

void cMail::ResetLetter(cLetter& letter) {
  std::memset(letter.text, 0, sizeof letter.text);
  std::memset(letter.author, 0, sizeof letter.author);
  std::memset(letter.subj, 0, sizeof letter.subj);
  letter.recipients.clear();
  letter.header.clear();
  letter.ident.clear();
  letter.hasFrom = letter.hasDate = false;
  SetU32(letter.text, Text::Flags, kLetterFlags);
  mime_->Reset();
}

// ---- the session ----------------------------------------------------------------

bool cMail::GetNews() {
  ShowStatus(kFetching);
  std::string reply;
  if (!PopCommand("STAT\r\n", &reply)) return false;
  size_t at = 3;
  long count = 0;
  if (!ReadNumber(reply, at, kMaxLetters, count)) {
    ReportError("Bad STAT reply: %s", mail::OneLine(reply).c_str());
    return false;
  }
  top_ = true;
  toDelete_.clear();
  storedSinceFlush_ = 0;
  requested_ = 0;
  if (count == 0) return true;
  if (!ReadSizes(count)) return false;
  for (long n = 1; n <= count; ++n) {
    SetStatusText("%li/%li", n, count);
    if (!FetchLetter(n, count)) return false;
    // Deletions go only between replies: never while a RETR asked ahead
    // is still unanswered.
    if (BatchFull() && requested_ <= n && !FlushAndDelete()) return false;
  }
  return FlushAndDelete();
}

bool cMail::BatchFull() const { return storedSinceFlush_ >= kDeleteBatch || toDelete_.size() >= kDeleteBatch; }

// A letter fetched whole without a look at its header lines first: a
// small one (the header lines would cost a round trip for little), or
// every one where the server has no TOP.
bool cMail::FetchWhole(long n) const {
  long size = sizes_[size_t(n)];
  return size <= maxLetter_ && (!top_ || (size > 0 && size <= kTopAbove));
}

// Asks for letter n, and for the small ones after it while the window
// allows, so the server sends them while we store.
bool cMail::RequestAhead(long n, long count) {
  for (long next = std::max(n, requested_ + 1); next <= count && next < n + kAhead; ++next) {
    if (next > n && (!FetchWhole(next) || BatchFull())) break;
    if (!conn_->WriteString("RETR " + std::to_string(next) + "\r\n")) return false;
    requested_ = next;
  }
  return true;
}

// LIST: the size of every letter (a letter the server does not list has
// size 0, looked at while it is read).
bool cMail::ReadSizes(long count) {
  sizes_.assign(size_t(count) + 1, 0);
  if (!PopCommand("LIST\r\n")) return false;
  for (long lines = 0;; ++lines) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, true)) return false;
    if (end) return true;
    size_t at = 0;
    long n = 0, size = 0;
    if (lines > count || !ReadNumber(line, at, kMaxLetters, n) || !ReadNumber(line, at, 2147483647L, size)) {
      ReportError("Bad LIST line: %s", mail::OneLine(line.substr(0, 200)).c_str());
      return false;
    }
    if (n >= 1 && n <= count) sizes_[size_t(n)] = size;
  }
}

// Sends the deletions that wait, once the letters they concern are
// durable in the store; nothing after a failed flush.
bool cMail::FlushAndDelete() {
  if (storedSinceFlush_ > 0 && !FlushLong("GetNews")) return false;
  storedSinceFlush_ = 0;
  if (toDelete_.empty()) return true;
  if (!StoreIsSafe()) {
    ReportError("GetNews: the run's store failed; nothing deleted");
    return false;
  }
  for (long n : toDelete_)
    if (!conn_->WriteString("DELE " + std::to_string(n) + "\r\n")) return false;
  for (size_t i = 0; i < toDelete_.size(); ++i)
    if (!ReadPopReply("+OK")) return false;
  toDelete_.clear();
  return true;
}

// ---- one letter -------------------------------------------------------------------

bool cMail::FetchLetter(long n, long count) {
  if (sizes_[size_t(n)] > maxLetter_) {
    LogError("Mail: letter %li of %li (%li bytes) is larger than the limit and stays on the server", n, count,
             sizes_[size_t(n)]);
    conn_->Trace("Letter %li (%li bytes) left on the server: too large", n, sizes_[size_t(n)]);
    return true;
  }
  bool deletable = false;
  bool skip = false;
  if (!FetchWhole(n) && top_ && !TopCheck(n, count, skip)) return false;
  if (skip) {
    deletable = true;
  } else {
    std::vector<std::string> lines;
    bool tooLarge = false;
    if (!RequestAhead(n, count) || !ReadLetter(lines, tooLarge)) return false;
    if (tooLarge) {
      LogError("Mail: letter %li of %li is larger than the limit and stays on the server", n, count);
      return true;
    }
    if (!StoreLetter(n, count, lines, deletable)) return false;
  }
  if (deletable && Option(OPT_DELETE_MAIL)) toDelete_.push_back(n);
  return true;
}

// The header lines alone (TOP n 0): a letter already stored, or one the
// rules ignore, is not fetched. A server without TOP is not asked again.
bool cMail::TopCheck(long n, long count, bool& skip) {
  skip = false;
  if (!conn_->WriteString("TOP " + std::to_string(n) + " 0\r\n")) return false;
  std::string reply;
  if (!ReadPopReply(nullptr, &reply)) return false;
  if (strncasecmp(reply.c_str(), "+OK", 3) != 0) {
    top_ = false;
    return true;
  }
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, true)) return false;
    if (end) break;
    bytes += line.size() + 2;
    if (bytes <= kMaxStoredHeader) lines.push_back(std::move(line));
  }
  cLetter letter;
  ResetLetter(letter);
  size_t body = 0;
  if (!ReadHeader(letter, lines, n, count, body)) return false;
  // Without a Message-ID the letter is known only by all its bytes.
  if (letter.ident.empty()) return true;
  bool duplicate = false;
  if (!IsDuplicate(letter, duplicate)) return false;
  if (duplicate) {
    skip = true;
    return true;
  }
  cFilterText in = FilterInput(letter);
  unsigned char conf[Conf::Size] = {};
  int bits = bbs_.RuleFilter(slot_, in, conf, false);
  if (bits > 0 && (bits & FILTER_BIT_IGNORE)) skip = true;
  return true;
}

// The reply to a RETR already sent.
bool cMail::ReadLetter(std::vector<std::string>& lines, bool& tooLarge) {
  if (!ReadPopReply("+OK")) return false;
  size_t bytes = 0;
  tooLarge = false;
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, true)) return false;
    if (end) return true;
    bytes += line.size() + 2;
    if (bytes > size_t(maxLetter_)) {
      tooLarge = true;
      lines.clear();
    }
    if (!tooLarge) lines.push_back(std::move(line));
  }
}

// The header lines up to the first empty line (or the end: a letter of
// headers only has none), folded lines joined, each through CheckLine.
// `body` gets the index of the first body line.
bool cMail::ReadHeader(cLetter& letter, const std::vector<std::string>& lines, long n, long count, size_t& body) {
  std::string logical;
  auto finish = [&]() {
    if (logical.empty()) return true;
    bool ok = CheckLine(letter, logical, n, count);
    logical.clear();
    return ok;
  };
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      ++i;
      break;
    }
    if (letter.header.size() + line.size() + 2 <= kMaxStoredHeader) letter.header += line + "\r\n";
    if ((line[0] == ' ' || line[0] == '\t') && !logical.empty()) {
      if (logical.size() + line.size() < kMaxHeaderLine) logical += line;
      continue;
    }
    if (!finish()) return false;
    logical = line.substr(0, kMaxHeaderLine);
  }
  body = i;
  if (!finish()) return false;
  // The defaults of what the letter did not say.
  if (!letter.hasFrom) {
    SetText(letter.author, User::Key, User::KeyCap, "???");
    SetText(letter.author, User::FullName, User::FullNameCap, LoadString(kNoSender));
  }
  if (!letter.hasDate) SetI32(letter.text, Text::Date, int32_t(CurrentTime()));
  SetI32(letter.text, Text::Order, GetI32(letter.text, Text::Date));
  return true;
}

// One complete header line of a fetched letter.
bool cMail::CheckLine(cLetter& letter, const std::string& raw, long n, long count) {
  std::string line = raw;
  bool subject = strncasecmp(line.c_str(), "Subject:", 8) == 0;
  mime_->DecodeWords(line, false);
  (void)subject;
  unsigned char* text = letter.text;
  std::string value;
  if (HeaderIs(line, "From:", value)) {
    mime::cAddress a = mime::ParseAddress(value, User::KeyCap, User::FullNameCap);
    SetText(letter.author, User::Key, User::KeyCap, a.hasAddress ? a.address : value.substr(0, User::KeyCap - 1));
    SetText(letter.author, User::FullName, User::FullNameCap, a.name);
    letter.hasFrom = !GetText(letter.author, User::Key, User::KeyCap).empty();
    SetStatusText("%li/%li  %s", n, count, (a.name.empty() ? a.address : a.name).c_str());
  } else if (HeaderIs(line, "To:", value)) {
    return AddRecipients(letter, value, 0);
  } else if (HeaderIs(line, "Cc:", value)) {
    return AddRecipients(letter, value, 0x1);
  } else if (HeaderIs(line, "Bcc:", value)) {
    return AddRecipients(letter, value, 0x2);
  } else if (HeaderIs(line, "Date:", value) || HeaderIs(line, "Posted:", value)) {
    SetI32(text, Text::Date, int32_t(mime::ParseDate(value, CurrentTime())));
    letter.hasDate = true;
  } else if (HeaderIs(line, "Subject:", value)) {
    if (strncasecmp(value.c_str(), "Re:", 3) == 0) {
      size_t at = value.find_first_not_of(" \t", 3);
      value = at == std::string::npos ? std::string() : value.substr(at);
    }
    size_t cr = value.find('\r');
    if (cr != std::string::npos) value.resize(cr);
    SetText(letter.subj, Subj::Text, Subj::TextCap, value);
  } else if (HeaderIs(line, "Message-ID:", value) || HeaderIs(line, "Article-I.D.:", value)) {
    letter.ident = mail::OneLine(value).substr(0, Text::IdentCap - 1);
    SetText(text, Text::Ident, Text::IdentCap, letter.ident);
    SetI32(text, Text::Number, IdentHash(letter.ident));
  } else if (HeaderIs(line, "Reply-To:", value)) {
    mime::cAddress a = mime::ParseAddress(value, 80, 40);
    SetText(text, Text::ReplyTo, 80, a.address);
  } else if (HeaderIs(line, "In-Reply-To:", value) || HeaderIs(line, "References:", value)) {
    size_t lt = value.rfind('<');
    if (lt != std::string::npos) {
      std::string ref = mail::OneLine(value.substr(lt)).substr(0, Text::IdentCap - 1);
      size_t gt = ref.find('>');
      if (gt != std::string::npos) ref.resize(gt + 1);
      SetI32(text, Text::CommentNo, IdentHash(ref));
      SetText(text, Text::CommentIdent, Text::IdentCap, ref);
    }
  } else if (HeaderIs(line, "X-Newsreader:", value) || HeaderIs(line, "X-Mailer:", value)) {
    SetText(letter.author, User::Client, User::ClientCap, value);
    SetText(text, Text::Software, 40, value);
    if (value.compare(0, 8, cUtil().NameVersionText().substr(0, 8)) == 0)
      SetU32(text, Text::Flags, GetU32(text, Text::Flags) | kOwnProgramFlag);
  } else if (HeaderIs(line, "X-Face:", value)) {
    SetText(text, Text::XFace, 400, value);
    SetU32(text, Text::Flags, GetU32(text, Text::Flags) | kXFaceFlag);
  } else if (HeaderIs(line, "Lines:", value)) {
    SetI32(text, Text::Lines, int32_t(std::strtol(value.c_str(), nullptr, 10) & 0x7FFFFFFF));
  } else if (HeaderIs(line, "Mime-Version:", value)) {
    SetU32(text, Text::Flags, GetU32(text, Text::Flags) | kMimeFlag);
  } else if (HeaderIs(line, "Content-Type:", value)) {
    mime_->SetContentType(value, 0);
  } else if (HeaderIs(line, "Content-Transfer-Encoding:", value)) {
    mime_->SetEncoding(value, 0);
  } else if (mime_->Continuation()) {
    mime_->AddParam(line, 0);
  }
  return true;
}

// "To:", "Cc:" and "Bcc:" values: each address a person of the service
// (the own address the own person) and a recipient entry.
bool cMail::AddRecipients(cLetter& letter, const std::string& value, uint32_t flags) {
  std::string own = GetText(user_, User::Key, User::KeyCap);
  size_t at = 0;
  while (at <= value.size() && letter.recipients.size() < 1000) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    std::string piece = value.substr(at, comma - at);
    at = comma + 1;
    size_t a = piece.find_first_not_of(" \t"), b = piece.find_last_not_of(" \t");
    if (a == std::string::npos) continue;
    mime::cAddress parsed = mime::ParseAddress(piece.substr(a, b - a + 1), User::KeyCap, User::FullNameCap);
    if (!parsed.hasAddress || parsed.address.empty()) continue;
    std::array<unsigned char, Rece::Size> rece{};
    SetU32(rece.data(), Rece::Flags, flags);
    if (strcasecmp(parsed.address.c_str(), own.c_str()) == 0) {
      SetI32(rece.data(), Rece::UserId, GetI32(user_, User::Id));
    } else {
      std::vector<unsigned char> person(User::Size, 0);
      SetText(person.data(), User::Key, User::KeyCap, parsed.address);
      SetText(person.data(), User::FullName, User::FullNameCap, parsed.name);
      if (bbs_.AddUser(slot_, person.data(), false, false, false) < 0) {
        StoreFailed("CheckLine", "AddUser");
        return false;
      }
      SetI32(rece.data(), Rece::UserId, GetI32(person.data(), User::Id));
    }
    letter.recipients.push_back(rece);
  }
  return true;
}

// A stored letter with the same Message-ID text (and date, when the letter
// has one: a letter without Date gets the time it arrives, which differs
// from run to run).
bool cMail::IsDuplicate(const cLetter& letter, bool& duplicate) {
  unsigned char probe[Text::Size] = {};
  SetI32(probe, Text::Number, IdentHash(letter.ident));
  SetText(probe, Text::Ident, Text::IdentCap, letter.ident);
  if (letter.hasDate) SetI32(probe, Text::Date, GetI32(letter.text, Text::Date));
  return CheckDuplicate(probe, duplicate) == 0;
}

bool cMail::StoreLetter(long n, long count, const std::vector<std::string>& lines, bool& deletable) {
  deletable = false;
  cLetter letter;
  ResetLetter(letter);
  size_t body = 0;
  if (!ReadHeader(letter, lines, n, count, body)) return false;
  if (letter.ident.empty()) {
    // Known by its bytes: two different letters never share the identity,
    // the same letter fetched again has it again.
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    letter.ident = LoadString(kNoMessageId) + " " + mail::Digest(all);
    SetText(letter.text, Text::Ident, Text::IdentCap, letter.ident);
    SetI32(letter.text, Text::Number, IdentHash(letter.ident));
  }
  bool duplicate = false;
  if (!IsDuplicate(letter, duplicate)) return false;
  if (duplicate) {
    deletable = true;
    return true;
  }
  for (size_t i = body; i < lines.size(); ++i)
    if (mime_->AddLine(lines[i]) < 0) {
      ReportError("GetNews StoreData  Out of memory");
      return false;
    }
  if (mime_->End("mail.txt") < 0) {
    ReportError("GetNews EndData  Out of memory");
    return false;
  }

  cFilterText in = FilterInput(letter);
  std::string first = mime_->PartCount() > 0 ? mime_->PartData(0) : std::string();
  in.body = first.data();
  in.bodyLen = first.size();
  unsigned char conf[Conf::Size] = {};
  int bits = bbs_.RuleFilter(slot_, in, conf, false);
  if (bits < 0) bits = 0;  // reported; the letter is kept as if unfiltered
  if (bits & FILTER_BIT_IGNORE) {
    mime_->Free();
    deletable = true;
    return true;
  }
  bool read = bits & FILTER_BIT_READ;
  const unsigned char* target = GetI32(conf, Conf::Id) != 0 ? conf : nullptr;

  if (bbs_.BeginTrans() < 0) {
    StoreFailed("GetNews", "BeginTrans");
    return false;
  }
  std::vector<unsigned char> me(User::Size);
  std::memcpy(me.data(), user_, User::Size);
  int r = bbs_.AddMail(slot_, false, false, me.data(), letter.subj, letter.author, letter.text, nullptr, read, target);
  if (r < 0) {
    StoreFailed("GetNews", "AddMail");
    return false;
  }
  bool isNew = r == 0;
  if (isNew) {
    for (auto& rece : letter.recipients)
      if (bbs_.AddRece(slot_, rece.data(), false) < 0) {
        StoreFailed("GetNews", "AddRece");
        return false;
      }
    unsigned char head[Object::Size] = {};
    SetU32(head, Object::Flags, outgoing::OBJECT_HEADER);
    SetText(head, Object::Name, Object::NameCap, "header.txt");
    if (bbs_.AddObject(slot_, head, reinterpret_cast<const unsigned char*>(letter.header.data()),
                       int(letter.header.size()), 0, 0, false) < 0) {
      StoreFailed("GetNews", "AddObject");
      return false;
    }
    for (int i = 0; i < mime_->PartCount(); ++i) {
      const mime::cMimePart& part = mime_->Part(i);
      uint32_t flags = part.Flags() | (part.uuencoded ? 0x10u : 0u);
      std::memset(head, 0, sizeof head);
      SetU32(head, Object::Flags, flags);
      SetText(head, Object::Name, Object::NameCap, part.name);
      if (bbs_.AddObject(slot_, head, reinterpret_cast<const unsigned char*>(part.data.data()), int(part.data.size()),
                         0, 0, false) < 0) {
        StoreFailed("GetNews", "AddObject");
        return false;
      }
    }
    CountFetched();
    PlaySoundEvent(kNewLetterSound);
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed("GetNews", "CommitTrans");
    return false;
  }
  ++storedSinceFlush_;
  deletable = true;
  if (isNew) {
    in.text = letter.text;
    int after = bbs_.RuleFilter(slot_, in, conf, true);
    if (after > 0 && (after & FILTER_BIT_SEND)) rerun_ = true;
  }
  mime_->Free();
  return true;
}
