// The builder's line stream against expected files, and read back by the
// MIME parser to the same parts and bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "TestEnv.h"
#include "mime/Message.h"
#include "mime/Mime.h"
#include "outgoing/Builder.h"
#include "outgoing/Encoders.h"

using namespace outgoing;

namespace {

// flags is the part's object flags, which decide the part's role and, with name, its encoding.
struct cTextPart {
    uint32_t flags;
    std::string name;
    std::string data;
};

// 300 bytes of i*7 mod 256. Because 7 is odd, the first 256 values are all different, so every
// byte value, including 0 and those above 127, appears at least once.
std::string Binary() {
    std::string data;
    for (int i = 0; i < 300; ++i) data += char(i * 7 % 256);
    return data;
}

// The whole stream of a text, as the queue hands it over part by part.
std::vector<std::string> Stream(cMimeWriter& writer, const std::vector<cTextPart>& parts, bool qp) {
    // BeginText gets every part's flags and name before any data, then each part's data is handed
    // over by index, in order, and drained with NextLine. The collected lines carry no line ends.
    std::vector<cPartInfo> infos;
    for (const auto& p : parts) infos.push_back({p.flags, p.name});
    writer.BeginText(infos, qp);
    std::vector<std::string> lines;
    for (size_t i = 0; i < parts.size(); ++i) {
        writer.BeginPart(int(i), parts[i].data);
        std::string line;
        while (writer.NextLine(line, 500)) lines.push_back(line);
    }
    return lines;
}

// Joins with LF alone, the form the expected files are kept in.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// A file that cannot be opened reads as an empty string, so the comparison fails rather than the
// test crashing.
std::string ReadExpected(const std::string& name) {
    std::ifstream in(std::string(ORBALUX_SOURCE_DIR) + "/tests/outgoing/expected/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message a mail client makes of the stream: its top header lines as
// the clients write them, then the lines with CR LF.
std::string Message(const cMimeWriter& writer, bool html, const std::vector<std::string>& lines, bool qp) {
    // A single part puts its transfer encoding and charset in the top header. Several parts get
    // 8bit, the multipart type, a type parameter when alternative, and the outer boundary. Every
    // line ends in CR LF.
    std::string m = "Mime-Version: 1.0\r\n";
    std::string type = ContentTypeName(writer.PartCount(), html, writer.Alternative(), writer.Related());
    if (writer.PartCount() < 2) {
        m += std::string("Content-Transfer-Encoding: ") + (qp ? "quoted-printable" : "8bit") + "\r\n";
        m += "Content-Type: " + type + "; charset=iso-8859-1\r\n";
    } else {
        m += "Content-Transfer-Encoding: 8bit\r\nContent-Type: " + type + ";\r\n";
        if (writer.Alternative()) m += "\ttype=\"multipart/alternative\";\r\n";
        m += "\tboundary=\"" + writer.OuterBoundary() + "\"\r\n";
    }
    m += "\r\n";
    for (const auto& l : lines) m += l + "\r\n";
    return m;
}

class Builder : public ::testing::Test {
protected:
    cTestEnv env;  // the counting random source: fixed boundaries
};

TEST_F(Builder, StreamsAgainstExpectedFilesAndBackThroughTheParser) {
    // Each case names its expected file, its parts, whether the text is HTML, whether
    // quoted-printable is allowed, and the content type the writer must report.
    static const struct {
        const char* file;
        std::vector<cTextPart> parts;
        bool html;
        bool qp;
        const char* contentType;
    } cases[] = {
        {"single-plain.txt", {{0, "text.txt", "Hej d\xE5!\r\nRad tv\xE5 = slut\r\n"}}, false, true, "text/plain"},
        {"alternative-pair.txt",
         {{2, "text.txt", "Vanlig text\r\n"}, {2, "text.html", "<p>HTML-text</p>\r\n"}},
         false, false, "multipart/related"},
        {"attachment.txt", {{0, "text.txt", "Se bilagan.\r\n"}, {0, "bilaga.pdf", Binary()}}, false, true,
         "multipart/mixed"},
        {"related-image.txt",
         {{2, "text.txt", "Bild\r\n"}, {2, "text.html", "<img src=\"bild.gif\">\r\n"},
          {4, "bild.gif", std::string("GIF89a\x01\x00\x01\x00", 10)}},
         true, false, "multipart/related"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        cMimeWriter writer;
        auto lines = Stream(writer, c.parts, c.qp);
        EXPECT_EQ(ContentTypeName(writer.PartCount(), c.html, writer.Alternative(), writer.Related()),
                  c.contentType);
        std::string expected = ReadExpected(c.file);
        // With ORBALUX_WRITE_EXPECTED set, the streamed lines overwrite the expected file instead
        // of being compared; the line-length and parser checks below still run.
        if (std::getenv("ORBALUX_WRITE_EXPECTED")) {
            std::ofstream(std::string(ORBALUX_SOURCE_DIR) + "/tests/outgoing/expected/" + c.file, std::ios::binary)
                << Joined(lines);
        } else {
            EXPECT_EQ(Joined(lines), expected);
        }
        // No streamed line may be longer than 76 characters.
        for (const auto& l : lines) EXPECT_LE(l.size(), 76u) << l;

        // The parser must read back the same part names and bytes, in the same order, and mark as
        // alternative exactly the parts whose flags carry OBJECT_ALTERNATIVE.
        mime::cMime parser(0);
        ASSERT_EQ(0, mime::ParseMessage(parser, Message(writer, c.html, lines, c.qp), "text.txt"));
        std::vector<std::pair<std::string, std::string>> got, want;
        for (int i = 0; i < parser.PartCount(); ++i) got.emplace_back(parser.PartName(i), parser.PartData(i));
        for (const auto& p : c.parts) want.emplace_back(p.name, p.data);
        EXPECT_EQ(got, want);
        for (int i = 0; i < parser.PartCount(); ++i)
            EXPECT_EQ(parser.Part(i).alternative, bool(c.parts[size_t(i)].flags & OBJECT_ALTERNATIVE)) << i;
    }
}

TEST_F(Builder, ASinglePartHasNoBoundaryLines) {
    cMimeWriter writer;
    // The data line beginning with "--" must pass through unchanged, because a single part has no
    // boundary it could be mistaken for.
    auto lines = Stream(writer, {{0, "text.txt", "--inte en gr\xE4ns\r\nrad"}}, false);
    EXPECT_EQ(lines, (std::vector<std::string>{"--inte en gr\xE4ns", "rad"}));
    EXPECT_EQ(writer.OuterBoundary(), "");
}

TEST_F(Builder, TheHeaderBlockIsCopiedAsItIs) {
    cMimeWriter writer;
    // The header part's lines come out unchanged before the first boundary, and the stream ends
    // with the closing boundary and its trailing "--".
    auto lines = Stream(writer,
                        {{OBJECT_HEADER, "header.txt", "From: a@b\r\nSubject: x\r\n"},
                         {0, "mail.txt", "text\r\n"},
                         {0, "bild.png", "\x89PNG"}},
                        false);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "From: a@b");
    EXPECT_EQ(lines[1], "Subject: x");
    EXPECT_EQ(lines[2], "--" + writer.OuterBoundary());
    EXPECT_EQ(lines.back(), "--" + writer.OuterBoundary() + "--");
}

// Traced from the cases: a .txt name in either case gives 8bit, or quoted-printable when qp is
// set; "sida.html.." gives quoted-printable; ".htm" and names without an extension give base64; a
// header part is always 8bit.
TEST_F(Builder, PartEncodingsByName) {
    static const struct {
        uint32_t flags;
        const char* name;
        bool qp;
        int encoding;
    } cases[] = {
        {0, "text.txt", false, ENCODING_8BIT},
        {0, "text.TXT", true, ENCODING_QUOTED_PRINTABLE},
        {0, "sida.html..", true, ENCODING_QUOTED_PRINTABLE},
        {0, "sida.htm", true, ENCODING_BASE64},
        {0, "bild.png", false, ENCODING_BASE64},
        {0, "README", false, ENCODING_BASE64},
        {OBJECT_HEADER, "header.txt", true, ENCODING_8BIT},
        {OBJECT_HEADER, "x.bin", false, ENCODING_8BIT},
    };
    for (const auto& c : cases) EXPECT_EQ(PartEncoding(c.flags, c.name, c.qp), c.encoding) << c.name;
}

TEST_F(Builder, BoundariesAndIdentifiers) {
    const uint16_t drawn[4] = {0x1111, 0x2222, 0xABCD, 0x00EF};
    // Traced: the count comes first, then the four drawn values in reverse, each as four uppercase
    // hex digits, joined in pairs: 0x00EF and 0xABCD give "00EFABCD", 0x2222 and 0x1111 give
    // "22221111".
    EXPECT_EQ(FormatBoundary(3, drawn), "Orbalux---3-00EFABCD--22221111-----Orbalux");
    // Fields are written in lowercase hex: 0x5F000000, 4711 as 1267, then 0xBEEF. When the second
    // argument is -1, as in the next call, the identifier uses the third and fourth values instead
    // (12 and ffffffff).
    EXPECT_EQ(FormatMessageId(0x5F000000, 4711, 0xBEEF, 0, "kom.example.org"),
              "<Orbalux.5f000000.1267.beef@kom.example.org>");
    EXPECT_EQ(FormatMessageId(0x5F000000, -1, 0x12, 0xFFFFFFFF, "smtp.example.org"),
              "<Orbalux.5f000000.12.ffffffff@smtp.example.org>");
    // A host can never end the header line or the identifier.
    EXPECT_EQ(FormatMessageId(1, -1, 1, 1, "a\r\nBcc: x> y"), "<Orbalux.1.1.1@a__Bcc:_x__y>");
    // Two identifiers drawn at the same second differ.
    EXPECT_NE(NewMessageId(5, -1, "h"), NewMessageId(5, -1, "h"));
    EXPECT_NE(NewMessageId(5, 7, "h"), NewMessageId(5, 7, "h"));
}

TEST_F(Builder, HeaderValuesCarryNoLineBreaks) {
    // Each CR and each LF becomes one space, so "\r\n" becomes two. QuotedParameter also turns '"'
    // into '\''.
    EXPECT_EQ(HeaderValue("a\r\nb\nc\rd"), "a  b c d");
    EXPECT_EQ(QuotedParameter("x\".txt\r\n"), "x'.txt  ");
    cMimeWriter writer;
    // A part name with CR LF and a quote stays within one Content-Location line; the quote is kept
    // there.
    auto lines = Stream(writer, {{0, "a.txt", "x"}, {4, "b\r\nContent-Type: evil\".png", "y"}}, false);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find('\r'), std::string::npos);
        EXPECT_EQ(l.find('\n'), std::string::npos);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Location: b  Content-Type: evil\".png"), lines.end());
}

TEST_F(Builder, GmtDates) {
    EXPECT_EQ(FormatGmtDate(0), "01 Jan 1970 00:00:00 GMT");
    // A value with the top bit set formats the same as 1700000000 without it, so bit 31 plays no
    // part in the result.
    EXPECT_EQ(FormatGmtDate(1700000000u | 0x80000000u), "14 Nov 2023 22:13:20 GMT");
}

}  // namespace
