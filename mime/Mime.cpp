// The MIME reader: nesting levels, part boundaries, part headers and the
// routing of each body line through the transfer encoding of every level it
// is nested in (see Mime.h for the use and the limits).
//
// Method: a line first goes through the decoder of level 0 (for a multipart
// that only strips and restores the line end), is checked against the
// boundaries and, inside a part's body, is handed level by level down to the
// current level, each applying its own transfer encoding. What the deepest
// level returns is appended to the current part. Boundaries are looked for
// only in the line as it came (depth 0): below it, the line has been decoded
// and decoded bytes must never open or close a part.
#include "mime/Mime.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/Log.h"
#include "app/Util.h"
#include "mime/EncodedWords.h"
#include "mime/Types.h"
#include "mime/Text.h"

namespace mime {

// Only the describing fields are cleared and `data` is kept, so FinishPart can reuse an empty slot
// for the next part.
void cMimePart::ClearDescription() {
  name.clear();
  contentId.clear();
  location.clear();
  charset.clear();
  alternative = referenced = inlineMessage = headerPart = uuencoded = false;
}

// Charset 1 is the value that a "us-ascii" charset parameter sets, and 2 is the value for
// "iso-8859-1".
void cMime::cLevel::Reset() {
  type = TYPE_TEXT;
  encoding = ENC_7BIT;
  alternative = false;
  message = false;
  charset = 1;
  boundary.clear();
  base.clear();
  base64.Reset();
  quoted.Reset();
  uu.Reset();
  plain.Reset();
  binary.Reset();
  binhex.Reset();
}

cLineDecoder& cMime::cLevel::Decoder() {
  switch (encoding) {
    case ENC_BASE64: return base64;
    case ENC_QUOTED_PRINTABLE: return quoted;
    case ENC_UUENCODE: return uu;
    case ENC_BINHEX: return binhex;
    // For any other type, binary content goes through the binary decoder.
    case ENC_BINARY:
      // A multipart or a partial message is read line by line whatever it
      // declares: its lines must keep their ends to be told apart.
      return type == TYPE_MULTIPART || type == TYPE_PARTIAL ? plain : binary;
    default: return plain;
  }
}

// A negative `sniffing` is taken from the "UseIE" setting: any nonzero value turns sniffing on.
cMime::cMime(int sniffing) : sniffing_(sniffing), levels_(new cLevel[kMaxLevels]) {
  if (sniffing_ < 0) {
    cUtil util;
    sniffing_ = util.GetInt("Settings", "UseIE") != 0 ? 1 : 0;
  }
  Reset();
}

cMime::~cMime() = default;

// parts_ always keeps at least one slot, so Current() stays valid. headerState_ 2 means lines are
// body data, 1 means part header lines, and 0 means preamble or epilogue lines that are skipped. A
// new message starts in the body because its own header is read by the caller.
void cMime::Reset() {
  for (int i = 0; i < kMaxLevels; ++i) levels_[i].Reset();
  parts_.clear();
  parts_.emplace_back();
  level_ = 0;
  part_ = 0;
  headerState_ = 2;
  continuation_ = 0;
  lastHeader_ = 0;
  partialId_ = 0;
  partialNumber_ = 0;
  partialTotal_ = 0;
  uuState_ = 0;
  saturated_ = false;
  partDropped_ = false;
  heldWords_.clear();
  // One very long line must not keep its buffer for every later message.
  for (std::string& scratch : scratch_)
    if (scratch.capacity() > (1u << 20)) std::string().swap(scratch);
}

// Unlike Reset, only the parts and their memory are released; the level state is kept.
void cMime::Free() {
  parts_.clear();
  parts_.shrink_to_fit();
  parts_.emplace_back();
  part_ = 0;
}

// The caller gets every part, including an empty last slot if there is one, and a fresh empty slot
// is left behind.
std::vector<cMimePart> cMime::TakeParts() {
  std::vector<cMimePart> taken;
  taken.swap(parts_);
  parts_.emplace_back();
  part_ = 0;
  return taken;
}

// ---- header values -------------------------------------------------------

int cMime::SetContentType(std::string_view value, int level) {
  // A level out of range is ignored, and the result says no continuation follows.
  if (level < 0 || level >= kMaxLevels) return 0;
  int more = ApplyContentType(value, level, false);
  // continuation_ 1 sends the next unfolded parameter line back to ApplyContentType. lastHeader_ 1
  // does the same for folded lines in part headers.
  continuation_ = more ? 1 : 0;
  lastHeader_ = 1;
  return more;
}

// Unless `continued` is set, the first item is the type and the rest are parameters. For
// "multipart/mixed; boundary=abc" the level becomes a multipart with boundary "--abc", and lines
// are skipped as preamble until that boundary. A trailing ";" returns 1.
int cMime::ApplyContentType(std::string_view value, int level, bool continued) {
  std::string_view v = CutValue(value, kMaxHeaderValue);
  bool more = !v.empty() && v.back() == ';';
  cLevel& L = levels_[level];
  bool first = !continued;
  for (std::string_view item : SplitParameters(v)) {
    if (first) {
      first = false;
      // An empty type item leaves the type as it was, and the items after it are still read as
      // parameters.
      if (item.empty()) continue;
      if (StartsWithNoCase(item, "message/partial")) {
        L.type = TYPE_PARTIAL;
        headerState_ = 0;
      } else if (StartsWithNoCase(item, "multipart/alternative")) {
        L.type = TYPE_MULTIPART;
        L.alternative = true;
      } else if (StartsWithNoCase(item, "message/rfc822")) {
        L.type = TYPE_TEXT;
        L.message = true;
        // The part is marked so that End reads it again as a message of its own.
        Current().inlineMessage = true;
      } else if (StartsWithNoCase(item, "multipart")) {
        L.type = TYPE_MULTIPART;
      } else if (StartsWithNoCase(item, "text")) {
        L.type = TYPE_TEXT;
      } else {
        L.type = TYPE_OTHER;
      }
      // Only leaf content is named from its type; multiparts and partials hold no data of their
      // own.
      if (L.type != TYPE_PARTIAL && L.type != TYPE_MULTIPART) NameFromType(part_, item, level);
      // A multipart's lines must keep their line ends for boundaries to be found, so any other
      // encoding it declared becomes 8bit.
      if (L.type == TYPE_MULTIPART && L.encoding != ENC_8BIT && L.encoding != ENC_7BIT && L.encoding != ENC_BINARY)
        L.encoding = ENC_8BIT;
      continue;
    }
    std::string_view name, val;
    if (!SplitParameter(item, name, val)) continue;
    if (EqualsNoCase(name, "charset")) {
      std::string_view bare = Unquote(val);
      // Other charsets leave the level's number as it was, but their name is still stored on the
      // part.
      if (EqualsNoCase(bare, "us-ascii")) L.charset = 1;
      else if (EqualsNoCase(bare, "iso-8859-1")) L.charset = 2;
      Current().charset = PlainText(bare, kMaxCharsetLength);
    } else if (EqualsNoCase(name, "id")) {
      partialId_ = HashText(Unquote(val));
    } else if (EqualsNoCase(name, "number")) {
      partialNumber_ = ReadNumber(Unquote(val));
    } else if (EqualsNoCase(name, "total")) {
      partialTotal_ = ReadNumber(Unquote(val));
    } else if (EqualsNoCase(name, "name")) {
      SetFileName(val);
    } else if (EqualsNoCase(name, "boundary")) {
      // The "--" is stored with the boundary so it can be compared directly to the start of a
      // line.
      std::string boundary = "--";
      boundary += Unquote(val);
      if (boundary.size() > kMaxFieldLength) boundary.resize(kMaxFieldLength);
      L.boundary = boundary;
      headerState_ = 0;
    }
  }
  return more ? 1 : 0;
}

// An unknown or missing value counts as binary. Because it tests a prefix, "x-uue" also covers
// "x-uuencode".
void cMime::SetEncoding(std::string_view value, int level) {
  if (level < 0 || level >= kMaxLevels) return;
  std::string_view v = CutValue(value, kMaxHeaderValue);
  int encoding = ENC_BINARY;
  if (StartsWithNoCase(v, "base64")) encoding = ENC_BASE64;
  else if (StartsWithNoCase(v, "quoted-printable")) encoding = ENC_QUOTED_PRINTABLE;
  else if (StartsWithNoCase(v, "8bit")) encoding = ENC_8BIT;
  else if (StartsWithNoCase(v, "7bit")) encoding = ENC_7BIT;
  else if (StartsWithNoCase(v, "binary")) encoding = ENC_BINARY;
  else if (StartsWithNoCase(v, "x-uue")) encoding = ENC_UUENCODE;  // also "x-uuencode"
  cLevel& L = levels_[level];
  if (L.type == TYPE_MULTIPART && encoding != ENC_8BIT && encoding != ENC_7BIT && encoding != ENC_BINARY)
    encoding = ENC_8BIT;
  L.encoding = encoding;
  // Transfer encoding has no parameters, so folded lines after it are not read as a continuation.
  lastHeader_ = 0;
}

int cMime::SetDisposition(std::string_view value, int level) {
  if (level < 0 || level >= kMaxLevels) return 0;
  int more = ApplyDisposition(value);
  // continuation_ 2 sends the next parameter line to ApplyDisposition instead of ApplyContentType.
  continuation_ = more ? 2 : 0;
  lastHeader_ = 2;
  return more;
}

int cMime::ApplyDisposition(std::string_view value) {
  std::string_view v = CutValue(value, kMaxHeaderValue);
  bool more = !v.empty() && v.back() == ';';
  for (std::string_view item : SplitParameters(v)) {
    if (StartsWithNoCase(item, "attachment")) {
      // An attachment is stored as one file and is not expanded, even when its type is
      // message/rfc822.
      Current().inlineMessage = false;
      continue;
    }
    std::string_view name, val;
    if (SplitParameter(item, name, val) && EqualsNoCase(name, "filename")) SetFileName(val);
  }
  return more ? 1 : 0;
}

// continuation_ 0 applies nothing and returns 0. Each call sets continuation_ again from whether
// this line also ends in ";".
int cMime::AddParam(std::string_view line, int level) {
  if (level < 0 || level >= kMaxLevels) return 0;
  int more = 0;
  if (continuation_ == 1) {
    more = ApplyContentType(line, level, true);
    continuation_ = more ? 1 : 0;
  } else if (continuation_ == 2) {
    more = ApplyDisposition(line);
    continuation_ = more ? 2 : 0;
  }
  return more;
}

// The outer quotes are removed, then the value is cut to kMaxMessageName, its encoded words are
// decoded, and it is made into a plain file name. An empty result leaves the part's name as it
// was.
void cMime::SetFileName(std::string_view value) {
  std::string_view v = TrimBlanks(value);
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  if (v.size() > kMaxMessageName) v = v.substr(0, kMaxMessageName);
  std::string decoded = DecodeEncodedWords(v, kMaxMessageName);
  std::string name = PlainFileName(decoded, kMaxMessageName);
  if (!name.empty()) Current().name = name;
}

// "base.ext", or "base_N.ext" with the smallest N from 2 that no other part
// has (any case). One pass over the parts, whatever the names are, so that
// a header repeated many times costs no more than once per line.
std::string cMime::UniqueName(std::string_view base, std::string_view extension, int except) const {
  // Index 1 stands for the bare "base.ext" and index N for "base_N.ext". For names "image.gif" and
  // "IMAGE_2.GIF", taken[1] and taken[2] are set and the result is "image_3.gif".
  bool taken[kMaxParts + 2] = {};
  std::string tail = "." + std::string(extension);
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (static_cast<int>(i) == except) continue;
    std::string_view name = parts_[i].name;
    if (name.size() < base.size() + tail.size() || !StartsWithNoCase(name, base) ||
        !EqualsNoCase(name.substr(name.size() - tail.size()), tail))
      continue;
    std::string_view middle = name.substr(base.size(), name.size() - base.size() - tail.size());
    if (middle.empty()) {
      taken[1] = true;
    } else if (middle.size() >= 2 && middle.size() <= 4 && middle[0] == '_' && middle[1] != '0' &&
               middle.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      int n = ReadNumber(middle.substr(1));
      if (n >= 2 && n <= kMaxParts + 1) taken[n] = true;
    }
  }
  int n = 1;
  while (n <= kMaxParts && taken[n]) ++n;
  if (n == 1) return std::string(base) + tail;
  return std::string(base) + "_" + std::to_string(n) + tail;
}

void cMime::TypeFromData(int part, std::string_view contentType) { NameFromType(part, contentType, level_); }

// With no type, the part's data is sniffed, or it falls back to application/octet-stream. A table
// row names the part and can switch the level to BinHex. Any other type is named from its last "-"
// or "/" piece of at most 3 characters, so "application/x-foo" gives "unknown.foo".
void cMime::NameFromType(int part, std::string_view contentType, int level) {
  if (part < 0 || part >= PartCount()) return;
  cMimePart& p = parts_[static_cast<size_t>(part)];
  std::string sniffed;
  if (contentType.empty()) {
    sniffed = sniffing_ ? SniffContentType(p.data) : std::string("application/octet-stream");
    contentType = sniffed;
  }
  if (const cTypeRow* row = FindType(contentType)) {
    p.name = UniqueName(row->baseName, row->extension, part);
    if (row->encoding == ENC_BINHEX && level >= 0 && level < kMaxLevels) levels_[level].encoding = ENC_BINHEX;
    return;
  }
  size_t cut = contentType.rfind('-');
  if (cut == std::string_view::npos) cut = contentType.rfind('/');
  if (cut == std::string_view::npos) return;
  std::string_view suffix = contentType.substr(cut + 1);
  if (suffix.empty() || suffix.size() > 3) return;
  std::string name = "unknown." + PlainFileName(suffix, 3);
  // "unknown." alone is 8 characters, so a suffix that PlainFileName reduced to nothing sets no
  // name.
  if (name.size() > 8) p.name = name;
}

// ---- body lines ----------------------------------------------------------

int cMime::AddLine(std::string_view line) {
  // Once the last part slot is reached, or nesting got too deep, further lines are ignored and the
  // call still returns 0.
  if (part_ >= kLastPartIndex || saturated_) return 0;
  try {
    std::string_view result;
    if (ProcessLine(line, 0, result) < 0) return -1;
    // Lines read while headerState_ is 0 (preamble and epilogue) are never stored, and neither are
    // lines of a dropped part.
    if (!result.empty() && headerState_ != 0 && part_ < kLastPartIndex && !saturated_ && !partDropped_)
      Current().data.append(result);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// Each depth decodes the line with its own level's encoding and passes the output to the next
// level down, until it reaches level_. `result` then views the data for the current part, or is
// empty when the line was consumed.
int cMime::ProcessLine(std::string_view line, int depth, std::string_view& result) {
  result = {};
  cLevel& L = levels_[depth];
  // A uuencoded block's end line closes the block at any depth, before any decoding.
  if (L.type == TYPE_UUENCODED && IsUuEndLine(line)) {
    EndUuencodedBlock(depth);
    return 0;
  }
  // At the deepest level an attachment's lines skip the scratch buffer and `result`. This is only
  // done in the body and below the message level.
  if (depth > 0 && depth == level_ && headerState_ == 2 && part_ < kLastPartIndex &&
      (L.type == TYPE_OTHER || L.type == TYPE_UUENCODED)) {
    // An attachment's line: decoded straight into its part.
    if (!partDropped_) L.Decoder().DecodeLine(line, Current().data);
    return 0;
  }
  // Each depth has its own scratch buffer. The line being decoded here may be the buffer of the
  // depth above, so sharing one buffer would overwrite the input.
  std::string& decoded = scratch_[depth];
  decoded.clear();
  L.Decoder().DecodeLine(line, decoded);
  if (decoded.empty()) return 0;
  // Once a partial message's number is known, every line is body, and no boundaries are looked
  // for.
  if (partialNumber_ != 0) headerState_ = 2;
  // Inside a uuencoded block no boundaries are checked, so the block's lines go to it until its
  // end line.
  if (depth == 0 && partialNumber_ == 0 && levels_[level_].type != TYPE_UUENCODED) {
    bool consumed = false;
    int r = Boundaries(decoded, consumed);
    if (consumed || saturated_) return r;
  }
  if (headerState_ != 2) return 0;
  if (level_ > depth) {
    // A line too long for the level below causes the whole part to be dropped, not cut.
    if (decoded.size() > kMaxLevelLine) {
      DropCurrentPart(decoded.size());
      return 0;
    }
    return ProcessLine(decoded, depth + 1, result);
  }
  if (L.type == TYPE_UUENCODED) {
    result = decoded;
    return 0;
  }
  // Only plain text is scanned for embedded uuencode; an embedded message is kept as it is for End
  // to expand.
  if (L.type == TYPE_TEXT && !L.message) {
    bool consumed = false;
    EmbeddedUuencode(decoded, depth, result, consumed);
    if (consumed) return 0;
  }
  result = decoded;
  return 0;
}

// The order matters: the current level's boundary opens a part one level deeper, then a closed
// multipart starts new headers, then the outer boundary starts a sibling part or, with "--" after
// it, closes the level.
int cMime::Boundaries(std::string_view decoded, bool& consumed) {
  cLevel& current = levels_[level_];
  if (!current.boundary.empty() && decoded.starts_with(current.boundary)) {
    consumed = true;
    bool alternative = current.alternative;
    FinishPart();
    if (saturated_ || !EnterLevel()) return 0;
    // The new part inherits whether its multipart is an alternative.
    Current().alternative = alternative;
    StartPartHeader();
    return 0;
  }
  // Here the line is not consumed: headerState_ becomes 1 and the same line is read below as the
  // first header line.
  if (levels_[0].boundary.empty() && headerState_ == 0) {
    // After a partial message or a closed multipart: a new part's headers.
    if (!EnterLevel()) {
      consumed = true;
      return 0;
    }
    StartPartHeader();
  }
  if (level_ > 0) {
    cLevel& outer = levels_[level_ - 1];
    if (!outer.boundary.empty() && decoded.starts_with(outer.boundary)) {
      consumed = true;
      FinishPart();
      if (saturated_) return 0;
      // With boundary "--abc", the line "--abc--" closes the multipart and returns one level up
      // into its epilogue, while "--abc" starts the next sibling at the same level.
      if (decoded.substr(outer.boundary.size()).starts_with("--")) {
        levels_[level_].Reset();
        --level_;
        levels_[level_].Reset();
        headerState_ = 0;
        continuation_ = 0;
        lastHeader_ = 0;
      } else {
        levels_[level_].Reset();
        Current().alternative = outer.alternative;
        StartPartHeader();
      }
      return 0;
    }
  }
  if (headerState_ == 0) {
    consumed = true;  // preamble and epilogue
    return 0;
  }
  if (headerState_ == 1) {
    consumed = true;
    ReadPartHeader(decoded);
  }
  return 0;
}

void cMime::StartPartHeader() {
  headerState_ = 1;
  continuation_ = 0;
  lastHeader_ = 0;
  uuState_ = 0;
}

// A multipart keeps its line ends, so the empty line that ends a header is "\r\n" or "\n". Any
// line shorter than 3 bytes ends the header and starts the body.
void cMime::ReadPartHeader(std::string_view decoded) {
  if (decoded.size() < 3) {
    headerState_ = 2;
    continuation_ = 0;
    lastHeader_ = 0;
    return;
  }
  std::string_view line = decoded.substr(0, decoded.find_first_of("\r\n"));
  // A folded line after Content-Type or Content-Disposition goes on with that header's parameters,
  // even if the line before did not end in ";".
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && lastHeader_ != 0) {
    // A folded line goes on with the value above it, ";" or not.
    continuation_ = lastHeader_;
    AddParam(line, level_);
    return;
  }
  std::string_view value;
  if (HeaderValue(line, "Content-Type:", value)) {
    SetContentType(value, level_);
  } else if (HeaderValue(line, "Content-Disposition:", value)) {
    SetDisposition(value, level_);
  } else if (HeaderValue(line, "Content-Transfer-Encoding:", value)) {
    SetEncoding(value, level_);
  } else if (HeaderValue(line, "Content-Description:", value)) {
    // A description has no parameters that are read, so its folded lines are ignored.
    lastHeader_ = 0;
  } else if (HeaderValue(line, "Content-Base:", value)) {
    levels_[level_].base = PlainText(TrimBlanks(value), kMaxFieldLength);
    lastHeader_ = 0;
  } else if (HeaderValue(line, "Content-Location:", value)) {
    Current().location = PlainText(TrimBlanks(value), kMaxFieldLength);
    // A part with a location or an ID may be pointed to from another part, and stays marked once
    // either is set.
    Current().referenced = Current().referenced || !Current().location.empty();
    lastHeader_ = 0;
  } else if (HeaderValue(line, "Content-ID:", value)) {
    Current().contentId = PlainText(TrimBlanks(value), kMaxFieldLength);
    Current().referenced = Current().referenced || !Current().contentId.empty();
    lastHeader_ = 0;
  } else if (continuation_ != 0) {
    AddParam(line, level_);
  } else {
    lastHeader_ = 0;
  }
}

// Beyond the last level, saturated_ stops AddLine for the rest of the message.
bool cMime::EnterLevel() {
  if (level_ + 1 >= kMaxLevels) {
    saturated_ = true;  // too deep: nothing more of this message is read
    return false;
  }
  ++level_;
  levels_[level_].Reset();
  return true;
}

// A part missing a line is no longer the part that was sent (a file with a
// hole in it): it is dropped whole, and said so, rather than stored broken;
// the message's other parts are read on.
void cMime::DropCurrentPart(size_t lineLength) {
  // The part is logged only once, however many long lines it has.
  if (partDropped_) return;
  partDropped_ = true;
  LogTrace("cMime: a line of %zu bytes in part %i is longer than %zu bytes; the part is dropped", lineLength,
           part_ + 1, kMaxLevelLine);
}

// Clearing the dropped part's data makes FinishPart and End treat it as empty, so its slot is
// reused or removed.
void cMime::ForgetDroppedPart() {
  if (!partDropped_) return;
  partDropped_ = false;
  if (part_ < kLastPartIndex) Current().data.clear();
}

// A part with data moves on to a new slot. An empty part keeps its slot with the description
// cleared. At the last slot, data stays in it and AddLine takes no more lines.
void cMime::FinishPart() {
  ForgetDroppedPart();
  if (part_ < kLastPartIndex && headerState_ == 2) {
    // A soft line break left dangling belongs to the part it was in.
    levels_[level_].quoted.Flush(Current().data);
  }
  if (!Current().data.empty()) {
    if (part_ < kLastPartIndex) {
      ++part_;
      parts_.emplace_back();
    }
  } else {
    Current().ClearDescription();
  }
}

// The text after a uuencoded block goes into a new part named "object<N>.<ext>". N is that part's
// number counting from 1, and ext is taken from the part before the block, "txt" when it has none.
// With the text at part 0 and the block at part 1, the new part is "object3" with the text part's
// extension.
void cMime::EndUuencodedBlock(int depth) {
  ForgetDroppedPart();
  std::string extension = "txt";
  if (part_ > 0) {
    const std::string& before = parts_[static_cast<size_t>(part_ - 1)].name;
    size_t dot = before.rfind('.');
    if (dot != std::string::npos && dot + 1 < before.size()) extension = before.substr(dot + 1);
  }
  int number = part_ + 2;
  levels_[depth].Reset();
  level_ = depth > 0 ? depth - 1 : 0;
  if (part_ < kLastPartIndex) {
    ++part_;
    parts_.emplace_back();
    char name[kMaxNameLength + 1];
    std::snprintf(name, sizeof name, "object%i.%s", number, extension.c_str());
    Current().name = name;
  }
}

bool cMime::OpenUuencodedBlock() {
  if (!EnterLevel()) return false;
  levels_[level_].type = TYPE_UUENCODED;
  levels_[level_].encoding = ENC_UUENCODE;
  Current().uuencoded = true;
  // uuState_ 2 marks a block that is open, 1 a "cut here" mark with no block yet, and 0 neither.
  uuState_ = 2;
  return true;
}

// Only the "cut here" mark, the begin line, the first line of a block without a begin line, and an
// "END ... cut here" line are consumed. Any other line is left for the caller to store.
void cMime::EmbeddedUuencode(std::string_view decoded, int depth, std::string_view& result, bool& consumed) {
  std::string_view text = TrimTrailing(decoded);
  if (StartsWithNoCase(text, "BEGIN") && ContainsNoCase(text.substr(0, 79), "cut here")) {
    uuState_ = 1;
    consumed = true;
    return;
  }
  std::string_view fileName;
  if (IsUuBeginLine(text, fileName)) {
    consumed = true;
    std::string name = PlainFileName(fileName, kMaxMessageName);
    FinishPart();
    if (saturated_ || part_ >= kLastPartIndex) return;
    Current().ClearDescription();
    if (!OpenUuencodedBlock()) return;
    if (!name.empty()) Current().name = name;
    return;
  }
  // A full uuencoded line carries 45 bytes, which gives the length character "M" and 61 characters
  // with no spaces.
  if (uuState_ == 1 && text.size() > 60 && text.front() == 'M' && text.find(' ') == std::string_view::npos) {
    // A block without a "begin" line after a "cut here" mark.
    consumed = true;
    FinishPart();
    if (saturated_ || part_ >= kLastPartIndex) return;
    Current().ClearDescription();
    if (!OpenUuencodedBlock()) return;
    // The first line is decoded into the new level's buffer, because `result` must outlive this
    // call.
    std::string& out = scratch_[level_];
    out.clear();
    levels_[level_].uu.DecodeLine(text, out);
    result = out;
    return;
  }
  if (uuState_ == 2 && StartsWithNoCase(text, "END")) {
    uuState_ = 0;
    if (ContainsNoCase(text, "cut here")) consumed = true;
  }
}

// ---- finishing -----------------------------------------------------------

int cMime::End(std::string_view defaultName, int depth) {
  try {
    ForgetDroppedPart();
    if (part_ < kLastPartIndex && headerState_ == 2) levels_[level_].quoted.Flush(Current().data);
    for (size_t i = 0; i < parts_.size(); ++i) {
      cMimePart& p = parts_[i];
      if (p.data.empty() || !p.name.empty()) continue;
      if (partialNumber_ != 0) {
        char name[32];
        std::snprintf(name, sizeof name, "part%i.dat", partialNumber_);
        p.name = name;
      } else {
        // Only the first part takes the default name; later unnamed parts are "object.bin", to be
        // named by type below.
        p.name = i > 0 ? "object.bin" : PlainFileName(defaultName, kMaxNameLength);
      }
    }
    for (size_t i = 0; i < parts_.size();) {
      if (parts_[i].name.find(".bin") != std::string::npos) {
        // A ".bin" part of 2 bytes or less, such as a lone line end, is removed. The rest are
        // named again from sniffing, with level -1 so no level's encoding is changed.
        if (parts_[i].data.size() <= 2) {
          parts_.erase(parts_.begin() + static_cast<long>(i));
          continue;
        }
        NameFromType(static_cast<int>(i), {}, -1);
      }
      ++i;
    }
    // Parts that never got data are of no use to anyone.
    std::erase_if(parts_, [](const cMimePart& p) { return p.data.empty(); });
    if (ExpandEmbeddedMessages(defaultName, depth) < 0) return -1;
    RewriteContentIds();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  part_ = parts_.empty() ? 0 : PartCount() - 1;
  if (parts_.empty()) parts_.emplace_back();  // keeps Current() valid; it has no data
  return 0;
}

int cMime::ExpandEmbeddedMessages(std::string_view defaultName, int depth) {
  // Each embedded level reads its message once more; a bounded depth keeps
  // the whole linear in the size of the message.
  if (depth + 1 >= kMaxLevels) return 0;
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (!parts_[i].inlineMessage) continue;
    std::vector<cMimePart> replacement;
    if (ExpandOne(i, defaultName, depth, replacement) < 0) return -1;
    // The message part is replaced by its header part, and the nested parts are inserted after it
    // only while fewer than kMaxParts parts exist. `i` then skips the inserted parts, whose own
    // messages the nested End already expanded.
    parts_[i] = std::move(replacement[0]);
    size_t at = i + 1;
    for (size_t k = 1; k < replacement.size() && parts_.size() < kMaxParts; ++k)
      parts_.insert(parts_.begin() + static_cast<long>(at++), std::move(replacement[k]));
    i = at - 1;
  }
  return 0;
}

// The embedded message is read by a separate cMime with the same sniffing setting. Its header
// lines are shown, with encoded words decoded, in a "header<depth+2>.txt" part, and its type and
// encoding are applied to the nested level 0.
int cMime::ExpandOne(size_t index, std::string_view defaultName, int depth, std::vector<cMimePart>& replacement) {
  const std::string& message = parts_[index].data;
  cMime nested(sniffing_);
  cMimePart header;
  header.headerPart = true;
  char name[32];
  std::snprintf(name, sizeof name, "header%i.txt", depth + 2);
  header.name = name;

  auto applyHeader = [&](const std::string& logical) {
    std::string shown = DecodeEncodedWords(logical, kWordBuffer - 1);
    header.data += TrimTrailingBlanks(shown);
    header.data += "\r\n";
    std::string_view value;
    if (HeaderValue(logical, "Mime-Version:", value)) {
    } else if (HeaderValue(logical, "Content-Type:", value)) {
      nested.SetContentType(value, 0);
    } else if (HeaderValue(logical, "Content-Transfer-Encoding:", value)) {
      nested.SetEncoding(value, 0);
    } else if (nested.Continuation() != 0) {
      nested.AddParam(logical, 0);
    }
  };

  std::string logical;
  bool inHeader = true, haveLogical = false;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    if (end == std::string::npos) end = message.size();
    std::string_view line(message.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!inHeader) {
      if (nested.AddLine(line) < 0) return -1;
      continue;
    }
    if (line.empty()) {
      if (haveLogical) applyHeader(logical);
      inHeader = false;
      continue;
    }
    if ((line.front() == ' ' || line.front() == '\t') && haveLogical) {
      // A fold that would exceed kMaxLevelLine is dropped, and the line read so far is kept.
      if (logical.size() + line.size() <= kMaxLevelLine) logical += line;
      continue;
    }
    if (haveLogical) applyHeader(logical);
    logical.assign(line);
    haveLogical = true;
  }
  if (inHeader && haveLogical) applyHeader(logical);
  // depth + 1 lets the nested End expand its own embedded messages until kMaxLevels is reached.
  if (nested.End(defaultName, depth + 1) < 0) return -1;
  replacement.push_back(std::move(header));
  for (cMimePart& p : nested.TakeParts())
    if (!p.data.empty()) replacement.push_back(std::move(p));
  return 0;
}

// In ".htm" and ".html" parts, "cid:X" is replaced by the name of the part whose Content-ID is
// "<X>" or "X", after percent decoding. For example, src="cid:img1" with a part "image.gif" whose
// ID is "<img1>" becomes src="image.gif".
void cMime::RewriteContentIds() {
  for (cMimePart& html : parts_) {
    size_t dot = html.name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view extension = std::string_view(html.name).substr(dot + 1);
    if (!EqualsNoCase(extension, "htm") && !EqualsNoCase(extension, "html")) continue;
    const std::string& in = html.data;
    std::string out;
    bool changed = false;
    size_t copied = 0;
    for (size_t at = FindNoCase(in, "cid:", 0); at != std::string::npos; at = FindNoCase(in, "cid:", at)) {
      size_t start = at + 4;
      size_t end = in.find_first_of(" >=\"'\r\n\t", start);
      if (end == std::string::npos) end = in.size();
      at = end;
      // `at` has already moved past the reference, so an empty reference or one longer than 97
      // bytes is skipped and the search goes on after it.
      if (end - start > 97 || end == start) continue;
      std::string reference = DecodePercent(std::string_view(in).substr(start, end - start));
      const cMimePart* target = nullptr;
      for (const cMimePart& p : parts_) {
        if (p.contentId.empty()) continue;
        std::string_view id = p.contentId;
        if (id.size() == reference.size() + 2 && id.front() == '<' && id.back() == '>' &&
            id.substr(1, reference.size()) == reference) {
          target = &p;
          break;
        }
        if (id == reference) {
          target = &p;
          break;
        }
      }
      if (!target || target->name.empty()) continue;
      // The "cid:" prefix is dropped along with the reference.
      out.append(in, copied, start - 4 - copied);
      out += target->name;
      copied = end;
      changed = true;
    }
    if (!changed) continue;
    out.append(in, copied, std::string::npos);
    html.data = std::move(out);
  }
}

// ---- encoded words -------------------------------------------------------

int cMime::DecodeWords(std::string& text, bool continuation) {
  if (!continuation) heldWords_.clear();
  std::string result = heldWords_;
  // Once the held text reaches kWordHeldLimit, further lines add nothing to it.
  if (heldWords_.size() < kWordHeldLimit) result += DecodeEncodedWords(text, kWordBuffer - 1 - heldWords_.size());
  if (result.size() > kWordBuffer - 1) result.resize(kWordBuffer - 1);
  while (!result.empty() && result.back() == ' ') result.pop_back();
  if (continuation && !result.empty() && result.back() == ',') {
    heldWords_ = std::move(result);
    return 1;
  }
  heldWords_.clear();
  text = std::move(result);
  return 0;
}

// The buffer is read up to `size` bytes even with no terminator. When 1 is returned, the buffer is
// left as it was.
int cMime::DecodeWords(char* text, size_t size, bool continuation) {
  if (!text || size == 0) return 0;
  std::string value(text, strnlen(text, size));
  if (DecodeWords(value, continuation)) return 1;
  size_t n = std::min(value.size(), size - 1);
  std::copy_n(value.data(), n, text);
  text[n] = '\0';
  return 0;
}

}  // namespace mime
