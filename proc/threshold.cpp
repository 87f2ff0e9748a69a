// Black-and-white conversion: one level for the whole image, or a level per
// pixel from its neighbourhood (mean, median or mid-range of the window).
//
// The local window of pixel (x, y) spans rows y - half + 1 .. y + half and
// the same columns (half = WinSize div 2), clipped to the image; a window
// size of 0 or 1 leaves that range empty and is taken as the pixel alone.
// Every mode is computed in time independent of the window size: running
// column sums for the mean, column histograms with a lazily refreshed
// sliding kernel histogram for the median, and van Herk / Gil-Werman
// running maxima and minima, per row and then per column, for the
// mid-range. Each gives exactly the figures of the plain window scan.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bilevel.h"
#include "core/cpu.h"
#include "core/parallel.h"
#include "proc/imageproc.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#endif

namespace {

// Window extent around a pixel: a before it, b after it (clipped later).
struct TWindow {
  int a = 0, b = 0;
};

TWindow WindowOf(int aWinSize, int aWidth, int aHeight) {
  int half = aWinSize / 2;
  if (half < 0) half = 0;
  // A window larger than the image covers all of it; capping keeps the
  // index arithmetic far from overflow.
  half = std::min(half, std::max(aWidth, aHeight) + 1);
  if (half == 0) return {0, 0};
  return {half - 1, half};
}

// A plane of w x h bytes, left uninitialised: its pages are first touched
// by the threads that fill its rows, not zeroed on one thread beforehand.
using TPlane = std::unique_ptr<uint8_t[]>;
TPlane NewPlane(int w, int h) { return TPlane(new uint8_t[size_t(w) * size_t(h)]); }

TPlane GreyPlane(const TRaster& aSrc) {
  const int w = aSrc.Width(), h = aSrc.Height();
  TPlane grey = NewPlane(w, h);
  ParallelFor(0, h, RowGrain(size_t(w) * 3), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      GreyOfRow(aSrc.ScanLine(y), grey.get() + size_t(y) * size_t(w), size_t(w));
  });
  return grey;
}

// How many strips of rows a sliding-window kernel splits h rows into: none
// shorter than aMinRows (each strip builds its window afresh from the rows
// above it, so short strips waste work), one to three per thread of the
// budget, and a single strip on a budget of one.
int StripCount(int h, int aMinRows) {
  const int budget = ThreadBudget();
  int strips = std::max(1, h / std::max(1, aMinRows));
  if (budget <= 1) return 1;
  if (strips > budget) strips = std::min(strips / budget, 3) * budget;
  return strips;
}

// Row aStrip's first row when h rows go in aStrips strips.
inline int StripStart(int h, int aStrip, int aStrips) { return int(int64_t(h) * aStrip / aStrips); }

// Runs aBody(y0, y1, aOnRow) on aStrips strips of rows covering 0..h-1,
// side by side on the thread budget. One strip runs on the calling thread
// and reports every row (aOnRow(y) after row y); several report nothing
// themselves, and aProgress(y) is told the rows of the strips finished, on
// the calling thread only.
template <class TBody, class TProgress>
void ForRowStrips(int h, int aStrips, TBody&& aBody, TProgress&& aProgress) {
  if (aStrips <= 1) {
    aBody(0, h, aProgress);
    return;
  }
  const auto quiet = [](int) {};
  ParallelFor(
      0, aStrips, 1,
      [&](int s0, int s1) {
        for (int s = s0; s < s1; ++s)
          aBody(StripStart(h, s, aStrips), StripStart(h, s + 1, aStrips), quiet);
      },
      [&](int aDone) { aProgress(StripStart(h, aDone, aStrips) - 1); });
}

// Packs eight 0/1 bytes into one pf1g byte, the first pixel in the top bit.
inline uint8_t PackEight(const uint8_t* aBits) {
  uint64_t v;
  std::memcpy(&v, aBits, 8);
  return uint8_t((v * 0x8040201008040201ull) >> 56);
}

void PackRow(const uint8_t* aWhite, int aWidth, uint8_t* aOut) {
  int x = 0;
  for (; x + 8 <= aWidth; x += 8) aOut[x >> 3] = PackEight(aWhite + x);
  if (x < aWidth) {
    uint8_t last[8] = {};
    std::memcpy(last, aWhite + x, size_t(aWidth - x));
    aOut[x >> 3] = PackEight(last);
  }
}

// Packs one row of black (true) / white decisions into pf1g bytes.
class TBitRow {
 public:
  explicit TBitRow(uint8_t* aRow) : fRow(aRow) {}
  void Put(bool aWhite) {
    fAcc = uint8_t(fAcc << 1 | (aWhite ? 1 : 0));
    if (++fBits == 8) {
      *fRow++ = fAcc;
      fAcc = 0;
      fBits = 0;
    }
  }
  void Flush() {
    if (fBits) *fRow = uint8_t(fAcc << (8 - fBits));
  }

 private:
  uint8_t* fRow;
  uint8_t fAcc = 0;
  int fBits = 0;
};

inline int RangeCount(int aPos, int aBefore, int aAfter, int aSize) {
  return std::min(aPos + aAfter, aSize - 1) - std::max(aPos - aBefore, 0) + 1;
}

// ---- mean: running column sums, then a running sum along the row ------------------
// Rows y0 .. y1 - 1 of the result; the column sums start from the window
// of row y0.
template <class TProgress>
void LocalMeanWide(const uint8_t* aGrey, int w, int h, TWindow aWin, int aOffset, int y0, int y1,
                   TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  std::vector<uint64_t> col(size_t(w), 0);
  auto addRow = [&](int r, int sign) {
    const uint8_t* g = aGrey + size_t(r) * size_t(w);
    if (sign > 0)
      for (int x = 0; x < w; ++x) col[size_t(x)] += g[x];
    else
      for (int x = 0; x < w; ++x) col[size_t(x)] -= g[x];
  };
  for (int r = std::max(0, y0 - a); r <= std::min(y0 + b, h - 1); ++r) addRow(r, 1);
  for (int y = y0; y < y1; ++y) {
    if (y > y0) {
      if (y + b < h) addRow(y + b, 1);
      if (y - a - 1 >= 0) addRow(y - a - 1, -1);
    }
    const int64_t rows = RangeCount(y, a, b, h);
    const uint8_t* g = aGrey + size_t(y) * size_t(w);
    TBitRow out(aOut.ScanLine(y));
    uint64_t sum = 0;
    for (int x = 0; x <= std::min(b, w - 1); ++x) sum += col[size_t(x)];
    for (int x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + b < w) sum += col[size_t(x + b)];
        if (x - a - 1 >= 0) sum -= col[size_t(x - a - 1)];
      }
      const int64_t count = rows * RangeCount(x, a, b, w);
      // g < sum div count - offset  <=>  sum >= (g + offset + 1) * count
      out.Put(int64_t(sum) < (int64_t(g[x]) + aOffset + 1) * count);
    }
    out.Flush();
    aProgress(y);
  }
}

// Column sums of the window rows move down a row: add row aIn (null: none)
// and take away row aOut (null: none). Run through RunLoop.
struct TMoveColumnSums {
  QB_ALWAYS_INLINE static void Run(uint32_t* aCol, const uint8_t* aIn, const uint8_t* aOut, int w) {
    if (aIn && aOut)
      for (int x = 0; x < w; ++x) aCol[x] += uint32_t(aIn[x]) - uint32_t(aOut[x]);
    else if (aIn)
      for (int x = 0; x < w; ++x) aCol[x] += aIn[x];
    else if (aOut)
      for (int x = 0; x < w; ++x) aCol[x] -= aOut[x];
  }
};

// aPrefix[0] = 0, aPrefix[x + 1] = aPrefix[x] + aCol[x] (wrapping, as the
// window sums taken from it are differences).
void PrefixPlain(const uint32_t* aCol, uint32_t* aPrefix, int aFrom, int w) {
  uint32_t run = aPrefix[aFrom];
  for (int x = aFrom; x < w; ++x) aPrefix[x + 1] = run += aCol[x];
}

#ifdef QB_SIMD_X86
// The same sixteen columns at a time: a scan inside the register in four
// shifted additions, plus the running total of the columns before.
__attribute__((target("avx512f"))) int PrefixAvx512(const uint32_t* aCol, uint32_t* aPrefix,
                                                    int w) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi32(15);
  __m512i carry = zero;
  aPrefix[0] = 0;
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    __m512i v = _mm512_loadu_si512(aCol + x);
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 15));
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 14));
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 12));
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 8));
    v = _mm512_add_epi32(v, carry);
    _mm512_storeu_si512(aPrefix + x + 1, v);
    carry = _mm512_maskz_permutexvar_epi32(0xFFFF, last, v);
  }
  return x;
}

// Eight columns at a time: the scan within each 128-bit lane, then the low
// lane's total added to the high lane, then the columns before.
QB_TARGET_AVX2 int PrefixAvx2(const uint32_t* aCol, uint32_t* aPrefix, int w) {
  const __m256i last = _mm256_set1_epi32(7);
  __m256i carry = _mm256_setzero_si256();
  aPrefix[0] = 0;
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aCol + x));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(_mm256_shuffle_epi32(v, 0xFF),
                                                      _mm256_shuffle_epi32(v, 0xFF), 0x08));
    v = _mm256_add_epi32(v, carry);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(aPrefix + x + 1), v);
    carry = _mm256_permutevar8x32_epi32(v, last);
  }
  return x;
}
#endif

// White decisions of the pixels aX0..aX1-1 whose whole window row range
// lies inside the row: g < sum div count - offset  <=>  sum >= (g + offset +
// 1) * count, with g + offset + 1 clamped to 0..256 (the clamp changes no
// decision and keeps the product within 32 bits). Run through RunLoop.
struct TDecideInterior {
  QB_ALWAYS_INLINE static void Run(const uint32_t* aUp, const uint32_t* aDown, const uint8_t* g,
                                   int aX0, int aX1, int32_t aOff, int32_t aCount,
                                   uint8_t* aWhite) {
    for (int x = aX0; x < aX1; ++x) {
      const int32_t need = std::clamp(int32_t(g[x]) + aOff + 1, 0, 256);
      aWhite[x] = uint8_t(int32_t(aUp[x] - aDown[x]) < need * aCount);
    }
  }
};

// The common case (window area below 2^23, so every figure fits 32 bits):
// the greys of the window rows in a ring, column sums moved down a row at a
// time, window sums from a prefix sum of the column sums, the comparison on
// whole rows, then the bits packed eight at a time. Same decisions as the
// wide version.
// Rows y0 .. y1 - 1 of the result; the ring and the column sums start
// from the window of row y0.
template <class TProgress>
void LocalMean(const TRaster& aSrc, int w, int h, TWindow aWin, int aOffset, int y0, int y1,
               TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  const size_t W = static_cast<size_t>(w);
  // Rows y - a - 1 .. y + b are all held at step y.
  const int ringRows = std::min(h, a + b + 2);
  std::vector<uint8_t> ring(size_t(ringRows) * W);
  auto grey = [&](int r) { return ring.data() + size_t(r % ringRows) * W; };
  std::vector<uint32_t> col(W, 0), prefix(W + 1, 0);
  std::vector<uint8_t> white(W);
  for (int r = std::max(0, y0 - a); r <= std::min(y0 + b, h - 1); ++r) {
    GreyOfRow(aSrc.ScanLine(r), grey(r), W);
    RunLoop<TMoveColumnSums>(col.data(), grey(r), nullptr, w);
  }
#ifdef QB_SIMD_X86
  const TSimdLevel level = SimdLevel();
#endif
  const int32_t off = int32_t(std::clamp<int64_t>(aOffset, -1000, 1000));
  for (int y = y0; y < y1; ++y) {
    if (y > y0) {
      const bool in = y + b < h, out = y - a - 1 >= 0;
      if (in) GreyOfRow(aSrc.ScanLine(y + b), grey(y + b), W);
      RunLoop<TMoveColumnSums>(col.data(), in ? grey(y + b) : nullptr,
                               out ? grey(y - a - 1) : nullptr, w);
    }
    const int32_t rows = RangeCount(y, a, b, h);
    int done = 0;
#ifdef QB_SIMD_X86
    if (level == TSimdLevel::Avx512)
      done = PrefixAvx512(col.data(), prefix.data(), w);
    else if (level == TSimdLevel::Avx2)
      done = PrefixAvx2(col.data(), prefix.data(), w);
#endif
    PrefixPlain(col.data(), prefix.data(), done, w);
    const uint8_t* g = grey(y);
    const int lo = std::min(w, a),
              hi = std::max(lo, w - b);  // interior: whole window inside the row
    auto edge = [&](int x0, int x1) {
      for (int x = x0; x < x1; ++x) {
        const uint32_t sum =
            prefix[size_t(std::min(x + b, w - 1)) + 1] - prefix[size_t(std::max(x - a, 0))];
        const int32_t need = std::clamp(int32_t(g[x]) + off + 1, 0, 256);
        white[size_t(x)] = uint8_t(int64_t(sum) < int64_t(need) * rows * RangeCount(x, a, b, w));
      }
    };
    edge(0, lo);
    RunLoop<TDecideInterior>(prefix.data() + b + 1, prefix.data() - a, g, lo, hi, off,
                             rows * (a + b + 1), white.data());
    edge(hi, w);
    PackRow(white.data(), w, aOut.ScanLine(y));
    aProgress(y);
  }
}

// ---- median: column histograms and a coarse/fine kernel histogram ---------------------
// The level is the window's value at index count div 2 of the sorted values;
// g < that - offset holds exactly when at most count div 2 window values are
// <= g + offset, so only a rank count is needed. The 16 coarse bins of the
// kernel follow every step; a fine segment of 16 bins is brought up to date
// only when a pixel asks for it.
// Rows y0 .. y1 - 1 of the result; the column histograms start from the
// window of row y0.
template <class TProgress>
void LocalMedianWide(const uint8_t* aGrey, int w, int h, TWindow aWin, int aOffset, int y0, int y1,
                     TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  std::vector<uint32_t> fine(size_t(w) * 256, 0), coarse(size_t(w) * 16, 0);
  auto addRow = [&](int r, uint32_t d) {  // d = 1 or uint32 -1
    const uint8_t* g = aGrey + size_t(r) * size_t(w);
    for (int x = 0; x < w; ++x) {
      fine[size_t(x) * 256 + g[x]] += d;
      coarse[size_t(x) * 16 + (g[x] >> 4)] += d;
    }
  };
  for (int r = std::max(0, y0 - a); r <= std::min(y0 + b, h - 1); ++r) addRow(r, 1);
  uint32_t kc[16], kf[256];
  int lastX[16];
  for (int y = y0; y < y1; ++y) {
    if (y > y0) {
      if (y + b < h) addRow(y + b, 1);
      if (y - a - 1 >= 0) addRow(y - a - 1, uint32_t(-1));
    }
    const int64_t rows = RangeCount(y, a, b, h);
    std::fill(std::begin(kc), std::end(kc), 0u);
    for (int c = 0; c <= std::min(b, w - 1); ++c)
      for (int i = 0; i < 16; ++i) kc[i] += coarse[size_t(c) * 16 + size_t(i)];
    std::fill(std::begin(lastX), std::end(lastX), -1);  // -1: not built for this row
    const uint8_t* g = aGrey + size_t(y) * size_t(w);
    TBitRow out(aOut.ScanLine(y));
    for (int x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + b < w) {
          const uint32_t* add = &coarse[size_t(x + b) * 16];
          for (int i = 0; i < 16; ++i) kc[i] += add[i];
        }
        if (x - a - 1 >= 0) {
          const uint32_t* sub = &coarse[size_t(x - a - 1) * 16];
          for (int i = 0; i < 16; ++i) kc[i] -= sub[i];
        }
      }
      const int cols = RangeCount(x, a, b, w);
      const int64_t half = rows * cols / 2;
      const int64_t t = int64_t(g[x]) + aOffset;
      bool white;
      if (t < 0) {
        white = false;  // no window value is <= t
      } else if (t >= 255) {
        white = true;  // every window value is <= t, and count > count div 2
      } else {
        const int s = int(t >> 4);
        uint32_t* seg = kf + s * 16;
        if (lastX[s] != x) {
          if (lastX[s] < 0 ||
              (x - lastX[s]) * 2 > cols) {  // rebuild the segment from the window's columns
            std::fill(seg, seg + 16, 0u);
            for (int c = std::max(x - a, 0); c <= std::min(x + b, w - 1); ++c) {
              const uint32_t* f = &fine[size_t(c) * 256 + size_t(s) * 16];
              for (int i = 0; i < 16; ++i) seg[i] += f[i];
            }
          } else {
            for (int xx = lastX[s] + 1; xx <= x; ++xx) {
              if (xx + b < w) {
                const uint32_t* f = &fine[size_t(xx + b) * 256 + size_t(s) * 16];
                for (int i = 0; i < 16; ++i) seg[i] += f[i];
              }
              if (xx - a - 1 >= 0) {
                const uint32_t* f = &fine[size_t(xx - a - 1) * 256 + size_t(s) * 16];
                for (int i = 0; i < 16; ++i) seg[i] -= f[i];
              }
            }
          }
          lastX[s] = x;
        }
        uint32_t below = 0;
        for (int i = 0; i < 16; ++i) below += i < s ? kc[i] : 0u;
        const int upto = int(t & 15);
        for (int i = 0; i < 16; ++i) below += i <= upto ? seg[i] : 0u;
        white = int64_t(below) > half;
      }
      out.Put(white);
    }
    out.Flush();
    aProgress(y);
  }
}

// Windows of at most 65535 pixels (every window up to 255 x 255): 16-bit
// column histograms and a full 16-bit kernel histogram kept up to date at
// every step by adding one column and removing another (a fixed amount of
// vector work per pixel), with 16 coarse bins for the rank count.
// Run through RunLoop.
struct TMedianRow {
  QB_ALWAYS_INLINE static void Run(const uint16_t* aFine, const uint16_t* aCoarse, int w, int aX0,
                                   int aX1, int aC0, int a, int b, const uint8_t* g, int64_t aRows,
                                   int aOffset, uint8_t* aWhite) {
    alignas(64) uint16_t kf[256] = {};
    alignas(32) uint16_t kc[16] = {};
    for (int c = std::max(aX0 - a, 0); c <= std::min(aX0 + b, w - 1); ++c) {
      for (int i = 0; i < 256; ++i)
        kf[i] = uint16_t(kf[i] + aFine[size_t(c - aC0) * 256 + size_t(i)]);
      for (int i = 0; i < 16; ++i)
        kc[i] = uint16_t(kc[i] + aCoarse[size_t(c - aC0) * 16 + size_t(i)]);
    }
    for (int x = aX0; x < aX1; ++x) {
      if (x > aX0) {
        if (x + b < w) {
          const uint16_t* f = aFine + size_t(x + b - aC0) * 256;
          const uint16_t* q = aCoarse + size_t(x + b - aC0) * 16;
          for (int i = 0; i < 256; ++i) kf[i] = uint16_t(kf[i] + f[i]);
          for (int i = 0; i < 16; ++i) kc[i] = uint16_t(kc[i] + q[i]);
        }
        if (x - a - 1 >= 0) {
          const uint16_t* f = aFine + size_t(x - a - 1 - aC0) * 256;
          const uint16_t* q = aCoarse + size_t(x - a - 1 - aC0) * 16;
          for (int i = 0; i < 256; ++i) kf[i] = uint16_t(kf[i] - f[i]);
          for (int i = 0; i < 16; ++i) kc[i] = uint16_t(kc[i] - q[i]);
        }
      }
      const int t = g[x] + aOffset;  // aOffset is clamped: no overflow
      const int64_t half = aRows * RangeCount(x, a, b, w) / 2;
      if (t < 0) {
        aWhite[x] = 0;
      } else if (t >= 255) {
        aWhite[x] = 1;
      } else {
        const int s = t >> 4, upto = t & 15;
        const uint16_t* seg = kf + s * 16;
        uint32_t below = 0;
        for (int i = 0; i < 16; ++i) below += i < s ? kc[i] : 0u;
        for (int i = 0; i < 16; ++i) below += i <= upto ? seg[i] : 0u;
        aWhite[x] = int64_t(below) > half;
      }
    }
  }
};

#ifdef QB_SIMD_X86
// The same row with AVX-512 on 8-bit column histograms (a column holds at
// most 255 window rows here): the 256 kernel bins live in eight vectors, a
// step is eight additions and eight subtractions of column histograms, and
// the rank count is one masked sum over the coarse bins below the
// threshold's segment plus the fine bins of that segment up to it. Counts
// stay below 32768 (the window area limit of this path), so vpmaddwd adds
// them up exactly.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) inline __m512i Widen(const uint8_t* p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) void MedianRowAvx512(
    const uint8_t* aFine, const uint16_t* aCoarse, int w, int aX0, int aX1, int aC0, int a, int b,
    const uint8_t* g, int64_t aRows, int aOffset, uint8_t* aWhite) {
  alignas(64) static const uint8_t kZeros[256] = {};
  alignas(64) static const uint16_t kZeros16[16] = {};
  __m512i f[8];
  for (int i = 0; i < 8; ++i) f[i] = _mm512_setzero_si512();
  __m256i kc = _mm256_setzero_si256();
  for (int c = std::max(aX0 - a, 0); c <= std::min(aX0 + b, w - 1); ++c) {
    for (int i = 0; i < 8; ++i)
      f[i] = _mm512_add_epi16(f[i], Widen(aFine + size_t(c - aC0) * 256 + size_t(i) * 32));
    kc = _mm256_add_epi16(
        kc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aCoarse + size_t(c - aC0) * 16)));
  }
  const __m256i ones = _mm256_set1_epi16(1);
  for (int x = aX0; x < aX1; ++x) {
    if (x > aX0) {
      const bool add = x + b < w, sub = x - a - 1 >= 0;
      const uint8_t* fa = add ? aFine + size_t(x + b - aC0) * 256 : kZeros;
      const uint8_t* fs = sub ? aFine + size_t(x - a - 1 - aC0) * 256 : kZeros;
      const uint16_t* ca = add ? aCoarse + size_t(x + b - aC0) * 16 : kZeros16;
      const uint16_t* cs = sub ? aCoarse + size_t(x - a - 1 - aC0) * 16 : kZeros16;
      for (int i = 0; i < 8; ++i)
        f[i] = _mm512_sub_epi16(_mm512_add_epi16(f[i], Widen(fa + i * 32)), Widen(fs + i * 32));
      kc = _mm256_sub_epi16(
          _mm256_add_epi16(kc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ca))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cs)));
    }
    const int t = g[x] + aOffset;
    if (t < 0) {
      aWhite[x] = 0;
      continue;
    }
    if (t >= 255) {
      aWhite[x] = 1;
      continue;
    }
    const int s = t >> 4, upto = t & 15;
    // The segment of 16 fine bins: half of one of the eight vectors.
    const __m512i whole = f[s >> 1];
    const __m256i seg = (s & 1) ? _mm512_maskz_extracti64x4_epi64(0xF, whole, 1)
                                : _mm512_maskz_extracti64x4_epi64(0xF, whole, 0);
    const __m256i v = _mm256_add_epi16(_mm256_maskz_mov_epi16(__mmask16((1u << s) - 1), kc),
                                       _mm256_maskz_mov_epi16(__mmask16((2u << upto) - 1), seg));
    const __m256i d = _mm256_madd_epi16(v, ones);
    __m128i q = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4E));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xB1));
    const int64_t half = aRows * RangeCount(x, a, b, w) / 2;
    aWhite[x] = int64_t(_mm_cvtsi128_si32(q)) > half;
  }
}

// The same row with AVX2: the 256 kernel bins in sixteen vectors, the
// bins below the threshold picked by comparing their index.
QB_TARGET_AVX2 inline __m256i Load16x16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QB_TARGET_AVX2 void MedianRowAvx2(const uint8_t* aFine, const uint16_t* aCoarse, int w, int aX0,
                                  int aX1, int aC0, int a, int b, const uint8_t* g, int64_t aRows,
                                  int aOffset, uint8_t* aWhite) {
  alignas(32) static const uint8_t kZeros[256] = {};
  alignas(32) static const uint16_t kZeros16[16] = {};
  __m256i f[16];
  for (int i = 0; i < 16; ++i) f[i] = _mm256_setzero_si256();
  __m256i kc = _mm256_setzero_si256();
  for (int c = std::max(aX0 - a, 0); c <= std::min(aX0 + b, w - 1); ++c) {
    for (int i = 0; i < 16; ++i)
      f[i] = _mm256_add_epi16(
          f[i], _mm256_cvtepu8_epi16(_mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(aFine + size_t(c - aC0) * 256 + 16 * i))));
    kc = _mm256_add_epi16(kc, Load16x16(aCoarse + size_t(c - aC0) * 16));
  }
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int x = aX0; x < aX1; ++x) {
    if (x > aX0) {
      const bool add = x + b < w, sub = x - a - 1 >= 0;
      const uint8_t* fa = add ? aFine + size_t(x + b - aC0) * 256 : kZeros;
      const uint8_t* fs = sub ? aFine + size_t(x - a - 1 - aC0) * 256 : kZeros;
      const uint16_t* ca = add ? aCoarse + size_t(x + b - aC0) * 16 : kZeros16;
      const uint16_t* cs = sub ? aCoarse + size_t(x - a - 1 - aC0) * 16 : kZeros16;
      for (int i = 0; i < 16; ++i) {
        const __m256i in =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fa + 16 * i)));
        const __m256i out =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fs + 16 * i)));
        f[i] = _mm256_sub_epi16(_mm256_add_epi16(f[i], in), out);
      }
      kc = _mm256_sub_epi16(_mm256_add_epi16(kc, Load16x16(ca)), Load16x16(cs));
    }
    const int t = g[x] + aOffset;
    if (t < 0) {
      aWhite[x] = 0;
      continue;
    }
    if (t >= 255) {
      aWhite[x] = 1;
      continue;
    }
    const int s = t >> 4, upto = t & 15;
    const __m256i below = _mm256_cmpgt_epi16(_mm256_set1_epi16(int16_t(s)), index);
    const __m256i upTo = _mm256_cmpgt_epi16(_mm256_set1_epi16(int16_t(upto + 1)), index);
    const __m256i v = _mm256_add_epi16(_mm256_and_si256(below, kc), _mm256_and_si256(upTo, f[s]));
    const __m256i d = _mm256_madd_epi16(v, ones);
    __m128i q = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4E));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xB1));
    const int64_t half = aRows * RangeCount(x, a, b, w) / 2;
    aWhite[x] = int64_t(_mm_cvtsi128_si32(q)) > half;
  }
}

// The tracking row: windows of at most 127 rows and 32767 pixels, on 8-bit
// column histograms and per-column counts below each multiple of 16
// (cum[c][j] = values of column c's window rows below 16 (j + 1)). It
// follows the window's median m itself (the value at index count div 2 of
// the sorted window: the smallest v with more than count div 2 values at or
// under it), with lt = values below m and eq = values equal to m, and
// decides each pixel by t >= m, which is the rank count's verdict. A step
// moves lt by the two columns' counts below m (the coarse part from cum,
// the rest of m's coarse bin by one masked byte sum each) and moves a band
// of 64 kernel bins around m, lo .. lo + 63 (lo a multiple of 16), by the
// two columns' difference (which fits a signed byte); m then walks up or
// down through the band bins while lt and eq say it is off. When m would
// leave the band (an edge in the picture), the band and m are found afresh
// from the window's columns. The median of a photo's large windows moves
// slowly, so a step is a few vector operations and no horizontal sum.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) inline __m512i WidenSigned(__m256i aV) {
  return _mm512_cvtepi8_epi16(aV);
}

// The bytes of a 16-byte column segment under aMask, summed (SSE2, which
// every x86-64 processor has: both variants use it).
inline __m128i SegmentSum(const uint8_t* p, __m128i aMask) {
  return _mm_sad_epu8(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), aMask),
                      _mm_setzero_si128());
}

// kPrefixMasks.m[r]: bytes 0 .. r - 1 set.
const struct TPrefixMasks {
  alignas(16) uint8_t m[16][16];
  TPrefixMasks() : m() {
    for (int r = 0; r < 16; ++r)
      for (int j = 0; j < r; ++j) m[r][j] = 0xFF;
  }
} kPrefixMasks;

// The state of the tracking row: band start lo, median m, values below and
// at m, and the band bins (in registers, written out for a walk).
struct TMedianTrack {
  int lo = -1;  // -1: no band yet
  int m = 0;
  int64_t lt = 0, eq = 0;
  __m512i k0, k1;
  alignas(64) int16_t kb[64];
};

#define QB_TRACK_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

// The part of a step both variants share, once the band bins have moved:
// both columns' counts below m (the coarse bins under m's from cum, m's own
// bin up to m by a masked byte sum) and at m. True when m is still the
// median.
template <class TTrack>
inline bool StepCounts(TTrack& t, const uint8_t* fi, const uint8_t* fo, const uint8_t* ci,
                       const uint8_t* co, int64_t half) {
  const int sm = t.m >> 4;
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrefixMasks.m[t.m & 15]));
  const __m128i v = _mm_sub_epi64(SegmentSum(fi + 16 * sm, mask), SegmentSum(fo + 16 * sm, mask));
  t.lt += _mm_cvtsi128_si64(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
  if (sm > 0) t.lt += int64_t(ci[sm - 1]) - int64_t(co[sm - 1]);
  t.eq += int64_t(fi[t.m]) - int64_t(fo[t.m]);
  return t.lt + t.eq > half && t.lt <= half;
}

// Walks m to the median through the band bins t.kb; false when it would
// leave the band.
template <class TTrack>
inline bool WalkTrack(TTrack& t, int64_t half) {
  while (t.lt + t.eq <= half) {
    t.lt += t.eq;
    if (++t.m >= t.lo + 64) return false;
    t.eq = t.kb[t.m - t.lo];
  }
  while (t.lt > half) {
    if (--t.m < t.lo) return false;
    t.eq = t.kb[t.m - t.lo];
    t.lt -= t.eq;
  }
  return true;
}

// Places the band and finds m afresh from the window's columns cLo..cHi:
// the median's coarse bin is the first whose count below its top passes
// half; the band starts one bin under it.
QB_TRACK_TARGET void PlaceBand(TMedianTrack& t, const uint8_t* fine, const uint8_t* cum, int cLo,
                               int cHi, int64_t half) {
  __m256i tot = _mm256_setzero_si256();
  for (int c = cLo; c <= cHi; ++c)
    tot = _mm256_add_epi16(tot, _mm256_cvtepu8_epi16(_mm_loadu_si128(
                                    reinterpret_cast<const __m128i*>(cum + size_t(c) * 16))));
  alignas(32) uint16_t t16[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t16), tot);
  int j = 0;
  while (j < 15 && int64_t(t16[j]) <= half) ++j;
  const int seg = std::clamp(j - 1, 0, 12);
  t.lo = 16 * seg;
  __m512i k0 = _mm512_setzero_si512(), k1 = _mm512_setzero_si512();
  for (int c = cLo; c <= cHi; ++c) {
    const __m512i v = _mm512_loadu_si512(fine + size_t(c) * 256 + t.lo);
    k0 = _mm512_add_epi16(k0, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0)));
    k1 = _mm512_add_epi16(k1, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, v, 1)));
  }
  t.k0 = k0, t.k1 = k1;
  _mm512_store_si512(t.kb, k0);
  _mm512_store_si512(t.kb + 32, k1);
  t.lt = seg > 0 ? t16[seg - 1] : 0;
  for (t.m = t.lo; t.lt + t.kb[t.m - t.lo] <= half; ++t.m) t.lt += t.kb[t.m - t.lo];
  t.eq = t.kb[t.m - t.lo];
}

// One step of the window: column fi/ci in, fo/co out (zeros where there is
// none). False when m left the band (the caller places it afresh).
QB_TRACK_TARGET inline bool StepTrack(TMedianTrack& t, const uint8_t* fi, const uint8_t* fo,
                                      const uint8_t* ci, const uint8_t* co, int64_t half) {
  const __m512i d = _mm512_sub_epi8(_mm512_loadu_si512(fi + t.lo), _mm512_loadu_si512(fo + t.lo));
  t.k0 = _mm512_add_epi16(t.k0, WidenSigned(_mm512_maskz_extracti64x4_epi64(0xFF, d, 0)));
  t.k1 = _mm512_add_epi16(t.k1, WidenSigned(_mm512_maskz_extracti64x4_epi64(0xFF, d, 1)));
  if (StepCounts(t, fi, fo, ci, co, half)) [[likely]]
    return true;
  // Walk m to the median through the band (seldom: the median of a large
  // window moves slowly).
  _mm512_store_si512(t.kb, t.k0);
  _mm512_store_si512(t.kb + 32, t.k1);
  return WalkTrack(t, half);
}

// The AVX2 state: the band bins in four vectors of sixteen.
struct TMedianTrackAvx2 {
  int lo = -1;  // -1: no band yet
  int m = 0;
  int64_t lt = 0, eq = 0;
  __m256i k[4];
  alignas(32) int16_t kb[64];
};

QB_TARGET_AVX2 inline __m256i WidenAvx2(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

QB_TARGET_AVX2 void PlaceBand(TMedianTrackAvx2& t, const uint8_t* fine, const uint8_t* cum, int cLo,
                              int cHi, int64_t half) {
  __m256i tot = _mm256_setzero_si256();
  for (int c = cLo; c <= cHi; ++c) tot = _mm256_add_epi16(tot, WidenAvx2(cum + size_t(c) * 16));
  alignas(32) uint16_t t16[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t16), tot);
  int j = 0;
  while (j < 15 && int64_t(t16[j]) <= half) ++j;
  const int seg = std::clamp(j - 1, 0, 12);
  t.lo = 16 * seg;
  __m256i k0 = _mm256_setzero_si256(), k1 = k0, k2 = k0, k3 = k0;
  for (int c = cLo; c <= cHi; ++c) {
    const uint8_t* f = fine + size_t(c) * 256 + t.lo;
    k0 = _mm256_add_epi16(k0, WidenAvx2(f));
    k1 = _mm256_add_epi16(k1, WidenAvx2(f + 16));
    k2 = _mm256_add_epi16(k2, WidenAvx2(f + 32));
    k3 = _mm256_add_epi16(k3, WidenAvx2(f + 48));
  }
  t.k[0] = k0, t.k[1] = k1, t.k[2] = k2, t.k[3] = k3;
  for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(t.kb + 16 * i), t.k[i]);
  t.lt = seg > 0 ? t16[seg - 1] : 0;
  for (t.m = t.lo; t.lt + t.kb[t.m - t.lo] <= half; ++t.m) t.lt += t.kb[t.m - t.lo];
  t.eq = t.kb[t.m - t.lo];
}

QB_TARGET_AVX2 inline bool StepTrack(TMedianTrackAvx2& t, const uint8_t* fi, const uint8_t* fo,
                                     const uint8_t* ci, const uint8_t* co, int64_t half) {
  for (int i = 0; i < 4; ++i) {
    const __m128i d =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fi + t.lo + 16 * i)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(fo + t.lo + 16 * i)));
    t.k[i] = _mm256_add_epi16(t.k[i], _mm256_cvtepi8_epi16(d));
  }
  if (StepCounts(t, fi, fo, ci, co, half)) [[likely]]
    return true;
  for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(t.kb + 16 * i), t.k[i]);
  return WalkTrack(t, half);
}

// The row of the tracking median, on either state (TMedianTrack or
// TMedianTrackAvx2); inlined into a function of the variant's target.
template <class TTrack>
QB_ALWAYS_INLINE void MedianRowTrack(const uint8_t* aFine, const uint8_t* aCum, int w, int aX0,
                                     int aX1, int aC0, int a, int b, const uint8_t* g,
                                     int64_t aRows, int aOffset, uint8_t* aWhite) {
  const uint8_t* fine = aFine - size_t(aC0) * 256;  // indexed by image column
  const uint8_t* cum = aCum - size_t(aC0) * 16;
  alignas(64) static const uint8_t kZeros[256] = {};
  TTrack t;
  const int64_t halfInside = aRows * (a + b + 1) / 2;  // windows clear of both edges
  const int xIn0 = a + 1, xIn1 = w - b;                // steps with a column in and a column out
  int x = aX0;
  while (x < aX1) {
    // A step at an edge, or the first of the row.
    {
      const int cLo = std::max(x - a, 0), cHi = std::min(x + b, w - 1);
      const int64_t half = aRows * (cHi - cLo + 1) / 2;
      bool ok = t.lo >= 0 && x > aX0;
      if (ok) {
        const bool in = x + b < w, out = x - a - 1 >= 0;
        ok = StepTrack(t, in ? fine + size_t(x + b) * 256 : kZeros,
                       out ? fine + size_t(x - a - 1) * 256 : kZeros,
                       in ? cum + size_t(x + b) * 16 : kZeros,
                       out ? cum + size_t(x - a - 1) * 16 : kZeros, half);
      }
      if (!ok) PlaceBand(t, fine, cum, cLo, cHi, half);
      aWhite[x] = g[x] + aOffset >= t.m;  // aOffset is clamped: no overflow
      ++x;
    }
    // The run of steps clear of both edges.
    const int end = std::min(aX1, xIn1);
    if (x >= xIn0 && x < end) {
      const uint8_t* fi = fine + size_t(x + b) * 256;
      const uint8_t* fo = fine + size_t(x - a - 1) * 256;
      const uint8_t* ci = cum + size_t(x + b) * 16;
      const uint8_t* co = cum + size_t(x - a - 1) * 16;
      for (; x < end; ++x, fi += 256, fo += 256, ci += 16, co += 16) {
        if (!StepTrack(t, fi, fo, ci, co, halfInside))
          PlaceBand(t, fine, cum, x - a, x + b, halfInside);
        aWhite[x] = g[x] + aOffset >= t.m;
      }
    }
  }
}

QB_TRACK_TARGET void MedianRowTrackAvx512(const uint8_t* aFine, const uint8_t* aCum, int w, int aX0,
                                          int aX1, int aC0, int a, int b, const uint8_t* g,
                                          int64_t aRows, int aOffset, uint8_t* aWhite) {
  MedianRowTrack<TMedianTrack>(aFine, aCum, w, aX0, aX1, aC0, a, b, g, aRows, aOffset, aWhite);
}

QB_TARGET_AVX2 void MedianRowTrackAvx2(const uint8_t* aFine, const uint8_t* aCum, int w, int aX0,
                                       int aX1, int aC0, int a, int b, const uint8_t* g,
                                       int64_t aRows, int aOffset, uint8_t* aWhite) {
  MedianRowTrack<TMedianTrackAvx2>(aFine, aCum, w, aX0, aX1, aC0, a, b, g, aRows, aOffset, aWhite);
}

#endif

// One piece of the median: columns x0 .. x1 - 1 (a strip of the image)
// of rows y0 .. y1 - 1, with histograms of its own built from the window
// of row y0.
struct TMedianPiece {
  int x0, x1, y0, y1;
};

template <class TOnRow>
void LocalMedianPiece(const uint8_t* aGrey, int w, int h, TWindow aWin, int offset,
                      TMedianPiece aPiece, bool fine8, bool band, TRaster& aOut, TOnRow&& aOnRow) {
  const int a = aWin.a, b = aWin.b;
  // cum[c][j] += 1 for j >= v >> 4: one 16-byte pattern per coarse bin.
  static const struct TCumStep {
    uint8_t p[16][16];
    TCumStep() : p() {
      for (int s = 0; s < 16; ++s)
        for (int j = s; j < 16; ++j) p[s][j] = 1;
    }
  } kCumStep;
  const size_t W = static_cast<size_t>(w);
  const int x0 = aPiece.x0, x1 = aPiece.x1;
  const int c0 = std::max(0, x0 - a), c1 = std::min(w, x1 + b);
  const size_t nc = size_t(c1 - c0);
  std::vector<uint8_t> fine8v, cum;
  std::vector<uint16_t> fine, coarse;
  std::vector<uint8_t> white(W);
  if (fine8)
    fine8v.assign(nc * 256, 0);
  else
    fine.assign(nc * 256, 0);
  if (band)
    cum.assign(nc * 16, 0);
  else
    coarse.assign(nc * 16, 0);
  auto addRow = [&](int r, int d) {
    const uint8_t* g = aGrey + size_t(r) * W + c0;
    if (band) {
      for (size_t c = 0; c < nc; ++c) fine8v[c * 256 + g[c]] = uint8_t(fine8v[c * 256 + g[c]] + d);
      // Sixteen byte counts as two words: no count passes 127 or drops
      // below 0, so no carry or borrow crosses a byte.
      for (size_t c = 0; c < nc; ++c) {
        uint64_t step[2], q[2];
        std::memcpy(step, kCumStep.p[g[c] >> 4], 16);
        std::memcpy(q, &cum[c * 16], 16);
        if (d > 0)
          q[0] += step[0], q[1] += step[1];
        else
          q[0] -= step[0], q[1] -= step[1];
        std::memcpy(&cum[c * 16], q, 16);
      }
      return;
    }
    if (fine8)
      for (size_t c = 0; c < nc; ++c) fine8v[c * 256 + g[c]] = uint8_t(fine8v[c * 256 + g[c]] + d);
    else
      for (size_t c = 0; c < nc; ++c) fine[c * 256 + g[c]] = uint16_t(fine[c * 256 + g[c]] + d);
    for (size_t c = 0; c < nc; ++c)
      coarse[c * 16 + (g[c] >> 4)] = uint16_t(coarse[c * 16 + (g[c] >> 4)] + d);
  };
  // The band row's histograms: a row in and a row out in one walk.
  auto moveRows = [&](int aIn, int aOut) {
    const uint8_t* gi = aGrey + size_t(aIn) * W + c0;
    const uint8_t* go = aGrey + size_t(aOut) * W + c0;
    for (size_t c = 0; c < nc; ++c) {
      uint8_t* f = &fine8v[c * 256];
      f[gi[c]] = uint8_t(f[gi[c]] + 1);
      f[go[c]] = uint8_t(f[go[c]] - 1);
      // Add first: no count passes 128 or drops below 0 on the way.
      uint64_t in[2], out[2], q[2];
      std::memcpy(in, kCumStep.p[gi[c] >> 4], 16);
      std::memcpy(out, kCumStep.p[go[c] >> 4], 16);
      std::memcpy(q, &cum[c * 16], 16);
      q[0] = q[0] + in[0] - out[0];
      q[1] = q[1] + in[1] - out[1];
      std::memcpy(&cum[c * 16], q, 16);
    }
  };
#ifdef QB_SIMD_X86
  const bool avx512 = SimdAtLeast(TSimdLevel::Avx512);
#endif
  const int y0 = aPiece.y0;
  for (int r = std::max(0, y0 - a); r <= std::min(y0 + b, h - 1); ++r) addRow(r, 1);
  for (int y = y0; y < aPiece.y1; ++y) {
    if (y > y0) {
      const bool in = y + b < h, out = y - a - 1 >= 0;
      if (band && in && out) {
        moveRows(y + b, y - a - 1);
      } else {
        if (in) addRow(y + b, 1);
        if (out) addRow(y - a - 1, -1);
      }
    }
    const uint8_t* g = aGrey + size_t(y) * W;
    const int64_t rows = RangeCount(y, a, b, h);
#ifdef QB_SIMD_X86
    if (band && avx512)
      MedianRowTrackAvx512(fine8v.data(), cum.data(), w, x0, x1, c0, a, b, g, rows, offset,
                           white.data());
    else if (band)
      MedianRowTrackAvx2(fine8v.data(), cum.data(), w, x0, x1, c0, a, b, g, rows, offset,
                         white.data());
    else if (fine8 && avx512)
      MedianRowAvx512(fine8v.data(), coarse.data(), w, x0, x1, c0, a, b, g, rows, offset,
                      white.data());
    else if (fine8)
      MedianRowAvx2(fine8v.data(), coarse.data(), w, x0, x1, c0, a, b, g, rows, offset,
                    white.data());
    else
#endif
      RunLoop<TMedianRow>(fine.data(), coarse.data(), w, x0, x1, c0, a, b, g, rows, offset,
                          white.data());
    PackRow(white.data() + x0, x1 - x0, aOut.ScanLine(y) + x0 / 8);
    aOnRow(y);
  }
}

template <class TProgress>
void LocalMedian(const uint8_t* aGrey, int w, int h, TWindow aWin, int aOffset, TRaster& aOut,
                 TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  const int64_t maxRows = std::min(a + b + 1, h), maxCols = std::min(a + b + 1, w);
  if (maxRows * maxCols > 65535) {
    // Its histograms take a kilobyte a column: a strip per thread at most.
    const int strips =
        std::min(StripCount(h, std::max(RowGrain(size_t(w)), int(maxRows))), ThreadBudget());
    ForRowStrips(
        h, strips,
        [&](int y0, int y1, auto&& aOnRow) {
          LocalMedianWide(aGrey, w, h, aWin, aOffset, y0, y1, aOut, aOnRow);
        },
        aProgress);
    return;
  }
  // The vector rows want counts that fit signed 16 bits in the kernel and 8
  // bits in a column.
  bool fine8 = false;
#ifdef QB_SIMD_X86
  fine8 = maxRows * maxCols <= 32767 && maxRows <= 255 && SimdAtLeast(TSimdLevel::Avx2);
#endif
  // The tracking row wants at most 127 rows (column differences in a
  // signed byte).
  const bool band = fine8 && maxRows <= 127;
  // The image goes in strips of columns whose histograms (256 or 512 bytes
  // per column) stay in the second-level cache while every row updates
  // them, and in strips of rows, each building its histograms from the
  // window of its first row: all the pieces run side by side.
  const int kStrip = fine8 ? 1536 : 768;
  const int colStrips = (w + kStrip - 1) / kStrip;
  const int rowStrips = std::min(StripCount(h, std::max(RowGrain(size_t(w)), int(maxRows))),
                                 std::max(1, (3 * ThreadBudget() + colStrips - 1) / colStrips));
  const int pieces = colStrips * rowStrips;
  auto pieceOf = [&](int i) {
    const int cs = i % colStrips, rs = i / colStrips;
    return TMedianPiece{cs * kStrip, std::min(w, (cs + 1) * kStrip), StripStart(h, rs, rowStrips),
                        StripStart(h, rs + 1, rowStrips)};
  };
  // Beyond -256 or 256 the offset decides alone, as the clamped one does.
  const int offset = int(std::clamp<int64_t>(aOffset, -1000, 1000));
  if (rowStrips == 1) {  // strip after strip of columns, every row reported
    for (int i = 0; i < pieces; ++i)
      LocalMedianPiece(aGrey, w, h, aWin, offset, pieceOf(i), fine8, band, aOut, [&](int y) {
        aProgress(int((int64_t(i) * h + y) * h / (int64_t(pieces) * h)));
      });
    return;
  }
  ParallelFor(
      0, pieces, 1,
      [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i)
          LocalMedianPiece(aGrey, w, h, aWin, offset, pieceOf(i), fine8, band, aOut, [](int) {});
      },
      [&](int aDone) { aProgress(int(int64_t(aDone) * h / pieces) - 1); });
}

// ---- mid-range: running maxima and minima ------------------------------------------------
// Along a row: the line is padded with neutral values (0 for the maximum,
// 255 for the minimum, which is what skipping outside positions amounts
// to), then doubled up: after the steps 1, 2, 4, .. P / 2 each position
// holds the extreme of the P values from it (P the largest power of two not
// above the window length L), and two such runs, from the window's start
// and from L - P further, cover the window exactly.
// These loops, and those of the column pass and the decisions below, run
// through RunLoop.
struct TDoubleUp {
  QB_ALWAYS_INLINE static void Run(uint8_t* aMax, uint8_t* aMin, int n, int aStep) {
    // Ascending, each position reads one ahead that is not yet rewritten.
    for (int i = 0; i + aStep < n; ++i) {
      aMax[i] = std::max(aMax[i], aMax[i + aStep]);
      aMin[i] = std::min(aMin[i], aMin[i + aStep]);
    }
  }
};

struct TCoverWindow {
  QB_ALWAYS_INLINE static void Run(const uint8_t* aRunMax, const uint8_t* aRunMin, int n,
                                   int aShift, uint8_t* aMax, uint8_t* aMin) {
    for (int x = 0; x < n; ++x) {
      aMax[x] = std::max(aRunMax[x], aRunMax[x + aShift]);
      aMin[x] = std::min(aRunMin[x], aRunMin[x + aShift]);
    }
  }
};

void RowMaxMin(const uint8_t* aLine, int n, TWindow aWin, uint8_t* aMax, uint8_t* aMin,
               std::vector<uint8_t>& aBuf) {
  const int a = aWin.a, L = aWin.a + aWin.b + 1, N = n + L - 1;
  int P = 1;
  while (P * 2 <= L) P *= 2;
  aBuf.resize(size_t(N) * 2);
  uint8_t* mx = aBuf.data();
  uint8_t* mn = mx + N;
  std::memset(mx, 0, size_t(a));
  std::memset(mn, 255, size_t(a));
  std::memcpy(mx + a, aLine, size_t(n));
  std::memcpy(mn + a, aLine, size_t(n));
  std::memset(mx + a + n, 0, size_t(N - a - n));
  std::memset(mn + a + n, 255, size_t(N - a - n));
  for (int step = 1; step < P; step *= 2) RunLoop<TDoubleUp>(mx, mn, N, step);
  RunLoop<TCoverWindow>(mx, mn, n, L - P, aMax, aMin);
}

// The steps of the column pass, whole rows at a time.
struct TMaxMinRows {
  QB_ALWAYS_INLINE static void Run(const uint8_t* aMaxA, const uint8_t* aMinA, const uint8_t* aMaxB,
                                   const uint8_t* aMinB, size_t n, uint8_t* aMax, uint8_t* aMin) {
    for (size_t x = 0; x < n; ++x) {
      aMax[x] = std::max(aMaxA[x], aMaxB[x]);
      aMin[x] = std::min(aMinA[x], aMinB[x]);
    }
  }
};

// White where g >= (max + min) div 2 - offset (aOffset clamped, which
// changes no decision).
struct TDecideMidRange {
  QB_ALWAYS_INLINE static void Run(const uint8_t* g, const uint8_t* aSufMax, const uint8_t* aSufMin,
                                   const uint8_t* aPreMax, const uint8_t* aPreMin, size_t n,
                                   int16_t aOffset, uint8_t* aWhite) {
    for (size_t x = 0; x < n; ++x) {
      const int16_t mx = std::max(aSufMax[x], aPreMax[x]), mn = std::min(aSufMin[x], aPreMin[x]);
      aWhite[x] = uint8_t(int16_t(g[x] + aOffset) >= int16_t((mx + mn) >> 1));
    }
  }
};

template <class TProgress>
void LocalMidRange(const uint8_t* aGrey, int w, int h, TWindow aWin, int aOffset, TRaster& aOut,
                   TProgress&& aProgress) {
  const int a = aWin.a, L = aWin.a + aWin.b + 1;
  const size_t W = size_t(w);
  // Per-row window maxima and minima of every row.
  const TPlane rmaxPlane = NewPlane(w, h), rminPlane = NewPlane(w, h);
  uint8_t* rmax = rmaxPlane.get();
  uint8_t* rmin = rminPlane.get();
  ParallelFor(0, h, RowGrain(W), [&](int y0, int y1) {
    std::vector<uint8_t> buf;
    for (int y = y0; y < y1; ++y)
      RowMaxMin(aGrey + W * size_t(y), w, aWin, rmax + W * size_t(y), rmin + W * size_t(y), buf);
  });
  // Then the same along the columns, walking rows (van Herk / Gil-Werman):
  // padded row q is image row q - a, and a window of L padded rows is the
  // union of a block suffix and a block prefix. Block suffixes of the
  // current block are built when the block starts; the prefix of the next
  // block runs along with the output row. A strip of rows builds both
  // afresh at its first row.
  const std::vector<uint8_t> zeros(W, 0), full(W, 255);
  auto rowMax = [&](int q) {
    const int r = q - a;
    return r >= 0 && r < h ? rmax + W * size_t(r) : zeros.data();
  };
  auto rowMin = [&](int q) {
    const int r = q - a;
    return r >= 0 && r < h ? rmin + W * size_t(r) : full.data();
  };
  const int16_t offset = int16_t(std::clamp(aOffset, -1000, 1000));
  auto columns = [&](int y0, int y1, auto&& aOnRow) {
    std::vector<uint8_t> hbMax(W * size_t(L)), hbMin(W * size_t(L)), gMax(W), gMin(W), white(W);
    for (int y = y0; y < y1; ++y) {
      const int block = y / L, off = y - block * L;
      if (off == 0 || y == y0) {
        const int q0 = block * L;
        std::memcpy(hbMax.data() + W * size_t(L - 1), rowMax(q0 + L - 1), W);
        std::memcpy(hbMin.data() + W * size_t(L - 1), rowMin(q0 + L - 1), W);
        for (int i = L - 2; i >= 0; --i)
          RunLoop<TMaxMinRows>(rowMax(q0 + i), rowMin(q0 + i), hbMax.data() + W * size_t(i + 1),
                               hbMin.data() + W * size_t(i + 1), W, hbMax.data() + W * size_t(i),
                               hbMin.data() + W * size_t(i));
      }
      // The prefix of padded rows from the start of q's block up to q.
      const int q = y + L - 1;
      if (y == y0) {
        const int start = q - q % L;
        std::memcpy(gMax.data(), rowMax(start), W);
        std::memcpy(gMin.data(), rowMin(start), W);
        for (int p = start + 1; p <= q; ++p)
          RunLoop<TMaxMinRows>(gMax.data(), gMin.data(), rowMax(p), rowMin(p), W, gMax.data(),
                               gMin.data());
      } else if (q % L == 0) {
        std::memcpy(gMax.data(), rowMax(q), W);
        std::memcpy(gMin.data(), rowMin(q), W);
      } else {
        RunLoop<TMaxMinRows>(gMax.data(), gMin.data(), rowMax(q), rowMin(q), W, gMax.data(),
                             gMin.data());
      }
      RunLoop<TDecideMidRange>(aGrey + W * size_t(y), hbMax.data() + W * size_t(off),
                               hbMin.data() + W * size_t(off), gMax.data(), gMin.data(), W, offset,
                               white.data());
      PackRow(white.data(), w, aOut.ScanLine(y));
      aOnRow(y);
    }
  };
  ForRowStrips(h, StripCount(h, std::max(RowGrain(W), 2 * L)), columns, aProgress);
}

// Maximum-entropy level (Kapur) of the grey histogram, for Threshold -2.
int EntropyLevel(const TRaster& aSrc) {
  // Counts per strip of rows, added up in strip order (integers: exact).
  const int h = aSrc.Height();
  const int strips = StripCount(h, RowGrain(size_t(aSrc.Width()) * 3));
  std::vector<uint64_t> counts(size_t(strips) * 256, 0);
  ParallelFor(0, strips, 1, [&](int s0, int s1) {
    for (int s = s0; s < s1; ++s) {
      uint64_t* c = counts.data() + size_t(s) * 256;
      for (int y = StripStart(h, s, strips); y < StripStart(h, s + 1, strips); ++y) {
        const uint8_t* p = aSrc.ScanLine(y);
        for (int x = 0; x < aSrc.Width(); ++x, p += 3) ++c[GreyOf(p[2], p[1], p[0])];
      }
    }
  });
  std::vector<double> hist(256, 0.0);
  for (int s = 0; s < strips; ++s)
    for (int i = 0; i < 256; ++i) hist[size_t(i)] += double(counts[size_t(s) * 256 + size_t(i)]);
  const double total = double(aSrc.Width()) * aSrc.Height();
  double best = -1e300;
  int level = 128;
  double below = 0;
  for (int t = 1; t < 256; ++t) {
    below += hist[size_t(t - 1)];
    const double above = total - below;
    if (below <= 0 || above <= 0) continue;
    double e = 0;
    for (int i = 0; i < 256; ++i) {
      if (hist[size_t(i)] <= 0) continue;
      const double p = hist[size_t(i)] / (i < t ? below : above);
      e -= p * std::log(p);
    }
    if (e > best) {
      best = e;
      level = t;
    }
  }
  return level;
}

}  // namespace

void TImageProc::ConvertToBWThreshold(int aThreshold) {
  if (!BeginDirect(AllowFormat(pf24RGB), FormatCaption("ConvertToBWThreshold %d", aThreshold)))
    return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const TRaster& src = *r;  // read only: a shared pixel block is not copied
    const int level = aThreshold == -1   ? AutoThresholdLevel(src)
                      : aThreshold == -2 ? EntropyLevel(src)
                                         : aThreshold;
    struct TRowProgress {
      TImageProc* proc;
      double step;
    } progress{this, 100 / (r->Height() + 0.5)};
    TRaster out;
    if (ThresholdTo1Bit(
            src, out, level,
            [](void* aCtx, int aY) {
              const auto* p = static_cast<TRowProgress*>(aCtx);
              p->proc->Progress(int((aY + 1) * p->step));
            },
            &progress)) {
      // The operations deliver top-down images.
      out.SetOrigin(orTOPLEFT);
      ReplaceImage(*r, std::move(out));
    }
  }
  EndDirect();
}

void TImageProc::ConvertToBWLocalThreshold(int aWinSize, TThreshMode aMode, int aOffset) {
  if (!BeginDirect(AllowFormat(pf24RGB), "ConvertToBWLocalThreshold")) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int w = r->Width(), h = r->Height();
    const TRaster& src = *r;  // read only: a shared pixel block is not copied
    TRaster out;
    if (out.Allocate(w, h, pf1g)) {
      ParallelFor(0, h, RowGrain(out.Rowlen()), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) std::memset(out.ScanLine(y), 0, out.Rowlen());
      });
      const TWindow win = WindowOf(aWinSize, w, h);
      auto progress = [&](int y) { Progress(int(double(y) / h * 100)); };
      const int64_t area = int64_t(std::min(win.a + win.b + 1, h)) * std::min(win.a + win.b + 1, w);
      const int winRows = int(std::min(win.a + win.b + 1, h));
      if (aMode != tmMedian && aMode != tmMeanMinMax && area < (int64_t(1) << 23)) {
        ForRowStrips(
            h, StripCount(h, std::max(RowGrain(size_t(w) * 3), 2 * winRows)),
            [&](int y0, int y1, auto&& aOnRow) {
              LocalMean(src, w, h, win, aOffset, y0, y1, out, aOnRow);
            },
            progress);
      } else {
        const TPlane greyPlane = GreyPlane(src);
        const uint8_t* grey = greyPlane.get();
        switch (aMode) {
          case tmMedian:
            LocalMedian(grey, w, h, win, aOffset, out, progress);
            break;
          case tmMeanMinMax:
            LocalMidRange(grey, w, h, win, aOffset, out, progress);
            break;
          default:
            ForRowStrips(
                h, StripCount(h, std::max(RowGrain(size_t(w)), 2 * winRows)),
                [&](int y0, int y1, auto&& aOnRow) {
                  LocalMeanWide(grey, w, h, win, aOffset, y0, y1, out, aOnRow);
                },
                progress);
            break;
        }
      }
      ReplaceImage(*r, std::move(out));
    }
  }
  EndDirect();
}
