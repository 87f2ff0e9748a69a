// libFuzzer target: the PCX reader.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  return qbfuzz::ReadOne(aData, aSize, ioPCX);
}
