// bench_mime [MEGABYTES]: parses a generated corpus of mail (plain letters,
// multiparts with base64 and quoted-printable attachments, alternatives,
// embedded messages) with cMime and with GMime, and prints MB/s for each and
// their ratio. Each parser reads every message and decodes every part.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mime/Message.h"
#include "mime/Mime.h"

#ifdef ORBALUX_HAVE_GMIME
#include <gmime/gmime.h>
#endif

namespace {

// Builds a fixed synthetic mail corpus from one seeded Mersenne Twister, so the same seed gives
// the same messages byte for byte and both parsers are timed on identical input.
class cCorpus {
 public:
  explicit cCorpus(unsigned seed) : random_(seed) {}

  // Appends messages in the rotation plain, mixed, alternative, nested until the running size
  // reaches `bytes`, so the last message can overshoot; with `bytes` 0 the loop never runs and the
  // result is empty, while `bytes` 1 yields a single plain message.
  std::vector<std::string> Make(size_t bytes) {
    std::vector<std::string> messages;
    size_t total = 0;
    for (int i = 0; total < bytes; ++i) {
      std::string m;
      switch (i % 4) {
        case 0: m = Plain(); break;
        case 1: m = Mixed(); break;
        case 2: m = Alternative(); break;
        default: m = Nested(); break;
      }
      total += m.size();
      messages.push_back(std::move(m));
    }
    return messages;
  }

 private:
  // Inclusive on both ends, needing `high` >= `low`: Between(2000, 8000) adds a remainder of
  // 0..6000 to 2000.
  size_t Between(size_t low, size_t high) { return low + random_() % (high - low + 1); }

  // Header block ending in the blank line that separates it from the body; `n` only tags
  // Return-Path and Subject, and each call draws a fresh random Message-ID, which also advances
  // the generator.
  std::string Header(const std::string& contentType, int n) {
    std::string h;
    h += "Return-Path: <sender" + std::to_string(n) + "@example.se>\r\n";
    h += "Received: from mail.example.se (mail.example.se [192.0.2.1])\r\n\tby mx.example.org with ESMTP id 4F2A1B3C\r\n\tfor <user@example.org>; Sun, 13 Dec 2026 14:30:00 +0100\r\n";
    h += "Message-ID: <" + std::to_string(random_()) + "@example.se>\r\n";
    h += "Date: Sun, 13 Dec 2026 14:30:00 +0100\r\n";
    h += "From: =?ISO-8859-1?Q?K=E5lle_Anka?= <kalle@example.se>\r\n";
    h += "To: user@example.org\r\nSubject: =?ISO-8859-1?Q?R=E4ksm=F6rg=E5s?= number " + std::to_string(n) + "\r\n";
    h += "MIME-Version: 1.0\r\n" + contentType + "\r\n\r\n";
    return h;
  }

  // Wraps words into lines of at most 72 characters; only the last five entries hold Latin-1
  // bytes, so `latin1` false picks from the first ten and the text stays ASCII. The loop checks
  // only completed lines, so the result can exceed `bytes` by one line.
  std::string Words(size_t bytes, bool latin1) {
    static const char* words[] = {"the", "message", "store", "conference", "text", "letter", "news", "reading",
                                  "offline", "server", "r\xE4ksm\xF6rg\xE5s", "\xE5tta", "\xF6l", "and", "of"};
    std::string out, line;
    while (out.size() < bytes) {
      const char* w = words[random_() % (latin1 ? 15 : 10)];
      if (line.size() + 1 + std::char_traits<char>::length(w) > 72) {
        out += line + "\r\n";
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += w;
    }
    return out + line + "\r\n";
  }

  // CRLF pairs pass through and reset the column; bytes above 126 and '=' become =XX; a soft break
  // "=\r\n" goes in before any piece that would push the column past 75. Example: at column 74 the
  // piece "=E5" would reach 77, so the break comes first.
  std::string QuotedPrintable(const std::string& text) {
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out += "\r\n";
        ++i;
        column = 0;
        continue;
      }
      char piece[4];
      if (c > 126 || c == '=') std::snprintf(piece, sizeof piece, "=%02X", c);
      else piece[0] = static_cast<char>(c), piece[1] = 0;
      size_t n = std::char_traits<char>::length(piece);
      if (column + n > 75) {
        out += "=\r\n";
        column = 0;
      }
      out += piece;
      column += n;
    }
    return out;
  }

  // Random base64 characters rather than the encoding of real data: 4 characters per started group
  // of 3 bytes, with CRLF after every 19 groups (76 characters). For 20000 bytes that is 6667
  // groups, 26668 characters, and no '=' padding because every group is full.
  std::string Base64(size_t bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t groups = (bytes + 2) / 3;
    for (size_t g = 0; g < groups; ++g) {
      // Only the low 24 bits are kept, and they split into four 6-bit alphabet indices.
      unsigned v = random_() & 0xFFFFFF;
      out += alphabet[v >> 18];
      out += alphabet[(v >> 12) & 63];
      out += alphabet[(v >> 6) & 63];
      out += alphabet[v & 63];
      if (g % 19 == 18) out += "\r\n";
    }
    return out + "\r\n";
  }

  std::string Plain() { return Header("Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: 8bit", 1) + Words(Between(2000, 8000), true); }

  // Preamble, a quoted-printable text part, then a base64 attachment of 20 to 150 KB before the
  // closing boundary.
  std::string Mixed() {
    std::string b = "----=_Part_" + std::to_string(random_());
    std::string m = Header("Content-Type: multipart/mixed;\r\n\tboundary=\"" + b + "\"", 2);
    m += "This is a multi-part message in MIME format.\r\n\r\n--" + b + "\r\n";
    m += "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += QuotedPrintable(Words(Between(1000, 4000), true));
    m += "--" + b + "\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n";
    m += Base64(Between(20000, 150000));
    return m + "--" + b + "--\r\n";
  }

  // The same text appears twice, as plain text and wrapped in HTML, both quoted-printable.
  std::string Alternative() {
    std::string b = "alt" + std::to_string(random_());
    std::string text = Words(Between(2000, 6000), true);
    std::string m = Header("Content-Type: multipart/alternative; boundary=\"" + b + "\"", 3);
    m += "--" + b + "\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += QuotedPrintable(text);
    m += "--" + b + "\r\nContent-Type: text/html; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += QuotedPrintable("<html><body><p>\r\n" + text + "</p></body></html>\r\n");
    return m + "--" + b + "--\r\n";
  }

  // The message/rfc822 part carries a complete inner message with its own header and multipart;
  // the inner closing boundary must come before the outer one for the nesting to parse.
  std::string Nested() {
    std::string outer = "outer" + std::to_string(random_()), inner = "inner" + std::to_string(random_());
    std::string m = Header("Content-Type: multipart/mixed; boundary=\"" + outer + "\"", 4);
    m += "--" + outer + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + Words(Between(300, 1500), false);
    m += "--" + outer + "\r\nContent-Type: message/rfc822\r\n\r\n";
    m += Header("Content-Type: multipart/mixed; boundary=\"" + inner + "\"", 5);
    m += "--" + inner + "\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += QuotedPrintable(Words(Between(500, 3000), true));
    m += "--" + inner + "\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += Base64(Between(10000, 80000));
    m += "--" + inner + "--\r\n";
    return m + "--" + outer + "--\r\n";
  }

  std::mt19937 random_;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A single cMime is reused for every message and its parts are summed after each parse; any parse
// failure ends the program instead of being counted.
size_t ParseAllOurs(const std::vector<std::string>& corpus) {
  mime::cMime parser(0);
  size_t decoded = 0;
  for (const std::string& message : corpus) {
    if (mime::ParseMessage(parser, message, "mail.txt") < 0) {
      std::fprintf(stderr, "cMime failed\n");
      std::exit(1);
    }
    for (int i = 0; i < parser.PartCount(); ++i) decoded += parser.PartSize(i);
  }
  return decoded;
}

#ifdef ORBALUX_HAVE_GMIME
// Recurses through the tree: multiparts sum their children, message parts descend into the
// embedded message's top part, and leaf parts are decoded into a null stream whose `written`
// counter gives the decoded size without keeping the data.
size_t Walk(GMimeObject* object) {
  if (!object) return 0;
  size_t decoded = 0;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) decoded += Walk(g_mime_multipart_get_part(multipart, i));
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (message) decoded += Walk(g_mime_message_get_mime_part(message));
  } else if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content) {
      GMimeStream* sink = g_mime_stream_null_new();
      g_mime_data_wrapper_write_to_stream(content, sink);
      decoded += GMIME_STREAM_NULL(sink)->written;
      g_object_unref(sink);
    }
  }
  return decoded;
}

// Each message gets its own memory stream and parser; a message GMime cannot construct adds 0
// silently, unlike the cMime path.
size_t ParseAllGMime(const std::vector<std::string>& corpus) {
  size_t decoded = 0;
  for (const std::string& message : corpus) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    if (parsed) {
      decoded += Walk(g_mime_message_get_mime_part(parsed));
      g_object_unref(parsed);
    }
    g_object_unref(parser);
    g_object_unref(stream);
  }
  return decoded;
}
#endif

// Returns the shortest of `runs` timings to damp noise; `decoded` keeps the count from the last
// run. With `runs` 0 it returns 1e30 and leaves `decoded` untouched.
template <typename F>
double BestOf(int runs, F&& parse, size_t& decoded) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    decoded = parse();
    double s = Seconds(start);
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Megabytes shifted by 20 gives bytes; a non-numeric argument parses as 0 and gives an empty
  // corpus.
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 110;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> corpus = cCorpus(1234).Make(megabytes << 20);
  size_t bytes = 0;
  for (const auto& m : corpus) bytes += m.size();
  // MB is taken from the actual corpus size, which can exceed the request by up to one message.
  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("corpus: %zu messages, %.1f MB (generated in %.1f s)\n", corpus.size(), mb, Seconds(start));

  size_t oursDecoded = 0;
  // cMime is timed before g_mime_init, so GMime setup is not counted against either parser.
  double ours = BestOf(3, [&] { return ParseAllOurs(corpus); }, oursDecoded);
  std::printf("cMime:  %.3f s  %8.1f MB/s  (%zu bytes decoded)\n", ours, mb / ours, oursDecoded);
#ifdef ORBALUX_HAVE_GMIME
  g_mime_init();
  size_t theirsDecoded = 0;
  double theirs = BestOf(3, [&] { return ParseAllGMime(corpus); }, theirsDecoded);
  std::printf("GMime:  %.3f s  %8.1f MB/s  (%zu bytes decoded)\n", theirs, mb / theirs, theirsDecoded);
  // The ratio is GMime time over cMime time, so above 1 means cMime is faster: 2.0 s against 1.0 s
  // prints 2.00.
  std::printf("ratio cMime/GMime: %.2f\n", theirs / ours);
  g_mime_shutdown();
#else
  std::printf("GMime: not available (libgmime-3.0-dev)\n");
#endif
  return 0;
}
