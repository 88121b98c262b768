// The MIME reader on whole messages: part names, flags, decoded data, the
// limits, and names from a message that must stay plain file names.
#include <gtest/gtest.h>

#include <cstring>

#include "mime/Message.h"
#include "mime/Mime.h"
#include "tests/mime/TestHelpers.h"

using namespace mime;

namespace {

// Keeps ParseMessage's result code together with the parts taken out of the reader. Named returns
// the first part with that name, or a null pointer.
struct cParsed {
  int result = 0;
  std::vector<cMimePart> parts;
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    return names;
  }
  const cMimePart* Named(const std::string& name) const {
    for (const auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
};

// Each call uses a new reader, so no state carries over between tests. hasHeader false makes the
// whole text body, which the embedded-uuencode tests need. sniffing is passed to the reader, and
// the bin-part test shows how it changes part names.
cParsed Parse(std::string_view message, std::string_view defaultName = "mail.txt", bool hasHeader = true,
              int sniffing = 1) {
  cMime mime(sniffing);
  cParsed parsed;
  parsed.result = ParseMessage(mime, message, defaultName, hasHeader);
  parsed.parts = mime.TakeParts();
  return parsed;
}

using Names = std::vector<std::string>;

// A message with no Content-Type becomes one part under the default name. Text lines end in CRLF
// with their trailing blanks removed, and the part has no flags.
TEST(Mime, PlainMessageIsOnePartWithTheDefaultName) {
  cParsed p = Parse("Subject: x\n\nHello\nWorld  \n");
  EXPECT_EQ(p.Names(), Names{"mail.txt"});
  EXPECT_EQ(p.parts[0].data, "Hello\r\nWorld\r\n");
  EXPECT_EQ(p.parts[0].Flags(), 0u);
}

// The preamble is dropped. Each alternative part is named from its type, carries the alternative
// flag and keeps its charset exactly as written.
TEST(Mime, AlternativePartsAreTextTxtAndTextHtml) {
  cParsed p = Parse(
      "Content-Type: multipart/alternative; boundary=\"b1\"\n\n"
      "preamble\n--b1\nContent-Type: text/plain; charset=UTF-8\n\nplain\n"
      "--b1\nContent-Type: text/html; charset=iso-8859-1\n\n<p>html</p>\n--b1--\n");
  ASSERT_EQ(p.Names(), (Names{"text.txt", "text.html"}));
  EXPECT_TRUE(p.parts[0].alternative);
  EXPECT_TRUE(p.parts[1].alternative);
  EXPECT_EQ(p.parts[0].Flags(), PART_ALTERNATIVE);
  EXPECT_EQ(p.parts[0].data, "plain\r\n");
  EXPECT_EQ(p.parts[1].data, "<p>html</p>\r\n");
  EXPECT_EQ(p.parts[0].charset, "UTF-8");
  EXPECT_EQ(p.parts[1].charset, "iso-8859-1");
}

// The HTML is quoted-printable, so "=3D" must be decoded before its cid reference can be matched.
// The plain and the percent-escaped ("%2E") forms of the Content-ID both become the image's part
// name, and the reference with no matching part is left alone. The image that was referenced
// carries PART_REFERENCED.
TEST(Mime, CidImageIsRenamedInTheHtml) {
  std::string jpeg = "\xFF\xD8\xFF\xE0" + mimetest::RandomBytes(300, 1);
  cParsed p = Parse(
      "Content-Type: multipart/related;\n\tboundary=\"rel\"\n\n"
      "--rel\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n"
      "<img src=3D\"cid:part1.abc@example\"> <img src=\"cid:part1%2Eabc@example\"> <img src=\"cid:nothere\">\n"
      "--rel\nContent-Type: image/jpeg\nContent-ID: <part1.abc@example>\nContent-Transfer-Encoding: base64\n\n" +
      mimetest::Base64Lines(jpeg, 76, "\n") + "--rel--\n");
  ASSERT_EQ(p.Names(), (Names{"text.html", "image.jpg"}));
  EXPECT_EQ(p.parts[0].data, "<img src=\"image.jpg\"> <img src=\"image.jpg\"> <img src=\"cid:nothere\">\r\n");
  EXPECT_EQ(p.parts[1].data, jpeg);
  EXPECT_TRUE(p.parts[1].referenced);
  EXPECT_EQ(p.parts[1].Flags(), PART_REFERENCED);
}

// A repeated name gets _2, _3 and so on before the suffix, counting from the second copy.
TEST(Mime, SameTypeTwiceGetsANumberedName) {
  std::string gif = "GIF89a" + mimetest::RandomBytes(40, 2);
  std::string part = "Content-Type: image/gif\nContent-Transfer-Encoding: base64\n\n" + mimetest::Base64Lines(gif, 76, "\n");
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=m\n\n--m\n" + part + "--m\n" + part + "--m\n" + part + "--m--\n");
  EXPECT_EQ(p.Names(), (Names{"image.gif", "image_2.gif", "image_3.gif"}));
  EXPECT_EQ(p.parts[2].data, gif);
}

// Each "=" at a line end joins the next line on. The last "slut=" ends the part, so its text is
// kept without a line end.
TEST(Mime, QuotedPrintableSoftBreaksAreJoined) {
  cParsed p = Parse("Content-Transfer-Encoding: quoted-printable\n\nR=E4ksm=\n=F6rg=E5s och =\nmer\nslut=\n");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, "R\xE4ksm\xF6rg\xE5s och mer\r\nslut");
}

// In a body with no header, a uuencoded block splits the text in three parts: the text before it
// under the default name, the file under the name from its begin line, and the text after it as
// object3.txt.
TEST(Mime, EmbeddedUuencodeBetweenTwoTextParts) {
  cParsed p = Parse("Hello\nbegin 644 cat.txt\n#0V%T\n`\nend\nBye\n", "lyskom.txt", false);
  ASSERT_EQ(p.Names(), (Names{"lyskom.txt", "cat.txt", "object3.txt"}));
  EXPECT_EQ(p.parts[0].data, "Hello\r\n");
  EXPECT_EQ(p.parts[1].data, "Cat");
  EXPECT_TRUE(p.parts[1].uuencoded);
  EXPECT_EQ(p.parts[2].data, "Bye\r\n");
}

// With no begin line, the cut marker starts the uuencoded data. Neither the end line nor the END
// marker reaches any part.
TEST(Mime, EmbeddedUuencodeAfterCutHereWithoutBegin) {
  std::string data = mimetest::RandomBytes(90, 4);
  std::string uu = mimetest::UuLines(data);
  cParsed p = Parse("Text\nBEGIN --- CUT HERE --- cut here\n" + uu + "end\nEND --- cut here ---\nAfter\n", "news.txt", false);
  ASSERT_EQ(p.parts.size(), 3u);
  EXPECT_EQ(p.parts[0].data, "Text\r\n");
  EXPECT_EQ(p.parts[1].data, data);
  EXPECT_EQ(p.parts[2].data, "After\r\n");
}

// In uuencode a length character counts (c - 32) & 63: 'e' is 101, 101 - 32 = 69, and 69 & 63 = 5.
// A line beginning "end" that is long enough for its count is therefore data and not the end line.
TEST(Mime, UuDataLineBeginningWithEndIsData) {
  // "e" counts 5 bytes: a last line of 5 bytes may begin "end".
  std::string line = "endAAAAAA";
  cParsed p = Parse("begin 644 x.dat\n" + line + "\nend\n", "lyskom.txt", false);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].name, "x.dat");
  EXPECT_EQ(p.parts[0].data.size(), 5u);
}

// The last part has 20000 identical Content-Type lines. They still give one part, and the
// numbering goes on to image_91.gif.
TEST(Mime, RepeatedHeadersStayCheap) {
  std::string message = "Content-Type: multipart/mixed; boundary=r\n\n";
  for (int i = 0; i < 90; ++i) message += "--r\nContent-Type: image/gif\n\nGIF89a\n";
  message += "--r\n";
  for (int i = 0; i < 20000; ++i) message += "Content-Type: image/gif\n";
  message += "\nGIF89a\n--r--\n";
  cParsed p = Parse(message);
  ASSERT_EQ(p.parts.size(), 91u);
  EXPECT_EQ(p.parts[90].name, "image_91.gif");
}

// None of these three lines counts as a uuencode begin line, so the body stays one text part, word
// for word.
TEST(Mime, UuBeginNeedsAnOctalMode) {
  cParsed p = Parse("We begin 2 weeks\nbegin 2 weeks from now\nbegin 0644x\n", "lyskom.txt", false);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, "We begin 2 weeks\r\nbegin 2 weeks from now\r\nbegin 0644x\r\n");
}

// An inline message/rfc822 is replaced by a header part (header2.txt, flag PART_HEADER) and then
// its own parts. In that header, encoded words are decoded and folded lines are joined with their
// leading blanks kept, which is why "Hall\xE5  there" has two spaces.
TEST(Mime, EmbeddedMessageIsReplacedByHeaderAndParts) {
  cParsed p = Parse(
      "Content-Type: multipart/mixed; boundary=outer\n\n"
      "--outer\nContent-Type: text/plain\n\nCover note\n"
      "--outer\nContent-Type: message/rfc822\n\n"
      "From: Kalle <k@example>\nSubject: =?ISO-8859-1?Q?Hall=E5?=\n  there\n"
      "Content-Type: multipart/mixed;\n boundary=\"inner\"\n\n"
      "--inner\nContent-Type: text/plain\n\nInner text\n"
      "--inner\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0x\n--inner--\n"
      "--outer--\n");
  ASSERT_EQ(p.Names(), (Names{"text.txt", "header2.txt", "text.txt", "acrobat.pdf"}));
  EXPECT_TRUE(p.parts[1].headerPart);
  EXPECT_EQ(p.parts[1].Flags(), PART_HEADER);
  EXPECT_EQ(p.parts[1].data,
            "From: Kalle <k@example>\r\nSubject: Hall\xE5  there\r\n"
            "Content-Type: multipart/mixed; boundary=\"inner\"\r\n");
  EXPECT_EQ(p.parts[2].data, "Inner text\r\n");
  EXPECT_EQ(p.parts[3].data, "%PDF-1");
}

// Marked as an attachment, the inner message is kept as raw text, and its "begin" line is not read
// as uuencode.
TEST(Mime, AttachedMessageStaysWhole) {
  cParsed p = Parse(
      "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n"
      "Content-Disposition: attachment\n\nSubject: s\n\nbody\nbegin 644 x.bin\n--o--\n");
  ASSERT_EQ(p.Names(), (Names{"rfc822.eml"}));
  EXPECT_EQ(p.parts[0].data, "Subject: s\r\n\r\nbody\r\nbegin 644 x.bin\r\n");
}

// "QUJ" has fewer than four characters and adds nothing. The next line still decodes, so the
// output is "%PDF-1" followed by "ABC".
TEST(Mime, ThreeCharacterBase64LineDecodesToNothing) {
  cParsed p = Parse("Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0x\nQUJ\nQUJD\n");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, "%PDF-1ABC");
}

// The alternative flag goes only to parts inside multipart/alternative. The zip takes its name
// from the folded name parameter, and the epilogue after the last boundary is dropped.
TEST(Mime, NestedMultipartsAndTheirEncodings) {
  std::string zip = "PK\x03\x04" + mimetest::RandomBytes(5000, 9);
  cParsed p = Parse(
      "Content-Type: multipart/mixed; boundary=\"A\"\n\n"
      "--A\nContent-Type: multipart/alternative; boundary=\"B\"\n\n"
      "--B\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nk=E4rt\n"
      "--B\nContent-Type: text/html\n\n<b>k</b>\n--B--\n\n"
      "--A\nContent-Type: application/zip;\n name=\"files.zip\"\nContent-Transfer-Encoding: base64\n\n" +
      mimetest::Base64Lines(zip, 76, "\n") + "--A--\nepilogue\n");
  ASSERT_EQ(p.Names(), (Names{"text.txt", "text.html", "files.zip"}));
  EXPECT_EQ(p.parts[0].data, "k\xE4rt\r\n");
  EXPECT_TRUE(p.parts[0].alternative && p.parts[1].alternative);
  EXPECT_FALSE(p.parts[2].alternative);
  EXPECT_EQ(p.parts[2].data, zip);
}

// The same message with CRLF line ends gives the same names and the same bytes as with LF.
TEST(Mime, LineEndsDoNotMatter) {
  std::string lf =
      "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\na\nb\n"
      "--x\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n--x--\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  cParsed a = Parse(lf), b = Parse(crlf);
  ASSERT_EQ(a.Names(), (Names{"text.txt", "image.gif"}));
  ASSERT_EQ(a.Names(), b.Names());
  for (size_t i = 0; i < a.parts.size(); ++i) EXPECT_EQ(a.parts[i].data, b.parts[i].data);
}

// Parameters on folded lines, tab-indented or with no semicolon before them, are still read.
TEST(Mime, FoldedParametersWithTabsAndWithoutSemicolon) {
  cParsed p = Parse(
      "Content-Type: multipart/mixed;\n\tboundary=\"tab\"\n\n--tab\n"
      "Content-Type: text/plain\n\tname=\"first.txt\"\n\none\n--tab\n"
      "Content-Type: text/plain;\n    charset=us-ascii;\n\tname=second.txt\n\ntwo\n--tab--\n");
  EXPECT_EQ(p.Names(), (Names{"first.txt", "second.txt"}));
  EXPECT_EQ(p.parts[1].charset, "us-ascii");
}

// The "\rX" line is read as a header line, so the Content-Type after it still counts. The tab-only
// line ends the header, which makes the empty line after it the first line of the body.
TEST(Mime, HeaderLinesThatAreOnlyLineEnds) {
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=e\n\n--e\n\rX\nContent-Type: text/html\n\t\n\nbody\n--e--\n");
  ASSERT_EQ(p.Names(), (Names{"text.html"}));
  EXPECT_EQ(p.parts[0].data, "\r\nbody\r\n");  // a line of white space ends the header
}

// Inside quotes the semicolon belongs to the boundary and does not end the parameter.
TEST(Mime, QuotedBoundaryWithSemicolon) {
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=\"a;b\"\n\n--a;b\n\nx\n--a;b--\n");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, "x\r\n");
}

// A BinHex part comes out as its data fork alone, named from its name parameter.
TEST(Mime, BinHexAttachment) {
  std::string data = "The data fork\n" + mimetest::RandomBytes(700, 12);
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: application/mac-binhex40; name=\"f.hqx\"\n\n" +
                    mimetest::BinHexFile("f", data, "res") + "--q--\n");
  ASSERT_EQ(p.Names(), (Names{"f.hqx"}));
  EXPECT_EQ(p.parts[0].data, data);
}

// With x-uuencode as the transfer encoding, the begin and end lines frame the data, and the part
// takes the begin line's name.
TEST(Mime, XUuencodeTransferEncoding) {
  std::string data = mimetest::RandomBytes(100, 13);
  cParsed p = Parse("Content-Type: application/octet-stream; name=a.dat\nContent-Transfer-Encoding: x-uuencode\n\nbegin 600 a.dat\n" +
                    mimetest::UuLines(data) + "`\nend\n");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].name, "a.dat");
  EXPECT_EQ(p.parts[0].data, data);
}

// A numbered message/partial is kept as raw lines, so text that looks like a boundary is plain
// data. The part is named from its number.
TEST(Mime, MessagePartialNumberedPartIsKeptRaw) {
  cParsed p = Parse("Content-Type: message/partial; id=\"abc@x\"; number=2; total=3\n\nline one\n--not a boundary\n");
  ASSERT_EQ(p.Names(), (Names{"part2.dat"}));
  EXPECT_EQ(p.parts[0].data, "line one\r\n--not a boundary\r\n");
}

// Driving the reader by hand: Reset, then SetContentType, then one AddLine per line with no line
// end, then End with the default name. A message/partial with no number is read as a whole
// message.
TEST(Mime, JoinedPartialMessageIsReadAsAMessage) {
  cMime mime(1);
  mime.Reset();
  mime.SetContentType("message/partial", 0);
  for (const char* line : {"Content-Type: text/html", "", "<p>joined</p>"}) ASSERT_EQ(mime.AddLine(line), 0);
  ASSERT_EQ(mime.End("mail.txt"), 0);
  ASSERT_EQ(mime.PartCount(), 1);
  EXPECT_EQ(mime.PartName(0), "text.html");
  EXPECT_EQ(mime.PartData(0), "<p>joined</p>\r\n");
}

// The hash depends on the id's value alone: quoting and parameter order make no difference. Number
// and total are read as integers.
TEST(Mime, PartialIdIsAStableHash) {
  cMime a(0), b(0);
  a.SetContentType("message/partial; id=\"same\"; number=1; total=2", 0);
  b.SetContentType("message/partial; number=1; id=same", 0);
  EXPECT_EQ(a.PartialId(), b.PartialId());
  EXPECT_EQ(a.PartialNumber(), 1);
  EXPECT_EQ(a.PartialTotal(), 2);
}

// With sniffing 1, the first octet-stream part is renamed from its GIF signature, and the two-byte
// part ("AB") is left out. With sniffing 0, only one part remains, named binary.bin.
TEST(Mime, BinPartsAreRenamedFromTheirDataOrRemoved) {
  std::string gif = "GIF87a" + mimetest::RandomBytes(30, 5);
  std::string message = "Content-Type: multipart/mixed; boundary=z\n\n"
                        "--z\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                        mimetest::Base64Lines(gif, 76, "\n") +
                        "--z\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nQUI=\n--z--\n";
  EXPECT_EQ(Parse(message, "mail.txt", true, 1).Names(), (Names{"image.gif"}));
  EXPECT_EQ(Parse(message, "mail.txt", true, 0).Names(), (Names{"binary.bin"}));
}

// The second Content-Type replaces the type, but the name parameter from the first stays until the
// table gives a name. Known types map to fixed names, and unknown ones become "unknown." plus the
// subtype. A subtype too long for a suffix leaves old.name in place.
TEST(Mime, TypeNamesFromTheTable) {
  static const struct {
    const char* contentType;
    const char* name;
  } cases[] = {
      {"text/plain", "text.txt"},           {"TEXT/HTML", "text.html"},
      {"application/x-tar", "program.tar"}, {"audio/midi", "audio.mid"},
      {"image/png", "unknown.png"},         {"application/x-foo", "unknown.foo"},
      {"application/vnd.ms-excel", "old.name"},  // suffix too long: unchanged
      {"message/rfc822", "rfc822.eml"},     {"message/delivery-status", "status.txt"},
  };
  for (const auto& c : cases) {
    cMime mime(0);
    std::string message = std::string("Content-Type: multipart/mixed; boundary=t\n\n--t\nContent-Type: application/x-unknownlongtype; name=old.name\nContent-Type: ") +
                          c.contentType + "\nContent-Disposition: attachment\n\nx\n--t--\n";
    ASSERT_EQ(ParseMessage(mime, message, "mail.txt"), 0);
    ASSERT_EQ(mime.PartCount(), 1) << c.contentType;
    EXPECT_EQ(mime.PartName(0), c.name) << c.contentType;
  }
}

// Names taken from a message keep only what follows the last '/' or '\'. A name that ends in a
// separator, or is "..", falls back to the type's name. Encoded words are decoded before the path
// is cut, so an encoded "/" cannot get through. Control characters become '_'.
TEST(Mime, NamesFromAMessageArePlainFileNames) {
  static const struct {
    const char* header;
    const char* name;
  } cases[] = {
      {"Content-Type: application/pdf; name=\"../../etc/passwd\"", "passwd"},
      {"Content-Type: application/pdf; name=\"..\\\\..\\\\win.ini\"", "win.ini"},
      {"Content-Disposition: attachment; filename=\"/tmp/x/\"", "acrobat.pdf"},
      {"Content-Disposition: attachment; filename=..", "acrobat.pdf"},
      {"Content-Disposition: attachment; filename=\"=?iso-8859-1?q?r=E4ksm=F6rg=E5s.pdf?=\"", "r\xE4ksm\xF6rg\xE5s.pdf"},
      {"Content-Disposition: attachment; filename=\"=?iso-8859-1?q?..=2F..=2Fevil.pdf?=\"", "evil.pdf"},
      {"Content-Disposition: attachment; filename=\"a\x01\x7f b.pdf\"", "a__ b.pdf"},
  };
  for (const auto& c : cases) {
    std::string message = std::string("Content-Type: multipart/mixed; boundary=n\n\n--n\nContent-Type: application/pdf\n") +
                          c.header + "\n\n%PDF\n--n--\n";
    cParsed p = Parse(message);
    ASSERT_EQ(p.parts.size(), 1u) << c.header;
    EXPECT_EQ(p.parts[0].name, c.name) << c.header;
  }
}

// The file name stays within kMaxMessageName. Content-ID and Content-Location are cut to exactly
// kMaxFieldLength.
TEST(Mime, LongNamesAndIdsAreCut) {
  std::string longText(5000, 'n');
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=n\n\n--n\nContent-Type: text/plain\n"
                    "Content-Disposition: attachment; filename=\"" + longText + "\"\n"
                    "Content-ID: <" + longText + ">\nContent-Location: " + longText + "\nContent-Base: " + longText +
                    "\n\nx\n--n--\n");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_LE(p.parts[0].name.size(), kMaxMessageName);
  EXPECT_EQ(p.parts[0].contentId.size(), kMaxFieldLength);
  EXPECT_EQ(p.parts[0].location.size(), kMaxFieldLength);
}

// A 300-character boundary is kept at the top level, cut to kMaxFieldLength.
TEST(Mime, LongBoundaryIsCut) {
  std::string boundary(300, 'b');
  cMime mime(0);
  mime.SetContentType("multipart/mixed; boundary=\"" + boundary + "\"", 0);
  EXPECT_EQ(mime.LevelBoundary(0).size(), kMaxFieldLength);
}

// Of the 150 parts, the first 99 are kept in order and the rest are dropped, and the result is
// still 0. The 99th text part is text_99.txt.
TEST(Mime, NinetyNinePartsAndNoMore) {
  std::string message = "Content-Type: multipart/mixed; boundary=p\n\n";
  for (int i = 0; i < 150; ++i) message += "--p\nContent-Type: text/plain\n\npart " + std::to_string(i) + "\n";
  message += "--p--\n";
  cParsed p = Parse(message);
  EXPECT_EQ(p.result, 0);
  ASSERT_EQ(p.parts.size(), 99u);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(p.parts[i].data, "part " + std::to_string(i) + "\r\n");
  EXPECT_EQ(p.parts[98].name, "text_99.txt");
}

// Thirty-one nested multipart levels: the part at the bottom is never produced, the first part is,
// and parsing still succeeds.
TEST(Mime, TwentyLevelsAndNoDeeper) {
  std::string message = "Content-Type: multipart/mixed; boundary=L0\n\n--L0\nContent-Type: text/plain\n\nfirst\n";
  for (int i = 0; i < 30; ++i)
    message += "--L" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=L" + std::to_string(i + 1) + "\n\n";
  message += "--L30\nContent-Type: text/plain\n\ndeep\n";
  cParsed p = Parse(message);
  EXPECT_EQ(p.result, 0);
  ASSERT_GE(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, "first\r\n");
  for (const auto& part : p.parts) EXPECT_NE(part.data, "deep\r\n");
}

// Sixty nested message/rfc822 wrappers still succeed. They give at least one part and no more than
// kMaxParts.
TEST(Mime, DeeplyEmbeddedMessagesStayBounded) {
  std::string message = "inner text\n";
  for (int i = 0; i < 60; ++i) message = "Content-Type: message/rfc822\n\n" + message;
  cParsed p = Parse(message);
  EXPECT_EQ(p.result, 0);
  EXPECT_LE(p.parts.size(), static_cast<size_t>(kMaxParts));
  EXPECT_FALSE(p.parts.empty());
}

// A line too long to hand to a part's level (a PDF whose base64 is one
// line) loses that part only: the others are read, the message is finished.
TEST(Mime, OverlongLineDropsItsPartOnly) {
  // One base64 line longer than kMaxLevelLine: the PDF part is dropped along with its later lines,
  // while both text parts are kept and numbered as if it were not there.
  std::string pdf = mimetest::RandomBytes(150000, 7);
  std::string line = mimetest::Base64Lines(pdf, 1u << 30, "");
  ASSERT_GT(line.size(), kMaxLevelLine);
  std::string message =
      "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\nF\xF6re\n"
      "--x\nContent-Type: application/pdf; name=a.pdf\nContent-Transfer-Encoding: base64\n\n" +
      line + "\n" + mimetest::Base64Lines("rest of the pdf") +
      "--x\nContent-Type: text/plain\n\nEfter\n--x--\n";
  cParsed p = Parse(message);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.Names(), (Names{"text.txt", "text_2.txt"}));
  ASSERT_NE(p.Named("text_2.txt"), nullptr);
  EXPECT_EQ(p.Named("text_2.txt")->data, "Efter\r\n");
  // Fed by hand: AddLine does not fail, and the parser goes on.
  cMime mime(0);
  mime.Reset();
  mime.SetContentType("multipart/mixed; boundary=x", 0);
  ASSERT_EQ(mime.AddLine("--x"), 0);
  ASSERT_EQ(mime.AddLine(""), 0);
  EXPECT_EQ(mime.AddLine(std::string(kMaxLevelLine + 10, 'a')), 0);
  ASSERT_EQ(mime.AddLine("more of the same part"), 0);
  ASSERT_EQ(mime.AddLine("--x"), 0);
  ASSERT_EQ(mime.AddLine(""), 0);
  ASSERT_EQ(mime.AddLine("short"), 0);
  ASSERT_EQ(mime.End("mail.txt"), 0);
  ASSERT_EQ(mime.PartCount(), 1);
  EXPECT_EQ(mime.PartData(0), "short\r\n");
}

// "LS1iDQo=" decodes to the boundary line. Decoded output is never compared with boundaries, so it
// stays the part's data.
TEST(Mime, DecodedBytesNeverActAsBoundaries) {
  // The base64 decodes to "--b\r\n", the boundary of the enclosing multipart.
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                    "LS1iDQo=\n--b--\n");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, "--b\r\n");
}

// The unknown transfer encoding on the multipart does not stop its body from being split at the
// boundaries.
TEST(Mime, UnknownEncodingOnAMultipartStillSplitsLines) {
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=u\nContent-Transfer-Encoding: x-weird\n\n"
                    "--u\nContent-Type: text/plain\n\nbody\n--u--\n");
  ASSERT_EQ(p.Names(), (Names{"text.txt"}));
  EXPECT_EQ(p.parts[0].data, "body\r\n");
}

// A soft break at the end of a part is released at the boundary, with no line end, and nothing is
// carried into the next part.
TEST(Mime, DanglingSoftBreakStaysInItsPart) {
  cParsed p = Parse("Content-Type: multipart/mixed; boundary=s\n\n--s\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
                    "ends soft=\n--s\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nnext\n--s--\n");
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].data, "ends soft");
  EXPECT_EQ(p.parts[1].data, "next\r\n");
}

// With continuation, text that ends in ',' is held: the call returns nonzero and leaves the text
// as it was. The next call returns 0 and replaces its text with both pieces joined and decoded,
// trailing blanks removed. The buffer form leaves text with no complete word alone, even a bare
// "=?us".
TEST(Mime, DecodeWordsWithContinuation) {
  cMime mime(0);
  std::string text = "=?iso-8859-1?q?=C5sa?= <a@x>,";
  EXPECT_NE(mime.DecodeWords(text, true), 0);
  EXPECT_EQ(text, "=?iso-8859-1?q?=C5sa?= <a@x>,");  // untouched while held
  text = " =?ISO-8859-1?B?w5Zsbw==?= <b@x>   ";
  EXPECT_EQ(mime.DecodeWords(text, true), 0);
  EXPECT_EQ(text, "\xC5sa <a@x>, \xC3\x96lo <b@x>");
  char buffer[8] = "=?x";
  std::strcpy(buffer, "abcdefg");
  EXPECT_EQ(mime.DecodeWords(buffer, sizeof buffer, false), 0);
  EXPECT_STREQ(buffer, "abcdefg");
  char small[6];
  std::strcpy(small, "=?us");
  mime.DecodeWords(small, sizeof small, false);
  EXPECT_STREQ(small, "=?us");
}

// Five pieces of 60001 characters, each ending in ',', are held in turn. The held text stays
// bounded, and the final call returns no more than kWordBuffer - 1 characters.
TEST(Mime, DecodeWordsHeldTextIsBounded) {
  cMime mime(0);
  std::string piece(60000, 'a');
  piece += ',';
  for (int i = 0; i < 5; ++i) {
    std::string text = piece;
    mime.DecodeWords(text, true);
  }
  std::string last = "end";
  EXPECT_EQ(mime.DecodeWords(last, true), 0);
  EXPECT_LE(last.size(), kWordBuffer - 1);
}

}  // namespace
