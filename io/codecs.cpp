// The explicit list of codecs, in sniffing order, and the header check they share.
#include <string>

#include "io/codec.h"

const std::vector<const TCodec*>& AllCodecs() {
  // Strong signatures first; PCX and TGA have weak headers and come last.
  static const std::vector<const TCodec*> kCodecs = {
      &kPNGCodec, &kGIFCodec, &kJPEGCodec, &kTIFFCodec, &kBMPCodec, &kPCXCodec, &kTGACodec,
  };
  return kCodecs;
}

const TCodec* FindCodec(int aFileType) {
  for (const TCodec* c : AllCodecs())
    if (c->FileType == aFileType) return c;
  return nullptr;
}

bool CheckHeader(int aWidth, int aHeight, TPixelFormat aFormat, TCodecJob& aJob) {
  if (aWidth <= 0 || aHeight <= 0)
    return aJob.Abort("invalid image size " + std::to_string(aWidth) + "x" +
                      std::to_string(aHeight));
  const size_t row = RasterRowBytes(aWidth, aFormat);
  const uint64_t max = GetMaxRasterBytes();
  if (row == 0 || uint64_t(row) > max / uint64_t(aHeight))
    return aJob.Abort("image size " + std::to_string(aWidth) + "x" + std::to_string(aHeight) +
                      " is too large");
  return true;
}
