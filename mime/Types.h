// The table of content types known by name, and the content sniffer that
// names data which arrived without a declared type.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

struct cTypeRow {
  const char* contentType;
  const char* baseName;
  const char* extension;
  int encoding;  // 0, or the transfer encoding the type implies (BinHex)
};

// The 47 rows in their fixed order; the first matching row wins.
extern const cTypeRow kTypeTable[];
extern const size_t kTypeTableSize;

// The first row whose content type begins the given one (any case), or null.
const cTypeRow* FindType(std::string_view contentType);
// The content type of the first row with the file name's extension (any
// case), or "application/octet-stream" when none has it.
const char* ContentTypeForName(std::string_view fileName);

// A content type for the data from its first bytes: the magic numbers of the
// common types of the table, else "text/plain" for text, else
// "application/octet-stream".
std::string SniffContentType(std::string_view data);

}  // namespace mime
