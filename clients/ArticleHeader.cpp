/*
 * Turns the raw header lines of a fetched article or letter into store records and a few parsed
 * values. AddLine keeps a bounded copy of the raw block and joins folded lines into one logical
 * line. Each completed logical line goes to Interpret, which picks the field by the name before
 * the colon. It then writes into the text and author records, the subject, the message id or the
 * group list, or hands MIME headers to the shared cMime parser. Reset must come before each
 * header, since flags and groups accumulate, and Finish must come after the last line, since the
 * final logical line is only interpreted there.
 */
#include "clients/ArticleHeader.h"

#include <cstdlib>
#include <cstring>

#include "mime/EncodedWords.h"
#include "mime/HeaderUtil.h"
#include "mime/Mime.h"
#include "mime/Text.h"
#include "store/Catalogue.h"

using namespace store;

namespace {

constexpr uint32_t kFlagOwnProgram = 0x100;
constexpr uint32_t kFlagMime = 0x80;
constexpr uint32_t kFlagXFace = 0x800000;
constexpr uint32_t kFlagGlobal = 0x1000;
constexpr size_t kSubjectCap = 100;
constexpr size_t kProgramCompare = 8;

// Encoded words are decoded into at most kMaxLogical bytes, the same bound as a joined line.
std::string Decoded(std::string_view value) { return mime::DecodeEncodedWords(value, cArticleHeader::kMaxLogical); }

// Control characters never reach a stored field.
std::string Plain(std::string_view value, size_t cap) { return mime::PlainText(mime::TrimBlanks(value), cap - 1); }

// Read-modify-write, so flags set by earlier header lines are kept.
void OrFlags(unsigned char* text, uint32_t bits) { SetU32(text, Text::Flags, GetU32(text, Text::Flags) | bits); }

}  // namespace

cArticleHeader::cArticleHeader(mime::cMime& mime, std::string program) : mime_(mime), program_(std::move(program)) {}

int32_t cArticleHeader::MessageIdNumber(std::string_view id) {
  // Only the first IdentCap - 1 characters count, and the hash also covers the terminating null
  // (size + 1), so an id longer than the field hashes like its stored, cut form.
  std::string kept(id.substr(0, size_t(Text::IdentCap - 1)));
  return NameHash(kept.c_str(), kept.size() + 1);
}

void cArticleHeader::Reset(bool news) {
  news_ = news;
  logical_.clear();
  raw_.clear();
  rawFull_ = false;
  std::memset(text_, 0, sizeof text_);
  std::memset(author_, 0, sizeof author_);
  subject_.clear();
  messageId_.clear();
  groups_.clear();
  haveDate_ = false;
  partialId_ = 0;
  partialNumber_ = partialTotal_ = 0;
  mime_.Reset();
}

void cArticleHeader::AddLine(std::string_view line) {
  if (!rawFull_) {
    // Once a line would overflow, rawFull_ stays set and no later line is kept, even a short one,
    // so Raw is always a prefix of the received block.
    if (raw_.size() + line.size() + 2 > kMaxRaw) {
      rawFull_ = true;  // the rest is interpreted but not kept
    } else {
      raw_.append(line);
      raw_ += "\r\n";
    }
  }
  // A blank or tab continues the previous line only when one is pending; a first line that begins
  // with a blank starts a logical line of its own. The continuation keeps its leading blank, and
  // one that would pass kMaxLogical is dropped whole rather than cut.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !logical_.empty()) {
    if (logical_.size() + line.size() <= kMaxLogical) logical_ += line;
    return;
  }
  // A new field name completes the pending line, so each line is interpreted only once the next
  // one shows it is not folded.
  if (!logical_.empty()) Interpret(logical_);
  logical_.assign(line.substr(0, kMaxLogical));
}

void cArticleHeader::Finish(int64_t now, const std::string& noSender, const std::string& noId) {
  // Without this the last header field would never be interpreted.
  if (!logical_.empty()) Interpret(logical_);
  logical_.clear();
  if (GetText(author_, User::Key, User::KeyCap).empty()) {
    SetText(author_, User::Key, User::KeyCap, "???");
    SetText(author_, User::FullName, User::FullNameCap, noSender);
  }
  if (!haveDate_) SetI32(text_, Text::Date, int32_t(now));
  if (messageId_.empty()) {
    messageId_ = noId;
    SetText(text_, Text::Ident, Text::IdentCap, noId);
    SetI32(text_, Text::Number, MessageIdNumber(noId));
  }
  // Set on every header, whatever was read.
  OrFlags(text_, kFlagGlobal);
}

std::string cArticleHeader::AuthorDisplay() const {
  std::string name = GetText(author_, User::FullName, User::FullNameCap);
  return name.empty() ? GetText(author_, User::Key, User::KeyCap) : name;
}

// Method: the name before ":" picks the field; each value is cut to its
// field's size, control characters made harmless. A Content-Type whose
// parameters continue takes the lines that follow as parameters.
void cArticleHeader::Interpret(const std::string& line) {
  std::string_view value;
  // The first matching name in this else-if chain wins.
  if (mime::HeaderValue(line, "From:", value)) {
    mime::cAddress a = mime::ParseAddress(Decoded(value), User::KeyCap, User::FullNameCap);
    SetText(author_, User::Key, User::KeyCap, mime::PlainText(a.address, User::KeyCap - 1));
    SetText(author_, User::FullName, User::FullNameCap, mime::PlainText(a.name, User::FullNameCap - 1));
  } else if (mime::HeaderValue(line, "Date:", value) || mime::HeaderValue(line, "Posted:", value)) {
    SetI32(text_, Text::Date, int32_t(mime::ParseDate(value)));
    haveDate_ = true;
  } else if (mime::HeaderValue(line, "Subject:", value)) {
    SetSubject(Decoded(value));
  } else if (mime::HeaderValue(line, "Message-ID:", value) || mime::HeaderValue(line, "Article-I.D.:", value)) {
    messageId_ = Plain(value, Text::IdentCap);
    SetText(text_, Text::Ident, Text::IdentCap, messageId_);
    SetI32(text_, Text::Number, MessageIdNumber(messageId_));
  } else if (mime::HeaderValue(line, "Reply-To:", value)) {
    mime::cAddress a = mime::ParseAddress(Decoded(value), 80, 40);
    SetText(text_, Text::ReplyTo, 80, mime::PlainText(a.address, 79));
  } else if (mime::HeaderValue(line, "References:", value) ||
             (!news_ && mime::HeaderValue(line, "In-Reply-To:", value))) {
    SetReference(value);
  } else if (mime::HeaderValue(line, "X-Newsreader:", value) || mime::HeaderValue(line, "X-Mailer:", value)) {
    std::string program = Plain(Decoded(value), 40);
    SetText(author_, User::Client, User::ClientCap, program);
    SetText(text_, Text::Software, 40, program);
    // Both names need at least kProgramCompare characters. With 8, "Abcdefgh 1.0" and "Abcdefgh
    // 2.5" match, while a three-letter name never does.
    if (program.size() >= kProgramCompare && program_.size() >= kProgramCompare &&
        program.compare(0, kProgramCompare, program_, 0, kProgramCompare) == 0)
      OrFlags(text_, kFlagOwnProgram);
  } else if (mime::HeaderValue(line, "X-Face:", value)) {
    SetText(text_, Text::XFace, 400, Plain(value, 400));
    OrFlags(text_, kFlagXFace);
  } else if (mime::HeaderValue(line, "Lines:", value)) {
    SetI32(text_, Text::Lines, mime::ReadNumber(value));
  } else if (mime::HeaderValue(line, "Mime-Version:", value)) {
    OrFlags(text_, kFlagMime);
  } else if (mime::HeaderValue(line, "Content-Type:", value)) {
    mime_.SetContentType(value, 0);
  } else if (mime::HeaderValue(line, "Content-Transfer-Encoding:", value)) {
    mime_.SetEncoding(value, 0);
  } else if (news_ && mime::HeaderValue(line, "Newsgroups:", value)) {
    AddGroups(value);
  } else if (mime_.Continuation() != 0) {
    mime_.AddParam(line, 0);
  }
}

void cArticleHeader::SetSubject(std::string_view value) {
  value = mime::TrimBlanks(value);
  // Only one leading "Re:" is removed, in any letter case, with the blanks after it; "Re: Re: x"
  // keeps "Re: x".
  if (mime::StartsWithNoCase(value, "Re:")) {
    value.remove_prefix(3);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  }
  // Text after a carriage return is dropped.
  size_t cr = value.find('\r');
  if (cr != std::string_view::npos) value = value.substr(0, cr);
  subject_ = mime::PlainText(value, kSubjectCap - 1);
  // A part count: "name [2/3]" or "name (2/3)".
  size_t open = subject_.find('[');
  // '(' is tried only when there is no '[' at all.
  if (open == std::string::npos) open = subject_.find('(');
  // Without a bracket and a later slash, the part fields keep their Reset values of zero.
  if (open == std::string::npos) return;
  size_t slash = subject_.find('/', open);
  if (slash == std::string::npos) return;
  // Example "pics [2/3]": open is 5 and slash is 7. The number is read from "2/3]" and the total
  // from "3]". The part id hashes "pics " with its trailing blank, so every part of the same name
  // gets the same id.
  int number = mime::ReadNumber(std::string_view(subject_).substr(open + 1));
  int total = mime::ReadNumber(std::string_view(subject_).substr(slash + 1));
  std::string before = subject_.substr(0, open);
  partialId_ = uint32_t(NameHash(before.c_str(), before.size() + 1));
  partialNumber_ = number;
  partialTotal_ = total;
}

void cArticleHeader::SetReference(std::string_view value) {
  // The last '<' picks the final id in a References list, the text directly answered.
  size_t last = value.rfind('<');
  if (last == std::string_view::npos) return;
  std::string id = Plain(value.substr(last), Text::IdentCap);
  size_t end = id.find('>');
  // Anything after the first '>' is cut off.
  if (end != std::string::npos) id.resize(end + 1);
  SetText(text_, Text::CommentIdent, Text::IdentCap, id);
  SetI32(text_, Text::CommentNo, MessageIdNumber(id));
}

void cArticleHeader::AddGroups(std::string_view value) {
  size_t pos = 0;
  while (pos < value.size() && groups_.size() < kMaxGroups) {
    // Commas, blanks and tabs all separate names; the check end > pos skips the empty names
    // between adjacent separators, as in "a, b".
    size_t end = value.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = value.size();
    if (end > pos) {
      std::string name = mime::PlainText(value.substr(pos, end - pos), Conf::NameCap - 1);
      bool known = false;
      // Names are compared after cutting, so two that differ only past the field size count as
      // one.
      for (const auto& g : groups_) known = known || g == name;
      if (!known) groups_.push_back(name);
    }
    pos = end + 1;
  }
}
