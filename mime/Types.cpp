// The content-type table and the content sniffer (see Types.h).
#include <strings.h>

#include <cstring>

#include "mime/Codecs.h"
#include "mime/Types.h"

namespace mime {

// Order matters: FindType and ContentTypeForName both take the first matching row, so the
// extension tar maps to application/x-tar with base name program, rtf to text/richtext and zip to
// application/zip; for a content type listed more than once, FindType returns its first row,
// giving exe and eml. Only the BinHex row carries an encoding.
const cTypeRow kTypeTable[] = {
    {"text/richtext", "text", "rtf", 0},
    {"text/plain", "text", "txt", 0},
    {"text/html", "text", "html", 0},
    {"text/css", "css", "css", 0},
    {"text/x-vcard", "vcard", "vcf", 0},
    {"text/webviewhtml", "webview", "htt", 0},
    {"application/x-tar", "program", "tar", 0},
    {"application/rtf", "richtext", "rtf", 0},
    {"application/octet-stream", "binary", "bin", 0},
    {"application/zip", "archive", "zip", 0},
    {"application/x-zip-compressed", "archive", "zip", 0},
    {"application/x-gzip", "archive", "gz", 0},
    {"application/x-compress", "archive", "Z", 0},
    {"application/x-compressed", "archive", "tgz", 0},
    {"application/mac-binhex40", "archive", "hqx", ENC_BINHEX},
    {"application/x-tar", "archive", "tar", 0},
    {"application/pdf", "acrobat", "pdf", 0},
    {"application/postscript", "postscript", "ps", 0},
    {"application/x-cdf", "channel", "cdf", 0},
    {"application/x-msdownload", "program", "exe", 0},
    {"application/x-msdownload", "program", "dll", 0},
    {"application/vnd.rn-realmedia", "realmedia", "rm", 0},
    {"application/x-shockwave-flash", "shockwave", "swf", 0},
    {"application/futuresplash", "shockwave", "spl", 0},
    {"application/msword", "word", "doc", 0},
    {"application/mspowerpoint", "powerpoint", "ppt", 0},
    {"application/x-excel", "excel", "xls", 0},
    {"application/pkcs7-mime", "smime", "p7m", 0},
    {"application/pkcs7-signature", "smime", "p7s", 0},
    {"application/font-tdpfr", "font", "pfr", 0},
    {"audio/mpeg", "audio", "mp3", 0},
    {"audio/mid", "audio", "mid", 0},
    {"audio/wav", "audio", "wav", 0},
    {"audio/basic", "audio", "au", 0},
    {"audio/x-pn-realaudio", "audio", "ram", 0},
    {"audio/vnd.rn-realaudio", "audio", "ra", 0},
    {"image/tiff", "image", "tif", 0},
    {"image/jpeg", "image", "jpg", 0},
    {"image/gif", "image", "gif", 0},
    {"image/bmp", "image", "bmp", 0},
    {"message/delivery-status", "status", "txt", 0},
    {"message/rfc822", "rfc822", "eml", 0},
    {"message/rfc822", "rfc822", "nws", 0},
    {"message/rfc822", "rfc822", "mht", 0},
    {"video/x-msvideo", "video", "avi", 0},
    {"video/quicktime", "video", "mov", 0},
    {"video/mpeg", "video", "mpg", 0},
};
const size_t kTypeTableSize = sizeof(kTypeTable) / sizeof(kTypeTable[0]);
// Keeps the table at the 47 rows that Types.h promises.
static_assert(sizeof(kTypeTable) / sizeof(kTypeTable[0]) == 47);

// A prefix match, so a value with parameters such as "text/plain; charset=x" still finds the
// text/plain row; the size test keeps the comparison, which runs over the row's length, within
// contentType.
const cTypeRow* FindType(std::string_view contentType) {
  for (const cTypeRow& row : kTypeTable) {
    size_t n = std::strlen(row.contentType);
    if (contentType.size() >= n && strncasecmp(contentType.data(), row.contentType, n) == 0) return &row;
  }
  return nullptr;
}

// The extension is what follows the last dot: "a.tar.gz" gives application/x-gzip, "PHOTO.JPG"
// gives image/jpeg, and a name without a dot or ending in one gives application/octet-stream.
const char* ContentTypeForName(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = fileName.substr(dot + 1);
    for (const cTypeRow& row : kTypeTable)
      if (ext.size() == std::strlen(row.extension) && strncasecmp(ext.data(), row.extension, ext.size()) == 0)
        return row.contentType;
  }
  return "application/octet-stream";
}

namespace {

// memcmp compares raw bytes, zero bytes included.
bool StartsWith(std::string_view data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

bool StartsWithNoCase(std::string_view data, std::string_view word) {
  return data.size() >= word.size() && strncasecmp(data.data(), word.data(), word.size()) == 0;
}

// Only the opening of the data is looked at, after leading white space; a tag further into the
// text does not count.
bool LooksLikeHtml(std::string_view head) {
  size_t i = 0;
  while (i < head.size() && IsTrailingSpace(static_cast<unsigned char>(head[i]))) ++i;
  head.remove_prefix(i);
  static const char* const kOpenings[] = {"<!doctype html", "<html", "<head", "<body", "<title", "<table", "<p>", "<div"};
  for (const char* opening : kOpenings)
    if (StartsWithNoCase(head, opening)) return true;
  return false;
}

// Any control byte other than tab, CR, LF, form feed and escape makes the data binary; bytes of
// 128 and above are allowed, so eight-bit text passes, and empty data counts as text.
bool LooksLikeText(std::string_view head) {
  for (unsigned char c : head)
    if (c < 32 && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != 0x1b) return false;
  return true;
}

}  // namespace

// Checks go from the fixed magics in their listed order, to RIFF forms, to QuickTime atoms, and
// last to HTML and plain text judged on the first 512 bytes. Empty data matches no magic and ends
// as text/plain.
std::string SniffContentType(std::string_view data) {
  struct cMagic {
    std::string_view magic;
    const char* type;
  };
  // Magics containing zero bytes are built with explicit lengths, since a literal would otherwise
  // end at its first zero. The first match wins, and the two-letter magics BM and MZ also catch
  // text that happens to start with them.
  static const cMagic kMagics[] = {
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"BM", "image/bmp"},
      {std::string_view("II*\0", 4), "image/tiff"},
      {std::string_view("MM\0*", 4), "image/tiff"},
      {"%PDF-", "application/pdf"},
      {"%!", "application/postscript"},
      {"{\\rtf", "text/richtext"},
      {std::string_view("PK\x03\x04", 4), "application/x-zip-compressed"},
      {std::string_view("\x1F\x8B", 2), "application/x-gzip"},
      {std::string_view("\x1F\x9D", 2), "application/x-compress"},
      {"MZ", "application/x-msdownload"},
      {std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), "application/msword"},
      {"ID3", "audio/mpeg"},
      {"MThd", "audio/mid"},
      {".snd", "audio/basic"},
      {"FWS", "application/x-shockwave-flash"},
      {"CWS", "application/x-shockwave-flash"},
      {std::string_view("\x00\x00\x01\xBA", 4), "video/mpeg"},
      {std::string_view("\x00\x00\x01\xB3", 4), "video/mpeg"},
  };
  for (const cMagic& m : kMagics)
    if (StartsWith(data, m.magic)) return m.type;
  // The form name sits at offset 8; a RIFF file of another form, or one under 12 bytes, falls
  // through to the later checks.
  if (StartsWith(data, "RIFF") && data.size() >= 12) {
    std::string_view form = data.substr(8, 4);
    if (form == "WAVE") return "audio/wav";
    if (form == "AVI ") return "video/x-msvideo";
  }
  // QuickTime is recognized by the atom name at offset 4, either "moov" or "ftyp" followed by a
  // brand beginning with "qt".
  if (data.size() >= 8 && data.substr(4, 4) == "moov") return "video/quicktime";
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp" && data.substr(8, 2) == "qt") return "video/quicktime";
  // substr clamps the count, so data shorter than 512 bytes is taken whole.
  std::string_view head = data.substr(0, 512);
  if (LooksLikeHtml(head)) return "text/html";
  if (LooksLikeText(head)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace mime
