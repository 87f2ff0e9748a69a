// 24-bit to 1-bit reductions: the automatic level, fixed threshold and
// ordered dithering.
#include "core/bilevel.h"

#include <vector>

namespace {

// Rows of any format seen as 24-bit: pf24RGB rows directly, others converted.
class TRows24 {
 public:
  explicit TRows24(const TRaster& aSrc) : fSrc(aSrc) {
    if (aSrc.PixelFormat() != pf24RGB) fBuf.resize(3 * size_t(aSrc.Width()));
  }
  const uint8_t* Row(int aY) {
    if (fBuf.empty()) return fSrc.ScanLine(aY);
    fSrc.GetRow24(aY, 0, fSrc.Width(), fBuf.data());
    return fBuf.data();
  }

 private:
  const TRaster& fSrc;
  std::vector<uint8_t> fBuf;
};

// aDst gets the pf1g result, keeping its own attributes and taking aSrc's
// alpha channel; aSrc may be aDst.
bool Deliver(const TRaster& aSrc, TRaster& aBits, TRaster& aDst) {
  if (const TRaster* a = aSrc.AlphaChannelOrNull()) {
    aBits.SetAlphaChannel(*a);
    if (!aBits.HasAlphaChannel()) return false;
  }
  aBits.SetLocation(aDst.Location());
  aBits.DefaultDitherMethod = aDst.DefaultDitherMethod;
  aBits.BlackValue = aDst.BlackValue;
  aBits.WhiteValue = aDst.WhiteValue;
  aBits.Contrast = aDst.Contrast;
  aBits.UndoInfo = aDst.UndoInfo;
  aDst.Swap(aBits);
  return true;
}

bool PrepareBits(const TRaster& aSrc, TRaster& aBits) {
  aBits.SetOrigin(aSrc.Origin());
  return aBits.Allocate(aSrc.Width(), aSrc.Height(), pf1g);
}

constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

}  // namespace

TRGB AverageColor(const TRaster& aSrc24) {
  if (aSrc24.IsEmpty()) return TRGB{};
  const int w = aSrc24.Width(), h = aSrc24.Height();
  TRows24 rows(aSrc24);
  uint64_t sb = 0, sg = 0, sr = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = rows.Row(y);
    uint64_t rb = 0, rg = 0, rr = 0;
    for (int x = 0; x < w; ++x, p += 3) {
      rb += p[0];
      rg += p[1];
      rr += p[2];
    }
    sb += rb / uint64_t(w);
    sg += rg / uint64_t(w);
    sr += rr / uint64_t(w);
  }
  return TRGB{uint8_t(sb / uint64_t(h)), uint8_t(sg / uint64_t(h)), uint8_t(sr / uint64_t(h))};
}

int AutoThresholdLevel(const TRaster& aSrc24) {
  if (aSrc24.IsEmpty()) return 0;
  const TRGB c = AverageColor(aSrc24);
  return GreyOf(c.r, c.g, c.b);
}

bool ThresholdTo1Bit(const TRaster& aSrc24, TRaster& aDst, int aLevel, void (*aOnRow)(void*, int),
                     void* aCtx) {
  TRaster bits;
  if (!PrepareBits(aSrc24, bits)) return false;
  const int w = aSrc24.Width();
  TRows24 rows(aSrc24);
  for (int y = 0; y < aSrc24.Height(); ++y) {
    const uint8_t* p = rows.Row(y);
    uint8_t* out = bits.ScanLine(y);
    int x = 0;
    for (; x + 8 <= w; x += 8, p += 24) {
      unsigned b = 0;
      for (int k = 0; k < 8; ++k) b = b << 1 | unsigned(GreyOf(p[3 * k + 2], p[3 * k + 1], p[3 * k]) >= aLevel);
      out[x >> 3] = uint8_t(b);
    }
    if (x < w) {  // last partial byte; unused low bits stay 0
      unsigned b = 0;
      for (int k = 0; k < 8; ++k) {
        const bool white = x + k < w && GreyOf(p[2], p[1], p[0]) >= aLevel;
        if (x + k < w) p += 3;
        b = b << 1 | unsigned(white);
      }
      out[x >> 3] = uint8_t(b);
    }
    if (aOnRow) aOnRow(aCtx, y);
  }
  return Deliver(aSrc24, bits, aDst);
}

bool OrderedDitherTo1Bit(const TRaster& aSrc24, TRaster& aDst) {
  TRaster bits;
  if (!PrepareBits(aSrc24, bits)) return false;
  const int w = aSrc24.Width();
  TRows24 rows(aSrc24);
  for (int y = 0; y < aSrc24.Height(); ++y) {
    const uint8_t* p = rows.Row(y);
    const uint8_t* m = kBayer[y & 7];
    uint8_t* out = bits.ScanLine(y);
    for (int x = 0; x < w; x += 8) {
      unsigned b = 0;
      for (int k = 0; k < 8; ++k) {
        bool white = false;
        if (x + k < w) {
          white = (GreyOf(p[2], p[1], p[0]) >> 2) > m[k];
          p += 3;
        }
        b = b << 1 | unsigned(white);
      }
      out[x >> 3] = uint8_t(b);
    }
  }
  return Deliver(aSrc24, bits, aDst);
}
