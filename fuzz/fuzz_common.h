// The body every reader fuzz target shares: read arbitrary bytes through the
// same memory path as files and touch every output byte. (Writing what was
// read is the round-trip target's work, roundtrip.cpp: a palette writer's
// quantiser costs more than most reads.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/parallel.h"
#include "io/codec.h"
#include "io/imageio.h"

namespace qbfuzz {

// The file type a target reads: the registry row of aId, or ioUnknown for
// "auto" (the format found from the content). A name that is not a built
// reader stops the target at once, so a mistyped list cannot fuzz nothing.
inline int FileTypeOfTarget(const std::string& aId) {
  if (aId == "auto") return ioUnknown;
  const TFileFormatInfo* f = FindFileFormatById(aId);
  if (!f || !f->Codec || !f->Codec->Read) {
    std::fprintf(stderr, "fuzz target: '%s' is no readable format of the registry\n", aId.c_str());
    std::abort();
  }
  return f->FileType;
}

// The sum of aCount bytes from aData. Left out of the coverage
// instrumentation: a comparison traced for every byte of a picture cost the
// readers' targets a third of their time, and these loops tell the fuzzer
// nothing. (The sanitizers still check every read.)
#if defined(__clang__)
#define QB_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define QB_FUZZ_NO_COVERAGE
#endif
QB_FUZZ_NO_COVERAGE inline unsigned SumBytes(const uint8_t* aData, size_t aCount) {
  unsigned sum = 0;
  for (size_t i = 0; i < aCount; ++i) sum += aData[i];
  return sum;
}

// The reader options an input's last byte picks, so that one input reaches
// several paths.
inline void SetReadOptions(TIOParams& p, uint8_t aOpt) {
  p.IsNativePixelFormat = aOpt & 1;
  p.BMP_HandleTransparency = aOpt & 2;
  p.JPEG_Scale = TIOJPEGScale((aOpt >> 2) % 5);
  p.Width = 16, p.Height = 12;  // the size ioJPEG_AUTOCALC aims at
  p.JPEG_GetExifThumbnail = aOpt & 32;
  p.JPEG_DCTMethod = (aOpt & 64) ? ioJPEG_FLOAT : ioJPEG_ISLOW;
}

// Reads aData as aFileType (ioUnknown: found from the content) with the
// options of its last byte. Always returns 0.
inline int ReadOne(const uint8_t* aData, size_t aSize, int aFileType) {
  static const bool kCapped = [] {
    // A lying header fails cleanly and quickly. 2 MiB (about 800 x 800 at
    // 24 bits) holds the small test pictures the fuzzers start from and
    // keeps the executions fast and the sanitizer's memory small.
    SetMaxRasterBytes(uint64_t(1) << 21);
    // Two threads: the readers' paths that split a picture still run, and
    // fuzzers side by side, one a CPU, do not crowd each other out.
    SetThreadBudget(2);
    return true;
  }();
  (void)kCapped;
  const uint8_t opt = aSize > 0 ? aData[aSize - 1] : 0;
  TRaster image;
  TImageIO io(&image);
  SetReadOptions(io.Params, opt);
  io.LoadFromMemory(TBytes(aData, aSize), aFileType);
  if (image.IsEmpty()) return 0;
  // Every byte of what was decoded, so that uninitialised memory shows.
  unsigned sum = 0;
  for (int y = 0; y < image.Height(); ++y) sum += SumBytes(image.ScanLine(y), image.RowBytes());
  if (const TRaster* a = image.AlphaChannelOrNull())
    for (int y = 0; y < a->Height(); ++y) sum += SumBytes(a->ScanLine(y), size_t(a->Width()));
  volatile unsigned sink = sum;
  (void)sink;
  return 0;
}

}  // namespace qbfuzz
