// Blend operations: the per-channel and per-pixel routines, their row
// mixers and the operation table; a single pixel goes through its row.
#include "layers/blend.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

#include "core/cpu.h"
#include "core/raster.h"

namespace {

// ---- shared pieces ---------------------------------------------------------

inline uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Round half to even, then clamp. Adding and subtracting 1.5 * 2^52 rounds
// any |v| < 2^51 to an integer in the default rounding mode, which is what
// std::nearbyint does, without the library call that baseline x86-64 (no
// SSE4.1 roundsd) would make. Both steps are exact IEEE operations and the
// build forbids reassociation and contraction, so the bits are those of
// nearbyint (on SSE2 or NEON doubles; x87 excess precision would break it).
// Callers pass values far inside that range.
inline uint8_t ClampRound(double v) {
  constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
  double r = (v + kMagic) - kMagic;
  r = r < 0 ? 0 : r;
  r = r > 255 ? 255 : r;
  return uint8_t(int(r));
}

// ---- per-channel operations ----------------------------------------------
// Each is a pure function of one source and one destination channel value
// (0..255); guards against division by zero sit where the division is.

using TChannelFn = uint8_t (*)(int aS, int aD);

inline uint8_t OpNormal(int s, int) { return uint8_t(s); }
inline uint8_t OpAdd(int s, int d) { return uint8_t(std::min(255, d + s)); }
inline uint8_t OpSub(int s, int d) { return uint8_t(std::abs(d - s)); }
inline uint8_t OpDiv(int s, int d) { return uint8_t(d / std::max(s, 1)); }  // S = 0 divides by 1
inline uint8_t OpMul(int s, int d) { return uint8_t((d * s) >> 8); }
inline uint8_t OpOR(int s, int d) { return uint8_t(d | s); }
inline uint8_t OpAND(int s, int d) { return uint8_t(d & s); }
inline uint8_t OpXOR(int s, int d) { return uint8_t(d ^ s); }
inline uint8_t OpMAX(int s, int d) { return uint8_t(std::max(d, s)); }
inline uint8_t OpMIN(int s, int d) { return uint8_t(std::min(d, s)); }
inline uint8_t OpAverage(int s, int d) { return uint8_t((d + s) >> 1); }
inline uint8_t OpScreen(int s, int d) {
  return uint8_t(int(255 - (255 - d) * (255 - s) / 255.0));  // in 0..255, Trunc
}
inline uint8_t OpNegation(int s, int d) { return uint8_t(255 - std::abs(255 - s - d)); }
// s + d >= (s * d) >> 7 over the whole range, so the value is 0..510 before
// it is taken modulo 256 (255, 255 gives 2).
inline uint8_t OpExclusion(int s, int d) { return uint8_t((s + d - ((s * d) >> 7)) & 255); }
inline uint8_t OverlayPart(bool aLow, int s, int d) {
  return aLow ? uint8_t((s * d) >> 7) : uint8_t(255 - (((255 - s) * (255 - d)) >> 7));
}
inline uint8_t OpOverlay(int s, int d) { return OverlayPart(d < 128, s, d); }
inline uint8_t OpHardLight(int s, int d) { return OverlayPart(s < 128, s, d); }
inline uint8_t OpSoftLight(int s, int d) {
  const double a = s / 255.0, b = d / 255.0;
  double v;
  if (a < 0.5)
    v = b * b * (1 - 2 * a) + 2 * b * a;
  else
    v = std::sqrt(b) * (2 * a - 1) + 2 * b * (1 - a);
  return Clamp255(int(v * 255));  // Trunc; v stays within 0..1
}
// m + e never exceeds 254, so 255 - e - m is positive.
inline uint8_t OpXFader(int s, int d) {
  const int m = (d * s) >> 8;
  const int e = ((255 - d) * (255 - s)) >> 8;
  return uint8_t(m + (((255 - e - m) * d) >> 8));
}
inline uint8_t OpColorEdge(int s, int d) {
  if (s == 255) return 255;  // 255 - s would be 0
  return uint8_t(std::min(255, (d * 256) / (255 - s)));
}
inline uint8_t OpColorBurn(int s, int d) {
  if (s == 0) return 0;
  return uint8_t(std::max(0, 255 - ((255 - d) * 256) / s));
}
inline uint8_t OpInverseColorDodge(int s, int d) {
  if (d == 255) return 255;
  return uint8_t(std::min(255, (s * 256) / (255 - d)));
}
inline uint8_t OpInverseColorBurn(int s, int d) {
  if (d == 0) return 0;
  return uint8_t(std::max(0, 255 - ((255 - s) * 256) / d));
}
// In the second branch s + d >= 256, so d >= 1 (SoftDodge) and s >= 1
// (SoftBurn): the divisions there need no guard.
inline uint8_t OpSoftDodge(int s, int d) {
  if (s + d < 256) {
    if (s == 255) return 255;
    return uint8_t(std::min(255, (d * 128) / (255 - s)));
  }
  return uint8_t(std::max(0, 255 - ((255 - s) * 128) / d));
}
inline uint8_t OpSoftBurn(int s, int d) {
  if (s + d < 256) {
    if (d == 255) return 255;
    return uint8_t(std::min(255, (s * 128) / (255 - d)));
  }
  return uint8_t(std::max(0, 255 - ((255 - d) * 128) / s));
}
inline uint8_t OpReflect(int s, int d) {
  if (s == 255) return 255;
  return uint8_t(std::min(255, (d * d) / (255 - s)));
}
inline uint8_t OpGlow(int s, int d) {
  if (d == 255) return 255;
  return uint8_t(std::min(255, (s * s) / (255 - d)));
}
inline uint8_t OpFreeze(int s, int d) {
  if (s == 0) return 0;
  return uint8_t(std::max(0, 255 - ((255 - d) * (255 - d)) / s));
}
inline uint8_t OpEat(int s, int d) {
  if (d == 0) return 0;
  return uint8_t(std::max(0, 255 - ((255 - s) * (255 - s)) / d));
}
inline uint8_t OpSubtractive(int s, int d) { return Clamp255(d + s - 256); }
inline uint8_t OpInterpolation(int s, int d) {
  const int32_t* t = BlendInterpolationTable();
  return uint8_t(std::min(255, t[s] + t[d]));
}
inline uint8_t OpStamp(int s, int d) { return Clamp255(d + 2 * s - 256); }

// ---- per-pixel operations --------------------------------------------------
// Pixels are blue, green, red. aOut may be aD itself, so every routine reads
// all it needs before it writes.

using TPixelFn = void (*)(const uint8_t* aS, const uint8_t* aD, uint8_t* aOut, int aRow);

inline void Put(uint8_t* aOut, uint8_t b, uint8_t g, uint8_t r) {
  aOut[0] = b;
  aOut[1] = g;
  aOut[2] = r;
}

inline void PxRed(const uint8_t* s, const uint8_t* d, uint8_t* o, int) { Put(o, d[0], d[1], s[2]); }
inline void PxGreen(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  Put(o, d[0], s[1], d[2]);
}
inline void PxBlue(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  Put(o, s[0], d[1], d[2]);
}

// The colour modes and the anaglyph matrix work on pairs of pixels in
// two-lane double vectors (SSE2 on x86-64, NEON elsewhere, scalar code where
// neither exists). Each lane performs exactly the scalar IEEE operations in
// the written order, so the bits are those of the plain formula. Branches
// become selects: every formula is evaluated and the select keeps the one
// the tests choose (values on the other side, even 0 / 0, are discarded).
constexpr size_t kSpan = 128;

typedef double TV2 __attribute__((vector_size(16)));

inline TV2 Splat(double v) { return TV2{v, v}; }
inline TV2 Max(TV2 a, TV2 b) { return a < b ? b : a; }  // std::max on each lane
inline TV2 Min(TV2 a, TV2 b) { return b < a ? b : a; }  // std::min on each lane

// Round half to even (ClampRound on both lanes). kClamp limits to 0..255;
// the colour modes need no clamp, their values lie within -0.5..255.5.
template <bool kClamp>
inline void StoreRounded(TV2 v, uint8_t* aOut0, uint8_t* aOut1, int aChannel) {
  const TV2 magic = Splat(6755399441055744.0);
  TV2 r = (v + magic) - magic;
  if constexpr (kClamp) {
    r = r < Splat(0) ? Splat(0) : r;
    r = Splat(255) < r ? Splat(255) : r;
  }
  typedef int32_t TI2 __attribute__((vector_size(8)));
  const TI2 i = __builtin_convertvector(r, TI2);
  aOut0[aChannel] = uint8_t(i[0]);
  aOut1[aChannel] = uint8_t(i[1]);
}

struct THslV {
  TV2 h, s, l;
};

// value / 255.0 for every byte value, computed once.
const double* UnitTable() {
  static const std::array<double, 256> t = [] {
    std::array<double, 256> a{};
    for (int i = 0; i < 256; ++i) a[size_t(i)] = i / 255.0;
    return a;
  }();
  return t.data();
}

// To HSL, channels as value / 255. The tests on the maximum run red, green,
// blue in that order. Only the components asked for are made. The operands
// are selected before the one division, which leaves each result the
// formula of its branch.
template <bool kWantH, bool kWantS, bool kWantL>
inline void ToHsl(const double* aUnit, const uint8_t* aP0, const uint8_t* aP1, THslV& aOut) {
  const TV2 b = {aUnit[aP0[0]], aUnit[aP1[0]]};
  const TV2 g = {aUnit[aP0[1]], aUnit[aP1[1]]};
  const TV2 r = {aUnit[aP0[2]], aUnit[aP1[2]]};
  const TV2 mx = Max(r, Max(g, b));
  const TV2 mn = Min(r, Min(g, b));
  const TV2 l = (mx + mn) / Splat(2);
  const TV2 delta = mx - mn;
  const auto grey = mx == mn;  // S = 0, H = 0
  if constexpr (kWantL) aOut.l = l;
  if constexpr (kWantS) {
    // (max - min) / (max + min) when L < 0.5, else (max - min) / (2 - max - min)
    const TV2 den = l < Splat(0.5) ? mx + mn : Splat(2) - mx - mn;
    aOut.s = grey ? Splat(0) : delta / den;
  }
  if constexpr (kWantH) {
    // (g - b) / d when max is red, (b - r) / d + 2 when green, (r - g) / d + 4
    const auto isR = mx == r, isG = mx == g;
    const TV2 q = (isR ? g - b : isG ? b - r : r - g) / delta;
    const TV2 h = (isR ? q : q + (isG ? Splat(2) : Splat(4))) / Splat(6);
    aOut.h = grey ? Splat(0) : h < Splat(0) ? h + Splat(1) : h;
  }
}

// f(h) of the back conversion. It wraps h into 0..1 once; the hue that
// ToHsl makes lies in 0..1, so h + 1/3 can only need the step down and
// h - 1/3 only the step up, and h itself neither: kDown / kUp say which
// test can fire.
template <bool kDown, bool kUp>
inline TV2 HueToChannel(TV2 m1, TV2 m2, TV2 h) {
  if constexpr (kUp) h = h < Splat(0) ? h + Splat(1) : h;
  if constexpr (kDown) h = Splat(1) < h ? h - Splat(1) : h;
  const TV2 rising = m1 + (m2 - m1) * Splat(6) * h;
  const TV2 falling = m1 + (m2 - m1) * (Splat(2.0 / 3) - h) * Splat(6);
  return Splat(6) * h < Splat(1)   ? rising
         : Splat(2) * h < Splat(1) ? m2
         : Splat(3) * h < Splat(2) ? falling
                                   : m1;
}

// The back conversion wraps H into 0..1 and clamps S and L to 0..1 first.
// For what ToHsl makes these steps change nothing: H lies in 0..1 (|q| <= 1,
// so h / 6 is at least -1/6 before the +1), L = (max + min) / 2 in 0..1, and
// S = delta / den with den >= delta (equal only when max = 1, where both are
// the same subtraction 1 - min), so they are left out.
inline void FromHsl(const THslV& aHsl, uint8_t* aOut0, uint8_t* aOut1) {
  const TV2 h = aHsl.h, s = aHsl.s, l = aHsl.l;
  const TV2 m2 = l <= Splat(0.5) ? l * (Splat(1) + s) : l + s - l * s;
  const TV2 m1 = Splat(2) * l - m2;
  const auto grey = s == Splat(0);  // all three channels are L
  const TV2 r = grey ? l : HueToChannel<true, false>(m1, m2, h + Splat(1.0 / 3));
  const TV2 g = grey ? l : HueToChannel<false, false>(m1, m2, h);
  const TV2 b = grey ? l : HueToChannel<false, true>(m1, m2, h - Splat(1.0 / 3));
  // m1 >= -ulp and m2 <= 1 + ulp, so v * 255 rounds into 0..255.
  StoreRounded<false>(b * Splat(255), aOut0, aOut1, 0);
  StoreRounded<false>(g * Splat(255), aOut0, aOut1, 1);
  StoreRounded<false>(r * Splat(255), aOut0, aOut1, 2);
}

// A span routine writes the blended pixels of aCount <= kSpan pixels to aOut
// (which is not aD).
using TSpanFn = void (*)(const uint8_t* aS, const uint8_t* aD, uint8_t* aOut, size_t aCount,
                         int aRow);

// Runs F on pixel pairs; an odd last pixel is paired with itself.
template <class F>
inline void ForPairs(const uint8_t* aS, const uint8_t* aD, uint8_t* aOut, size_t aCount, F aF) {
  uint8_t spare[3];
  for (size_t i = 0; i < aCount; i += 2) {
    const size_t j = i + 1 < aCount ? i + 1 : i;
    aF(aS + 3 * i, aS + 3 * j, aD + 3 * i, aD + 3 * j, aOut + 3 * i,
       i + 1 < aCount ? aOut + 3 * j : spare);
  }
}

enum THslMode { hmHue, hmSaturation, hmColor, hmLuminosity };

// Hue: (hue of S, saturation of D, lightness of D); Saturation: (hue of D,
// saturation of S, lightness of D); Color: (hue and saturation of S,
// lightness of D); Luminosity: (hue of S, saturation of D, lightness of S),
// so the hue there also comes from the upper pixel.
template <THslMode kMode>
void HslSpan(const uint8_t* aS, const uint8_t* aD, uint8_t* aOut, size_t aCount, int) {
  constexpr bool kHueOfS = kMode != hmSaturation;
  constexpr bool kSatOfS = kMode == hmSaturation || kMode == hmColor;
  constexpr bool kLumOfS = kMode == hmLuminosity;
  const double* unit = UnitTable();
  ForPairs(aS, aD, aOut, aCount,
           [unit](const uint8_t* s0, const uint8_t* s1, const uint8_t* d0, const uint8_t* d1,
                  uint8_t* o0, uint8_t* o1) {
             THslV v;
             ToHsl<kHueOfS, kSatOfS, kLumOfS>(unit, s0, s1, v);
             ToHsl<!kHueOfS, !kSatOfS, !kLumOfS>(unit, d0, d1, v);
             FromHsl(v, o0, o1);
           });
}

// The least-squares red-cyan anaglyph matrix: D is the left view, S the right.
// Each product coefficient * value comes from a table built with the same
// multiplication, and "x - c * v" is taken as "x + (-c) * v", which IEEE
// arithmetic makes the same number; the sums run in the written order. The
// red and green sums share one two-lane vector, blue uses the first lane of
// another.
struct TDuboisTerm {
  TV2 rg, b;
};

const TDuboisTerm* DuboisTable() {  // [input][value]; inputs Dr, Dg, Db, Sr, Sg, Sb
  static const std::unique_ptr<TDuboisTerm[]> table = [] {
    constexpr double kR[6] = {0.4561, 0.500484, 0.176381, -0.0434706, -0.0879388, -0.00155529};
    constexpr double kG[6] = {-0.0400822, -0.0378246, -0.0157589, 0.378476, 0.73364, -0.0184503};
    constexpr double kB[6] = {-0.0152161, -0.0205971, -0.00546856, -0.0721527, -0.112961, 1.2264};
    std::unique_ptr<TDuboisTerm[]> t(new TDuboisTerm[6 * 256]);
    for (int k = 0; k < 6; ++k)
      for (int v = 0; v < 256; ++v) {
        const double x = v;
        t[size_t(k * 256 + v)] = {TV2{kR[k] * x, kG[k] * x}, TV2{kB[k] * x, 0.0}};
      }
    return t;
  }();
  return table.get();
}

void DuboisSpan(const uint8_t* aS, const uint8_t* aD, uint8_t* aOut, size_t aCount, int) {
  const TDuboisTerm* t = DuboisTable();
  for (size_t i = 0; i < aCount; ++i) {
    const uint8_t* s = aS + 3 * i;
    const uint8_t* d = aD + 3 * i;
    const TDuboisTerm& t0 = t[d[2]];
    const TDuboisTerm& t1 = t[256 + d[1]];
    const TDuboisTerm& t2 = t[512 + d[0]];
    const TDuboisTerm& t3 = t[768 + s[2]];
    const TDuboisTerm& t4 = t[1024 + s[1]];
    const TDuboisTerm& t5 = t[1280 + s[0]];
    const TV2 rg = t0.rg + t1.rg + t2.rg + t3.rg + t4.rg + t5.rg;
    const TV2 b = t0.b + t1.b + t2.b + t3.b + t4.b + t5.b;
    uint8_t* o = aOut + 3 * i;
    StoreRounded<true>(TV2{b[0], rg[1]}, o, o + 1, 0);  // blue, then green one byte on
    o[2] = ClampRound(rg[0]);
  }
}

inline void PxStereoBW(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  const uint8_t gs = uint8_t(GreyOf(s[2], s[1], s[0]));
  const uint8_t gd = uint8_t(GreyOf(d[2], d[1], d[0]));
  Put(o, gs, gs, gd);
}
inline void PxStereoColor(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  Put(o, s[0], s[1], d[2]);
}
// Interlaced modes: the destination row's parity picks S or keeps D
// (a negative row is odd when -1, as in two's complement).
inline void PxStereoEven(const uint8_t* s, const uint8_t* d, uint8_t* o, int aRow) {
  const uint8_t* p = (aRow & 1) == 0 ? s : d;
  Put(o, p[0], p[1], p[2]);
}
inline void PxStereoOdd(const uint8_t* s, const uint8_t* d, uint8_t* o, int aRow) {
  const uint8_t* p = (aRow & 1) != 0 ? s : d;
  Put(o, p[0], p[1], p[2]);
}

// ---- the mixing rule -------------------------------------------------------
// D + floor((B' - D) * t / 256) with floor toward minus infinity. Written as
// (D * (256 - t) + B' * t) >> 8, which is the same number because D * 256 is
// a multiple of 256, and stays within 0..65280: no negative value, and it
// fits 16 bits, so the loops vectorise with 16-bit lanes. (The direct form
// ((B' - D) * t) >> 8 also floors, since >> on a negative int is an
// arithmetic shift in C++20 and with GCC and Clang before it.)
QB_ALWAYS_INLINE uint8_t Mix(unsigned aD, unsigned aB, unsigned aT, unsigned aInvT) {
  return uint8_t(uint16_t(aD * aInvT + aB * aT) >> 8);
}

// A per-channel operation evaluated directly (for loops the compiler
// vectorises) or through its exact 256 x 256 table (built from the same
// function on first use, so the bits are those of the function).
template <TChannelFn F>
struct TDirect {
  QB_ALWAYS_INLINE static TDirect Make() { return {}; }
  QB_ALWAYS_INLINE uint8_t operator()(int s, int d) const { return F(s, d); }
};

template <TChannelFn F>
const uint8_t* LutOf() {
  static const std::unique_ptr<uint8_t[]> lut = [] {
    std::unique_ptr<uint8_t[]> t(new uint8_t[256 * 256]);
    for (int s = 0; s < 256; ++s)
      for (int d = 0; d < 256; ++d) t[s << 8 | d] = F(s, d);
    return t;
  }();
  return lut.get();
}

template <TChannelFn F>
struct TTable {
  const uint8_t* fLut;
  static TTable Make() { return {LutOf<F>()}; }
  QB_ALWAYS_INLINE uint8_t operator()(int s, int d) const {
    return fLut[unsigned(s) << 8 | unsigned(d)];
  }
};

// One row for a per-channel operation: every byte of the row (blue, green,
// red alike) goes through the same function. Written once and compiled for
// each vector level (RunLoop): the direct operations vectorise, wider with
// AVX2.
template <class Op>
struct TChannelLoop {
  QB_ALWAYS_INLINE static void Run(const uint8_t* aSrc, uint8_t* aDst, size_t aCount,
                                   int aTransparency, const uint8_t* aAlpha) {
    const Op op = Op::Make();
    if (aAlpha == nullptr) {
      const size_t n = aCount * 3;
      if (aTransparency >= 255) {
        for (size_t i = 0; i < n; ++i) aDst[i] = op(aSrc[i], aDst[i]);
        return;
      }
      if (aTransparency <= 0) return;
      const unsigned t = unsigned(aTransparency), u = 256 - t;
      for (size_t i = 0; i < n; ++i) aDst[i] = Mix(aDst[i], op(aSrc[i], aDst[i]), t, u);
      return;
    }
    for (size_t x = 0; x < aCount; ++x) {
      const int t = std::clamp(std::min(aTransparency, int(aAlpha[x])), 0, 255);
      const unsigned ut = unsigned(t), u = 256 - ut;
      const uint8_t* s = aSrc + 3 * x;
      uint8_t* d = aDst + 3 * x;
      for (int c = 0; c < 3; ++c) d[c] = Mix(d[c], op(s[c], d[c]), ut, u);
    }
  }
};

template <class Op>
void ChannelRow(const uint8_t* aSrc, uint8_t* aDst, size_t aCount, int aTransparency,
                const uint8_t* aAlpha, int) {
  RunLoop<TChannelLoop<Op>>(aSrc, aDst, aCount, aTransparency, aAlpha);
}

// Normal at full opacity is a copy.
void NormalRow(const uint8_t* aSrc, uint8_t* aDst, size_t aCount, int aTransparency,
               const uint8_t* aAlpha, int aRow) {
  if (aAlpha == nullptr && aTransparency >= 255) {
    if (aCount != 0 && aSrc != aDst) std::memmove(aDst, aSrc, aCount * 3);
    return;
  }
  ChannelRow<TDirect<OpNormal>>(aSrc, aDst, aCount, aTransparency, aAlpha, aRow);
}

// One row for a per-pixel operation.
template <TPixelFn F>
void PixelRow(const uint8_t* aSrc, uint8_t* aDst, size_t aCount, int aTransparency,
              const uint8_t* aAlpha, int aRow) {
  if (aAlpha == nullptr) {
    if (aTransparency >= 255) {
      for (size_t x = 0; x < aCount; ++x) F(aSrc + 3 * x, aDst + 3 * x, aDst + 3 * x, aRow);
      return;
    }
    if (aTransparency <= 0) return;
  }
  for (size_t x = 0; x < aCount; ++x) {
    const int a = aAlpha != nullptr ? aAlpha[x] : 255;
    const unsigned t = unsigned(std::clamp(std::min(aTransparency, a), 0, 255)), u = 256 - t;
    uint8_t* d = aDst + 3 * x;
    uint8_t b[3];
    F(aSrc + 3 * x, d, b, aRow);
    for (int c = 0; c < 3; ++c) d[c] = Mix(d[c], b[c], t, u);
  }
}

// One row for a span operation, kSpan pixels at a time.
template <TSpanFn F>
void SpanRow(const uint8_t* aSrc, uint8_t* aDst, size_t aCount, int aTransparency,
             const uint8_t* aAlpha, int aRow) {
  if (aAlpha == nullptr && aTransparency <= 0) return;
  const bool plain = aAlpha == nullptr && aTransparency >= 255;
  uint8_t b[3 * kSpan];
  for (size_t x0 = 0; x0 < aCount; x0 += kSpan) {
    const size_t n = std::min(kSpan, aCount - x0);
    uint8_t* d = aDst + 3 * x0;
    F(aSrc + 3 * x0, d, b, n, aRow);
    if (plain) {
      std::memcpy(d, b, 3 * n);
      continue;
    }
    for (size_t x = 0; x < n; ++x) {
      const int a = aAlpha != nullptr ? aAlpha[x0 + x] : 255;
      const unsigned t = unsigned(std::clamp(std::min(aTransparency, a), 0, 255)), u = 256 - t;
      for (int c = 0; c < 3; ++c) d[3 * x + c] = Mix(d[3 * x + c], b[3 * x + c], t, u);
    }
  }
}

void NoOpRow(const uint8_t*, uint8_t*, size_t, int, const uint8_t*, int) {}

template <TChannelFn F>
constexpr TBlendRowFn kDirect = ChannelRow<TDirect<F>>;
template <TChannelFn F>
constexpr TBlendRowFn kTable = ChannelRow<TTable<F>>;
template <TPixelFn F>
constexpr TBlendRowFn kPixel = PixelRow<F>;
template <TSpanFn F>
constexpr TBlendRowFn kSpanRow = SpanRow<F>;

}  // namespace

const int32_t* BlendInterpolationTable() {
  static const std::array<int32_t, 256> table = [] {
    std::array<int32_t, 256> t{};
    for (int i = 0; i < 256; ++i)
      t[i] = int32_t(std::nearbyint(64 - 64 * std::cos(std::numbers::pi * i / 255)));
    return t;
  }();
  return table.data();
}

// Ops whose branch-free form the compiler turns into vector code run
// directly; those with divisions, doubles or table look-ups go through their
// 256 x 256 table.
const TBlendInfo kBlendTable[kRenderOperationCount] = {
    {blNormal, "normal", "Normal", NormalRow},
    {blAdd, "add", "Add (Additive)", kDirect<OpAdd>},
    {blSub, "sub", "Sub (Difference)", kDirect<OpSub>},
    {blDiv, "div", "Div", kTable<OpDiv>},
    {blMul, "mul", "Mul", kDirect<OpMul>},
    {blOR, "or", "OR", kDirect<OpOR>},
    {blAND, "and", "AND", kDirect<OpAND>},
    {blXOR, "xor", "XOR", kDirect<OpXOR>},
    {blMAX, "max", "MAX (Lighten)", kDirect<OpMAX>},
    {blMIN, "min", "MIN (Darken)", kDirect<OpMIN>},
    {blAverage, "average", "Average", kDirect<OpAverage>},
    {blScreen, "screen", "Screen", kTable<OpScreen>},
    {blNegation, "negation", "Negation", kDirect<OpNegation>},
    {blExclusion, "exclusion", "Exclusion", kDirect<OpExclusion>},
    {blOverlay, "overlay", "Overlay", kDirect<OpOverlay>},
    {blHardLight, "hardlight", "HardLight", kDirect<OpHardLight>},
    {blSoftLight, "softlight", "SoftLight", kTable<OpSoftLight>},
    {blXFader, "xfader", "XFader", kDirect<OpXFader>},
    {blColorEdge, "coloredge", "ColorEdge", kTable<OpColorEdge>},
    {blColorBurn, "colorburn", "ColorBurn", kTable<OpColorBurn>},
    {blInverseColorDodge, "inversecolordodge", "InverseColorDodge", kTable<OpInverseColorDodge>},
    {blInverseColorBurn, "inversecolorburn", "InverseColorBurn", kTable<OpInverseColorBurn>},
    {blSoftDodge, "softdodge", "SoftDodge", kTable<OpSoftDodge>},
    {blSoftBurn, "softburn", "SoftBurn", kTable<OpSoftBurn>},
    {blReflect, "reflect", "Reflect", kTable<OpReflect>},
    {blGlow, "glow", "Glow", kTable<OpGlow>},
    {blFreeze, "freeze", "Freeze", kTable<OpFreeze>},
    {blEat, "eat", "Eat", kTable<OpEat>},
    {blSubtractive, "subtractive", "Subtractive", kDirect<OpSubtractive>},
    {blInterpolation, "interpolation", "Interpolation", kTable<OpInterpolation>},
    {blStamp, "stamp", "Stamp", kDirect<OpStamp>},
    {blRed, "red", "Red", kPixel<PxRed>},
    {blGreen, "green", "Green", kPixel<PxGreen>},
    {blBlue, "blue", "Blue", kPixel<PxBlue>},
    {blHue, "hue", "Hue", kSpanRow<HslSpan<hmHue>>},
    {blSaturation, "saturation", "Saturation", kSpanRow<HslSpan<hmSaturation>>},
    {blColor, "color", "Color", kSpanRow<HslSpan<hmColor>>},
    {blLuminosity, "luminosity", "Luminosity", kSpanRow<HslSpan<hmLuminosity>>},
    {blStereoBW, "stereobw", "", kPixel<PxStereoBW>},
    {blStereoColor, "stereocolor", "", kPixel<PxStereoColor>},
    {blStereoColorDubois, "stereocolordubois", "", kSpanRow<DuboisSpan>},
    {blStereoEven, "stereoeven", "", kPixel<PxStereoEven>},
    {blStereoOdd, "stereoodd", "", kPixel<PxStereoOdd>},
};

TBlendRowFn BlendRowFor(int aOperation) {
  if (aOperation < 0 || aOperation >= kRenderOperationCount) return NoOpRow;
  return kBlendTable[aOperation].row;
}

// A row of one pixel at full opacity and without alpha is the plain blend:
// every row routine then stores the operation's result as it is.
void BlendPixel(const uint8_t* aS, uint8_t* aD, int aOperation, int aRow) {
  BlendRowFor(aOperation)(aS, aD, 1, 255, nullptr, aRow);
}

int FindRenderOperation(const char* aName) {
  if (aName == nullptr || *aName == '\0') return -1;
  bool digits = true;
  for (const char* p = aName; *p != '\0'; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) digits = false;
  if (digits) {
    if (std::strlen(aName) > 3) return -1;  // no valid index has more digits
    const int v = std::atoi(aName);
    return v < kRenderOperationCount ? v : -1;
  }
  const auto same = [](const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
      if (std::tolower(static_cast<unsigned char>(*a)) !=
          std::tolower(static_cast<unsigned char>(*b)))
        return false;
    return *a == *b;
  };
  for (const TBlendInfo& info : kBlendTable)
    if (same(aName, info.id) || (info.text[0] != '\0' && same(aName, info.text))) return info.op;
  return -1;
}
