// Pixel format conversion: per-format row converters to and from 24-bit
// blue-green-red, direct high-precision paths, and the operations built on
// them (ConvertRaster, Fill, CopyRectTo, pixel access, grey/black tests).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "core/bilevel.h"
#include "core/cpu.h"
#include "core/palette.h"
#include "core/parallel.h"
#include "core/raster.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#endif

namespace {

// What a row converter may need besides the pixels.
struct TRowCtx {
  const TRGB* palette = nullptr;  // source palette (pf8p)
  int paletteLength = 0;
  int level = 128;                     // pf1g destination: white from this grey up
  TPaletteMatcher* matcher = nullptr;  // pf8p destination
  bool cube = false;                   // pf8p destination through the 6x6x6 cube
};

using TToBGR = void (*)(const uint8_t* aRow, int aX0, int aCount, uint8_t* aOut, const TRowCtx&);
using TFromBGR = void (*)(const uint8_t* aIn, uint8_t* aRow, int aX0, int aCount, TRowCtx&);

// Copies through memcpy because a pixel's address inside a row need not be aligned for the type;
// Store16, LoadF and StoreF do the same. The value is in the machine's own byte order.
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline float LoadF(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreF(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// 16 bits to 8 bits, rounded (no ties: 257 is odd).
inline uint8_t To8(unsigned v16) { return uint8_t((v16 + 128) / 257); }
// A float grey clamped to 0..1 (NaN counts as 0).
inline double Unit(float f) { return f > 0.0f ? (f < 1.0f ? double(f) : 1.0) : 0.0; }

// ---- CIELab (D65, sRGB) -----------------------------------------------------

constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
// The point where the cube root of LabF meets its straight line. At t = kDelta cubed the line
// gives kDelta / 3 + 4 / 29 = 2 / 29 + 4 / 29 = 6 / 29, which is also the cube root, so there is
// no jump.
constexpr double kDelta = 6.0 / 29.0;

// A channel has only 256 possible values, so the costly pow runs once for each of them and
// LabFromBGR just looks the result up.
struct TLabTables {
  double linear[256];  // sRGB byte -> linear light
  TLabTables() {
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      linear[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
  }
};
// Built on first use. The language makes the initialisation of a local static thread-safe, which
// matters because converters run inside ParallelFor ranges.
const TLabTables& LabTables() {
  static const TLabTables t;
  return t;
}

inline double LabF(double t) {
  return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3.0 * kDelta * kDelta) + 4.0 / 29.0;
}
// Inverse of LabF. The test is against kDelta and not its cube, because t here is a value that
// LabF returned.
inline double LabFInv(double t) {
  return t > kDelta ? t * t * t : 3.0 * kDelta * kDelta * (t - 4.0 / 29.0);
}
// The negated comparison also catches NaN, which becomes 0; converting NaN to an integer would be
// undefined. In the default rounding mode halves go to the even neighbour: 126.5 gives 126 and
// 127.5 gives 128.
inline uint8_t ClampByte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return uint8_t(std::nearbyint(v));
}
// Colours outside sRGB arrive here below 0 or above 1. They are cut off before pow, which would
// give NaN for a negative base.
inline uint8_t EncodeSRGB(double lin) {
  if (!(lin > 0.0)) return 0;
  if (lin >= 1.0) return 255;
  const double c = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1.0 / 2.4) - 0.055;
  return ClampByte(c * 255.0);
}

void LabFromBGR(const uint8_t* p, uint8_t* out) {
  const TLabTables& t = LabTables();
  const double b = t.linear[p[0]], g = t.linear[p[1]], r = t.linear[p[2]];
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  const double fx = LabF(x / kXn), fy = LabF(y / kYn), fz = LabF(z / kZn);
  const double L = 116.0 * fy - 16.0, A = 500.0 * (fx - fy), B = 200.0 * (fy - fz);
  out[0] = ClampByte(L * 255.0 / 100.0);
  out[1] = ClampByte(A + 128.0);
  out[2] = ClampByte(B + 128.0);
}

// Undoes the steps of LabFromBGR in reverse order. The bytes were rounded, so a round trip may
// differ slightly, and a Lab value with no sRGB equivalent is clamped channel by channel in
// EncodeSRGB.
void BGRFromLab(const uint8_t* p, uint8_t* out) {
  const double L = p[0] * 100.0 / 255.0, A = p[1] - 128.0, B = p[2] - 128.0;
  const double fy = (L + 16.0) / 116.0, fx = fy + A / 500.0, fz = fy - B / 200.0;
  const double x = kXn * LabFInv(fx), y = kYn * LabFInv(fy), z = kZn * LabFInv(fz);
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  out[0] = EncodeSRGB(b);
  out[1] = EncodeSRGB(g);
  out[2] = EncodeSRGB(r);
}

// ---- rows to 24-bit -----------------------------------------------------------

struct TBitTable {
  // Bit 7 is the leftmost pixel: entry 0x80 has its first three bytes 255 and the other 21 bytes
  // 0.
  uint8_t bgr[256][24];  // one packed byte -> eight black/white pixels
  TBitTable() {
    for (int v = 0; v < 256; ++v)
      for (int k = 0; k < 8; ++k) std::memset(bgr[v] + 3 * k, (v >> (7 - k)) & 1 ? 255 : 0, 3);
  }
};
const TBitTable& BitTable() {
  static const TBitTable t;
  return t;
}

void ToBGR1g(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  int i = 0;
  // The table needs whole source bytes, so it serves only a start on a byte boundary. With x0 = 8
  // and n = 20, bytes 1 and 2 give 16 pixels through the table and the loop below takes the last
  // four from byte 3. Any other start goes bit by bit throughout.
  if ((x0 & 7) == 0) {
    const TBitTable& t = BitTable();
    const uint8_t* p = row + (x0 >> 3);
    for (; i + 8 <= n; i += 8) std::memcpy(out + 3 * size_t(i), t.bgr[*p++], 24);
  }
  for (; i < n; ++i) {
    const int x = x0 + i;
    std::memset(out + 3 * size_t(i), (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0, 3);
  }
}

void ToBGR8p(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx& c) {
  // The full 256 entries let any index byte be looked up without a range check. The array is set
  // up on each call, so converting a whole row at once costs far less than pixel by pixel.
  TRGB pal[256] = {};  // indices past the palette read as black
  std::copy(c.palette, c.palette + std::min(c.paletteLength, 256), pal);
  const uint8_t* p = row + x0;
  for (int i = 0; i < n; ++i, out += 3) {
    const TRGB q = pal[p[i]];
    out[0] = q.b;
    out[1] = q.g;
    out[2] = q.r;
  }
}

#ifdef QB_SIMD_X86
// Each grey byte three times: sixteen greys make 48 bytes through three
// byte shuffles.
constexpr int8_t kTriple[3][16] = {
    {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},
    {5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
    {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15}};

inline __m128i TripleMask(int aK) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTriple[aK]));
}

// Returns the pixels done.
__attribute__((target("ssse3"))) int TripleGreySsse3(const uint8_t* p, int n, uint8_t* out) {
  // The masks follow one another across the three stores: grey 5 ends the first 16 bytes and
  // starts the next with its other two copies, and grey 10 is split in the same way between the
  // second and third.
  const __m128i m0 = TripleMask(0), m1 = TripleMask(1), m2 = TripleMask(2);
  int i = 0;
  for (; i + 16 <= n; i += 16, out += 48) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(g, m0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(g, m1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(g, m2));
  }
  return i;
}

// Thirty-two greys to 96 bytes: the in-lane shuffles take greys 0..15 in
// both lanes, greys 0..15 and 16..31, and greys 16..31 in both lanes.
QB_TARGET_AVX2 inline __m256i TripleMasks(int aLo, int aHi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(TripleMask(aLo)), TripleMask(aHi), 1);
}

QB_TARGET_AVX2 int TripleGreyAvx2(const uint8_t* p, int n, uint8_t* out) {
  // The 96 output bytes are six blocks of 16 that need masks 0, 1, 2 on the low greys and then 0,
  // 1, 2 on the high ones. Taken two blocks to a register, that is (0, 1), (2, 0) and (1, 2).
  const __m256i m01 = TripleMasks(0, 1), m20 = TripleMasks(2, 0), m12 = TripleMasks(1, 2);
  int i = 0;
  for (; i + 32 <= n; i += 32, out += 96) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(lo), m01));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_shuffle_epi8(both, m20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                        _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(hi), m12));
  }
  return i;
}
#endif

void ToBGR8g(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  const uint8_t* p = row + x0;
  int i = 0;
#ifdef QB_SIMD_X86
  // Each kernel takes what the one before it left. For n = 50 the AVX2 kernel does 32 greys, the
  // SSSE3 kernel 16 and the plain loop the last 2.
  if (SimdAtLeast(TSimdLevel::Avx2)) i = TripleGreyAvx2(p, n, out);
  if (SimdAtLeast(TSimdLevel::Sse)) i += TripleGreySsse3(p + i, n - i, out + 3 * size_t(i));
#endif
  for (out += 3 * size_t(i); i < n; ++i, out += 3) out[0] = out[1] = out[2] = p[i];
}

void ToBGR16g(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  const uint8_t* p = row + 2 * size_t(x0);
  for (int i = 0; i < n; ++i, out += 3) out[0] = out[1] = out[2] = To8(Load16(p + 2 * size_t(i)));
}

void ToBGR24(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  std::memcpy(out, row + 3 * size_t(x0), 3 * size_t(n));
}

void ToBGR32f(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  const uint8_t* p = row + 4 * size_t(x0);
  for (int i = 0; i < n; ++i, out += 3)
    out[0] = out[1] = out[2] = uint8_t(std::nearbyint(Unit(LoadF(p + 4 * size_t(i))) * 255.0));
}

void ToBGRCMYK(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  const uint8_t* p = row + 4 * size_t(x0);
  for (int i = 0; i < n; ++i, p += 4, out += 3) {
    // The brightness the black ink leaves, which then scales each inverted ink. With p[0] = 51 and
    // p[3] = 55, k is 200 and red is (204 * 200 + 127) / 255 = 160. The 127 makes the division
    // round to nearest.
    const int k = 255 - p[3];
    out[0] = uint8_t(((255 - p[2]) * k + 127) / 255);
    out[1] = uint8_t(((255 - p[1]) * k + 127) / 255);
    out[2] = uint8_t(((255 - p[0]) * k + 127) / 255);
  }
}

// Both formats keep the channels in the same order, so the loop runs over samples and not pixels.
// A byte v widened by FromBGR48 to v * 257 comes back as exactly v.
void ToBGR48(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  const uint8_t* p = row + 6 * size_t(x0);
  for (size_t i = 0; i < 3 * size_t(n); ++i) out[i] = To8(Load16(p + 2 * i));
}

void ToBGRLab(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  const uint8_t* p = row + 3 * size_t(x0);
  for (int i = 0; i < n; ++i) BGRFromLab(p + 3 * size_t(i), out + 3 * size_t(i));
}

// The fourth byte of the source pixel is dropped.
void ToBGR32(const uint8_t* row, int x0, int n, uint8_t* out, const TRowCtx&) {
  const uint8_t* p = row + 4 * size_t(x0);
  for (int i = 0; i < n; ++i, p += 4, out += 3) {
    out[0] = p[0];
    out[1] = p[1];
    out[2] = p[2];
  }
}

// ---- rows from 24-bit ---------------------------------------------------------

inline int Grey(const uint8_t* p) { return GreyOf(p[2], p[1], p[0]); }

// SetRow24 leaves the level in the context at its default of 128, whereas ConvertRaster reduces
// whole pictures through the functions of core/bilevel.h with a level of its own.
void FromBGR1g(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx& c) {
  for (int i = 0; i < n; ++i, in += 3) {
    const int x = x0 + i;
    const uint8_t mask = uint8_t(0x80 >> (x & 7));
    uint8_t& b = row[x >> 3];
    // Only this pixel's bit changes, so neighbours outside the range keep their values. Since the
    // whole byte is read and written back, two threads must not work on the same row.
    b = Grey(in) >= c.level ? uint8_t(b | mask) : uint8_t(b & ~mask);
  }
}

void FromBGR8p(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx& c) {
  uint8_t* p = row + x0;
  // The index is 36 r + 6 g + b with r, g, b in 0..5, the order in which ChoosePalette lists the
  // cube. Red 255, green 128, blue 0 gives 5 * 36 + 3 * 6 + 0 = 198, the entry with red 255, green
  // 153, blue 0. The matcher may be null on this path.
  if (c.cube) {
    // Nearest level of 0, 51, .., 255 per channel is the nearest cube entry.
    for (int i = 0; i < n; ++i, in += 3)
      p[i] = uint8_t((in[2] + 25) / 51 * 36 + (in[1] + 25) / 51 * 6 + (in[0] + 25) / 51);
    return;
  }
  // Without the cube the caller must have set a matcher, because the context starts with a null
  // one.
  c.matcher->IndexRow(in, p, size_t(n));
}

void FromBGR8g(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  GreyOfRow(in, row + x0, size_t(n));
}

// The 16-bit and float greys weigh the widened channels without truncating
// first, so they agree with the conversions from pf48RGB.
void FromBGR16g(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  // The largest sum is 255 * 257 * 100 = 6553500, which fits an int and gives 65535 for white. A
  // pixel with only blue 1 gives 257 * 8 / 100 = 20, where going through the 8-bit grey would give
  // 0.
  uint8_t* p = row + 2 * size_t(x0);
  for (int i = 0; i < n; ++i, in += 3)
    Store16(p + 2 * size_t(i), uint16_t((in[2] * 257 * kGreyWeightR + in[1] * 257 * kGreyWeightG +
                                         in[0] * 257 * kGreyWeightB) /
                                        100));
}

void FromBGR24(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  std::memcpy(row + 3 * size_t(x0), in, 3 * size_t(n));
}

void FromBGR32f(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  // 25500 is 255 times the weights' total of 100, so white becomes exactly 1.0.
  uint8_t* p = row + 4 * size_t(x0);
  for (int i = 0; i < n; ++i, in += 3)
    StoreF(p + 4 * size_t(i),
           float(double(in[2] * kGreyWeightR + in[1] * kGreyWeightG + in[0] * kGreyWeightB) /
                 25500.0));
}

// For red 200, green 100, blue 50 the maximum is 200, so the bytes are C 0, M 127.5 rounded to
// 128, Y 191 and K 55.
void FromBGRCMYK(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  uint8_t* p = row + 4 * size_t(x0);
  for (int i = 0; i < n; ++i, in += 3, p += 4) {
    const int b = in[0], g = in[1], r = in[2];
    const int m = std::max({r, g, b});
    // Pure black would divide by zero below. It is written as full K with no other ink.
    if (m == 0) {
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
      continue;
    }
    // K = 255 - max; each ink = (max - channel) / max of full scale, rounded
    // half to even.
    p[0] = uint8_t(std::nearbyint((m - r) * 255.0 / m));
    p[1] = uint8_t(std::nearbyint((m - g) * 255.0 / m));
    p[2] = uint8_t(std::nearbyint((m - b) * 255.0 / m));
    p[3] = uint8_t(255 - m);
  }
}

// Multiplying by 257 repeats the byte in both halves, so 0 stays 0 and 255 becomes 65535.
void FromBGR48(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  uint8_t* p = row + 6 * size_t(x0);
  for (size_t i = 0; i < 3 * size_t(n); ++i) Store16(p + 2 * i, uint16_t(in[i] * 257));
}

void FromBGRLab(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  uint8_t* p = row + 3 * size_t(x0);
  for (int i = 0; i < n; ++i) LabFromBGR(in + 3 * size_t(i), p + 3 * size_t(i));
}

// The fourth byte is set to 255 whatever it held before, so SetRow24 and SetPixelRGB overwrite it
// too.
void FromBGR32(const uint8_t* in, uint8_t* row, int x0, int n, TRowCtx&) {
  uint8_t* p = row + 4 * size_t(x0);
  for (int i = 0; i < n; ++i, in += 3, p += 4) {
    p[0] = in[0];
    p[1] = in[1];
    p[2] = in[2];
    p[3] = 255;
  }
}

// Indexed by the TPixelFormat value, so the entries must stand in the order of that enumeration.
// The first slot has no converter, and callers must turn such a raster away before they look here.
constexpr TToBGR kToBGR[kPixelFormatCount] = {
    nullptr,  ToBGR1g,   ToBGR8p, ToBGR8g,  ToBGR16g, ToBGR24,
    ToBGR32f, ToBGRCMYK, ToBGR48, ToBGRLab, ToBGR32,
};
// Must line up slot for slot with kToBGR: a new format needs its entry at the same index in both
// tables.
constexpr TFromBGR kFromBGR[kPixelFormatCount] = {
    nullptr,    FromBGR1g,   FromBGR8p, FromBGR8g,  FromBGR16g, FromBGR24,
    FromBGR32f, FromBGRCMYK, FromBGR48, FromBGRLab, FromBGR32,
};

// ---- direct paths that keep more than 8 bits ------------------------------------

using TDirect = void (*)(const uint8_t* aSrc, uint8_t* aDst, int aCount);

// Truncates once, after the weighting. For channels that are bytes times 257 this is the same sum
// as in FromBGR16g, so both routes give the same grey.
inline uint16_t Grey16(const uint8_t* p) {  // of a 48-bit pixel
  return uint16_t((unsigned(Load16(p + 4)) * kGreyWeightR + unsigned(Load16(p + 2)) * kGreyWeightG +
                   unsigned(Load16(p)) * kGreyWeightB) /
                  100);
}

// Three equal channels v weigh to 100 v / 100, so C48To16 gets the original grey back exactly.
void G16To48(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i) {
    const uint16_t v = Load16(s + 2 * size_t(i));
    for (int c = 0; c < 3; ++c) Store16(d + 6 * size_t(i) + 2 * size_t(c), v);
  }
}
void C48To16(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i) Store16(d + 2 * size_t(i), Grey16(s + 6 * size_t(i)));
}
void G16To32f(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i) StoreF(d + 4 * size_t(i), float(Load16(s + 2 * size_t(i)) / 65535.0));
}
// Undoes G16To32f exactly: a float has 24 significant bits, so its error times 65535 stays far
// below one half and the rounding finds the original integer.
void F32To16(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i)
    Store16(d + 2 * size_t(i), uint16_t(std::nearbyint(Unit(LoadF(s + 4 * size_t(i))) * 65535.0)));
}
void C48To32f(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = s + 6 * size_t(i);
    // At most 65535 * 100 = 6553500, the divisor below, so white becomes 1.0.
    const unsigned sum = unsigned(Load16(p + 4)) * kGreyWeightR +
                         unsigned(Load16(p + 2)) * kGreyWeightG +
                         unsigned(Load16(p)) * kGreyWeightB;
    StoreF(d + 4 * size_t(i), float(double(sum) / 6553500.0));
  }
}
void F32To48(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i) {
    const uint16_t v = uint16_t(std::nearbyint(Unit(LoadF(s + 4 * size_t(i))) * 65535.0));
    for (int c = 0; c < 3; ++c) Store16(d + 6 * size_t(i) + 2 * size_t(c), v);
  }
}

// A null result means the pair has no direct path and goes through 24-bit rows, which keep 8 bits
// a channel. Equal formats also give null; callers deal with those before they ask.
TDirect DirectPath(TPixelFormat aFrom, TPixelFormat aTo) {
  if (aFrom == pf16g && aTo == pf48RGB) return G16To48;
  if (aFrom == pf48RGB && aTo == pf16g) return C48To16;
  if (aFrom == pf16g && aTo == pf32f) return G16To32f;
  if (aFrom == pf32f && aTo == pf16g) return F32To16;
  if (aFrom == pf48RGB && aTo == pf32f) return C48To32f;
  if (aFrom == pf32f && aTo == pf48RGB) return F32To48;
  return nullptr;
}

// Only for formats of whole bytes. For 1-bit rows the division gives 0 whatever aX is, so those go
// through CopyBits instead.
inline size_t ByteOffset(TPixelFormat aFormat, int aX) {
  return size_t(aX) * size_t(PixelFormatBits(aFormat) / 8);
}

// Rows per range for loops over rows of aWidth pixels in aFormat (the
// wider of the source's and destination's formats when both matter).
inline int Grain(int aWidth, TPixelFormat aFormat) {
  // Multiplying by the bits before dividing by 8 keeps narrow formats from counting as 0. A 1-bit
  // row of 5 pixels still comes to 0 and is raised to 1.
  return RowGrain(std::max<size_t>(1, size_t(aWidth) * size_t(PixelFormatBits(aFormat)) / 8));
}

// Ranges that build their own palette matcher are kept to about a million
// pixels each, so that the matcher's tables are built a few times a
// picture, not once for every few rows.
inline int MatcherGrain(int aWidth) {
  // A width of 4000 gives 1048576 / 4000 = 262 rows, unless the usual grain is larger. The inner
  // maximum guards the division against a width of 0.
  return std::max(Grain(aWidth, pf24RGB), int((size_t(1) << 20) / size_t(std::max(aWidth, 1))));
}

// The context points into aSrc's palette and does not own it, so that palette must stay in place
// as long as the context is used.
TRowCtx SourceCtx(const TRaster& aSrc) {
  TRowCtx c;
  c.palette = aSrc.PaletteBuffer();
  c.paletteLength = aSrc.PaletteLength();
  return c;
}

// Origin, bit alignment, palette and alpha channel are not copied here; ConvertRaster deals with
// them itself.
void CopyAttributes(const TRaster& aFrom, TRaster& aTo) {
  aTo.SetLocation(aFrom.Location());
  aTo.DefaultDitherMethod = aFrom.DefaultDitherMethod;
  aTo.BlackValue = aFrom.BlackValue;
  aTo.WhiteValue = aFrom.WhiteValue;
  aTo.Contrast = aFrom.Contrast;
  aTo.UndoInfo = aFrom.UndoInfo;
}

// A set of at most 257 colours (0xRRGGBB), open addressing.
class TColourSet {
 public:
  // The empty mark has all 32 bits set, which no 0xRRGGBB key can equal.
  TColourSet() { std::fill(std::begin(fKeys), std::end(fKeys), kEmpty); }
  // True when aKey was not in the set (it is now).
  bool Insert(uint32_t aKey) {
    // The top 12 bits of the product pick the first slot (key 1 starts at 2531), then the search
    // steps on and wraps at the end. It stops only at the key itself or at an empty slot, so the
    // table must never become full.
    for (uint32_t slot = (aKey * 2654435761u) >> (32 - kBits);; slot = (slot + 1) & (kSize - 1)) {
      if (fKeys[slot] == aKey) return false;
      if (fKeys[slot] == kEmpty) {
        fKeys[slot] = aKey;
        return true;
      }
    }
  }

 private:
  // 4096 slots for 257 keys leave about fifteen in sixteen empty, which keeps searches short. The
  // size must be a power of two because Insert wraps with a mask.
  static constexpr int kBits = 12;
  static constexpr uint32_t kSize = 1u << kBits, kEmpty = ~0u;
  uint32_t fKeys[kSize];
};

// The palette for a 24-bit image going to pf8p: its own colours when it has
// at most 256 of them (in order of first appearance), else the 6x6x6 cube.
// Each block of rows lists its own colours in order of first appearance,
// giving up past 256; the lists joined in block order, repeats dropped,
// list the picture's colours in that order.
bool ChoosePalette(const TRaster& aSrc, std::vector<TRGB>& aPalette) {
  const int w = aSrc.Width(), h = aSrc.Height();
  const int rowsPerBlock = MatcherGrain(w);
  // Rounded up so that a shorter last block is counted: 1000 rows in blocks of 262 make (1000 +
  // 261) / 262 = 4 blocks.
  const int blocks = (h + rowsPerBlock - 1) / rowsPerBlock;
  // Each block writes only its own list, so the lists need no lock, and joining them by index
  // gives the same order however the threads ran.
  std::vector<std::vector<uint32_t>> lists(static_cast<size_t>(blocks));
  std::atomic<bool> tooMany{false};
  const TToBGR get = kToBGR[aSrc.PixelFormat()];
  const TRowCtx ctx = SourceCtx(aSrc);
  ParallelFor(0, blocks, 1, [&](int b0, int b1) {
    std::vector<uint8_t> buf(3 * size_t(w));
    for (int b = b0; b < b1; ++b) {
      TColourSet seen;
      std::vector<uint32_t>& list = lists[size_t(b)];
      const int yEnd = std::min(h, (b + 1) * rowsPerBlock);
      for (int y = b * rowsPerBlock; y < yEnd; ++y) {
        // Looked at once a row, so soon after one range meets too many colours the others stop as
        // well. The lists are then incomplete, which does no harm because they are not used.
        if (tooMany.load(std::memory_order_relaxed)) return;
        const uint8_t* p = aSrc.ScanLine(y);
        if (aSrc.PixelFormat() != pf24RGB) {
          get(p, 0, w, buf.data(), ctx);
          p = buf.data();
        }
        for (int x = 0; x < w; ++x, p += 3) {
          const uint32_t key = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
          if (!seen.Insert(key)) continue;
          // The list is full and this colour is new, so it is the 257th.
          if (list.size() == 256) {
            tooMany.store(true, std::memory_order_relaxed);
            return;
          }
          list.push_back(key);
        }
      }
    }
  });
  aPalette.clear();
  if (!tooMany.load()) {
    // Blocks that each stayed within 256 may still exceed it together: two lists of 200 colours
    // can join to 300. The limit is therefore tested again while joining.
    TColourSet seen;
    for (const std::vector<uint32_t>& list : lists)
      for (uint32_t key : list) {
        if (!seen.Insert(key)) continue;
        if (aPalette.size() == 256) {
          tooMany.store(true);
          break;
        }
        aPalette.push_back(RGBOf(key));
      }
  }
  // Reached from either count, so a partly joined palette may be present and is dropped first. The
  // loops nest red, green, blue from the outside in, because FromBGR8p computes the index of an
  // entry as 36 r + 6 g + b.
  if (tooMany.load()) {
    aPalette.clear();
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b)
          aPalette.push_back(TRGB{uint8_t(b * 51), uint8_t(g * 51), uint8_t(r * 51)});
    return false;
  }
  return true;
}

// Clips a copy of (aSX, aSY, aW, aH) at (aDX, aDY) against both sizes.
bool ClipCopy(int aSrcW, int aSrcH, int aDstW, int aDstH, int& aSX, int& aSY, int& aDX, int& aDY,
              int& aW, int& aH) {
  // Works in 64 bits, so neither the negations nor the sums below can overflow for extreme int
  // arguments.
  int64_t sx = aSX, sy = aSY, dx = aDX, dy = aDY, w = aW, h = aH;
  // What is cut from the left of the source must also shift the destination: aSX = -10, aDX = 5,
  // aW = 100 becomes source 0, destination 15, width 90.
  if (sx < 0) {
    dx -= sx;
    w += sx;
    sx = 0;
  }
  if (sy < 0) {
    dy -= sy;
    h += sy;
    sy = 0;
  }
  // dx is negative here, so sx only grows and the earlier test on the source need not be repeated.
  if (dx < 0) {
    sx -= dx;
    w += dx;
    dx = 0;
  }
  if (dy < 0) {
    sy -= dy;
    h += dy;
    dy = 0;
  }
  w = std::min({w, int64_t(aSrcW) - sx, int64_t(aDstW) - dx});
  h = std::min({h, int64_t(aSrcH) - sy, int64_t(aDstH) - dy});
  // Returns before anything is written back, so the caller's values change only when there is
  // something to copy.
  if (w <= 0 || h <= 0) return false;
  aSX = int(sx);
  aSY = int(sy);
  aDX = int(dx);
  aDY = int(dy);
  aW = int(w);
  aH = int(h);
  return true;
}

inline int GetBit(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
// Reads and writes the whole byte, so parallel work on 1-bit pictures is split between rows and
// never within one.
inline void PutBit(uint8_t* row, int x, int v) {
  const uint8_t mask = uint8_t(0x80 >> (x & 7));
  row[x >> 3] = v ? uint8_t(row[x >> 3] | mask) : uint8_t(row[x >> 3] & ~mask);
}

void CopyBits(const uint8_t* src, int sx, uint8_t* dst, int dx, int n) {
  int i = 0;
  // Whole bytes can be copied only when both ends start on a byte boundary. For n = 21 that is 2
  // bytes, and the last 5 pixels go singly so that the destination's bits after them survive.
  if ((sx & 7) == 0 && (dx & 7) == 0) {
    std::memcpy(dst + (dx >> 3), src + (sx >> 3), size_t(n >> 3));
    i = n & ~7;
  }
  for (; i < n; ++i) PutBit(dst, dx + i, GetBit(src, sx + i));
}

// Pattern of one pixel of aFormat for Fill (grey formats take the low byte,
// colour formats the colour).
void FillPattern(TPixelFormat aFormat, uint32_t aValue, uint8_t* aOut) {
  const uint8_t low = uint8_t(aValue);
  switch (aFormat) {
    case pf8p:
    case pf8g:
      aOut[0] = low;
      return;
    case pf16g:
      Store16(aOut, uint16_t(low * 257));
      return;
    case pf32f:
      StoreF(aOut, float(low / 255.0));
      return;
    default:
      break;
  }
  const TRGB c = RGBOf(aValue);
  const uint8_t bgr[3] = {c.b, c.g, c.r};
  // An empty context is enough: the palette format, which would need a matcher, has already
  // returned above.
  TRowCtx ctx;
  kFromBGR[aFormat](bgr, aOut, 0, 1, ctx);
  // FromBGR32 has just put 255 in the fourth byte; here the top byte of the value replaces it.
  if (aFormat == pf32RGB) aOut[3] = uint8_t(aValue >> 24);
}

}  // namespace

// ---- public -----------------------------------------------------------------

void TRaster::GetRow24(int aY, int aX0, int aCount, uint8_t* aOut) const {
  // Leaves aOut untouched when there is nothing to read. The row and the pixel range are not
  // checked against the size, so callers must keep them inside the picture.
  if (IsEmpty() || aCount <= 0) return;
  kToBGR[fPixelFormat](ScanLine(aY), aX0, aCount, aOut, SourceCtx(*this));
}

void TRaster::SetRow24(int aY, int aX0, int aCount, const uint8_t* aIn) {
  if (IsEmpty() || aCount <= 0) return;
  TRowCtx ctx;
  if (fPixelFormat == pf8p) {
    // A new matcher is built for the palette on each call, so writing a row in one call is much
    // cheaper than setting its pixels one at a time.
    TPaletteMatcher m(Palette());
    ctx.matcher = &m;
    kFromBGR[pf8p](aIn, ScanLine(aY), aX0, aCount, ctx);
    return;
  }
  kFromBGR[fPixelFormat](aIn, ScanLine(aY), aX0, aCount, ctx);
}

uint32_t TRaster::GetPixelRGB(int aX, int aY) const {
  // A position outside the picture reads as 0, which a caller cannot tell from black.
  if (IsEmpty() || aX < 0 || aY < 0 || aX >= fWidth || aY >= fHeight) return 0;
  uint8_t p[3];
  GetRow24(aY, aX, 1, p);
  return ToRGB(TRGB{p[0], p[1], p[2]});
}

void TRaster::SetPixelRGB(int aX, int aY, uint32_t aRGB) {
  if (IsEmpty() || aX < 0 || aY < 0 || aX >= fWidth || aY >= fHeight) return;
  const TRGB c = RGBOf(aRGB);
  const uint8_t p[3] = {c.b, c.g, c.r};
  SetRow24(aY, aX, 1, p);
}

void TRaster::Fill(uint32_t aValue) {
  if (IsEmpty()) return;
  // Every byte of a pixel is written, so a shared block need not be copied
  // first (1-bit rows keep undefined bits past the width: those are copied).
  if (fShare.load(std::memory_order_relaxed) != kOwn && BitCount() % 8 == 0 && !Unshare(false))
    throw std::bad_alloc();
  // Every pixel gets the same value, so the flag follows from it without a scan. The low byte is
  // the one FillPattern uses for grey formats.
  if (fIsAlpha) fFull = (aValue & 255) == 255;
  FillRect(0, 0, fWidth - 1, fHeight - 1, aValue);
}

void TRaster::FillRect(int aX1, int aY1, int aX2, int aY2, uint32_t aValue) {
  if (IsEmpty()) return;
  // The corners may come in any order and both belong to the rectangle, hence the + 1 in n. A
  // rectangle wholly outside has its corners crossed by the clipping and is dropped by the test
  // after it.
  if (aX1 > aX2) std::swap(aX1, aX2);
  if (aY1 > aY2) std::swap(aY1, aY2);
  aX1 = std::max(aX1, 0);
  aY1 = std::max(aY1, 0);
  aX2 = std::min(aX2, fWidth - 1);
  aY2 = std::min(aY2, fHeight - 1);
  if (aX1 > aX2 || aY1 > aY2) return;
  const int n = aX2 - aX1 + 1;
  // The first row is written here (which also gives this raster a block of
  // its own), the others copied from it in ranges of rows.
  if (fPixelFormat == pf1g) {
    // Any non-zero value gives white, unlike the 8-bit formats, which look only at the low byte:
    // 0x100 is 1 here but 0 there.
    const int v = aValue != 0;
    const auto fillRow = [&](uint8_t* row) {
      // Single bits up to a byte boundary, then whole bytes, then the remaining bits. Columns 5 to
      // 20 are bits 5..7, byte 1 and bits 16..20. For columns 2 to 4 the first loop does
      // everything, and both the byte count and the last loop come to nothing.
      int x = aX1;
      for (; x <= aX2 && (x & 7); ++x) PutBit(row, x, v);
      const int bytes = (aX2 + 1 - x) >> 3;
      std::memset(row + (x >> 3), v ? 0xFF : 0, size_t(bytes));
      for (x += bytes * 8; x <= aX2; ++x) PutBit(row, x, v);
    };
    fillRow(ScanLine(aY1));
    ParallelFor(aY1 + 1, aY2 + 1, RowGrain((size_t(n) + 7) / 8), [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) fillRow(ScanLine(y));
    });
    return;
  }
  uint8_t pattern[8];
  FillPattern(fPixelFormat, aValue, pattern);
  const size_t bpp = size_t(BitCount() / 8);
  uint8_t* first = ScanLine(aY1) + size_t(aX1) * bpp;
  if (bpp == 1) {
    std::memset(first, pattern[0], size_t(n));
  } else {
    for (int x = 0; x < n; ++x) std::memcpy(first + size_t(x) * bpp, pattern, bpp);
  }
  // The ranges start below the first row, so the row they all copy from is not written while they
  // read it.
  ParallelFor(aY1 + 1, aY2 + 1, RowGrain(size_t(n) * bpp), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      std::memcpy(ScanLine(y) + size_t(aX1) * bpp, first, size_t(n) * bpp);
  });
}

void TRaster::CopyRectTo(TRaster& aDest, int aSrcX, int aSrcY, int aDstX, int aDstY, int aW,
                         int aH) const {
  if (IsEmpty() || aDest.IsEmpty()) return;
  if (!ClipCopy(fWidth, fHeight, aDest.fWidth, aDest.fHeight, aSrcX, aSrcY, aDstX, aDstY, aW, aH))
    return;
  // The copy is a different raster, so the call below does not come back to this branch. If the
  // copy fails, the picture stays as it was.
  if (&aDest == this) {  // overlapping: go through a copy
    TRaster copy;
    if (!copy.Assign(*this)) return;
    copy.CopyRectTo(aDest, aSrcX, aSrcY, aDstX, aDstY, aW, aH);
    return;
  }
  const TPixelFormat df = aDest.fPixelFormat;
  // Gives aDest a block of its own here, before rows are written in ranges.
  (void)aDest.ScanLine(aDstY);
  const TPixelFormat wider =
      PixelFormatBits(df) > PixelFormatBits(fPixelFormat) ? df : fPixelFormat;
  const int grain = Grain(aW, wider);
  // Palette indices mean the same only under equal palettes. With different ones the pixels go
  // through their colours and are matched to aDest's palette further down.
  if (df == fPixelFormat && (df != pf8p || Palette() == aDest.Palette())) {
    if (df == pf1g) {
      ParallelFor(0, aH, grain, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
          CopyBits(ScanLine(aSrcY + y), aSrcX, aDest.ScanLine(aDstY + y), aDstX, aW);
      });
      return;
    }
    const size_t n = ByteOffset(df, aW);
    ParallelFor(0, aH, grain, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        std::memcpy(aDest.ScanLine(aDstY + y) + ByteOffset(df, aDstX),
                    ScanLine(aSrcY + y) + ByteOffset(df, aSrcX), n);
    });
    return;
  }
  if (df == pf1g) {
    // Reduce the piece the way ConvertRaster reduces a whole image.
    TRaster piece, bits;
    if (!piece.Allocate(aW, aH, fPixelFormat)) return;
    // Set before the copy, so that a palette piece passes the equal-palette test and receives its
    // indices unchanged. ConvertRaster then reads the colours from it.
    piece.fPalette = fPalette;
    piece.DefaultDitherMethod = DefaultDitherMethod;
    CopyRectTo(piece, aSrcX, aSrcY, 0, 0, aW, aH);
    // An automatic level is worked out from the piece alone, and an ordered pattern starts at the
    // piece's own corner, not at aDest's.
    if (!ConvertRaster(piece, bits, pf1g)) return;
    bits.CopyRectTo(aDest, 0, 0, aDstX, aDstY, aW, aH);
    return;
  }
  if (const TDirect direct = DirectPath(fPixelFormat, df)) {
    ParallelFor(0, aH, grain, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        direct(ScanLine(aSrcY + y) + ByteOffset(fPixelFormat, aSrcX),
               aDest.ScanLine(aDstY + y) + ByteOffset(df, aDstX), aW);
    });
    return;
  }
  const TRowCtx sctx = SourceCtx(*this);
  // aDest keeps its palette, so each colour is matched to the entries already there; the cube is
  // not used here.
  const TPalette* destPalette = df == pf8p ? &aDest.Palette() : nullptr;
  // A matcher caches what it has looked up: one for each range.
  ParallelFor(0, aH, destPalette ? MatcherGrain(aW) : grain, [&](int y0, int y1) {
    std::unique_ptr<TPaletteMatcher> matcher;
    TRowCtx dctx;
    if (destPalette) {
      matcher = std::make_unique<TPaletteMatcher>(*destPalette);
      dctx.matcher = matcher.get();
    }
    std::vector<uint8_t> buf(3 * size_t(aW));
    for (int y = y0; y < y1; ++y) {
      kToBGR[fPixelFormat](ScanLine(aSrcY + y), aSrcX, aW, buf.data(), sctx);
      kFromBGR[df](buf.data(), aDest.ScanLine(aDstY + y), aDstX, aW, dctx);
    }
  });
}

// The one-channel formats answer from the format alone, without looking at pixels.
bool TRaster::IsGrayScale() const {
  switch (fPixelFormat) {
    case pfNull:
    case pf1g:
    case pf8g:
    case pf16g:
    case pf32f:
      return true;
    case pfCIELab:
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = ScanLine(y);
        for (int x = 0; x < fWidth; ++x, p += 3)
          if (p[1] != 128 || p[2] != 128) return false;
      }
      return true;
    // Compared at full width, because 24-bit rows would hide small differences: 256 and 257 both
    // become 1 there.
    case pf48RGB:
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = ScanLine(y);
        for (int x = 0; x < fWidth; ++x, p += 6)
          if (Load16(p) != Load16(p + 2) || Load16(p) != Load16(p + 4)) return false;
      }
      return true;
    default:
      break;
  }
  // The other formats are judged by their 24-bit colours. For a palette picture only entries that
  // some pixel uses count.
  std::vector<uint8_t> buf(3 * size_t(fWidth));
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* p = ScanLine(y);
    if (fPixelFormat != pf24RGB) {
      GetRow24(y, 0, fWidth, buf.data());
      p = buf.data();
    }
    for (int x = 0; x < fWidth; ++x, p += 3)
      if (p[0] != p[1] || p[0] != p[2]) return false;
  }
  return true;
}

bool TRaster::IsAllBlack() const {
  if (IsEmpty()) return true;
  switch (fPixelFormat) {
    case pf1g: {
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = ScanLine(y);
        // Stops at the width, since the bits after it in the last byte may hold anything.
        for (int x = 0; x < fWidth; ++x)
          if (GetBit(p, x)) return false;
      }
      return true;
    }
    case pf8g:
    case pf16g:
    case pf24RGB:
    case pf48RGB: {
      // In these formats a pixel is black only when its bytes are all zero, so the row can be
      // tested bytewise without decoding samples.
      const size_t n = RowBytes();
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = ScanLine(y);
        for (size_t i = 0; i < n; ++i)
          if (p[i]) return false;
      }
      return true;
    }
    case pf32f:
      // Negative values and NaN count as black, just as Unit turns them into 0 for the
      // conversions.
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = ScanLine(y);
        for (int x = 0; x < fWidth; ++x)
          if (LoadF(p + 4 * size_t(x)) > 0.0f) return false;
      }
      return true;
    case pf32RGB:
      // The fourth byte does not take part in the test.
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = ScanLine(y);
        for (int x = 0; x < fWidth; ++x, p += 4)
          if (p[0] | p[1] | p[2]) return false;
      }
      return true;
    default:
      break;  // palette, CMYK, Lab: black as seen in 24 bits
  }
  std::vector<uint8_t> buf(3 * size_t(fWidth));
  for (int y = 0; y < fHeight; ++y) {
    GetRow24(y, 0, fWidth, buf.data());
    for (uint8_t v : buf)
      if (v) return false;
  }
  return true;
}

bool ConvertRaster(const TRaster& aSrc, TRaster& aDst, TPixelFormat aTo) {
  // Must come first, since the format is used further down as an index into the converter tables.
  if (aTo >= kPixelFormatCount) return false;
  // Converting in place builds the result in a separate raster and swaps it in at the end, so a
  // failure leaves the picture unchanged.
  if (&aSrc == &aDst) {
    TRaster out;
    if (!ConvertRaster(aSrc, out, aTo)) return false;
    aDst.Swap(out);
    return true;
  }
  if (aTo == aSrc.PixelFormat()) return aDst.Assign(aSrc);
  const int w = aSrc.Width(), h = aSrc.Height();
  const TPixelFormat from = aSrc.PixelFormat();
  TRaster out;
  out.SetOrigin(aSrc.Origin());
  out.SetBitAlignment(aSrc.BitAlignment());
  // The result has no pixels, only the origin, alignment and attributes of the source.
  if (aTo == pfNull || aSrc.IsEmpty()) {
    CopyAttributes(aSrc, out);
    aDst.Swap(out);
    return true;
  }
  // The alpha copy is made first: past it nothing can fail.
  std::unique_ptr<TRaster> alpha;
  if (aSrc.fAlpha) {
    alpha = std::make_unique<TRaster>();
    if (!alpha->Assign(*aSrc.fAlpha)) return false;
  }

  // A target that already has the result's layout is written in place, so
  // repeated conversions do not fault in fresh pages every time.
  // Every pixel is written, so a block aDst shares is swapped for a fresh
  // one rather than copied.
  const bool reuse = aTo != pf1g && aDst.Width() == w && aDst.Height() == h &&
                     aDst.PixelFormat() == aTo && aDst.Origin() == aSrc.Origin() &&
                     aDst.BitAlignment() == aSrc.BitAlignment() && aDst.Unshare(false);
  // Rows are written to target in either case. Without reuse, aDst is not touched until the swap
  // at the end, so a failed allocation leaves it as it was.
  TRaster& target = reuse ? aDst : out;
  if (aTo == pf1g) {
    const TRaster* s24 = &aSrc;
    TRaster tmp;
    // The automatic level and the reduction each read every row, so the picture is converted once
    // here instead of twice.
    if (from != pf24RGB) {
      if (!ConvertRaster(aSrc, tmp, pf24RGB)) return false;
      s24 = &tmp;
    }
    const bool ok = aSrc.DefaultDitherMethod == dmOrdered
                        ? OrderedDitherTo1Bit(*s24, out)
                        : ThresholdTo1Bit(*s24, out, AutoThresholdLevel(*s24));
    if (!ok) return false;
  } else {
    if (!reuse && !out.Allocate(w, h, aTo)) return false;
    std::vector<TRGB> palette;
    bool cube = false;
    if (aTo == pf8p) {
      // When the picture's own colours fit, each pixel's colour is itself a palette entry and a
      // matcher finds it. With the cube the index is computed and no matcher is built.
      cube = !ChoosePalette(aSrc, palette);
      target.SetPalette(palette.data(), int(palette.size()));
    }
    const TRowCtx sctx = SourceCtx(aSrc);
    const TDirect direct = DirectPath(from, aTo);
    const TToBGR get = kToBGR[from];
    const TFromBGR put = kFromBGR[aTo];
    const bool matching = aTo == pf8p && !cube;
    const TPixelFormat wider = PixelFormatBits(aTo) > PixelFormatBits(from) ? aTo : from;
    // Each range has its own scratch row and, into a palette, its own
    // matcher (a matcher caches what it has looked up).
    ParallelFor(0, h, matching ? MatcherGrain(w) : Grain(w, wider), [&](int y0, int y1) {
      TRowCtx dctx;
      dctx.cube = cube;
      std::unique_ptr<TPaletteMatcher> matcher;
      if (matching) {
        matcher = std::make_unique<TPaletteMatcher>(palette);
        dctx.matcher = matcher.get();
      }
      // Needed only for two steps, when neither side is 24-bit and no direct path exists;
      // otherwise rows go straight from source to target and the buffer stays empty.
      std::vector<uint8_t> buf(from != pf24RGB && aTo != pf24RGB && !direct ? 3 * size_t(w) : 0);
      for (int y = y0; y < y1; ++y) {
        const uint8_t* s = aSrc.ScanLine(y);
        uint8_t* d = target.ScanLine(y);
        if (direct) {
          direct(s, d, w);
        } else if (from == pf24RGB) {
          put(s, d, 0, w, dctx);
        } else if (aTo == pf24RGB) {
          get(s, 0, w, d, sctx);
        } else {
          get(s, 0, w, buf.data(), sctx);
          put(buf.data(), d, 0, w, dctx);
        }
      }
    });
  }
  // Assigned even when null, so a reused aDst loses an alpha channel it had before.
  target.fAlpha = std::move(alpha);
  target.fIsAlpha = false;
  target.fFull = false;
  // The result takes the source's attributes, while the 1-bit functions called directly let the
  // destination keep its own.
  CopyAttributes(aSrc, target);
  if (!reuse) aDst.Swap(out);
  return true;
}
