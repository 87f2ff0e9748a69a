// Blend operations: guarded values, the operation table, and the fast row
// routines against a plain transcription of the formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "layers/blend.h"

namespace {

using TPix = std::array<uint8_t, 3>;  // blue, green, red

// ---- plain transcription of the formulas --------------------------------------

int RefClamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A half cosine wave rising from 0 to 128: at i = 255 the cosine is -1, so the result is 64 + 64 =
// 128. Two such values can sum to 256, which is why blInterpolation caps its sum at 255.
int RefInterp(int i) {
  return int(std::nearbyint(64 - 64 * std::cos(3.14159265358979323846 * i / 255)));
}

// Computes one channel from S (upper) and D (lower), both 0..255. Integer divisions drop the
// remainder, and the shifts divide by 128 or 256 rather than by 255. RefBlend narrows the result
// to a byte, so a formula that can leave 0..255 has to clamp or wrap here.
int RefChannel(int op, int S, int D) {
  switch (op) {
    case blNormal:
      return S;
    case blAdd:
      return RefClamp(D + S);
    case blSub:
      return std::abs(D - S);
    case blDiv:
      return D / std::max(S, 1);
    case blMul:
      // The shift divides by 256, so white on white loses one step: 255 * 255 = 65025, and 65025
      // >> 8 = 254.
      return (D * S) >> 8;
    case blOR:
      return D | S;
    case blAND:
      return D & S;
    case blXOR:
      return D ^ S;
    case blMAX:
      return std::max(D, S);
    case blMIN:
      return std::min(D, S);
    case blAverage:
      return (D + S) >> 1;
    case blScreen:
      // The division is done in floating point and truncated after the subtraction. With S = D =
      // 128 this is 255 - 63.25 = 191.75, giving 191; an integer division first would give 192.
      return int(std::trunc(255 - (255 - D) * (255 - S) / 255.0));
    case blNegation:
      return 255 - std::abs(255 - S - D);
    case blExclusion:
      // The remainder operator keeps the sign of its left side, so adding 256 and reducing again
      // brings a negative sum into 0..255 too. S = D = 255 gives 510 - 508 = 2.
      return ((S + D - ((S * D) >> 7)) % 256 + 256) % 256;
    case blOverlay:
      // The lower value picks the branch here; blHardLight uses the same two formulas but lets S
      // pick. S = 200, D = 100 takes the first branch: 20000 >> 7 = 156. Swapped, it takes the
      // second: 255 - (8525 >> 7) = 189.
      return D < 128 ? (S * D) >> 7 : 255 - (((255 - S) * (255 - D)) >> 7);
    case blHardLight:
      return S < 128 ? (S * D) >> 7 : 255 - (((255 - S) * (255 - D)) >> 7);
    case blSoftLight: {
      // Works on fractions of 255 and truncates at the end. S = 0 reduces the formula to b * b, so
      // D = 128 becomes 0.252 * 255 = 64.25, giving 64.
      const double a = S / 255.0, b = D / 255.0;
      const double v =
          a < 0.5 ? b * b * (1 - 2 * a) + 2 * b * a : std::sqrt(b) * (2 * a - 1) + 2 * b * (1 - a);
      return int(std::trunc(v * 255));
    }
    case blXFader: {
      // m is the product of the two values and e the product of their inverses; D then weighs how
      // much of the remaining 255 - e - m is added to m. White on white has m = 254 and e = 0, and
      // (1 * 255) >> 8 adds nothing, so the result is 254.
      const int m = (D * S) >> 8, e = ((255 - D) * (255 - S)) >> 8;
      return m + (((255 - e - m) * D) >> 8);
    }
    case blColorEdge:
      // S = 255 is answered before the division, whose divisor would be 0. The cap is needed
      // because the quotient grows far past 255 as S nears 255.
      return S == 255 ? 255 : std::min(255, (D * 256) / (255 - S));
    case blColorBurn:
      return S == 0 ? 0 : std::max(0, 255 - ((255 - D) * 256) / S);
    case blInverseColorDodge:
      return D == 255 ? 255 : std::min(255, (S * 256) / (255 - D));
    case blInverseColorBurn:
      return D == 0 ? 0 : std::max(0, 255 - ((255 - S) * 256) / D);
    case blSoftDodge:
      // The sum decides which divisor is used. Below 256 the divisor is 255 - S, guarded for S =
      // 255; from 256 up D is at least 1, so the next line needs no guard. S = D = 100 gives 12800
      // / 155 = 82, and S = D = 200 gives 255 - 7040 / 200 = 220.
      if (S + D < 256) return S == 255 ? 255 : std::min(255, (D * 128) / (255 - S));
      return std::max(0, 255 - ((255 - S) * 128) / D);
    case blSoftBurn:
      // blSoftDodge with S and D exchanged. In the second branch S is at least 1, because D alone
      // cannot bring the sum to 256.
      if (S + D < 256) return D == 255 ? 255 : std::min(255, (S * 128) / (255 - D));
      return std::max(0, 255 - ((255 - D) * 128) / S);
    case blReflect:
      return S == 255 ? 255 : std::min(255, (D * D) / (255 - S));
    case blGlow:
      return D == 255 ? 255 : std::min(255, (S * S) / (255 - D));
    case blFreeze:
      // Dividing the squared inverse of D by S can exceed 255, hence the floor at 0. S = 255, D =
      // 100 gives 255 - 24025 / 255 = 255 - 94 = 161.
      return S == 0 ? 0 : std::max(0, 255 - ((255 - D) * (255 - D)) / S);
    case blEat:
      return D == 0 ? 0 : std::max(0, 255 - ((255 - S) * (255 - S)) / D);
    case blSubtractive:
      return RefClamp(D + S - 256);
    case blInterpolation:
      return std::min(255, RefInterp(S) + RefInterp(D));
    case blStamp:
      // S = 128 is neutral, since 2 * 128 cancels the 256. A darker S lowers D and a lighter one
      // raises it, by two steps for each step of S.
      return RefClamp(D + 2 * S - 256);
  }
  // Marks an operation without a case; no valid channel value is negative.
  return -1;
}

// All three values are fractions; H counts turns of the colour circle from red, not degrees.
struct RefHsl {
  double H, S, L;
};

// The pixel is stored blue first, so red is read from index 2. The maximum and minimum are copies
// of channel values, which makes the exact floating point comparisons below reliable.
RefHsl RefToHsl(const TPix& p) {
  const double r = p[2] / 255.0, g = p[1] / 255.0, b = p[0] / 255.0;
  double mx = r, mn = r;
  if (g > mx) mx = g;
  if (b > mx) mx = b;
  if (g < mn) mn = g;
  if (b < mn) mn = b;
  RefHsl o{0, 0, (mx + mn) / 2};
  // Grey leaves here with hue and saturation 0. Past this line mx > mn, so none of the divisors
  // below can be 0.
  if (mx == mn) return o;
  o.S = o.L < 0.5 ? (mx - mn) / (mx + mn) : (mx - mn) / (2 - mx - mn);
  double h;
  // Red is tested first, so a tie between red and another channel is resolved as red.
  if (r == mx)
    h = (g - b) / (mx - mn);
  else if (g == mx)
    h = (b - r) / (mx - mn) + 2;
  else
    h = (r - g) / (mx - mn) + 4;
  o.H = h / 6;
  // A red maximum with more blue than green gives a negative hue. Full red and blue without green
  // yields -1 / 6, which becomes 5 / 6 after the added turn.
  if (o.H < 0) o.H = o.H + 1;
  return o;
}

// Gives one channel for a hue already shifted by a third of a turn for red or blue. One wrap is
// enough because the callers pass at most a third beyond 0..1. The value climbs from m1 to m2 in
// the first sixth, holds until one half, falls back by two thirds and then stays at m1.
double RefF(double m1, double m2, double h) {
  if (h < 0)
    h = h + 1;
  else if (h > 1)
    h = h - 1;
  if (6 * h < 1) return m1 + (m2 - m1) * 6 * h;
  if (2 * h < 1) return m2;
  if (3 * h < 2) return m1 + (m2 - m1) * (2.0 / 3.0 - h) * 6;
  return m1;
}

// Rounds to the nearest integer and clamps before narrowing, so a value such as 312.7 becomes 255
// instead of wrapping around.
uint8_t RefRound(double v) { return uint8_t(RefClamp(int(std::nearbyint(v)))); }

// Inverse of RefToHsl, returning blue, green, red. Hue 0, saturation 0.6 and lightness 125 / 255
// give m2 = 200 / 255 and m1 = 50 / 255, so the pixel is (50,50,200), the blHue entry in kCases.
TPix RefFromHsl(double H, double S, double L) {
  if (H < 0)
    H = H + 1;
  else if (H > 1)
    H = H - 1;
  S = std::min(1.0, std::max(0.0, S));
  L = std::min(1.0, std::max(0.0, L));
  if (S == 0) return {RefRound(L * 255), RefRound(L * 255), RefRound(L * 255)};
  // m2 is the largest channel value and m1 the smallest; their mean is L. The two forms of m2 meet
  // at L = 0.5 and keep it from passing 1.
  const double m2 = L <= 0.5 ? L * (1 + S) : L + S - L * S;
  const double m1 = 2 * L - m2;
  return {RefRound(RefF(m1, m2, H - 1.0 / 3.0) * 255), RefRound(RefF(m1, m2, H) * 255),
          RefRound(RefF(m1, m2, H + 1.0 / 3.0) * 255)};
}

// The blend by its formulas: returns the blended pixel for S over D.
TPix RefBlend(const TPix& S, const TPix& D, int op, int row) {
  // An operation number outside the table leaves the lower pixel as it is; the row test for
  // out-of-range operations expects the same.
  if (op < 0 || op > 42) return D;
  // Relies on the order of the enumeration: operations up to blStamp treat the channels
  // independently, later ones need the whole pixel.
  if (op <= blStamp) {
    TPix o;
    for (int c = 0; c < 3; ++c) o[c] = uint8_t(RefChannel(op, S[c], D[c]));
    return o;
  }
  const int Sb = S[0], Sg = S[1], Sr = S[2], Db = D[0], Dg = D[1], Dr = D[2];
  switch (op) {
    case blRed:
      return {D[0], D[1], S[2]};
    case blGreen:
      return {D[0], S[1], D[2]};
    case blBlue:
      return {S[0], D[1], D[2]};
    case blHue: {
      const RefHsl s = RefToHsl(S), d = RefToHsl(D);
      return RefFromHsl(s.H, d.S, d.L);
    }
    case blSaturation: {
      const RefHsl s = RefToHsl(S), d = RefToHsl(D);
      return RefFromHsl(d.H, s.S, d.L);
    }
    case blColor: {
      const RefHsl s = RefToHsl(S), d = RefToHsl(D);
      return RefFromHsl(s.H, s.S, d.L);
    }
    case blLuminosity: {
      const RefHsl s = RefToHsl(S), d = RefToHsl(D);
      // Hue and lightness come from S and saturation from D. Grey 128 over (50,100,200) combines
      // hue 0, saturation 0.6 and lightness 128 / 255, giving (52,52,204).
      return RefFromHsl(s.H, d.S, s.L);
    }
    case blStereoBW: {
      // The weights add up to 100, so grey stays grey. The lower pixel's grey goes to red and the
      // upper one's to blue and green: (100,150,200) gives 15650 / 100 = 156.
      const uint8_t gd = uint8_t((21 * Dr + 71 * Dg + 8 * Db) / 100);
      const uint8_t gs = uint8_t((21 * Sr + 71 * Sg + 8 * Sb) / 100);
      return {gs, gs, gd};
    }
    case blStereoColor:
      return {S[0], S[1], D[2]};
    case blStereoColorDubois: {
      // Each output channel mixes all six inputs with some negative factors, so sums leave 0..255
      // in both directions. Pure blue in S over black gives blue 312.7 and green -4.7, which
      // RefRound turns into 255 and 0.
      const double R = 0.4561 * Dr + 0.500484 * Dg + 0.176381 * Db - 0.0434706 * Sr -
                       0.0879388 * Sg - 0.00155529 * Sb;
      const double G = -0.0400822 * Dr - 0.0378246 * Dg - 0.0157589 * Db + 0.378476 * Sr +
                       0.73364 * Sg - 0.0184503 * Sb;
      const double B = -0.0152161 * Dr - 0.0205971 * Dg - 0.00546856 * Db - 0.0721527 * Sr -
                       0.112961 * Sg + 1.2264 * Sb;
      return {RefRound(B), RefRound(G), RefRound(R)};
    }
    case blStereoEven:
      return row % 2 == 0 ? S : D;
    case blStereoOdd:
      // Tests for a nonzero remainder rather than 1, because an odd negative row gives -1.
      // MatchesPlainFormulas passes rows from -2 to 2.
      return row % 2 != 0 ? S : D;
  }
  return D;
}

// The mixing rule as written: floor toward minus infinity.
void RefRow(const uint8_t* src, uint8_t* dst, size_t n, int T, const uint8_t* alpha, int op,
            int row) {
  for (size_t x = 0; x < n; ++x) {
    const TPix S{src[3 * x], src[3 * x + 1], src[3 * x + 2]};
    const TPix D{dst[3 * x], dst[3 * x + 1], dst[3 * x + 2]};
    const TPix B = RefBlend(S, D, op, row);
    // Full opacity without an alpha row stores the blended pixel directly. The mixing below could
    // not reproduce it, since its largest weight is 255 / 256.
    if (T >= 255 && alpha == nullptr) {
      std::memcpy(dst + 3 * x, B.data(), 3);
      continue;
    }
    // Opacity and alpha combine by taking the smaller, not by multiplying: T = 200 with alpha 100
    // mixes with 100. Clamping afterwards turns a negative T into 0.
    int t = std::min(T, alpha != nullptr ? int(alpha[x]) : 255);
    t = std::max(0, std::min(255, t));
    // Flooring matters when the blend is darker than the destination. From 100 toward 0 with t = 1
    // the change is -100 / 256 = -0.39, floored to -1, giving 99; truncation would leave 100.
    for (int c = 0; c < 3; ++c)
      dst[3 * x + c] = uint8_t(D[c] + int(std::floor((B[c] - D[c]) * t / 256.0)));
  }
}

// D is taken by value because BlendPixel writes its result into the lower pixel; the caller's
// pixel stays intact for messages and comparisons.
TPix Blend(const TPix& S, TPix D, int op, int row = 0) {
  BlendPixel(S.data(), D.data(), op, row);
  return D;
}

std::string PixText(const TPix& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "(%d,%d,%d)", p[0], p[1], p[2]);
  return buf;
}

// ---- guarded values --------------------------------------------------------------

struct TCase {
  // A plain int rather than the enumeration, so that numbers outside the table, such as 43 and -1,
  // can be listed as well.
  int op;
  TPix S, D, expected;
  int row = 0;
};

TPix G(int v) { return {uint8_t(v), uint8_t(v), uint8_t(v)}; }

// Expected results are literal numbers, independent of the Ref functions. A new render operation
// needs at least one entry here, or the coverage check at the end of GuardedValues fails.
const TCase kCases[] = {
    {blNormal, {1, 2, 3}, {9, 9, 9}, {1, 2, 3}},
    {blAdd, G(200), G(100), G(255)},
    {blAdd, G(10), G(20), G(30)},
    {blSub, G(100), G(30), G(70)},
    {blSub, G(30), G(100), G(70)},
    {blDiv, G(0), G(200), G(200)},  // S = 0 divides by 1
    {blDiv, G(3), G(200), G(66)},
    {blMul, G(255), G(255), G(254)},
    {blMul, G(128), G(100), G(50)},
    {blOR, G(0x0F), G(0xF0), G(0xFF)},
    {blAND, G(0x0F), G(0xFF), G(0x0F)},
    {blXOR, G(0xFF), G(0x0F), G(0xF0)},
    {blMAX, G(0), {10, 20, 30}, {10, 20, 30}},
    {blMAX, G(255), {10, 20, 30}, G(255)},
    {blMIN, G(255), {10, 20, 30}, {10, 20, 30}},  // white leaves D
    {blMIN, G(0), {10, 20, 30}, G(0)},            // black gives black
    {blMIN, {5, 200, 40}, {10, 20, 30}, {5, 20, 30}},
    {blAverage, G(255), G(0), G(127)},
    {blScreen, G(0), G(77), G(77)},
    {blScreen, G(255), G(3), G(255)},
    {blScreen, G(128), G(128), G(191)},
    {blNegation, G(0), G(0), G(0)},
    {blNegation, G(100), G(100), G(200)},
    {blNegation, G(255), G(255), G(0)},
    {blExclusion, G(255), G(255), G(2)},
    {blExclusion, G(0), G(77), G(77)},
    {blOverlay, G(200), G(100), G(156)},
    {blOverlay, G(100), G(200), G(189)},
    {blHardLight, G(100), G(200), G(156)},
    {blHardLight, G(200), G(100), G(189)},
    {blSoftLight, G(0), G(255), G(255)},
    {blSoftLight, G(255), G(0), G(0)},
    {blSoftLight, G(0), G(128), G(64)},
    {blXFader, G(0), G(0), G(0)},
    {blXFader, G(255), G(255), G(254)},
    {blColorEdge, G(255), G(0), G(255)},  // guard: 255 - S = 0
    {blColorEdge, G(0), G(100), G(100)},
    {blColorBurn, G(0), G(200), G(0)},  // guard: S = 0
    {blColorBurn, G(255), G(100), G(100)},
    {blInverseColorDodge, G(0), G(255), G(255)},
    {blInverseColorDodge, G(100), G(0), G(100)},
    {blInverseColorBurn, G(255), G(0), G(0)},
    {blInverseColorBurn, G(100), G(255), G(100)},
    {blSoftDodge, G(255), G(0), G(255)},
    {blSoftDodge, G(100), G(100), G(82)},
    {blSoftDodge, G(200), G(200), G(220)},
    {blSoftBurn, G(0), G(255), G(255)},
    {blSoftBurn, G(100), G(100), G(82)},
    {blSoftBurn, G(200), G(200), G(220)},
    {blReflect, G(255), G(0), G(255)},
    {blReflect, G(0), G(100), G(39)},
    {blGlow, G(0), G(255), G(255)},
    {blGlow, G(100), G(0), G(39)},
    {blFreeze, G(0), G(255), G(0)},
    {blFreeze, G(255), G(100), G(161)},
    {blEat, G(255), G(0), G(0)},
    {blEat, G(100), G(255), G(161)},
    {blSubtractive, G(100), G(100), G(0)},
    {blSubtractive, G(200), G(200), G(144)},
    {blInterpolation, G(255), G(255), G(255)},  // 128 + 128 capped
    {blInterpolation, G(255), G(0), G(128)},
    {blInterpolation, G(0), G(0), G(0)},
    {blStamp, G(0), G(200), G(0)},
    {blStamp, G(128), G(100), G(100)},
    {blStamp, G(255), G(255), G(255)},
    {blRed, {1, 2, 3}, {10, 20, 30}, {10, 20, 3}},
    {blGreen, {1, 2, 3}, {10, 20, 30}, {10, 2, 30}},
    {blBlue, {1, 2, 3}, {10, 20, 30}, {1, 20, 30}},
    // A grey upper pixel has hue 0 and saturation 0.
    {blHue, G(128), {50, 100, 200}, {50, 50, 200}},
    {blSaturation, G(128), {50, 100, 200}, G(125)},
    {blColor, G(128), {50, 100, 200}, G(125)},
    {blLuminosity, G(128), {50, 100, 200}, {52, 52, 204}},
    {blStereoBW, {10, 20, 30}, {100, 150, 200}, {21, 21, 156}},
    {blStereoColor, {10, 20, 30}, {100, 150, 200}, {10, 20, 200}},
    {blStereoColorDubois, G(0), G(0), G(0)},
    {blStereoColorDubois, G(255), G(255), G(255)},
    {blStereoColorDubois, {255, 0, 0}, G(0), {255, 0, 0}},  // clamped both ways
    {blStereoColorDubois, G(0), {0, 0, 255}, {0, 0, 116}},
    {blStereoEven, {1, 2, 3}, {10, 20, 30}, {1, 2, 3}, 0},
    {blStereoEven, {1, 2, 3}, {10, 20, 30}, {10, 20, 30}, 1},
    {blStereoOdd, {1, 2, 3}, {10, 20, 30}, {10, 20, 30}, 4},
    {blStereoOdd, {1, 2, 3}, {10, 20, 30}, {1, 2, 3}, 7},
    {43, {1, 2, 3}, {10, 20, 30}, {10, 20, 30}},  // outside 0..42
    {-1, {1, 2, 3}, {10, 20, 30}, {10, 20, 30}},
    {255, {1, 2, 3}, {10, 20, 30}, {10, 20, 30}},
};

TEST(BlendPixel, GuardedValues) {
  std::set<int> covered;
  for (const TCase& c : kCases) {
    const TPix got = Blend(c.S, c.D, c.op, c.row);
    EXPECT_EQ(got, c.expected) << "op " << c.op << " S " << PixText(c.S) << " D " << PixText(c.D)
                               << " got " << PixText(got);
    // The same values inside a longer row, where the row routines run their
    // vector loops, pixel pairs and spans (37 pixels: an odd count).
    constexpr size_t kRow = 37;
    std::vector<uint8_t> src(3 * kRow), dst(3 * kRow);
    for (size_t x = 0; x < kRow; ++x) {
      std::memcpy(&src[3 * x], c.S.data(), 3);
      std::memcpy(&dst[3 * x], c.D.data(), 3);
    }
    // Opacity 255 with no alpha row means no mixing, so the row has to hold the same expected
    // pixel as the single-pixel call.
    BlendRowFor(c.op)(src.data(), dst.data(), kRow, 255, nullptr, c.row);
    for (size_t x = 0; x < kRow; ++x)
      ASSERT_EQ((TPix{dst[3 * x], dst[3 * x + 1], dst[3 * x + 2]}), c.expected)
          << "row routine of op " << c.op << " at pixel " << x;
    covered.insert(c.op);
  }
  for (int op = 0; op < kRenderOperationCount; ++op) EXPECT_TRUE(covered.count(op)) << op;
}

TEST(BlendPixel, InterpolationTable) {
  const int32_t* t = BlendInterpolationTable();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[255], 128);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t[i], RefInterp(i)) << i;
  // The table must not fall anywhere, so a lighter input cannot give a darker contribution.
  for (int i = 1; i < 256; ++i) EXPECT_LE(t[i - 1], t[i]) << i;
}

// Per-channel operations over every pair of values; per-pixel operations over
// many random pairs and the corners of the cube.
TEST(BlendPixel, MatchesPlainFormulas) {
  // Each pair alone, and each S over a whole row of every D at full opacity.
  for (int op = 0; op <= blStamp; ++op)
    for (int s = 0; s < 256; ++s) {
      // The three channels carry different values of s and d, so a routine that mixes up channels
      // shows. Inverting and exclusive-or are one-to-one, so over both loops each channel still
      // meets all 65536 pairs.
      const TPix S{uint8_t(s), uint8_t(255 - s), uint8_t(s ^ 0x55)};
      std::vector<uint8_t> srcRow(3 * 256), dstRow(3 * 256);
      for (int d = 0; d < 256; ++d) {
        std::memcpy(&srcRow[3 * size_t(d)], S.data(), 3);
        const TPix D{uint8_t(d), uint8_t(d ^ 0xAA), uint8_t(255 - d)};
        std::memcpy(&dstRow[3 * size_t(d)], D.data(), 3);
      }
      std::vector<uint8_t> rowGot = dstRow;
      BlendRowFor(op)(srcRow.data(), rowGot.data(), 256, 255, nullptr, 0);
      for (int d = 0; d < 256; ++d) {
        const TPix D{uint8_t(d), uint8_t(d ^ 0xAA), uint8_t(255 - d)};
        const TPix want = RefBlend(S, D, op, 0);
        const TPix got = Blend(S, D, op);
        const uint8_t* r = &rowGot[3 * size_t(d)];
        const TPix inRow{r[0], r[1], r[2]};
        // Compares by hand and stops at the first mismatch, so a broken formula gives one readable
        // message instead of thousands.
        if (got != want || inRow != want) {
          ADD_FAILURE() << "op " << op << " S " << PixText(S) << " D " << PixText(D) << " got "
                        << PixText(got) << " in a row " << PixText(inRow) << " want "
                        << PixText(want);
          return;
        }
      }
    }
  // A fixed seed repeats the same pixels in each run, so a reported failure can be reproduced.
  std::mt19937 rng(1234);
  std::vector<TPix> pixels;
  for (int v : {0, 1, 127, 128, 254, 255})
    for (int w : {0, 128, 255}) {
      pixels.push_back({uint8_t(v), uint8_t(w), uint8_t(w)});
      pixels.push_back({uint8_t(w), uint8_t(v), uint8_t(w)});
      pixels.push_back({uint8_t(w), uint8_t(w), uint8_t(v)});
    }
  for (int i = 0; i < 300000; ++i)
    pixels.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  for (int op = blRed; op < kRenderOperationCount; ++op)
    for (size_t i = 0; i + 1 < pixels.size(); ++i) {
      const TPix& S = pixels[i];
      // The list is walked from both ends, so the special pixels at its front serve as S first and
      // as D at the end, in both roles against random partners.
      const TPix& D = pixels[pixels.size() - 1 - i];
      const int row = int(i % 5) - 2;
      const TPix want = RefBlend(S, D, op, row);
      const TPix got = Blend(S, D, op, row);
      if (got != want) {
        ADD_FAILURE() << "op " << op << " S " << PixText(S) << " D " << PixText(D) << " got "
                      << PixText(got) << " want " << PixText(want);
        break;
      }
    }
}

// ---- row routines ------------------------------------------------------------------

TEST(BlendRow, MatchesPlainMixingRule) {
  std::mt19937 rng(99);
  // Includes values outside 0..255: without alpha, 256 and 1000 act as full opacity, and -3 acts
  // as 0.
  const int kOpacities[] = {0, 1, 100, 127, 128, 200, 254, 255, 256, 1000, -3};
  for (int op = 0; op < kRenderOperationCount; ++op) {
    for (int trial = 0; trial < 40; ++trial) {
      // Lengths from 1 to 97 give the row routines short rows and odd remainders as well as long
      // runs.
      const size_t n = 1 + rng() % 97;
      std::vector<uint8_t> src(3 * n), dst(3 * n), alpha(n);
      for (auto& v : src) v = uint8_t(rng());
      for (auto& v : dst) v = uint8_t(rng());
      // Every third trial uses alpha made up of just 0 and 255, the extremes that evenly spread
      // random bytes seldom hit.
      for (auto& v : alpha) v = uint8_t(trial % 3 == 0 ? (rng() & 1) * 255 : rng());
      // There are 11 opacities and the alpha row alternates with the trial number. As 11 is odd,
      // the first 22 of the 40 trials already pair each opacity with both cases.
      const int T = kOpacities[trial % std::size(kOpacities)];
      const bool withAlpha = trial % 2 == 1;
      const int row = int(rng() % 7);
      std::vector<uint8_t> want = dst, got = dst;
      RefRow(src.data(), want.data(), n, T, withAlpha ? alpha.data() : nullptr, op, row);
      BlendRowFor(op)(src.data(), got.data(), n, T, withAlpha ? alpha.data() : nullptr, row);
      ASSERT_EQ(got, want) << "op " << op << " n " << n << " T " << T << " alpha " << withAlpha;
    }
  }
}

TEST(BlendRow, OpacityZeroLeavesDestination) {
  std::mt19937 rng(7);
  std::vector<uint8_t> src(3 * 33), dst(3 * 33), zero(33, 0);
  for (auto& v : src) v = uint8_t(rng());
  for (auto& v : dst) v = uint8_t(rng());
  for (int op = 0; op < kRenderOperationCount; ++op) {
    std::vector<uint8_t> d = dst;
    BlendRowFor(op)(src.data(), d.data(), 33, 0, nullptr, 0);
    EXPECT_EQ(d, dst) << "opacity 0, op " << op;
    // Opacity 255 does not bypass an alpha row: the smaller value, 0, wins and the pixels stay.
    // The row d was just shown to equal dst, so it can be used again.
    BlendRowFor(op)(src.data(), d.data(), 33, 255, zero.data(), 0);
    EXPECT_EQ(d, dst) << "alpha 0, op " << op;
  }
}

TEST(BlendRow, NormalMixing) {
  const TPix S = G(255);
  TPix D = G(0);
  // Weight 128 is exactly one half: 255 * 128 / 256 = 127.5, floored to 127.
  BlendRowFor(blNormal)(S.data(), D.data(), 1, 128, nullptr, 0);
  EXPECT_EQ(D, G(127));
  // A partial alpha row mixes even where alpha is 255: one below the source.
  D = G(0);
  const uint8_t a = 255;
  BlendRowFor(blNormal)(S.data(), D.data(), 1, 255, &a, 0);
  EXPECT_EQ(D, G(254));
  // Darkening mix rounds toward minus infinity.
  TPix E = G(100);
  const TPix black = G(0);
  BlendRowFor(blNormal)(black.data(), E.data(), 1, 1, nullptr, 0);
  EXPECT_EQ(E, G(99));
}

TEST(BlendRow, OutOfRangeOperationLeavesDestination) {
  const TPix S = G(9);
  for (int op : {-1, 43, 200}) {
    TPix D{1, 2, 3};
    // The returned routine is called without a null check, so an unknown operation has to yield a
    // callable routine that changes nothing.
    BlendRowFor(op)(S.data(), D.data(), 1, 255, nullptr, 0);
    EXPECT_EQ(D, (TPix{1, 2, 3})) << op;
  }
}

// ---- the table ----------------------------------------------------------------------

TEST(BlendTable, RowsIdsAndTexts) {
  // The position in this list is the operation number. Operations from kOfferedOperationCount up
  // have no text, and the loop below expects an empty string for them.
  const char* const kTexts[kOfferedOperationCount] = {"Normal",
                                                      "Add (Additive)",
                                                      "Sub (Difference)",
                                                      "Div",
                                                      "Mul",
                                                      "OR",
                                                      "AND",
                                                      "XOR",
                                                      "MAX (Lighten)",
                                                      "MIN (Darken)",
                                                      "Average",
                                                      "Screen",
                                                      "Negation",
                                                      "Exclusion",
                                                      "Overlay",
                                                      "HardLight",
                                                      "SoftLight",
                                                      "XFader",
                                                      "ColorEdge",
                                                      "ColorBurn",
                                                      "InverseColorDodge",
                                                      "InverseColorBurn",
                                                      "SoftDodge",
                                                      "SoftBurn",
                                                      "Reflect",
                                                      "Glow",
                                                      "Freeze",
                                                      "Eat",
                                                      "Subtractive",
                                                      "Interpolation",
                                                      "Stamp",
                                                      "Red",
                                                      "Green",
                                                      "Blue",
                                                      "Hue",
                                                      "Saturation",
                                                      "Color",
                                                      "Luminosity"};
  std::set<std::string> ids;
  for (int i = 0; i < kRenderOperationCount; ++i) {
    const TBlendInfo& b = kBlendTable[i];
    EXPECT_EQ(int(b.op), i);
    // These three checks stop the test, because the lines after them read through the pointers.
    ASSERT_NE(b.id, nullptr);
    ASSERT_NE(b.text, nullptr);
    ASSERT_NE(b.row, nullptr);
    EXPECT_EQ(BlendRowFor(i), b.row);
    const std::string id = b.id;
    EXPECT_FALSE(id.empty());
    // Ids hold lower-case letters alone, so an id cannot be confused with the decimal numbers that
    // FindRenderOperation also accepts.
    for (char ch : id) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << id;
    EXPECT_TRUE(ids.insert(id).second) << "duplicate id " << id;
    EXPECT_STREQ(b.text, i < kOfferedOperationCount ? kTexts[i] : "");
  }
}

// An operation can be found by its number, its id or its text, and letter case does not matter.
TEST(BlendTable, FindRenderOperation) {
  for (int i = 0; i < kRenderOperationCount; ++i) {
    const TBlendInfo& b = kBlendTable[i];
    EXPECT_EQ(FindRenderOperation(std::to_string(i).c_str()), i);
    EXPECT_EQ(FindRenderOperation(b.id), i);
    std::string upper = b.id;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(FindRenderOperation(upper.c_str()), i);
    // Operations without a text are left out, because an empty string has to give -1.
    if (b.text[0] != '\0') {
      EXPECT_EQ(FindRenderOperation(b.text), i);
    }
  }
  EXPECT_EQ(FindRenderOperation("min (darken)"), blMIN);
  // The whole string must match: 43 lies one past the last operation, "9x" has a trailing letter,
  // "darken" is just part of a text, and " min" starts with a space.
  for (const char* bad : {"", "43", "-1", "9x", "darken", "1000", " min"})
    EXPECT_EQ(FindRenderOperation(bad), -1) << bad;
  EXPECT_EQ(FindRenderOperation(nullptr), -1);
}

}  // namespace
