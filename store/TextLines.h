// The export's way to a text's MIME form. The store writes a text's record
// lines itself but not its body: turning parts into MIME lines is the
// outgoing builder's work, and the store must not link outgoing/. The
// caller of the export (orbalux-tool, the windows) hands in an
// implementation (outgoing/ExportText.h); the tests script one.
#pragma once

#include <string_view>

class cBbs;

// Where the lines of one text go.
class cTextLineSink {
public:
    virtual ~cTextLineSink() = default;
    // Called once, before the first line: `header` says that the lines
    // begin with MIME header lines and an empty line (always so for mail
    // and news; for a LysKOM text only when it has several parts, since a
    // LysKOM text is otherwise read back as a plain body). 0, or -1.
    virtual int Start(bool header) = 0;
    // One line without its line end. 0, or -1 (the write failed).
    virtual int Line(std::string_view line) = 0;
};

class cTextLineWriter {
public:
    virtual ~cTextLineWriter() = default;
    // Writes the text under the engine's text cursor inside the caller's
    // open transaction (read is enough), with `slot`'s own person and
    // service: Start, then every line. Moves cursors of the service, the
    // own person, the text's parts and recipients, never the text's or its
    // conference's. 0, or -1 (reported, or the sink's -1).
    virtual int WriteText(cBbs& bbs, int slot, cTextLineSink& sink) = 0;
};
