// libFuzzer target: see MimeFuzz.h.
#include "fuzz/MimeFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mimefuzz::Message(data, size);
  return 0;
}
