// libFuzzer target: see DbFuzz.h.
#include "fuzz/DbFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  dbfuzz::File(data, size);
  return 0;
}
