// The body every reader fuzz target shares: read arbitrary bytes through the
// same memory path as files, touch every output byte, write it back out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Reads aData as aFileType (ioUnknown: found from the content). The last
// byte picks reader options so that one input reaches several paths.
// Always returns 0.
inline int ReadOne(const uint8_t* aData, size_t aSize, int aFileType) {
  static const bool kCapped = [] {
    // A lying header fails cleanly and quickly. 2 MiB (about 800 x 800 at
    // 24 bits) holds the small test pictures the fuzzers start from and
    // keeps the executions fast and the sanitizer's memory small.
    SetMaxRasterBytes(uint64_t(1) << 21);
    return true;
  }();
  (void)kCapped;
  const uint8_t opt = aSize > 0 ? aData[aSize - 1] : 0;
  TRaster image;
  TImageIO io(&image);
  TIOParams& p = io.Params;
  p.IsNativePixelFormat = opt & 1;
  p.BMP_HandleTransparency = opt & 2;
  p.JPEG_Scale = TIOJPEGScale((opt >> 2) % 5);
  p.Width = 16, p.Height = 12;  // the size ioJPEG_AUTOCALC aims at
  p.JPEG_GetExifThumbnail = opt & 32;
  p.JPEG_DCTMethod = (opt & 64) ? ioJPEG_FLOAT : ioJPEG_ISLOW;
  io.LoadFromMemory(TBytes(aData, aSize), aFileType);
  if (image.IsEmpty()) return 0;
  // Every byte of what was decoded, so that uninitialised memory shows.
  unsigned sum = 0;
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.ScanLine(y);
    for (size_t i = 0; i < image.RowBytes(); ++i) sum += row[i];
  }
  if (const TRaster* a = image.AlphaChannelOrNull())
    for (int y = 0; y < a->Height(); ++y)
      for (int x = 0; x < a->Width(); ++x) sum += a->ScanLine(y)[x];
  volatile unsigned sink = sum;
  (void)sink;
  // Write it back with the parameters the file left (bit counts, palettes,
  // markers), while it is small.
  if ((opt & 128) && uint64_t(image.Width()) * uint64_t(image.Height()) <= (1u << 16) &&
      p.FileType != ioUnknown) {
    std::vector<uint8_t> out = io.SaveToMemory(p.FileType);
    volatile size_t n = out.size();
    (void)n;
  }
  return 0;
}

}  // namespace qbfuzz
