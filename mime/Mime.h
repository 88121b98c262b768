// cMime: turns a fetched message - a LysKOM text with a MIME body, a letter,
// a news article - into a list of parts, each with a file name, its decoded
// bytes and a few flags, which the clients store as objects of the text.
//
// Use:
//   cMime mime;                        // once per client; large
//   mime.Reset();
//   // the message's own header lines, on level 0:
//   mime.SetContentType(value, 0);     // nonzero: parameters continue
//   mime.SetEncoding(value, 0);
//   mime.AddParam(line, 0);            // a line while a value continues
//   // the body, line by line, without line ends:
//   if (mime.AddLine(line) < 0) ...    // "Out of memory"
//   if (mime.End("mail.txt") < 0) ...
//   for (int i = 0; i < mime.PartCount(); ++i) store(mime.Part(i));
//   mime.Free();
//
// Limits, all explicit: 20 nesting levels; 100 parts, of which parsing fills
// at most 99 (then further parts are not opened and further lines ignored);
// part names 255 characters (99 from a message), content ids, locations,
// bases and boundaries 99; a line handed from one level to the next 131071
// bytes (a longer one cannot be decoded whole: the part it belongs to is
// dropped, with a line in the trace log, and the rest of the message is read
// as usual). Everything read from a message is bounded; the work is linear
// in the size of the message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mime/Codecs.h"

namespace mime {

constexpr int kMaxLevels = 20;
constexpr int kMaxParts = 100;
constexpr int kLastPartIndex = kMaxParts - 1;  // 99: parsing stops here
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxMessageName = 99;       // a name taken from a message
constexpr size_t kMaxFieldLength = 99;       // content id, location, base, boundary
constexpr size_t kMaxCharsetLength = 39;
constexpr size_t kMaxHeaderValue = 199;      // a Content-Type value looked at
constexpr size_t kMaxLevelLine = 131071;     // a decoded line passed to a deeper level
constexpr size_t kWordBuffer = 131072;       // DecodeWords' work buffer
constexpr size_t kWordHeldLimit = 130952;    // held text beyond which nothing is added

// Level types.
enum LevelType : int {
  TYPE_TEXT = 1,       // text, message/rfc822 or not yet known
  TYPE_PARTIAL = 2,    // message/partial
  TYPE_MULTIPART = 3,
  TYPE_OTHER = 4,
  TYPE_UUENCODED = 6,  // an embedded uuencoded block
};

// Object flags of a part as the store keeps them.
enum PartFlag : uint32_t {
  PART_HEADER = 0x1,       // the header lines of an embedded message
  PART_ALTERNATIVE = 0x2,  // one of a multipart/alternative
  PART_REFERENCED = 0x4,   // has a content id or a location
};

struct cMimePart {
  std::string data;
  std::string name;       // plain file name, never a path
  std::string contentId;  // "<...>" as written
  std::string location;
  std::string charset;    // the declared charset, as written ("" when none)
  bool alternative = false;
  bool referenced = false;
  bool inlineMessage = false;
  bool headerPart = false;
  bool uuencoded = false;

  uint32_t Flags() const {
    uint32_t flags = 0;
    if (headerPart) flags |= PART_HEADER;
    if (alternative) flags |= PART_ALTERNATIVE;
    if (referenced) flags |= PART_REFERENCED;
    return flags;
  }
  void ClearDescription();  // everything but the data
};

class cMime {
 public:
  // sniffing: 1 names parts without a declared type from their data, 0 calls
  // them application/octet-stream, -1 asks the setting "Settings"/"UseIE".
  explicit cMime(int sniffing = -1);
  ~cMime();
  cMime(const cMime&) = delete;
  cMime& operator=(const cMime&) = delete;

  void Reset();
  int SetContentType(std::string_view value, int level);
  void SetEncoding(std::string_view value, int level);
  int SetDisposition(std::string_view value, int level);
  int AddParam(std::string_view line, int level);
  // One body line without its line end; -1 on memory exhaustion or a line too
  // long to hand to a deeper level.
  int AddLine(std::string_view line);
  // Finishes the parts; -1 on memory exhaustion.
  int End(std::string_view defaultName, int depth = 0);
  // RFC 2047 decoding of a header value, in place in a buffer of `size` bytes.
  // With continuation, a result ending in "," is held for the next call and
  // the call returns nonzero without touching the buffer.
  int DecodeWords(char* text, size_t size, bool continuation);
  int DecodeWords(std::string& text, bool continuation);
  void Free();

  int PartCount() const { return static_cast<int>(parts_.size()); }
  const cMimePart& Part(int index) const { return parts_[static_cast<size_t>(index)]; }
  const std::string& PartName(int index) const { return Part(index).name; }
  const std::string& PartData(int index) const { return Part(index).data; }
  size_t PartSize(int index) const { return Part(index).data.size(); }
  uint32_t PartFlags(int index) const { return Part(index).Flags(); }
  // Moves the parts out (after End), leaving none.
  std::vector<cMimePart> TakeParts();

  // State the clients look at.
  int Continuation() const { return continuation_; }  // 0 none, 1 Content-Type, 2 Content-Disposition
  int PartialNumber() const { return partialNumber_; }
  int PartialTotal() const { return partialTotal_; }
  uint32_t PartialId() const { return partialId_; }
  int CurrentLevel() const { return level_; }
  int HeaderState() const { return headerState_; }
  int LevelType(int level) const { return levels_[level].type; }
  int LevelEncoding(int level) const { return levels_[level].encoding; }
  int LevelCharset(int level) const { return levels_[level].charset; }
  const std::string& LevelBoundary(int level) const { return levels_[level].boundary; }
  const std::string& LevelBase(int level) const { return levels_[level].base; }
  bool Saturated() const { return saturated_; }

  // The name a content type gives a part (the table's name made unique, or
  // "unknown.ext"); empty contentType: the data decides. Exposed for tests.
  void TypeFromData(int part, std::string_view contentType);

 private:
  struct cLevel {
    int type = TYPE_TEXT;
    int encoding = ENC_7BIT;
    bool alternative = false;
    bool message = false;  // message/rfc822: its lines are a message, not text
    int charset = 1;
    std::string boundary;
    std::string base;
    // One decoder of each kind, so that every level keeps its own state.
    cBase64Decoder base64;
    cQuotedPrintableDecoder quoted;
    cUuDecoder uu;
    cPlainDecoder plain{false};
    cPlainDecoder binary{true};
    cBinHexDecoder binhex;
    void Reset();
    cLineDecoder& Decoder();
  };

  int ProcessLine(std::string_view line, int depth, std::string_view& result);
  int Boundaries(std::string_view decoded, bool& consumed);
  void ReadPartHeader(std::string_view decoded);
  void StartPartHeader();
  int ApplyContentType(std::string_view value, int level, bool continued);
  int ApplyDisposition(std::string_view value);
  void EmbeddedUuencode(std::string_view decoded, int depth, std::string_view& result, bool& consumed);
  bool OpenUuencodedBlock();
  void EndUuencodedBlock(int depth);
  void FinishPart();
  void DropCurrentPart(size_t lineLength);
  void ForgetDroppedPart();
  bool EnterLevel();
  void SetFileName(std::string_view value);
  void NameFromType(int part, std::string_view contentType, int level);
  std::string UniqueName(std::string_view base, std::string_view extension, int except) const;
  cMimePart& Current() { return parts_[static_cast<size_t>(part_)]; }
  int ExpandEmbeddedMessages(std::string_view defaultName, int depth);
  int ExpandOne(size_t index, std::string_view defaultName, int depth, std::vector<cMimePart>& replacement);
  void RewriteContentIds();

  int sniffing_;
  std::unique_ptr<cLevel[]> levels_;
  std::vector<cMimePart> parts_;
  int level_ = 0;
  int part_ = 0;
  int headerState_ = 2;
  int continuation_ = 0;
  int lastHeader_ = 0;  // 1 Content-Type, 2 Content-Disposition: folded lines continue it
  uint32_t partialId_ = 0;
  int partialNumber_ = 0;
  int partialTotal_ = 0;
  int uuState_ = 0;  // 0 none, 1 after a "cut here" line, 2 inside a block
  bool saturated_ = false;
  bool partDropped_ = false;  // the current part met a line too long to pass on
  std::string scratch_[kMaxLevels];  // decoded line of each depth, reused
  std::string heldWords_;            // DecodeWords' text held for continuation
};

}  // namespace mime
