// libFuzzer target: the BMP reader.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  return qbfuzz::ReadOne(aData, aSize, ioBMP);
}
