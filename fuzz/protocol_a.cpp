// libFuzzer target: see ProtocolAFuzz.h.
#include "fuzz/ProtocolAFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocolafuzz::Tokens(data, size);
  return 0;
}
