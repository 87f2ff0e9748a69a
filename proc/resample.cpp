// The separable resampler: per-axis fixed-point weights, the two passes
// (horizontal and vertical, the cheaper one first) split over the thread
// budget, and the geometry texts. A whole-number box shrink has rows of
// its own that sum neighbouring pixels in place of gathering them, with
// the same weights and so the same bytes.
#include "proc/resample.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "proc/imageproc.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// ---- filters ---------------------------------------------------------------------------

double Radius(TResampleFilter aFilter) {
  switch (aFilter) {
    case rfTriangle:
      return 1;
    case rfBicubic:
      return 2;
    case rfLanczos3:
      return 3;
    default:
      return 0.5;
  }
}

double Kernel(TResampleFilter aFilter, double aX) {
  const double x = std::fabs(aX);
  switch (aFilter) {
    case rfTriangle:
      return x < 1 ? 1 - x : 0;
    case rfBicubic:  // Catmull-Rom
      if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
      if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
      return 0;
    case rfLanczos3: {
      if (x == 0) return 1;
      if (x >= 3) return 0;
      const double px = M_PI * x;
      return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
    }
    default:
      return 0;
  }
}

// The weights of one axis: for each target pixel Taps weights from source
// pixel First onward (zeros where its own span is narrower).
struct TAxis {
  bool Identity = false;
  // Target pixel i takes source pixels i * Taps .. i * Taps + Taps - 1, all
  // with the same weights (a whole-number box shrink).
  bool Block = false;
  bool Weights16 = false;  // every weight within +-32767 (for 16-bit multiply-adds)
  // m when every weight is 2^m, 8 <= m <= 13 (a block shrink by a power of
  // two, 2 to 64), else -1.
  int PowerOfTwo = -1;
  int Taps = 1;
  std::vector<int32_t> First;
  std::vector<int32_t> Weights;
};

void BuildAxis(int aSrc, int aDst, TResampleFilter aFilter, TAxis& aAxis) {
  aAxis.Identity = aSrc == aDst;
  if (aAxis.Identity) return;
  const TResampleFilter filter = aFilter == rfAuto ? (aDst < aSrc ? rfBox : rfLanczos3) : aFilter;
  const double widen = std::max(1.0, double(aSrc) / aDst);
  const double reach = Radius(filter) * widen;
  std::vector<int32_t> first(static_cast<size_t>(aDst));
  std::vector<std::vector<int32_t>> spans(static_cast<size_t>(aDst));
  std::vector<double> bucket;
  std::vector<int32_t> q;
  int taps = 1;
  for (int i = 0; i < aDst; ++i) {
    const double c = (i + 0.5) * aSrc / aDst;
    const long lo = long(std::floor(c - reach)) - 1, hi = long(std::ceil(c + reach)) + 1;
    const int jlo = int(std::clamp(lo, 0L, long(aSrc - 1)));
    const int jhi = int(std::clamp(hi, 0L, long(aSrc - 1)));
    bucket.assign(size_t(jhi - jlo + 1), 0.0);
    for (long j = lo; j <= hi; ++j) {
      double w;
      if (filter == rfBox) {
        const double a = std::max(double(j), c - widen / 2),
                     b = std::min(double(j + 1), c + widen / 2);
        w = b > a ? (b - a) / widen : 0;
      } else {
        w = Kernel(filter, (double(j) + 0.5 - c) / widen);
      }
      bucket[size_t(std::clamp(j, long(jlo), long(jhi)) - jlo)] += w;
    }
    double sum = 0;
    for (double w : bucket) sum += w;
    q.assign(bucket.size(), 0);
    if (sum > 0) {
      for (size_t k = 0; k < bucket.size(); ++k)
        q[k] = int32_t(std::floor(bucket[k] / sum * kWeightOne + 0.5));
    } else {  // cannot happen with these kernels; the nearest pixel then
      q[size_t(std::clamp(int(c), jlo, jhi) - jlo)] = kWeightOne;
    }
    int32_t total = 0;
    size_t largest = 0;
    for (size_t k = 0; k < q.size(); ++k) {
      total += q[k];
      if (q[k] > q[largest]) largest = k;
    }
    q[largest] += kWeightOne - total;
    size_t k0 = 0, k1 = q.size() - 1;
    while (k0 < k1 && q[k0] == 0) ++k0;
    while (k1 > k0 && q[k1] == 0) --k1;
    first[size_t(i)] = jlo + int(k0);
    spans[size_t(i)].assign(q.begin() + long(k0), q.begin() + long(k1) + 1);
    taps = std::max(taps, int(k1 - k0 + 1));
  }
  // Every target pixel gets the same count of weights, placed so that the
  // window stays inside the source.
  aAxis.Taps = taps;
  aAxis.First.resize(size_t(aDst));
  aAxis.Weights.assign(size_t(aDst) * size_t(taps), 0);
  for (int i = 0; i < aDst; ++i) {
    const int start = std::min(first[size_t(i)], aSrc - taps);
    aAxis.First[size_t(i)] = start;
    const std::vector<int32_t>& s = spans[size_t(i)];
    std::copy(s.begin(), s.end(),
              aAxis.Weights.begin() + long(size_t(i) * size_t(taps)) + (first[size_t(i)] - start));
  }
  aAxis.Weights16 = std::all_of(aAxis.Weights.begin(), aAxis.Weights.end(),
                                [](int32_t w) { return w >= -32767 && w <= 32767; });
  aAxis.Block = taps > 1 && aAxis.Weights16;
  for (int i = 0; i < aDst && aAxis.Block; ++i)
    aAxis.Block = aAxis.First[size_t(i)] == i * taps &&
                  std::equal(aAxis.Weights.begin(), aAxis.Weights.begin() + taps,
                             aAxis.Weights.begin() + long(size_t(i) * size_t(taps)));
  const int32_t w0 = aAxis.Weights[0];
  if (aAxis.Block && std::has_single_bit(uint32_t(w0)) &&
      std::all_of(aAxis.Weights.begin(), aAxis.Weights.begin() + taps,
                  [w0](int32_t w) { return w == w0; })) {
    const int m = std::countr_zero(uint32_t(w0));
    if (m >= 8 && m <= 13) aAxis.PowerOfTwo = m;
  }
}

// ---- the passes --------------------------------------------------------------------------

template <class TOut>
QB_ALWAYS_INLINE TOut Narrow(int32_t aValue) {
  if constexpr (sizeof(TOut) == 1)
    return TOut(aValue < 0 ? 0 : aValue > 255 ? 255 : aValue);
  else
    return TOut(aValue < -32768 ? -32768 : aValue > 32767 ? 32767 : aValue);
}

// One row across: target pixel x of C channels from the taps of source
// pixels starting at aFirst[x]; kTaps > 0 fixes their count at compile
// time (0: aTaps). Run through RunLoop.
template <int C, class TIn, class TOut, int kShift, int kTaps>
struct THorizontalRow {
  QB_ALWAYS_INLINE static void Run(const TIn* aIn, TOut* aOut, const int32_t* aFirst,
                                   const int32_t* aWeights, int aTaps, int aCount) {
    const int taps = kTaps > 0 ? kTaps : aTaps;
    for (int x = 0; x < aCount; ++x) {
      const TIn* p = aIn + size_t(aFirst[x]) * C;
      const int32_t* w = aWeights + size_t(x) * size_t(taps);
      int32_t acc[C];
      for (int c = 0; c < C; ++c) acc[c] = 1 << (kShift - 1);
      for (int k = 0; k < taps; ++k)
        for (int c = 0; c < C; ++c) acc[c] += w[k] * int32_t(p[k * C + c]);
      for (int c = 0; c < C; ++c) aOut[size_t(x) * C + c] = Narrow<TOut>(acc[c] >> kShift);
    }
  }
};

template <class TIn, class TOut>
using THorizontalFn = void (*)(const TIn*, TOut*, const int32_t*, const int32_t*, int, int);

template <int C, class TIn, class TOut, int kShift, int kTaps>
void HorizontalRow(const TIn* aIn, TOut* aOut, const int32_t* aFirst, const int32_t* aWeights,
                   int aTaps, int aCount) {
  RunLoop<THorizontalRow<C, TIn, TOut, kShift, kTaps>>(aIn, aOut, aFirst, aWeights, aTaps, aCount);
}

// The row function for aTaps: unrolled up to eight taps.
template <int C, class TIn, class TOut, int kShift>
THorizontalFn<TIn, TOut> HorizontalFor(int aTaps) {
  switch (aTaps) {
    case 1:
      return HorizontalRow<C, TIn, TOut, kShift, 1>;
    case 2:
      return HorizontalRow<C, TIn, TOut, kShift, 2>;
    case 3:
      return HorizontalRow<C, TIn, TOut, kShift, 3>;
    case 4:
      return HorizontalRow<C, TIn, TOut, kShift, 4>;
    case 5:
      return HorizontalRow<C, TIn, TOut, kShift, 5>;
    case 6:
      return HorizontalRow<C, TIn, TOut, kShift, 6>;
    case 7:
      return HorizontalRow<C, TIn, TOut, kShift, 7>;
    case 8:
      return HorizontalRow<C, TIn, TOut, kShift, 8>;
    default:
      return HorizontalRow<C, TIn, TOut, kShift, 0>;
  }
}

// ---- whole-number box shrinks across -------------------------------------------------------

// One row across on a block axis: target pixel x of C channels from the
// aStep source pixels from x * aStep on, weighed by aWeights[0 .. aStep)
// (within +-32767), for the target pixels aFrom .. aCount - 1. With the
// step fixed at compile time (kStep > 0) the weighed sums are first made
// at every source sample of a stretch, in a loop over neighbouring samples
// the compiler vectorises, and then picked at the target's; the sums at
// the other samples are thrown away, which costs less than gathering.
// Run through RunLoop.
template <int C, class TIn, class TOut, int kShift, int kStep>
struct TBlockRow {
  QB_ALWAYS_INLINE static void Run(const TIn* aIn, TOut* aOut, const int32_t* aWeights, int aStep,
                                   int aFrom, int aCount) {
    constexpr int kRound = 1 << (kShift - 1);
    if constexpr (kStep > 0) {
      constexpr int kPixels = 64;  // target pixels a stretch
      int16_t w[kStep];
      for (int k = 0; k < kStep; ++k) w[k] = int16_t(aWeights[k]);
      int32_t sums[kPixels * kStep * C];
      for (int x0 = aFrom; x0 < aCount; x0 += kPixels) {
        const int n = std::min(kPixels, aCount - x0);
        // The last kStep - 1 pixels' sums would reach past the row.
        const int samples = (n * kStep - (kStep - 1)) * C;
        const TIn* in = aIn + size_t(x0) * kStep * C;
        for (int i = 0; i < samples; ++i) {
          int32_t acc = kRound;
          for (int k = 0; k < kStep; ++k) acc += int32_t(w[k]) * int32_t(int16_t(in[i + k * C]));
          sums[i] = acc;
        }
        TOut* out = aOut + size_t(x0) * C;
        for (int x = 0; x < n; ++x)
          for (int c = 0; c < C; ++c)
            out[x * C + c] = Narrow<TOut>(sums[x * kStep * C + c] >> kShift);
      }
    } else {
      for (int x = aFrom; x < aCount; ++x) {
        const TIn* p = aIn + size_t(x) * size_t(aStep) * C;
        for (int c = 0; c < C; ++c) {
          int32_t acc = kRound;
          for (int k = 0; k < aStep; ++k) acc += aWeights[k] * int32_t(p[k * C + c]);
          aOut[size_t(x) * C + c] = Narrow<TOut>(acc >> kShift);
        }
      }
    }
  }
};

#ifdef QB_SIMD_X86
// Two 16-bit weights in every 32-bit slot, for a multiply-add.
QB_TARGET_AVX2 inline __m256i WeightPair(int32_t aFirst, int32_t aSecond) {
  return _mm256_set1_epi32(
      int32_t(uint32_t(uint16_t(aFirst)) | (uint32_t(uint16_t(aSecond)) << 16)));
}

// The halving across in AVX2: each 32-bit slot of a 128-bit lane gets the
// two samples of one target sample side by side (16-bit, 8-bit ones
// widened), and one multiply-add weighs them. A lane holds four pixel
// pairs of grey, or one of RGB (three slots) or of four channels. Returns
// the target pixels done; the rest are left to the portable row.
template <int C, class TIn, class TOut, int kShift>
QB_TARGET_AVX2 int HalvingRowAvx2(const TIn* aIn, TOut* aOut, int32_t aW0, int32_t aW1,
                                  int aCount) {
  constexpr int kPairs = C == 1 ? 4 : 1;   // pixel pairs a lane takes
  constexpr int kLaneIn = 2 * C * kPairs;  // its source samples
  constexpr int kLaneOut = C * kPairs;     // its target samples
  constexpr int kLoad = 8;                 // samples a lane loads
  constexpr int kStored = C == 3 ? 4 : 8;  // target samples a store writes
  alignas(16) int8_t mask[16];
  for (int j = 0; j < 4; ++j)
    for (int h = 0; h < 2; ++h) {
      const int sample = (j / C) * 2 * C + j % C + h * C;
      int8_t* m = mask + 4 * j + 2 * h;
      if (j >= kLaneOut) {
        m[0] = m[1] = -128;  // zero
      } else if constexpr (sizeof(TIn) == 2) {
        m[0] = int8_t(2 * sample);
        m[1] = int8_t(2 * sample + 1);
      } else {
        m[0] = int8_t(sample);
        m[1] = -128;
      }
    }
  const __m256i shuffle =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
  const __m256i weights = WeightPair(aW0, aW1);
  const __m256i round = _mm256_set1_epi32(1 << (kShift - 1));
  const long inSamples = long(aCount) * 2 * C, outSamples = long(aCount) * C;
  long i = 0, o = 0;
  for (; i + kLaneIn + kLoad <= inSamples && o + kLaneOut + kStored <= outSamples;
       i += 2 * kLaneIn, o += 2 * kLaneOut) {
    __m128i lo, hi;
    if constexpr (sizeof(TIn) == 2) {
      lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aIn + i));
      hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aIn + i + kLaneIn));
    } else {
      lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(aIn + i));
      hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(aIn + i + kLaneIn));
    }
    __m256i v =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), shuffle);
    v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(v, weights), round), kShift);
    // Saturating packs clamp as Narrow does.
    __m256i n = _mm256_packs_epi32(v, v);
    if constexpr (sizeof(TOut) == 1) n = _mm256_packus_epi16(n, n);
    const __m128i n0 = _mm256_castsi256_si128(n), n1 = _mm256_extracti128_si256(n, 1);
    TOut* out = aOut + o;
    if constexpr (C == 3) {  // three samples a lane; the fourth is overwritten next
      if constexpr (sizeof(TOut) == 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), n0);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3), n1);
      } else {
        const int32_t b0 = _mm_cvtsi128_si32(n0), b1 = _mm_cvtsi128_si32(n1);
        std::memcpy(out, &b0, 4);
        std::memcpy(out + 3, &b1, 4);
      }
    } else if constexpr (sizeof(TOut) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(n0, n1));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(n0, n1));
    }
  }
  return int(o / C);
}
#endif

// THorizontalFn for a block axis (aFirst unused, aTaps the step).
template <int C, class TIn, class TOut, int kShift, int kStep>
void BlockRow(const TIn* aIn, TOut* aOut, const int32_t*, const int32_t* aWeights, int aTaps,
              int aCount) {
  int done = 0;
#ifdef QB_SIMD_X86
  if constexpr (kStep == 2 && C != 2)  // (a block axis has 16-bit weights)
    if (SimdAtLeast(TSimdLevel::Avx2))
      done = HalvingRowAvx2<C, TIn, TOut, kShift>(aIn, aOut, aWeights[0], aWeights[1], aCount);
#endif
  RunLoop<TBlockRow<C, TIn, TOut, kShift, kStep>>(aIn, aOut, aWeights, aTaps, done, aCount);
}

// The row function for an axis.
template <int C, class TIn, class TOut, int kShift>
THorizontalFn<TIn, TOut> RowFor(const TAxis& aAxis) {
  if (!aAxis.Block) return HorizontalFor<C, TIn, TOut, kShift>(aAxis.Taps);
  switch (aAxis.Taps) {
    case 2:
      return BlockRow<C, TIn, TOut, kShift, 2>;
    case 3:
      return BlockRow<C, TIn, TOut, kShift, 3>;
    case 4:
      return BlockRow<C, TIn, TOut, kShift, 4>;
    default:
      return BlockRow<C, TIn, TOut, kShift, 0>;
  }
}

// One row down: samples aX0 .. aX0 + aCount - 1 of the target row from the
// Taps source rows aRows, through the accumulators aAcc. With k16 the
// weights (within +-32767) and samples are taken as 16-bit, which the
// compiler multiplies in 16-bit halves. Run through RunLoop.
template <class TIn, class TOut, int kShift, bool k16>
struct TVerticalRow {
  QB_ALWAYS_INLINE static void Run(const TIn* const* aRows, const int32_t* aWeights, int aTaps,
                                   TOut* aOut, int32_t* aAcc, int aX0, int aCount) {
    using TNarrow = std::conditional_t<k16, int16_t, int32_t>;
    for (int x = 0; x < aCount; ++x) aAcc[x] = 1 << (kShift - 1);
    for (int k = 0; k < aTaps; ++k) {
      const TIn* r = aRows[k] + aX0;
      const TNarrow w = TNarrow(aWeights[k]);
      for (int x = 0; x < aCount; ++x) aAcc[x] += int32_t(w) * int32_t(TNarrow(r[x]));
    }
    TOut* out = aOut + aX0;
    for (int x = 0; x < aCount; ++x) out[x] = Narrow<TOut>(aAcc[x] >> kShift);
  }
};

// The same with a few taps fixed at compile time: one pass, the sum in a
// register. With k16 the weights (within +-32767) and samples are taken
// as 16-bit, which the compiler multiplies in 16-bit halves. Run through
// RunLoop.
template <class TIn, class TOut, int kShift, int kTaps, bool k16>
struct TVerticalFew {
  QB_ALWAYS_INLINE static void Run(const TIn* const* aRows, const int32_t* aWeights, TOut* aOut,
                                   int aX0, int aCount) {
    using TNarrow = std::conditional_t<k16, int16_t, int32_t>;
    const TIn* r[kTaps];
    TNarrow w[kTaps];
    for (int k = 0; k < kTaps; ++k) {
      r[k] = aRows[k];
      w[k] = TNarrow(aWeights[k]);
    }
    for (int x = aX0; x < aCount; ++x) {
      int32_t acc = 1 << (kShift - 1);
      for (int k = 0; k < kTaps; ++k) acc += int32_t(w[k]) * int32_t(TNarrow(r[k][x]));
      aOut[x] = Narrow<TOut>(acc >> kShift);
    }
  }
};

// The row function of TVerticalFew for kTaps, by weight width.
template <class TIn, class TOut, int kShift, int kTaps>
void VerticalFew(const TIn* const* aRows, const int32_t* aWeights, bool aWeights16, TOut* aOut,
                 int aX0, int aCount) {
  if (aWeights16)
    RunLoop<TVerticalFew<TIn, TOut, kShift, kTaps, true>>(aRows, aWeights, aOut, aX0, aCount);
  else
    RunLoop<TVerticalFew<TIn, TOut, kShift, kTaps, false>>(aRows, aWeights, aOut, aX0, aCount);
}

#ifdef QB_SIMD_X86
template <class TIn>
QB_TARGET_AVX2 inline __m256i Load16Samples(const TIn* p) {
  if constexpr (sizeof(TIn) == 2)
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  else
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// One row down in AVX2, sixteen samples at a time with the sums in
// registers: the samples of two source rows interleaved, weighed by one
// 16-bit multiply-add (the weights within +-32767, so a pair of products
// cannot overflow). Returns the samples done.
template <class TIn, class TOut, int kShift>
QB_TARGET_AVX2 int VerticalRowAvx2(const TIn* const* aRows, const int32_t* aWeights, int aTaps,
                                   TOut* aOut, int aCount) {
  const __m256i round = _mm256_set1_epi32(1 << (kShift - 1));
  int x = 0;
  for (; x + 16 <= aCount; x += 16) {
    __m256i lo = round, hi = round;  // samples 0-3 and 8-11, 4-7 and 12-15
    for (int k = 0; k < aTaps; k += 2) {
      const bool two = k + 1 < aTaps;
      const __m256i w = WeightPair(aWeights[k], two ? aWeights[k + 1] : 0);
      const __m256i a = Load16Samples(aRows[k] + x);
      const __m256i b = two ? Load16Samples(aRows[k + 1] + x) : _mm256_setzero_si256();
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
    }
    // Saturating packs clamp as Narrow does; they put the samples back in order.
    const __m256i n =
        _mm256_packs_epi32(_mm256_srai_epi32(lo, kShift), _mm256_srai_epi32(hi, kShift));
    if constexpr (sizeof(TOut) == 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(aOut + x), n);
    } else {
      const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(n, n), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(aOut + x), _mm256_castsi256_si128(b));
    }
  }
  return x;
}
#endif

constexpr int kChunk = 2048;  // accumulators that stay in the first-level cache

// Rows down of 8-bit samples whose weights are all 2^aLog (8 <= aLog <= 13:
// a box shrink by a power of two): the weighed sum is the plain sum s
// shifted, exactly, so it is made in 16 bits. To 16-bit values (kShift 8)
// (2^m s + 128) >> 8 = s << (m - 8), since 2^m s is a multiple of 256; to
// 8-bit ones (kShift 14) (2^m s + 2^13) >> 14 = (s + 2^(13-m)) >> (14 - m).
// Neither reaches the clamp, s being at most 255 * 2^(14-m). Run through
// RunLoop.
template <class TOut, int kShift, int kTaps>
struct TVerticalSum {
  QB_ALWAYS_INLINE static void Run(const uint8_t* const* aRows, int aLog, TOut* aOut, int aCount) {
    static_assert(kShift == 8 || kShift == kWeightBits);
    const uint8_t* r[kTaps];
    for (int k = 0; k < kTaps; ++k) r[k] = aRows[k];
    const int up = aLog - 8, down = kWeightBits - aLog;
    const uint16_t half = uint16_t((1 << down) >> 1);
    for (int x = 0; x < aCount; ++x) {
      uint16_t sum = 0;
      for (int k = 0; k < kTaps; ++k) sum = uint16_t(sum + r[k][x]);
      if constexpr (kShift == 8)
        aOut[x] = TOut(uint16_t(sum << up));
      else
        aOut[x] = TOut(uint16_t(sum + half) >> down);
    }
  }
};

// Target row y of aAxis from its source rows aRows, aSamples samples wide.
template <class TIn, class TOut, int kShift>
void VerticalRow(const TIn* const* aRows, const TAxis& aAxis, int aY, TOut* aOut, int32_t* aAcc,
                 int aSamples) {
  if constexpr (std::is_same_v<TIn, uint8_t> && (kShift == 8 || kShift == kWeightBits)) {
    switch (aAxis.PowerOfTwo < 0 ? 0 : aAxis.Taps) {
      case 2:
        return RunLoop<TVerticalSum<TOut, kShift, 2>>(aRows, aAxis.PowerOfTwo, aOut, aSamples);
      case 4:
        return RunLoop<TVerticalSum<TOut, kShift, 4>>(aRows, aAxis.PowerOfTwo, aOut, aSamples);
      case 8:
        return RunLoop<TVerticalSum<TOut, kShift, 8>>(aRows, aAxis.PowerOfTwo, aOut, aSamples);
      default:
        break;
    }
  }
  const int32_t* w = aAxis.Weights.data() + size_t(aY) * size_t(aAxis.Taps);
  int done = 0;
#ifdef QB_SIMD_X86
  if (aAxis.Weights16 && SimdAtLeast(TSimdLevel::Avx2))
    done = VerticalRowAvx2<TIn, TOut, kShift>(aRows, w, aAxis.Taps, aOut, aSamples);
#endif
  switch (aAxis.Taps) {
    case 2:
      return VerticalFew<TIn, TOut, kShift, 2>(aRows, w, aAxis.Weights16, aOut, done, aSamples);
    case 3:
      return VerticalFew<TIn, TOut, kShift, 3>(aRows, w, aAxis.Weights16, aOut, done, aSamples);
    case 4:
      return VerticalFew<TIn, TOut, kShift, 4>(aRows, w, aAxis.Weights16, aOut, done, aSamples);
    default:
      break;
  }
  for (int x0 = done; x0 < aSamples; x0 += kChunk) {
    const int n = std::min(kChunk, aSamples - x0);
    if (aAxis.Weights16)
      RunLoop<TVerticalRow<TIn, TOut, kShift, true>>(aRows, w, aAxis.Taps, aOut, aAcc, x0, n);
    else
      RunLoop<TVerticalRow<TIn, TOut, kShift, false>>(aRows, w, aAxis.Taps, aOut, aAcc, x0, n);
  }
}

// Rows of a raster: the first row and the distance in bytes to the next
// (negative for bottom-up rows).
template <class T>
struct TRows {
  T* Base = nullptr;
  ptrdiff_t Stride = 0;
  T* operator()(int aY) const { return Base + aY * Stride; }
};

// Target rows in ranges over the thread budget; at least a few dozen rows
// each, since a range of a two-pass resample redoes the first pass of the
// rows it shares with its neighbours.
int TargetGrain(int aRows, size_t aRowBytes) {
  const int perThread = (aRows + 2 * ThreadBudget() - 1) / (2 * ThreadBudget());
  return std::max({RowGrain(aRowBytes), std::min(perThread, 32), 1});
}

template <int C>
void ResamplePlane(const TRaster& aSrc, TRaster& aDst, const TAxis& aX, const TAxis& aY) {
  const int sw = aSrc.Width(), sh = aSrc.Height(), dw = aDst.Width(), dh = aDst.Height();
  const TRows<const uint8_t> src{aSrc.ScanLine(0), aSrc.RowStride()};
  // (The non-const ScanLine gives the target a block of its own first.)
  const TRows<uint8_t> dst{aDst.ScanLine(0), aDst.RowStride()};
  const int dstSamples = dw * C, srcSamples = sw * C;
  if (aX.Identity && aY.Identity) {
    for (int y = 0; y < dh; ++y) std::memcpy(dst(y), src(y), size_t(dstSamples));
    return;
  }
  if (aY.Identity) {
    const auto row = RowFor<C, uint8_t, uint8_t, kWeightBits>(aX);
    ParallelFor(0, dh, RowGrain(size_t(dstSamples)), [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        row(src(y), dst(y), aX.First.data(), aX.Weights.data(), aX.Taps, dw);
    });
    return;
  }
  if (aX.Identity) {
    ParallelFor(0, dh, RowGrain(size_t(dstSamples)), [&](int y0, int y1) {
      std::vector<const uint8_t*> rows(size_t(aY.Taps));
      std::vector<int32_t> acc(size_t(std::min(dstSamples, kChunk)));
      for (int y = y0; y < y1; ++y) {
        for (int k = 0; k < aY.Taps; ++k) rows[size_t(k)] = src(aY.First[size_t(y)] + k);
        VerticalRow<uint8_t, uint8_t, kWeightBits>(rows.data(), aY, y, dst(y), acc.data(),
                                                   dstSamples);
      }
    });
    return;
  }
  // A tap across costs about four down: those rows gather their pixels,
  // the rows down run whole vectors.
  const uint64_t tx = 4 * uint64_t(aX.Taps), ty = uint64_t(aY.Taps);
  const uint64_t across = uint64_t(sh) * dw * tx + uint64_t(dh) * dw * ty;
  const uint64_t down = uint64_t(dh) * sw * ty + uint64_t(dh) * dw * tx;
  // Between the passes: six fractional bits in 16 bits, kept for a few rows
  // at a time.
  if (across <= down) {
    // Across first: each range keeps the rows it made in a ring (row j in
    // slot j % size, remade when the slot holds another row).
    const auto row = RowFor<C, uint8_t, int16_t, 8>(aX);
    ParallelFor(0, dh, TargetGrain(dh, size_t(dstSamples)), [&](int y0, int y1) {
      const int ring = 2 * aY.Taps + 2;
      std::vector<int16_t> mid(size_t(ring) * size_t(dstSamples));
      std::vector<int> held(size_t(ring), -1);
      std::vector<const int16_t*> rows(size_t(aY.Taps));
      std::vector<int32_t> acc(size_t(std::min(dstSamples, kChunk)));
      for (int y = y0; y < y1; ++y) {
        for (int k = 0; k < aY.Taps; ++k) {
          const int j = aY.First[size_t(y)] + k, slot = j % ring;
          int16_t* m = mid.data() + size_t(slot) * size_t(dstSamples);
          if (held[size_t(slot)] != j) {
            row(src(j), m, aX.First.data(), aX.Weights.data(), aX.Taps, dw);
            held[size_t(slot)] = j;
          }
          rows[size_t(k)] = m;
        }
        VerticalRow<int16_t, uint8_t, 20>(rows.data(), aY, y, dst(y), acc.data(), dstSamples);
      }
    });
  } else {
    // Down first: one row between the passes.
    const auto row = RowFor<C, int16_t, uint8_t, 20>(aX);
    ParallelFor(0, dh, RowGrain(size_t(srcSamples) * 2), [&](int y0, int y1) {
      std::vector<int16_t> mid(static_cast<size_t>(srcSamples));
      std::vector<const uint8_t*> rows(size_t(aY.Taps));
      std::vector<int32_t> acc(size_t(std::min(srcSamples, kChunk)));
      for (int y = y0; y < y1; ++y) {
        for (int k = 0; k < aY.Taps; ++k) rows[size_t(k)] = src(aY.First[size_t(y)] + k);
        VerticalRow<uint8_t, int16_t, 8>(rows.data(), aY, y, mid.data(), acc.data(), srcSamples);
        row(mid.data(), dst(y), aX.First.data(), aX.Weights.data(), aX.Taps, dw);
      }
    });
  }
}

std::string SizeText(int aWidth, int aHeight) {
  return std::to_string(aWidth) + " x " + std::to_string(aHeight);
}

}  // namespace

// ---- filters by name ---------------------------------------------------------------------

namespace {
struct TFilterName {
  const char* Name;
  TResampleFilter Filter;
};
constexpr TFilterName kFilterNames[] = {
    {"auto", rfAuto},         {"box", rfBox},  {"triangle", rfTriangle}, {"bicubic", rfBicubic},
    {"lanczos3", rfLanczos3}, {"area", rfBox}, {"bilinear", rfTriangle}, {"catmull-rom", rfBicubic},
    {"lanczos", rfLanczos3},
};
}  // namespace

bool ParseResampleFilter(const std::string& aName, TResampleFilter& aFilter) {
  for (const TFilterName& f : kFilterNames)
    if (aName == f.Name) {
      aFilter = f.Filter;
      return true;
    }
  return false;
}

const char* ResampleFilterName(TResampleFilter aFilter) {
  for (const TFilterName& f : kFilterNames)
    if (f.Filter == aFilter) return f.Name;
  return "?";
}

const char* ResampleFilterList() { return "auto, box, triangle, bicubic or lanczos3"; }

// ---- the resampler -----------------------------------------------------------------------

std::string CheckResampleSize(int aWidth, int aHeight, uint64_t aMaxPixels) {
  if (aWidth < 1 || aHeight < 1 || aWidth > kMaxResampleSize || aHeight > kMaxResampleSize)
    return "the size " + SizeText(aWidth, aHeight) + " is outside 1.." +
           std::to_string(kMaxResampleSize) + " for a side";
  const uint64_t pixels = uint64_t(aWidth) * uint64_t(aHeight);
  if (aMaxPixels > 0 && pixels > aMaxPixels)
    return "the size " + SizeText(aWidth, aHeight) + " = " + std::to_string(pixels) +
           " pixels is more than the picture-size limit of " + std::to_string(aMaxPixels);
  return "";
}

bool ResampleRaster(const TRaster& aSrc, TRaster& aDst, int aWidth, int aHeight,
                    TResampleFilter aFilter, std::string& aError, uint64_t aMaxPixels) {
  if (aSrc.IsEmpty()) {
    aError = "there is no picture to resize";
    return false;
  }
  if (std::string why = CheckResampleSize(aWidth, aHeight, aMaxPixels); !why.empty()) {
    aError = why;
    return false;
  }
  const std::string noMemory = "not enough memory to resize to " + SizeText(aWidth, aHeight);
  try {
    const TPixelFormat from = aSrc.PixelFormat();
    const TRaster* src = &aSrc;
    TRaster converted;
    if (from != pf8g && from != pf24RGB && from != pf32RGB) {
      const TPixelFormat to = from == pf1g || from == pf16g || from == pf32f ? pf8g : pf24RGB;
      if (!ConvertRaster(aSrc, converted, to)) {
        aError = noMemory;
        return false;
      }
      src = &converted;
    }
    TAxis ax, ay;
    BuildAxis(src->Width(), aWidth, aFilter, ax);
    BuildAxis(src->Height(), aHeight, aFilter, ay);
    TRaster out;
    if (!out.Allocate(aWidth, aHeight, src->PixelFormat())) {
      aError = noMemory;
      return false;
    }
    switch (src->PixelFormat()) {
      case pf8g:
        ResamplePlane<1>(*src, out, ax, ay);
        break;
      case pf32RGB:
        ResamplePlane<4>(*src, out, ax, ay);
        break;
      default:
        ResamplePlane<3>(*src, out, ax, ay);
        break;
    }
    if (const TRaster* alpha = aSrc.AlphaChannelOrNull()) {
      TRaster a;
      if (!a.Allocate(aWidth, aHeight, pf8g)) {
        aError = noMemory;
        return false;
      }
      ResamplePlane<1>(*alpha, a, ax, ay);
      out.SetAlphaChannel(a);  // (sets Full from the pixels)
      if (!out.HasAlphaChannel()) {
        aError = noMemory;
        return false;
      }
    }
    aDst = std::move(out);
    return true;
  } catch (const std::bad_alloc&) {
    aError = noMemory;
    return false;
  }
}

// ---- geometry ------------------------------------------------------------------------------

namespace {

constexpr const char* kGeometryForms =
    "expected W, Wx, xH, WxH (fit inside), WxH! (exact), P% or P%xQ%, optionally followed by > "
    "(only shrink) or < (only enlarge)";

// A side: "" (not given), "640", or "50%". False with aWhy on a bad figure.
bool ParseSide(const std::string& aText, const char* aSide, double& aValue, bool& aPercent,
               std::string& aWhy) {
  aPercent = !aText.empty() && aText.back() == '%';
  const std::string digits = aPercent ? aText.substr(0, aText.size() - 1) : aText;
  if (aText.empty()) {
    aValue = 0;
    return true;
  }
  if (digits.empty() ||
      !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
    aWhy = kGeometryForms;
    return false;
  }
  char* end = nullptr;
  if (aPercent) {
    const double v = std::strtod(digits.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 100000) {
      aWhy = std::string("the ") + aSide + " percent must be a number above 0 up to 100000, not '" +
             digits + "'";
      return false;
    }
    aValue = v;
    return true;
  }
  for (char ch : digits)
    if (!std::isdigit(static_cast<unsigned char>(ch))) {
      aWhy = kGeometryForms;
      return false;
    }
  const long v = digits.size() > 6 ? LONG_MAX : std::strtol(digits.c_str(), &end, 10);
  if (v < 1 || v > kMaxResampleSize) {
    aWhy = std::string("the ") + aSide + " must be a whole number 1.." +
           std::to_string(kMaxResampleSize) + ", not '" + digits + "'";
    return false;
  }
  aValue = double(v);
  return true;
}

int RoundedSide(double aValue) {
  const double r = std::floor(aValue + 0.5);
  return r < 1 ? 1 : r > double(INT32_MAX) ? INT32_MAX : int(r);
}

// aOther * aSide / aOf rounded half up, at least 1, at most INT32_MAX.
int ByAspect(int64_t aOther, int64_t aSide, int64_t aOf) {
  const int64_t v = (2 * aOther * aSide + aOf) / (2 * aOf);
  return int(std::clamp<int64_t>(v, 1, INT32_MAX));
}

}  // namespace

bool ParseGeometry(const std::string& aText, TGeometry& aGeometry, std::string& aError) {
  const auto fail = [&](const std::string& aWhy) {
    aError = "'" + aText + "' is not a geometry: " + aWhy;
    return false;
  };
  TGeometry g;
  std::string body = aText;
  while (!body.empty() && (body.back() == '!' || body.back() == '>' || body.back() == '<')) {
    bool& flag = body.back() == '!' ? g.Exact : body.back() == '>' ? g.OnlyShrink : g.OnlyEnlarge;
    if (flag) return fail("a flag is given twice");
    flag = true;
    body.pop_back();
  }
  if (g.OnlyShrink && g.OnlyEnlarge)
    return fail("> (only shrink) and < (only enlarge) exclude each other");
  if (body.empty()) return fail(kGeometryForms);
  const size_t x = body.find_first_of("xX");
  if (x != std::string::npos && body.find_first_of("xX", x + 1) != std::string::npos)
    return fail(kGeometryForms);
  const std::string w = body.substr(0, x), h = x == std::string::npos ? "" : body.substr(x + 1);
  if (w.empty() && h.empty()) return fail(kGeometryForms);
  bool wp = false, hp = false;
  std::string why;
  if (!ParseSide(w, "width", g.Width, wp, why) || !ParseSide(h, "height", g.Height, hp, why))
    return fail(why);
  g.Percent = wp || hp;
  if (g.Percent) {
    // One figure stands for both sides; a figure without '%' beside one
    // with it is a percent too.
    if (g.Width == 0) g.Width = g.Height;
    if (g.Height == 0) g.Height = g.Width;
  }
  aGeometry = g;
  return true;
}

void GeometrySize(const TGeometry& aGeometry, int aWidth, int aHeight, int& aNewWidth,
                  int& aNewHeight) {
  aNewWidth = aWidth;
  aNewHeight = aHeight;
  if (aWidth < 1 || aHeight < 1) return;  // no picture: nothing to size
  const TGeometry& g = aGeometry;
  const int64_t w = aWidth, h = aHeight;
  const int64_t gw = int64_t(g.Width), gh = int64_t(g.Height);
  bool larger, smaller;  // the picture against the geometry
  int nw, nh;
  if (g.Percent) {
    nw = RoundedSide(aWidth * g.Width / 100);
    nh = RoundedSide(aHeight * g.Height / 100);
    larger = g.Width < 100 || g.Height < 100;
    smaller = g.Width > 100 && g.Height > 100;
  } else {
    if (gw > 0 && gh > 0 && g.Exact) {
      nw = int(gw);
      nh = int(gh);
    } else if (gw > 0 && (gh == 0 || gw * h <= gh * w)) {
      nw = int(gw);
      nh = ByAspect(h, gw, w);
    } else {
      nh = int(gh);
      nw = ByAspect(w, gh, h);
    }
    larger = (gw > 0 && w > gw) || (gh > 0 && h > gh);
    smaller = (gw == 0 || w < gw) && (gh == 0 || h < gh);
  }
  if ((g.OnlyShrink && !larger) || (g.OnlyEnlarge && !smaller)) return;
  aNewWidth = nw;
  aNewHeight = nh;
}

// ---- the operation -----------------------------------------------------------------------

bool TImageProc::Resample(int aWidth, int aHeight, TResampleFilter aFilter, std::string* aError) {
  std::string error;
  const auto fail = [&](const std::string& aWhy) {
    if (aError) *aError = aWhy;
    return false;
  };
  // A size refused makes no undo entry.
  if (error = CheckResampleSize(aWidth, aHeight, fMaxPixels); !error.empty()) return fail(error);
  if (Raster()->IsEmpty()) return fail("there is no picture to resize");
  if (!BeginImageProcessing(
          AllowFormat(pf8g) | AllowFormat(pf24RGB) | AllowFormat(pf32RGB),
          FormatCaption("Resample %dx%d %s", aWidth, aHeight, ResampleFilterName(aFilter))))
    return fail("not enough memory to resize to " + std::to_string(aWidth) + " x " +
                std::to_string(aHeight));
  TRaster* r = Raster();
  TRaster out;
  const bool ok = ResampleRaster(*r, out, aWidth, aHeight, aFilter, error, fMaxPixels);
  if (ok) ReplaceImage(*r, std::move(out));
  EndImageProcessing();
  return ok || fail(error);
}
