// cCmd::TextStart and cCmd::ExportText: one stored text as a MIME message
// file, or as the lines the service export writes. The queue walks the
// slot's current text only.
//
// The export's lines must read back into the same parts: the import reads a
// mail or news text as a whole message (header lines, an empty line, the
// body) and a LysKOM text as a plain body unless told that a header comes
// first. So the export writes the builder's own MIME header lines wherever
// the body alone would not say what it is: for every mail or news text
// without a stored header block, and for a LysKOM text with several parts
// or with a part that is not plain 8-bit text.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "app/Hooks.h"
#include "mime/Types.h"
#include "outgoing/Cmd.h"
#include "outgoing/Encoders.h"
#include "store/Catalogue.h"
#include "store/TextLines.h"

using namespace store;

namespace outgoing {

namespace {

bool StartsWithField(const std::string& line, const char* field) {
    return strncasecmp(line.c_str(), field, std::strlen(field)) == 0;
}

// Header lines the builder writes itself; a fetched text's own copies of them
// would contradict the body that follows.
bool IsOwnedHeader(const std::string& line) {
    return StartsWithField(line, "Mime-Version:") || StartsWithField(line, "Content-Type:") ||
           StartsWithField(line, "Content-Transfer-Encoding:");
}

const char* EncodingName(int encoding) {
    return encoding == ENCODING_BASE64             ? "base64"
           : encoding == ENCODING_QUOTED_PRINTABLE ? "quoted-printable"
                                                   : "8bit";
}

}  // namespace

int WriteExportLine(FILE* file, const std::string& line) {
    return std::fprintf(file, "%li\t%s\n", kExportTextLine, line.c_str()) < 0 ? -1 : 0;
}

int cCmd::TextStart(FILE* file, bool toExport, const std::function<int(const std::string&)>& exportLine) {
    auto write = [&](const std::string& line) -> int {
        if (toExport) return exportLine ? exportLine(line) : 0;
        if (std::fputs(line.c_str(), file) < 0 || std::fputc('\n', file) == EOF) {
            ShowMessageF("%s\n%s", "fputs", std::strerror(errno));
            return -1;
        }
        return 0;
    };
    return StreamText(toExport, false, write, nullptr);
}

int cCmd::ExportText(cTextLineSink& sink) {
    return StreamText(true, true, [&](const std::string& line) { return sink.Line(line); }, &sink);
}

int cCmd::StreamText(bool toExport, bool held, const std::function<int(const std::string&)>& write,
                     cTextLineSink* sink) {
    auto contentTypeLines = [&](bool charset) -> int {
        if (PartCount() < 2) {
            return write("Content-Type: " + ContentType() + (charset ? "; charset=iso-8859-1" : ";"));
        }
        if (write("Content-Type: " + ContentType() + ";") < 0) return -1;
        if (Alternative() && write("\ttype=\"multipart/alternative\";") < 0) return -1;
        return write("\tboundary=\"" + Boundary() + "\"");
    };

    // The export keeps every body line whole, however long.
    const size_t lineSize = toExport ? SIZE_MAX : 1000;
    std::string a1, a2, a3;
    int code = FirstCmd(RUN_CURRENT_TEXT, a1, a2, a3, lineSize, false, held);
    if (code < 0) return -1;

    if (lyskom_ && !toExport) {
        std::string author;
        if (!held) {
            if (bbs_.BeginRead() < 0) return Fail("TextStart", "BeginRead");
            bbs_.RestoreStatus(slot_, -1);
        }
        if (PositionService() == 0 &&
            bbs_.FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(GetI32(text_, Text::Author))) == 0) {
            unsigned char user[User::Size] = {};
            if (bbs_.Fetch(TABLE_USER, user, User::Size) >= 0) author = UserDisplayName(user);
        }
        bbs_.ClearError();
        if (!held) bbs_.EndRead();
        std::string groups;
        for (long i = 0; i < RecipientCount(); ++i) {
            bool endOfKind = false;
            std::string name;
            if (GetRece(2, i, nullptr, endOfKind, name, held) < 0) return -1;
            groups += name;
            if (i + 1 < RecipientCount()) groups += ",";
        }
        if (write("Date: " + FormatGmtDate(GetU32(text_, Text::Date))) < 0 ||
            write("From: " + HeaderValue(author)) < 0 || write("Newsgroups: " + groups) < 0 ||
            write("Subject: " + HeaderValue(GetText(subj_, Subj::Text, Subj::TextCap))) < 0 ||
            write("Mime-Version: 1.0") < 0 || write("Content-Transfer-Encoding: 8bit") < 0)
            return -1;
        if (write("Content-Type: " + ContentType() + ";") < 0) return -1;
        if (Alternative() && write("\ttype=\"multipart/alternative\";") < 0) return -1;
        if (write("\tboundary=\"" + Boundary() + "\"") < 0 || write("") < 0) return -1;
    }

    if (toExport) {
        bool headerBlock = false;
        for (int i = 0; i < PartCount(); ++i) headerBlock |= (writer_.Part(i).flags & OBJECT_HEADER) != 0;
        bool plainBody = PartCount() == 0 || (PartCount() == 1 && writer_.PartEncodingOf(0) == ENCODING_8BIT);
        bool header = headerBlock || !lyskom_ || !plainBody;
        if (sink && sink->Start(header) < 0) return -1;
        if (header && !headerBlock && PartCount() > 0) {
            if (write("Mime-Version: 1.0") < 0) return -1;
            int encoding = PartCount() == 1 ? writer_.PartEncodingOf(0) : ENCODING_8BIT;
            if (encoding == ENCODING_BASE64) {
                const std::string& name = writer_.Part(0).name;
                if (write("Content-Type: " + std::string(mime::ContentTypeForName(name)) + "; name=\"" +
                          QuotedParameter(name) + "\"") < 0)
                    return -1;
            } else if (contentTypeLines(true) < 0) {
                return -1;
            }
            if (write(std::string("Content-Transfer-Encoding: ") + EncodingName(encoding)) < 0 || write("") < 0)
                return -1;
        }
    }

    bool skipping = false;     // inside a left-out header and its continuations
    bool continues = false;    // the last header line ended in ";"
    while (code != CMD_SEND && code != CMD_END) {
        if (code == CMD_LINE) {
            bool headerPart = writer_.Part(partIndex_).flags & OBJECT_HEADER;
            if (headerPart) {
                bool continuation = continues || (!a1.empty() && (a1[0] == ' ' || a1[0] == '\t'));
                if (!continuation) skipping = IsOwnedHeader(a1);
                continues = !a1.empty() && a1.back() == ';';
                if (!skipping && write(a1) < 0) return -1;
            } else if (write(a1) < 0) {
                return -1;
            }
        } else if (code == CMD_PART_END && partIndex_ > 0 && (writer_.Part(partIndex_ - 1).flags & OBJECT_HEADER)) {
            skipping = false;
            if (write("Mime-Version: 1.0") < 0 || write("Content-Transfer-Encoding: 8bit") < 0) return -1;
            if (contentTypeLines(true) < 0 || write("") < 0) return -1;
        }
        code = NextCmd(RUN_CURRENT_TEXT, a1, a2, a3, lineSize, held);
        if (code < 0) return -1;
    }
    return 0;
}

}  // namespace outgoing
