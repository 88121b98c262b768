// 7bit, 8bit and "binary" lines (see Codecs.h).
#include "mime/Codecs.h"

namespace mime {

void cPlainDecoder::Feed(const char* data, size_t size, std::string& out) {
  if (binary_) {
    out.append(data, size);
    return;
  }
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    // The run up to the last non-blank of this piece goes out at once; the
    // blanks after it wait for the rest of the line.
    const char* last = end;
    while (last > p && IsTrailingSpace(static_cast<unsigned char>(last[-1]))) --last;
    if (last > p) {
      out += pendingSpace_;
      pendingSpace_.clear();
      out.append(p, static_cast<size_t>(last - p));
    }
    pendingSpace_.append(last, static_cast<size_t>(end - last));
    p = end;
  }
}

void cPlainDecoder::EndLine(std::string& out) {
  pendingSpace_.clear();
  if (!binary_) out += "\r\n";
}

}  // namespace mime
