// libFuzzer target for one file reader, built once per format of the
// registry: QB_FUZZ_FORMAT is the format's Id ("png"), or "auto" for
// LoadFromMemory with the format found from the content.
#include "fuzz_common.h"

#ifndef QB_FUZZ_FORMAT
#error "QB_FUZZ_FORMAT names the format to read (a registry Id, or auto)"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const int kFileType = qbfuzz::FileTypeOfTarget(QB_FUZZ_FORMAT);
  return qbfuzz::ReadOne(aData, aSize, kFileType);
}
