// The outgoing builder's pieces that need no store: identifiers, boundaries,
// content types, part encodings and the multipart line writer.
#include "outgoing/Builder.h"

#include <cctype>
#include <cstdio>

#include "app/Hooks.h"
#include "mime/Types.h"
#include "outgoing/Encoders.h"

namespace outgoing {

// Copies the value and replaces each carriage return or line feed with a blank, so the length
// stays the same: "a\r\nb" becomes "a  b". Other control characters pass through unchanged.
std::string HeaderValue(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// Runs HeaderValue first, then turns each double quote into a single quote, so `say "hi"` becomes
// `say 'hi'` and cannot close the surrounding name="..." parameter early.
std::string QuotedParameter(std::string_view value) {
    std::string out = HeaderValue(value);
    for (char& c : out)
        if (c == '"') c = '\'';
    return out;
}

// Each value is printed as four zero-padded upper-case hex digits, drawn[3] first. For example,
// drawn {1, 2, 3, 4} gives the middle "-00040003--00020001-". The buffer has 40 characters of room
// beyond the cap, so a long counter still formats in full before the cut.
std::string FormatBoundary(int counter, const uint16_t drawn[4]) {
    char buf[kBoundaryCap + 40];
    std::snprintf(buf, sizeof buf, "Orbalux---%i-%04X%04X--%04X%04X-----Orbalux", counter, unsigned(drawn[3]),
                  unsigned(drawn[2]), unsigned(drawn[1]), unsigned(drawn[0]));
    // Keeps at most kBoundaryCap - 1 characters, which is the 79-character limit declared in the
    // header. Shorter texts are returned whole.
    return std::string(buf).substr(0, kBoundaryCap - 1);
}

std::string NewBoundary(int counter) {
    uint16_t drawn[4];
    // sizeof drawn is 8 bytes, so all four 16-bit values are filled by one draw.
    FillRandom(drawn, sizeof drawn);
    return FormatBoundary(counter, drawn);
}

// Only the low 32 bits of time are printed, in lower-case hex. With personNumber >= 0, random2 is
// not used. For example, time 0x10, person 5, random1 0xab and host "h" give an identifier ending
// ".10.5.ab@h>". A negative person prints random1 and random2 instead.
std::string FormatMessageId(int64_t time, long personNumber, uint32_t random1, uint32_t random2,
                            std::string_view host) {
    char buf[80];
    if (personNumber >= 0)
        std::snprintf(buf, sizeof buf, "<Orbalux.%lx.%lx.%x", (unsigned long)(uint32_t(time)),
                      (unsigned long)personNumber, unsigned(random1));
    else
        std::snprintf(buf, sizeof buf, "<Orbalux.%lx.%x.%x", (unsigned long)(uint32_t(time)), unsigned(random1),
                      unsigned(random2));
    // snprintf bounds the fixed part to 79 characters. The host is appended afterwards with no
    // length bound.
    std::string id = buf;
    // HeaderValue runs first, so a CR or LF in the host becomes a blank and then an underscore in
    // the loop below.
    std::string safeHost = HeaderValue(host);
    // A blank or bracket would end the identifier early on the other side.
    for (char& c : safeHost)
        if (c == ' ' || c == '\t' || c == '<' || c == '>') c = '_';
    return id + "@" + safeHost + ">";
}

std::string NewMessageId(int64_t time, long personNumber, std::string_view host) {
    uint32_t values[2];
    // Both values are drawn every time, even though random2 only reaches the identifier when
    // personNumber is negative.
    FillRandom(values, sizeof values);
    return FormatMessageId(time, personNumber, values[0], values[1], host);
}

std::string ContentTypeName(int parts, bool html, bool alternative, bool related) {
    // Counts below 2, including 0, give a text type chosen by html. Two or more give
    // "multipart/related" if either flag is set, so an alternative text is also labelled related
    // at the top level. The writer nests its alternative group inside that.
    if (parts < 2) return html ? "text/html" : "text/plain";
    return alternative || related ? "multipart/related" : "multipart/mixed";
}

std::string NameExtension(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string ext(name.substr(dot + 1));
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

int PartEncoding(uint32_t objectFlags, std::string_view name, bool quotedPrintable) {
    // The header flag wins over the name, so a header block named "x.png" still goes out as 8-bit.
    // Only the exact extensions "txt" and "html" are text. "page.htm" goes out as base64.
    if (objectFlags & OBJECT_HEADER) return ENCODING_8BIT;
    std::string ext = NameExtension(name);
    if (ext == "txt" || ext == "html") return quotedPrintable ? ENCODING_QUOTED_PRINTABLE : ENCODING_8BIT;
    return ENCODING_BASE64;
}

std::string FormatGmtDate(uint32_t time) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Bit 31 is masked off, so the value is read as seconds since 1970 in the range 0 to 2^31-1.
    // gmtime_r fills tm in UTC, and tm_year counts from 1900. Time 0 gives "01 Jan 1970 00:00:00
    // GMT", with no weekday and no "Date: " prefix.
    time_t t = time_t(time & 0x7FFFFFFFu);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02i %s %04i %02i:%02i:%02i GMT", tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// ---- cMimeWriter ----------------------------------------------------------

void cMimeWriter::BeginText(std::vector<cPartInfo> parts, bool quotedPrintable) {
    parts_ = std::move(parts);
    quotedPrintable_ = quotedPrintable;
    int alternatives = 0;
    related_ = false;
    for (const auto& p : parts_) {
        if (p.flags & OBJECT_ALTERNATIVE) ++alternatives;
        if (p.flags & OBJECT_RELATED) related_ = true;
    }
    // A text is only alternative when more than one part is flagged as an alternative. Parts
    // {plain alt, html alt, image} give true. Parts {plain alt, image} give false, and the flagged
    // part is then written as an ordinary part.
    alternative_ = parts_.size() >= 2 && alternatives > 1;
    if (parts_.size() < 2) related_ = false;
    level_ = 0;
    counter_ = 0;
    boundaries_[0].clear();
    boundaries_[1].clear();
    // The counter restarts for each text, so the outer boundary uses counter 1. A nested group
    // draws the next number when its first alternative part opens it.
    if (parts_.size() >= 2) boundaries_[0] = NewBoundary(++counter_);
    // With index_ at -1, NextLine returns false until the first BeginPart.
    index_ = -1;
    state_ = S_DONE;
}

bool cMimeWriter::PartHasFlag(int index, uint32_t flag) const {
    // The index is range-checked: an index outside parts_ yields false instead of reading past the
    // vector.
    return index >= 0 && index < int(parts_.size()) && (parts_[size_t(index)].flags & flag);
}

int cMimeWriter::PartEncodingOf(int index) const {
    // There is no range check here. The index must name an existing part.
    const cPartInfo& p = parts_[size_t(index)];
    return PartEncoding(p.flags, p.name, quotedPrintable_);
}

// Whether a part that is wrapped in boundaries follows `index`: the header
// block never is, so it does not keep the closing boundary away.
bool cMimeWriter::MoreWrappedPartsAfter(int index) const {
    // Header parts are written without boundaries, so they are skipped. For parts {body, header}
    // and index 0 the result is false, and the closing boundary follows the body directly.
    for (size_t i = size_t(index) + 1; i < parts_.size(); ++i)
        if (!(parts_[i].flags & OBJECT_HEADER)) return true;
    return false;
}

bool cMimeWriter::NextWrappedIsAlternative(int index) const {
    // Only the first wrapped part after index is examined. Its alternative flag decides whether an
    // open group stays open for it.
    for (size_t i = size_t(index) + 1; i < parts_.size(); ++i)
        if (!(parts_[i].flags & OBJECT_HEADER)) return parts_[i].flags & OBJECT_ALTERNATIVE;
    return false;
}

void cMimeWriter::BeginPart(int index, std::string data) {
    index_ = index;
    data_ = std::move(data);
    position_ = 0;
    // PartEncodingOf has no range check, so index must be a valid part. position_ at 0 makes
    // EncodeLine start from the beginning of the new data.
    encoding_ = PartEncodingOf(index);
    wrapped_ = Multipart() && !PartHasFlag(index, OBJECT_HEADER);
    // Single-part texts and the header block skip the state machine: NextLine then hands out
    // encoded data lines only.
    state_ = wrapped_ ? S_BOUNDARY : S_DATA;
}

cMimeWriter::State cMimeWriter::AfterData() {
    // At level 0 the part ends bare if another wrapped part follows; otherwise the outer closing
    // boundary comes next, with no empty line before it.
    if (level_ == 0) return MoreWrappedPartsAfter(index_) ? S_DONE : S_CLOSE;
    // Inside a group, level_ stays 1 and the group stays open only when the next wrapped part is
    // also an alternative. Otherwise the group is closed.
    if (MoreWrappedPartsAfter(index_) && NextWrappedIsAlternative(index_)) return S_DONE;
    return S_GROUP_CLOSE;
}

bool cMimeWriter::NextLine(std::string& line, size_t lineSize) {
    // The line is cleared first, so a false return leaves it empty.
    line.clear();
    if (index_ < 0) return false;
    // EncodeLine advances position_, and its false return marks the part's end.
    if (!wrapped_) return EncodeLine(encoding_, data_, position_, line, lineSize);
    return StepMultipart(line, lineSize);
}

bool cMimeWriter::StepMultipart(std::string& line, size_t lineSize) {
    const cPartInfo& part = parts_[size_t(index_)];
    // States that yield a line return from inside the switch. S_LOCATION without the related flag,
    // and S_DATA once the data are spent, break out of the switch and loop again. So each call
    // gives exactly one line or false.
    for (;;) {
        switch (state_) {
            case S_BOUNDARY:
                line = "--" + boundaries_[level_];
                // The group opens only for an alternative part of an alternative text at level 0.
                // Trace for {plain alt, html alt}: part 0 gives "--B0", the group type, the
                // boundary parameter, an empty line, "--B1" and its headers. Part 1 gives "--B1"
                // (level_ is already 1) and its headers. After its data come "--B1--", an empty
                // line and "--B0--".
                state_ = alternative_ && (part.flags & OBJECT_ALTERNATIVE) && level_ == 0 ? S_GROUP_TYPE
                                                                                          : S_LOCATION;
                return true;
            case S_GROUP_TYPE:
                level_ = 1;
                // A fresh boundary is drawn whenever a group opens, so a second group in the same
                // text gets a different one.
                boundaries_[1] = NewBoundary(++counter_);
                line = "Content-Type: multipart/alternative;";
                state_ = S_GROUP_BOUNDARY_PARAM;
                return true;
            case S_GROUP_BOUNDARY_PARAM:
                // The leading tab folds this line into the Content-Type header above it.
                line = "\tboundary=\"" + boundaries_[1] + "\"";
                state_ = S_GROUP_EMPTY;
                return true;
            case S_GROUP_EMPTY:
                // This empty line ends the group's own header before its first inner boundary.
                line.clear();
                state_ = S_GROUP_BOUNDARY;
                return true;
            case S_GROUP_BOUNDARY:
                line = "--" + boundaries_[1];
                state_ = S_LOCATION;
                return true;
            case S_LOCATION:
                state_ = S_TYPE;
                if (part.flags & OBJECT_RELATED) {
                    // The name is made header-safe, and this line is only written for
                    // related-flagged parts.
                    line = "Content-Location: " + HeaderValue(part.name);
                    return true;
                }
                break;
            case S_TYPE: {
                std::string type = mime::ContentTypeForName(part.name);
                std::string name = QuotedParameter(part.name);
                // Base64 parts carry no charset. 8-bit and quoted-printable parts are declared
                // ISO-8859-1.
                if (encoding_ == ENCODING_BASE64)
                    line = "Content-Type: " + type + "; name=\"" + name + "\"";
                else
                    line = "Content-Type: " + type + "; charset=ISO-8859-1; name=\"" + name + "\"";
                state_ = S_ENCODING;
                return true;
            }
            case S_ENCODING:
                line = encoding_ == ENCODING_BASE64             ? "Content-Transfer-Encoding: base64"
                       : encoding_ == ENCODING_QUOTED_PRINTABLE ? "Content-Transfer-Encoding: quoted-printable"
                                                                : "Content-Transfer-Encoding: 8bit";
                state_ = S_EMPTY;
                return true;
            case S_EMPTY:
                // This empty line separates the part's header lines from its data.
                line.clear();
                state_ = S_DATA;
                return true;
            case S_DATA:
                if (EncodeLine(encoding_, data_, position_, line, lineSize)) return true;
                // The loop continues in the state AfterData chose, so the first closing line comes
                // out in this same call.
                state_ = AfterData();
                break;
            case S_GROUP_CLOSE:
                line = "--" + boundaries_[1] + "--";
                // The writer drops back to level 0. If wrapped parts follow, the next BeginPart
                // writes the outer boundary; otherwise an empty line and the outer closing
                // boundary follow.
                level_ = 0;
                state_ = MoreWrappedPartsAfter(index_) ? S_DONE : S_CLOSE_EMPTY;
                return true;
            case S_CLOSE_EMPTY:
                line.clear();
                state_ = S_CLOSE;
                return true;
            case S_CLOSE:
                line = "--" + boundaries_[0] + "--";
                state_ = S_DONE;
                return true;
            case S_DONE:
                // state_ is left as it is, so every later call also returns false until the next
                // BeginPart.
                return false;
        }
    }
}

}  // namespace outgoing
