// 24-bit to 1-bit reductions: the automatic level, fixed threshold and
// ordered dithering.
#include "core/bilevel.h"

#include <algorithm>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Byte with its bits in reverse order: movemask gives pixel 0 in bit 0,
// pf1g wants it in bit 7.
struct TReverse {
  uint8_t v[256];
  constexpr TReverse() : v() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
      v[i] = uint8_t(r);
    }
  }
};
constexpr TReverse kReverse;

// Packs one row of greys into bits: 1 where grey >= aLevel. Unused low bits
// of the last byte stay 0.
void PackAtLeast(const uint8_t* aGrey, int aWidth, int aLevel, uint8_t* aOut) {
  int x = 0;
  if (aLevel <= 0 || aLevel > 255) {
    // Every grey is >= a level of 0 or less and none reaches 256 or more.
    const uint8_t all = aLevel <= 0 ? 0xFF : 0;
    std::fill(aOut, aOut + aWidth / 8, all);
    x = aWidth & ~7;
  }
#if defined(__SSE2__)
  else {
    const __m128i level = _mm_set1_epi8(char(uint8_t(aLevel)));
    for (; x + 16 <= aWidth; x += 16) {
      const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aGrey + x));
      const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(g, level), g));
      aOut[x >> 3] = kReverse.v[m & 255];
      aOut[(x >> 3) + 1] = kReverse.v[(m >> 8) & 255];
    }
  }
#endif
  for (; x < aWidth; x += 8) {
    unsigned b = 0;
    for (int k = 0; k < 8; ++k) b = b << 1 | unsigned(x + k < aWidth && aGrey[x + k] >= aLevel);
    aOut[x >> 3] = uint8_t(b);
  }
}

// Sums of blue, green and red over aCount 24-bit pixels.
void SumChannels(const uint8_t* p, int aCount, uint64_t aSum[3]) {
  uint64_t s[3] = {0, 0, 0};
  int x = 0;
#if defined(__SSE2__)
  // In 48 bytes (16 pixels) byte j of the k-th 16-byte block holds channel
  // (16 k + j) mod 3: mask each channel out and add with psadbw.
  __m128i mask[3][3];
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) {
      alignas(16) uint8_t m[16];
      for (int j = 0; j < 16; ++j) m[j] = (16 * k + j) % 3 == c ? 0xFF : 0;
      mask[k][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
    }
  __m128i acc[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= aCount; x += 16, p += 48) {
    for (int k = 0; k < 3; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      for (int c = 0; c < 3; ++c)
        acc[c] = _mm_add_epi64(acc[c], _mm_sad_epu8(_mm_and_si128(v, mask[k][c]), zero));
    }
  }
  for (int c = 0; c < 3; ++c) {
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc[c]);
    s[c] = lanes[0] + lanes[1];
  }
#endif
  for (; x < aCount; ++x, p += 3) {
    s[0] += p[0];
    s[1] += p[1];
    s[2] += p[2];
  }
  for (int c = 0; c < 3; ++c) aSum[c] = s[c];
}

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
    uint64_t row[3];
    SumChannels(rows.Row(y), w, row);
    sb += row[0] / uint64_t(w);
    sg += row[1] / uint64_t(w);
    sr += row[2] / uint64_t(w);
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
  std::vector<uint8_t> grey(static_cast<size_t>(w));
  for (int y = 0; y < aSrc24.Height(); ++y) {
    GreyOfRow(rows.Row(y), grey.data(), size_t(w));
    PackAtLeast(grey.data(), w, aLevel, bits.ScanLine(y));
    if (aOnRow) aOnRow(aCtx, y);
  }
  return Deliver(aSrc24, bits, aDst);
}

bool OrderedDitherTo1Bit(const TRaster& aSrc24, TRaster& aDst) {
  TRaster bits;
  if (!PrepareBits(aSrc24, bits)) return false;
  const int w = aSrc24.Width();
  TRows24 rows(aSrc24);
  std::vector<uint8_t> grey(static_cast<size_t>(w));
  for (int y = 0; y < aSrc24.Height(); ++y) {
    GreyOfRow(rows.Row(y), grey.data(), size_t(w));
    const uint8_t* m = kBayer[y & 7];
    uint8_t* out = bits.ScanLine(y);
    for (int x = 0; x < w; x += 8) {
      unsigned b = 0;
      for (int k = 0; k < 8; ++k)
        b = b << 1 | unsigned(x + k < w && (grey[size_t(x + k)] >> 2) > m[k]);
      out[x >> 3] = uint8_t(b);
    }
  }
  return Deliver(aSrc24, bits, aDst);
}
