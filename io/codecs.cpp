// The checks and finishing steps the codecs share.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "io/codec.h"

namespace {

// Holds the size checks and finishing steps that the codecs share, so that limits and error texts
// are the same for all who call them. The pixel limit lives in one atomic, set by SetMaxPixels and
// read by CheckHeader, and 0 means no limit. A reader calls CheckHeader before it allocates and
// FinishDecodedImage once the pixels are in; a writer uses CheckWritable and ReserveOutput before
// it encodes. The checks report failure through aJob.Abort, whereas ReserveOutput just returns
// false.
std::atomic<uint64_t> gMaxPixels{0};

// A pixel count in millions ("537 M"), or exactly when below a million.
std::string PixelCount(uint64_t aPixels) {
  if (aPixels < 1000000) return std::to_string(aPixels);
  // Rounds half up: 1,499,999 gives "1 M" and 1,500,000 gives "2 M".
  return std::to_string((aPixels + 500000) / 1000000) + " M";
}

}  // namespace

// Relaxed order is enough because no other data is published along with the limit.
void SetMaxPixels(uint64_t aPixels) { gMaxPixels.store(aPixels, std::memory_order_relaxed); }
uint64_t GetMaxPixels() { return gMaxPixels.load(std::memory_order_relaxed); }

bool CheckHeader(int aWidth, int aHeight, TPixelFormat aFormat, TCodecJob& aJob) {
  if (aWidth <= 0 || aHeight <= 0)
    return aJob.Abort("invalid image size " + std::to_string(aWidth) + "x" +
                      std::to_string(aHeight));
  // Widened before multiplying, since 65536 x 65536 would overflow an int.
  const uint64_t pixels = uint64_t(aWidth) * uint64_t(aHeight);
  if (const uint64_t limit = GetMaxPixels(); limit > 0 && pixels > limit)
    return aJob.Abort(std::to_string(aWidth) + " x " + std::to_string(aHeight) + " = " +
                      PixelCount(pixels) + " pixels, more than the limit of " + PixelCount(limit));
  const size_t row = RasterRowBytes(aWidth, aFormat);
  const uint64_t max = GetMaxRasterBytes();
  // Dividing the cap by the height avoids the overflow that row times height could have. A row
  // size of 0 is refused as well.
  if (row == 0 || uint64_t(row) > max / uint64_t(aHeight))
    return aJob.Abort("image size " + std::to_string(aWidth) + "x" + std::to_string(aHeight) +
                      " is too large");
  return true;
}

bool CheckWritable(const TRaster& aIn, int aMaxSide, const char* aFormat, TCodecJob& aJob) {
  if (aIn.IsEmpty()) return aJob.Abort("empty image");
  if (aMaxSide > 0 && (aIn.Width() > aMaxSide || aIn.Height() > aMaxSide))
    return aJob.Abort(std::string("image too large for ") + aFormat + " (at most " +
                      std::to_string(aMaxSide) + " x " + std::to_string(aMaxSide) + ")");
  return true;
}

bool FinishDecodedImage(TRaster& aImage, TCodecJob& aJob) {
  if (aImage.HasAlphaChannel()) {
    // The channel's state is brought up to date first, because Full() decides whether it is thrown
    // away.
    aImage.AlphaChannel()->SyncFull();
    if (aImage.AlphaChannel()->Full()) aImage.RemoveAlphaChannel();
  }
  const TPixelFormat f = aImage.PixelFormat();
  if ((f == pf8p || f == pf8g) && !aJob.Params.IsNativePixelFormat) {
    TRaster rgb;
    if (!ConvertRaster(aImage, rgb, pf24RGB))
      return aJob.Abort("not enough memory to expand to 24 bits");
    // The result replaces the image only after the conversion worked, so a failure keeps the
    // decoded pixels.
    aImage = std::move(rgb);
  }
  return true;
}

bool ReserveOutput(std::vector<uint8_t>& aOut, size_t aBytes) {
  try {
    aOut.reserve(aBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  // From 4 MB on, the buffer is sure to contain at least one whole aligned 2 MB page.
  if (aOut.capacity() >= 2 * kHuge) {
    // Only whole pages inside the buffer are marked: data at 5 MB with 6 MB of capacity gives 6 MB
    // to 10 MB.
    const uintptr_t begin = (uintptr_t(aOut.data()) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (uintptr_t(aOut.data()) + aOut.capacity()) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint
  }
#endif
  return true;
}
