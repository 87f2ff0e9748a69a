// Blend operations: the per-channel and per-pixel routines, their row
// mixers and the operation table.
#include "layers/blend.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

#include "core/raster.h"

namespace {

// ---- shared pieces ---------------------------------------------------------

inline uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline uint8_t ClampRound(double v) {
  const double r = std::nearbyint(v);  // default rounding mode: ties to even
  return uint8_t(r <= 0.0 ? 0 : r >= 255.0 ? 255 : int(r));
}

// ---- per-channel operations ----------------------------------------------
// Each is a pure function of one source and one destination channel value
// (0..255); guards against division by zero sit where the division is.

using TChannelFn = uint8_t (*)(int aS, int aD);

inline uint8_t OpNormal(int s, int) { return uint8_t(s); }
inline uint8_t OpAdd(int s, int d) { return uint8_t(std::min(255, d + s)); }
inline uint8_t OpSub(int s, int d) { return uint8_t(std::max(d, s) - std::min(d, s)); }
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
inline void PxGreen(const uint8_t* s, const uint8_t* d, uint8_t* o, int) { Put(o, d[0], s[1], d[2]); }
inline void PxBlue(const uint8_t* s, const uint8_t* d, uint8_t* o, int) { Put(o, s[0], d[1], d[2]); }

struct THsl {
  double h, s, l;
};

// Channels as value / 255 in double; the tests on the maximum run red,
// green, blue in that order.
inline THsl ToHsl(const uint8_t* p) {
  const double b = p[0] / 255.0, g = p[1] / 255.0, r = p[2] / 255.0;
  const double mx = std::max(r, std::max(g, b));
  const double mn = std::min(r, std::min(g, b));
  THsl o;
  o.l = (mx + mn) / 2;
  if (mx == mn) {
    o.s = 0;
    o.h = 0;
    return o;
  }
  const double delta = mx - mn;
  o.s = o.l < 0.5 ? delta / (mx + mn) : delta / (2 - mx - mn);
  double h;
  if (mx == r)
    h = (g - b) / delta;
  else if (mx == g)
    h = (b - r) / delta + 2;
  else
    h = (r - g) / delta + 4;
  o.h = h / 6;
  if (o.h < 0) o.h += 1;
  return o;
}

inline double HueToChannel(double m1, double m2, double h) {
  if (h < 0)
    h += 1;
  else if (h > 1)
    h -= 1;
  if (6 * h < 1) return m1 + (m2 - m1) * 6 * h;
  if (2 * h < 1) return m2;
  if (3 * h < 2) return m1 + (m2 - m1) * (2.0 / 3 - h) * 6;
  return m1;
}

inline void FromHsl(double h, double s, double l, uint8_t* aOut) {
  if (h < 0)
    h += 1;
  else if (h > 1)
    h -= 1;
  s = std::clamp(s, 0.0, 1.0);
  l = std::clamp(l, 0.0, 1.0);
  if (s == 0) {
    const uint8_t v = ClampRound(l * 255);
    Put(aOut, v, v, v);
    return;
  }
  const double m2 = l <= 0.5 ? l * (1 + s) : l + s - l * s;
  const double m1 = 2 * l - m2;
  const double r = HueToChannel(m1, m2, h + 1.0 / 3);
  const double g = HueToChannel(m1, m2, h);
  const double b = HueToChannel(m1, m2, h - 1.0 / 3);
  Put(aOut, ClampRound(b * 255), ClampRound(g * 255), ClampRound(r * 255));
}

inline void PxHue(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  const THsl a = ToHsl(s), b = ToHsl(d);
  FromHsl(a.h, b.s, b.l, o);
}
inline void PxSaturation(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  const THsl a = ToHsl(s), b = ToHsl(d);
  FromHsl(b.h, a.s, b.l, o);
}
inline void PxColor(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  const THsl a = ToHsl(s), b = ToHsl(d);
  FromHsl(a.h, a.s, b.l, o);
}
// The hue comes from the upper pixel too, not from below.
inline void PxLuminosity(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  const THsl a = ToHsl(s), b = ToHsl(d);
  FromHsl(a.h, b.s, a.l, o);
}

inline void PxStereoBW(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  const uint8_t gs = uint8_t(GreyOf(s[2], s[1], s[0]));
  const uint8_t gd = uint8_t(GreyOf(d[2], d[1], d[0]));
  Put(o, gs, gs, gd);
}
inline void PxStereoColor(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  Put(o, s[0], s[1], d[2]);
}
// The least-squares red-cyan anaglyph matrix: D is the left view, S the right.
inline void PxStereoColorDubois(const uint8_t* s, const uint8_t* d, uint8_t* o, int) {
  const double dr = d[2], dg = d[1], db = d[0], sr = s[2], sg = s[1], sb = s[0];
  const double r = 0.4561 * dr + 0.500484 * dg + 0.176381 * db - 0.0434706 * sr -
                   0.0879388 * sg - 0.00155529 * sb;
  const double g = -0.0400822 * dr - 0.0378246 * dg - 0.0157589 * db + 0.378476 * sr +
                   0.73364 * sg - 0.0184503 * sb;
  const double b = -0.0152161 * dr - 0.0205971 * dg - 0.00546856 * db - 0.0721527 * sr -
                   0.112961 * sg + 1.2264 * sb;
  Put(o, ClampRound(b), ClampRound(g), ClampRound(r));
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
inline uint8_t Mix(unsigned aD, unsigned aB, unsigned aT, unsigned aInvT) {
  return uint8_t(uint16_t(aD * aInvT + aB * aT) >> 8);
}

// A per-channel operation evaluated directly (for loops the compiler
// vectorises) or through its exact 256 x 256 table (built from the same
// function on first use, so the bits are those of the function).
template <TChannelFn F>
struct TDirect {
  static TDirect Make() { return {}; }
  uint8_t operator()(int s, int d) const { return F(s, d); }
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
  uint8_t operator()(int s, int d) const { return fLut[unsigned(s) << 8 | unsigned(d)]; }
};

// One row for a per-channel operation: every byte of the row (blue, green,
// red alike) goes through the same function.
template <class Op>
void ChannelRow(const uint8_t* aSrc, uint8_t* aDst, size_t aCount, int aTransparency,
                const uint8_t* aAlpha, int) {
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

void NoOpRow(const uint8_t*, uint8_t*, size_t, int, const uint8_t*, int) {}

template <TChannelFn F>
constexpr TBlendRowFn kDirect = ChannelRow<TDirect<F>>;
template <TChannelFn F>
constexpr TBlendRowFn kTable = ChannelRow<TTable<F>>;
template <TPixelFn F>
constexpr TBlendRowFn kPixel = PixelRow<F>;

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
    {blHue, "hue", "Hue", kPixel<PxHue>},
    {blSaturation, "saturation", "Saturation", kPixel<PxSaturation>},
    {blColor, "color", "Color", kPixel<PxColor>},
    {blLuminosity, "luminosity", "Luminosity", kPixel<PxLuminosity>},
    {blStereoBW, "stereobw", "", kPixel<PxStereoBW>},
    {blStereoColor, "stereocolor", "", kPixel<PxStereoColor>},
    {blStereoColorDubois, "stereocolordubois", "", kPixel<PxStereoColorDubois>},
    {blStereoEven, "stereoeven", "", kPixel<PxStereoEven>},
    {blStereoOdd, "stereoodd", "", kPixel<PxStereoOdd>},
};

void BlendPixel(const uint8_t* aS, uint8_t* aD, int aOperation, int aRow) {
  TChannelFn f = nullptr;
  TPixelFn p = nullptr;
  switch (aOperation) {
    case blNormal: f = OpNormal; break;
    case blAdd: f = OpAdd; break;
    case blSub: f = OpSub; break;
    case blDiv: f = OpDiv; break;
    case blMul: f = OpMul; break;
    case blOR: f = OpOR; break;
    case blAND: f = OpAND; break;
    case blXOR: f = OpXOR; break;
    case blMAX: f = OpMAX; break;
    case blMIN: f = OpMIN; break;
    case blAverage: f = OpAverage; break;
    case blScreen: f = OpScreen; break;
    case blNegation: f = OpNegation; break;
    case blExclusion: f = OpExclusion; break;
    case blOverlay: f = OpOverlay; break;
    case blHardLight: f = OpHardLight; break;
    case blSoftLight: f = OpSoftLight; break;
    case blXFader: f = OpXFader; break;
    case blColorEdge: f = OpColorEdge; break;
    case blColorBurn: f = OpColorBurn; break;
    case blInverseColorDodge: f = OpInverseColorDodge; break;
    case blInverseColorBurn: f = OpInverseColorBurn; break;
    case blSoftDodge: f = OpSoftDodge; break;
    case blSoftBurn: f = OpSoftBurn; break;
    case blReflect: f = OpReflect; break;
    case blGlow: f = OpGlow; break;
    case blFreeze: f = OpFreeze; break;
    case blEat: f = OpEat; break;
    case blSubtractive: f = OpSubtractive; break;
    case blInterpolation: f = OpInterpolation; break;
    case blStamp: f = OpStamp; break;
    case blRed: p = PxRed; break;
    case blGreen: p = PxGreen; break;
    case blBlue: p = PxBlue; break;
    case blHue: p = PxHue; break;
    case blSaturation: p = PxSaturation; break;
    case blColor: p = PxColor; break;
    case blLuminosity: p = PxLuminosity; break;
    case blStereoBW: p = PxStereoBW; break;
    case blStereoColor: p = PxStereoColor; break;
    case blStereoColorDubois: p = PxStereoColorDubois; break;
    case blStereoEven: p = PxStereoEven; break;
    case blStereoOdd: p = PxStereoOdd; break;
    default: return;  // outside 0..42: D unchanged
  }
  if (f != nullptr) {
    for (int c = 0; c < 3; ++c) aD[c] = f(aS[c], aD[c]);
  } else {
    p(aS, aD, aD, aRow);
  }
}

TBlendRowFn BlendRowFor(int aOperation) {
  if (aOperation < 0 || aOperation >= kRenderOperationCount) return NoOpRow;
  return kBlendTable[aOperation].row;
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
