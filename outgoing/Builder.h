// The outgoing message builder: how a stored text with its parts becomes the
// MIME body lines a client sends (or the export writes), plus the small
// pieces the clients put into their own header lines: the message
// identifier, the boundary text, the content-type name.
//
// The line stream of one text, as cMimeWriter gives it part by part:
//   single part:  the part's data, encoded line by line; nothing else.
//   two or more:  for each part a boundary line, its own header lines
//                 (Content-Location for referenced parts, Content-Type,
//                 Content-Transfer-Encoding), an empty line and its data;
//                 alternative parts (object flag bit 1) of an alternative
//                 text share a nested multipart/alternative group with its
//                 own boundary; the last part ends with the closing
//                 boundary lines.
// Everything here works on memory only; cCmd (Cmd.h) reads the store and
// feeds it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace outgoing {

// Object flags of a part (TABLE_OBJECT offset 0).
enum ObjectFlag : uint32_t {
    OBJECT_HEADER = 0x1,       // the text's raw header lines ("header.txt")
    OBJECT_ALTERNATIVE = 0x2,  // one of a set of alternatives
    OBJECT_RELATED = 0x4,      // referred to by another part (Content-Location)
};

constexpr size_t kBoundaryCap = 80;  // a boundary text is at most 79 characters

// A value that goes into a header line: carriage returns and line feeds
// become blanks, so no value can end a header line or start a new one.
std::string HeaderValue(std::string_view value);
// A name inside a quoted header parameter: as HeaderValue, and a double
// quote becomes a single one so the parameter cannot end early.
std::string QuotedParameter(std::string_view value);

// "Orbalux---%i-%04X%04X--%04X%04X-----Orbalux": the counter and four
// values, printed in the reverse of the order in which they were drawn.
std::string FormatBoundary(int counter, const uint16_t drawn[4]);
// A boundary with four fresh values from the program's random source.
std::string NewBoundary(int counter);

// The message identifier of an outgoing letter or article. With a LysKOM
// person number (>= 0): "<Orbalux.%lx.%lx.%x@%s>" (time, person, random);
// without: "<Orbalux.%lx.%x.%x@%s>" (time, two random values). The host is
// made header-safe.
std::string FormatMessageId(int64_t time, long personNumber, uint32_t random1, uint32_t random2,
                            std::string_view host);
// The same with random values drawn from the program's random source.
std::string NewMessageId(int64_t time, long personNumber, std::string_view host);

// The content-type name of a text: one part "text/html" (HTML body) or
// "text/plain"; several "multipart/related" (alternative or related parts)
// or "multipart/mixed".
std::string ContentTypeName(int parts, bool html, bool alternative, bool related);

// The extension of a part's name: the text after the last full stop,
// trailing full stops ignored, lower-cased; "" when there is none.
std::string NameExtension(std::string_view name);
// The encoding of a part (outgoing::Encoding): 8-bit for the header block,
// "txt" and "html" parts quoted-printable or 8-bit, everything else base64.
int PartEncoding(uint32_t objectFlags, std::string_view name, bool quotedPrintable);

// "Date: 05 Jan 2026 13:04:05 GMT" style text of a time (bit 31 ignored), UTC.
std::string FormatGmtDate(uint32_t time);

// One part of a text as the writer sees it: its header fields; the data are
// given to the writer when the part's turn comes.
struct cPartInfo {
    uint32_t flags = 0;
    std::string name;
};

// ConvertObject: the line stream of one text, one line per call.
//
// Method: a text with two or more parts is written as multipart with one
// state per kind of line (boundary, group opening, part headers, data,
// group closing, closing). Boundaries are kept per nesting level; level 0 is
// the outer one, an open alternative group is level 1. The header-block
// object is never wrapped: it comes out as 8-bit lines only.
class cMimeWriter {
public:
    // Starts a text. The outer boundary is drawn when there are two or more
    // parts (counter 1). quotedPrintable: "txt"/"html" parts go out as
    // quoted-printable instead of 8-bit.
    void BeginText(std::vector<cPartInfo> parts, bool quotedPrintable);
    // Starts part `index` with its data (after the text's last part: none).
    void BeginPart(int index, std::string data);
    // The next line of the current part (without line end): true with a
    // line, false when the part is done. lineSize bounds 8-bit lines.
    bool NextLine(std::string& line, size_t lineSize);

    int PartCount() const { return int(parts_.size()); }
    bool Multipart() const { return parts_.size() >= 2; }
    bool Alternative() const { return alternative_; }
    bool Related() const { return related_; }
    // The outer boundary ("" for a single part).
    const std::string& OuterBoundary() const { return boundaries_[0]; }
    int PartEncodingOf(int index) const;
    const cPartInfo& Part(int index) const { return parts_[size_t(index)]; }
    // The data of the current part, after BeginPart (for the LysKOM line).
    const std::string& PartData() const { return data_; }

private:
    enum State {
        S_BOUNDARY, S_GROUP_TYPE, S_GROUP_BOUNDARY_PARAM, S_GROUP_EMPTY, S_GROUP_BOUNDARY,
        S_LOCATION, S_TYPE, S_ENCODING, S_EMPTY, S_DATA, S_GROUP_CLOSE, S_CLOSE_EMPTY,
        S_CLOSE, S_DONE,
    };
    bool PartHasFlag(int index, uint32_t flag) const;
    bool MoreWrappedPartsAfter(int index) const;
    bool NextWrappedIsAlternative(int index) const;
    bool StepMultipart(std::string& line, size_t lineSize);
    State AfterData();

    std::vector<cPartInfo> parts_;
    bool quotedPrintable_ = false;
    bool alternative_ = false;
    bool related_ = false;
    int index_ = -1;
    std::string data_;
    size_t position_ = 0;
    int encoding_ = 0;
    bool wrapped_ = false;
    State state_ = S_DONE;
    int level_ = 0;
    int counter_ = 0;
    std::string boundaries_[2];
};

}  // namespace outgoing
