// Fuzz target: a picture decoded from the input (format found from the
// content, reader options from the last byte) goes through every writer of
// the registry and back. A writer must fail cleanly or give back what it
// keeps (roundtrip.h); the file is also written once more with the
// parameters its reading left (bit counts, palettes, markers), which must
// fail cleanly or read back at the same size. Anything else aborts.
#include "roundtrip.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool kCapped = [] {
    SetMaxRasterBytes(uint64_t(1) << 21);  // as the readers' targets
    return true;
  }();
  (void)kCapped;
  const uint8_t opt = aSize > 0 ? aData[aSize - 1] : 0;
  TRaster image;
  TImageIO io(&image);
  qbfuzz::SetReadOptions(io.Params, opt);
  io.LoadFromMemory(TBytes(aData, aSize), ioUnknown);
  // Seven writes and reads of a big picture would make the target crawl;
  // 4096 pixels hold rows longer than any encoder's longest run.
  if (io.Aborting() || image.IsEmpty() || uint64_t(image.Width()) * image.Height() > (1u << 12))
    return 0;

  const std::string faults = qbfuzz::RoundTripFaults(image);
  if (!faults.empty()) {
    std::fprintf(stderr, "round trip:\n%s", faults.c_str());
    std::abort();
  }

  const int type = io.Params.FileType;
  const TCodec* codec = FindCodec(type);
  if (!codec || !codec->Write) return 0;
  std::vector<uint8_t> file = io.SaveToMemory(type);
  if (io.Aborting()) {
    if (io.LastError().empty()) {
      std::fprintf(stderr,
                   "round trip: a write with the file's parameters failed without a cause\n");
      std::abort();
    }
    return 0;
  }
  TRaster back;
  TImageIO in(&back);
  in.LoadFromMemory(TBytes(file.data(), file.size()), type);
  if (in.Aborting() || back.Width() != image.Width() || back.Height() != image.Height()) {
    std::fprintf(stderr,
                 "round trip: written with the file's parameters, read back as %d x %d (%s)\n",
                 back.Width(), back.Height(), in.LastError().c_str());
    std::abort();
  }
  return 0;
}
