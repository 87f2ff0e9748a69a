// Format conversion: every pair against a per-pixel transcription of its
// definition, round trips of the lossless pairs, and known colour values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "common/testutil.h"
#include "core/bilevel.h"
#include "core/raster.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// Holds ConvertRaster to reference conversions written out pixel by pixel. Ref24 reads a pixel of
// a source as 24-bit colour and RefFrom24 turns that colour into the target's bytes, so most pairs
// are checked through 24 bits. Pairs among the 16-bit, float and 48-bit formats go through
// RefDirect instead, which keeps their precision, and 1-bit targets through RefBits. CIELab has no
// reference here and is checked by known values and by comparing routes. Multi-byte samples are in
// the machine's own byte order.
constexpr TPixelFormat kFormats[] = {pf1g,  pf8p,   pf8g,    pf16g,    pf24RGB,
                                     pf32f, pfCMYK, pf48RGB, pfCIELab, pf32RGB};

// Copies the bytes, since a pointer into a byte row may not be aligned for a 16-bit read.
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
float F32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
// NaN fails the first comparison and so becomes 0.
double Clamp01(float f) { return f > 0 ? (f < 1 ? double(f) : 1.0) : 0.0; }

// A source image of format f with content that exercises it.
void MakeSource(TRaster& r, TPixelFormat f, int w, int h, uint32_t seed) {
  RandomImage(r, w, h, seed, f);
  // The random bytes stay as indices and run to 255, past the 200 colours set here, so the lookup
  // beyond the palette's end is tested too.
  if (f == pf8p) {
    std::mt19937 rng(seed);
    std::vector<TRGB> pal(200);
    for (TRGB& c : pal) c = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    r.SetPalette(pal.data(), 200);  // indices 200..255 read as black
  }
}

// The pixel as 24-bit, by the definitions.
TRGB Ref24(const TRaster& r, int x, int y) {
  const uint8_t* row = r.ScanLine(y);
  // nearbyint rounds halves to the even neighbour in the default rounding mode, so 127.5 gives 128
  // and 126.5 gives 126.
  auto round8 = [](double v) { return uint8_t(std::nearbyint(v)); };
  switch (r.PixelFormat()) {
    case pf1g: {
      const uint8_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      return {v, v, v};
    }
    case pf8p:
      return r.GetPaletteColor(row[x]);
    case pf8g:
      return {row[x], row[x], row[x]};
    case pf16g: {
      // 65535 / 257 is exactly 255, so white stays white; 32768 / 257 is about 127.502 and gives
      // 128.
      const uint8_t v = round8(U16(row + 2 * x) / 257.0);
      return {v, v, v};
    }
    case pf24RGB:
      return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case pf32f: {
      const uint8_t v = round8(Clamp01(F32(row + 4 * x)) * 255);
      return {v, v, v};
    }
    case pfCMYK: {
      const uint8_t* p = row + 4 * x;
      // Ink and black each let through their share of the light. Inks 0, 128, 191 with black 127
      // give red 128, green 127 * 128 / 255 = 64 and blue 64 * 128 / 255 = 32. Yellow holds back
      // blue, so the inks are read in reverse to fill TRGB from blue on.
      auto ch = [&](int ink) { return round8((255 - ink) * (255 - p[3]) / 255.0); };
      return {ch(p[2]), ch(p[1]), ch(p[0])};
    }
    case pf48RGB: {
      const uint8_t* p = row + 6 * x;
      return {round8(U16(p) / 257.0), round8(U16(p + 2) / 257.0), round8(U16(p + 4) / 257.0)};
    }
    case pf32RGB:
      return {row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    default:
      // Lab ends up here, so a test that asks for it fails instead of comparing against black.
      ADD_FAILURE() << "no reference for " << PixelFormatName(r.PixelFormat());
      return {};
  }
}

// The expected bytes of a pixel of format f made from 24-bit c.
std::vector<uint8_t> RefFrom24(TPixelFormat f, TRGB c) {
  std::vector<uint8_t> out;
  auto put16 = [&](unsigned v) {
    uint16_t s = uint16_t(v);
    out.insert(out.end(), (uint8_t*)&s, (uint8_t*)&s + 2);
  };
  switch (f) {
    case pf8g:
      // The weights add up to 100, so white stays 255. The division truncates: pure red is 5355 /
      // 100 = 53.
      out.push_back(uint8_t((c.r * 21 + c.g * 71 + c.b * 8) / 100));
      break;
    case pf16g:
      // Widening comes before weighting and keeps what the 8-bit grey drops: pure red gives 13762,
      // not 53 * 257 = 13621.
      put16((c.r * 257 * 21 + c.g * 257 * 71 + c.b * 257 * 8) / 100);
      break;
    case pf24RGB:
      out = {c.b, c.g, c.r};
      break;
    case pf32f: {
      // 25500 is 255 * 100, so both scales go in a single division and no 8-bit grey is rounded on
      // the way.
      const float v = float((c.r * 21 + c.g * 71 + c.b * 8) / 25500.0);
      out.resize(4);
      std::memcpy(out.data(), &v, 4);
      break;
    }
    case pfCMYK: {
      const int m = std::max({c.r, c.g, c.b});
      // Black has no brightest channel to divide by, so it is pure black ink.
      if (m == 0) {
        out = {0, 0, 0, 255};
        break;
      }
      // Ink is measured against the brightest channel, which black ink alone accounts for. For
      // 0x804020 m is 128: cyan 0, magenta 127.5 rounded to 128, yellow 191.25 rounded to 191,
      // black 127.
      auto ink = [&](int ch) { return uint8_t(std::nearbyint((m - ch) * 255.0 / m)); };
      out = {ink(c.r), ink(c.g), ink(c.b), uint8_t(255 - m)};
      break;
    }
    case pf48RGB:
      put16(c.b * 257);
      put16(c.g * 257);
      put16(c.r * 257);
      break;
    case pf32RGB:
      out = {c.b, c.g, c.r, 255};
      break;
    default:
      ADD_FAILURE() << "no reference for " << PixelFormatName(f);
  }
  return out;
}

// The 16-bit/float/48-bit pairs that keep their precision.
bool Direct(TPixelFormat a, TPixelFormat b) {
  // Grey, float and 48-bit hold more than 8 bits a channel, so going through 24 bits would lose
  // some of it.
  auto hi = [](TPixelFormat f) { return f == pf16g || f == pf32f || f == pf48RGB; };
  return hi(a) && hi(b) && a != b;
}
// Reads the source both as a grey in 0..1 and as three 16-bit channels, then writes whichever the
// target needs. It is meant for pairs that Direct accepts; any other target gives an empty result.
std::vector<uint8_t> RefDirect(const TRaster& s, int x, int y, TPixelFormat to) {
  const uint8_t* row = s.ScanLine(y);
  double unit = 0;  // grey 0..1, or the three 16-bit channels
  unsigned ch[3] = {0, 0, 0};
  switch (s.PixelFormat()) {
    case pf16g:
      ch[0] = ch[1] = ch[2] = U16(row + 2 * x);
      unit = ch[0] / 65535.0;
      break;
    case pf32f:
      unit = Clamp01(F32(row + 4 * x));
      // The clamp comes first, so random or out-of-range floats cannot overflow the 16 bits; 0.5
      // becomes 32767.5 and rounds to 32768.
      ch[0] = ch[1] = ch[2] = unsigned(std::nearbyint(unit * 65535));
      break;
    case pf48RGB:
      for (int c = 0; c < 3; ++c) ch[c] = U16(row + 6 * x + 2 * c);
      // 6553500 is 65535 * 100. Channel 2 is red, as the rows store blue first.
      unit = (ch[2] * 21 + ch[1] * 71 + ch[0] * 8) / 6553500.0;
      break;
    default:
      break;
  }
  std::vector<uint8_t> out;
  auto put16 = [&](unsigned v) {
    uint16_t q = uint16_t(v);
    out.insert(out.end(), (uint8_t*)&q, (uint8_t*)&q + 2);
  };
  // For grey and float sources the three channels are equal, so any one is the grey; only 48-bit
  // colour needs weighting.
  if (to == pf16g)
    put16(s.PixelFormat() == pf48RGB ? (ch[2] * 21 + ch[1] * 71 + ch[0] * 8) / 100 : ch[0]);
  if (to == pf48RGB)
    for (unsigned c : ch) put16(c);
  if (to == pf32f) {
    const float v = float(unit);
    out.resize(4);
    std::memcpy(out.data(), &v, 4);
  }
  return out;
}

// pf1g by the automatic level (the default dither method).
std::vector<int> RefBits(const TRaster& s24) {
  const int w = s24.Width(), h = s24.Height();
  uint64_t sum[3] = {0, 0, 0};
  for (int y = 0; y < h; ++y) {
    uint64_t row[3] = {0, 0, 0};
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[c] += s24.ScanLine(y)[3 * x + c];
    // Truncated per row here, then over the rows and once more in the grey below; one mean over
    // all pixels could give another level.
    for (int c = 0; c < 3; ++c) sum[c] += row[c] / w;
  }
  const int level = int((sum[2] / h * 21 + sum[1] / h * 71 + sum[0] / h * 8) / 100);
  std::vector<int> bits;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = s24.ScanLine(y) + 3 * x;
      // A pixel exactly at the level is white.
      bits.push_back((p[2] * 21 + p[1] * 71 + p[0] * 8) / 100 >= level);
    }
  return bits;
}

TEST(ConvertRaster, EveryPairMatchesItsDefinition) {
  for (TPixelFormat from : kFormats) {
    for (TPixelFormat to : kFormats) {
      // Nine formats remain without Lab, which makes 72 ordered pairs, each run with both origins.
      if (from == to || from == pfCIELab || to == pfCIELab) continue;  // Lab: below
      for (TRasterOrigin origin : {orTOPLEFT, orBOTTOMLEFT}) {
        SCOPED_TRACE(std::string(PixelFormatName(from)) + " -> " + PixelFormatName(to) +
                     (origin == orTOPLEFT ? " top-down" : " bottom-up"));
        TRaster src, dst;
        // The seed depends on the pair but not on the origin, so both origins convert the same
        // content.
        MakeSource(src, from, 7, 5, 100 + from * 16 + to);
        src.SetOrigin(origin);
        // A single marked alpha value, to show that the channel is carried over and keeps its
        // place.
        src.AlphaChannel()->ScanLine(1)[2] = 33;
        ASSERT_TRUE(ConvertRaster(src, dst, to));
        ASSERT_EQ(dst.PixelFormat(), to);
        ASSERT_EQ(dst.Width(), 7);
        ASSERT_EQ(dst.Height(), 5);
        EXPECT_EQ(dst.Origin(), origin);
        ASSERT_TRUE(dst.HasAlphaChannel());
        EXPECT_EQ(dst.AlphaChannel()->ScanLine(1)[2], 33);
        if (to == pf1g) {
          // The 1-bit level is defined on 24-bit colour, so the source is first rebuilt from its
          // reference pixels.
          TRaster s24(7, 5, pf24RGB);
          for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) s24.SetPixelRGB(x, y, ToRGB(Ref24(src, x, y)));
          const std::vector<int> bits = RefBits(s24);
          for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
              ASSERT_EQ((dst.ScanLine(y)[x / 8] >> (7 - x % 8)) & 1, bits[size_t(y * 7 + x)])
                  << x << "," << y;
          continue;
        }
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 7; ++x) {
            // The order of the palette is not fixed, so the colours are compared and not the index
            // bytes.
            if (to == pf8p) {  // 35 pixels: the palette holds every colour exactly
              ASSERT_EQ(dst.GetPaletteColor(dst.ScanLine(y)[x]), Ref24(src, x, y)) << x << "," << y;
              continue;
            }
            const std::vector<uint8_t> want =
                Direct(from, to) ? RefDirect(src, x, y, to) : RefFrom24(to, Ref24(src, x, y));
            // Whole bytes, because the 1-bit case has already left the loop.
            const size_t bpp = size_t(PixelFormatBits(to) / 8);
            // Checked before the memcmp, which would otherwise read past the end of a short
            // reference.
            ASSERT_EQ(want.size(), bpp);
            ASSERT_EQ(std::memcmp(dst.ScanLine(y) + bpp * x, want.data(), bpp), 0) << x << "," << y;
          }
      }
    }
  }
}

TEST(ConvertRaster, LosslessPairsRoundTrip) {
  struct Case {
    TPixelFormat a, b;
  };
  const Case cases[] = {
      {pf8g, pf24RGB}, {pf8g, pf16g},      {pf8g, pf32f},      {pf8g, pf48RGB},   {pf16g, pf48RGB},
      {pf16g, pf32f},  {pf24RGB, pf48RGB}, {pf24RGB, pf32RGB}, {pf24RGB, pfCMYK}, {pf24RGB, pf8p},
      {pf1g, pf24RGB}, {pf1g, pf8g},       {pf1g, pf8p},       {pf1g, pf16g},     {pf1g, pfCMYK},
      {pf8g, pfCMYK},  {pf8g, pfCIELab},
  };
  for (const Case& c : cases) {
    for (TRasterOrigin origin : {orTOPLEFT, orBOTTOMLEFT}) {
      SCOPED_TRACE(std::string(PixelFormatName(c.a)) + " <-> " + PixelFormatName(c.b));
      TRaster a, b, back;
      // Random content matters for pf1g, which comes back through the automatic level: with black
      // and white mixed the level lies between them, while an image of black alone would have
      // level 0 and turn white. The small size matters for pf8p, as 35 pixels cannot exceed 256
      // colours.
      MakeSource(a, c.a, 7, 5, 7 + c.a * 11 + c.b);
      a.SetOrigin(origin);
      ASSERT_TRUE(ConvertRaster(a, b, c.b));
      ASSERT_TRUE(ConvertRaster(b, back, c.a));
      if (c.a == pf8g && c.b == pfCIELab) {  // greys stay neutral, within one step
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 7; ++x) {
            EXPECT_EQ(b.ScanLine(y)[3 * x + 1], 128);
            EXPECT_EQ(b.ScanLine(y)[3 * x + 2], 128);
            EXPECT_NEAR(back.ScanLine(y)[x], a.ScanLine(y)[x], 1);
          }
        continue;
      }
      std::string why;
      EXPECT_TRUE(SamePixels(a, back, &why)) << why;
    }
  }
  // CMYK keeps every 24-bit colour exactly.
  TRaster all(4096, 4096, pf24RGB), cmyk, back;
  // 4096 * 4096 is 2^24, so each 24-bit value appears exactly once.
  for (int y = 0; y < 4096; ++y)
    for (int x = 0; x < 4096; ++x) {
      const uint32_t v = uint32_t(y) * 4096 + uint32_t(x);
      std::memcpy(all.ScanLine(y) + 3 * x, &v, 3);
    }
  ASSERT_TRUE(ConvertRaster(all, cmyk, pfCMYK));
  ASSERT_TRUE(ConvertRaster(cmyk, back, pf24RGB));
  EXPECT_TRUE(SamePixels(all, back));
}

TEST(ConvertRaster, KnownCIELabAndCMYKValues) {
  struct Case {
    uint32_t rgb;
    uint8_t L, a, b;
    uint8_t c, m, y, k;
  };
  // Lab (D65, sRGB): L * 255 / 100, a + 128, b + 128, rounded.
  const Case cases[] = {
      {0xFFFFFF, 255, 128, 128, 0, 0, 0, 0},      {0x000000, 0, 128, 128, 0, 0, 0, 255},
      {0xFF0000, 136, 208, 195, 0, 255, 255, 0},   // L 53.24, a 80.09, b 67.20
      {0x00FF00, 224, 42, 211, 255, 0, 255, 0},    // L 87.73, a -86.18, b 83.18
      {0x0000FF, 82, 207, 20, 255, 255, 0, 0},     // L 32.30, a 79.19, b -107.86
      {0x808080, 137, 128, 128, 0, 0, 0, 127},     // L 53.59
      {0x804020, 89, 153, 159, 0, 128, 191, 127},  // L 34.72, a 25.00, b 31.37,
  };
  // One pixel per case, so column i of every converted row belongs to cases[i].
  TRaster src(int(std::size(cases)), 1, pf24RGB);
  for (size_t i = 0; i < std::size(cases); ++i) src.SetPixelRGB(int(i), 0, cases[i].rgb);
  TRaster lab, cmyk, back;
  ASSERT_TRUE(ConvertRaster(src, lab, pfCIELab));
  ASSERT_TRUE(ConvertRaster(src, cmyk, pfCMYK));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const uint8_t* l = lab.ScanLine(0) + 3 * i;
    EXPECT_EQ(l[0], cases[i].L);
    EXPECT_EQ(l[1], cases[i].a);
    EXPECT_EQ(l[2], cases[i].b);
    const uint8_t* k = cmyk.ScanLine(0) + 4 * i;
    EXPECT_EQ(k[0], cases[i].c);
    EXPECT_EQ(k[1], cases[i].m);
    EXPECT_EQ(k[2], cases[i].y);
    EXPECT_EQ(k[3], cases[i].k);
  }
  // Back from Lab within the 8-bit steps: greys exactly; in saturated green
  // one whole step of a or b moves the near-zero channels several levels.
  ASSERT_TRUE(ConvertRaster(lab, back, pf24RGB));
  // Indexed like cases: entry 3 is the saturated green, with the widest allowance.
  const int tolerance[] = {0, 0, 2, 8, 2, 0, 2};
  for (int i = 0; i < src.Width(); ++i)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(back.ScanLine(0)[3 * i + c], src.ScanLine(0)[3 * i + c], tolerance[i]) << i;
  // Lab to and from the other formats goes through the same 24-bit colours.
  TRaster g;
  RandomImage(g, 7, 5, 4);
  for (TPixelFormat f : kFormats) {
    if (f == pfCIELab || f == pf1g || f == pf8p) continue;
    SCOPED_TRACE(PixelFormatName(f));
    TRaster viaHub, direct, lab2, lab24;
    ASSERT_TRUE(ConvertRaster(lab, direct, f));
    // back already holds the Lab pixels as 24-bit colours, so this is the second leg of the
    // two-step route.
    ASSERT_TRUE(ConvertRaster(back, viaHub, f));
    EXPECT_TRUE(SamePixels(direct, viaHub));
    ASSERT_TRUE(ConvertRaster(g, lab24, f));  // g as f
    // The other direction: lab24 holds g in format f, and converting it straight to Lab must equal
    // going through 24 bits first, even where f carries more precision.
    ASSERT_TRUE(ConvertRaster(lab24, lab2, pfCIELab));
    TRaster g24, lab3;
    ASSERT_TRUE(ConvertRaster(lab24, g24, pf24RGB));
    ASSERT_TRUE(ConvertRaster(g24, lab3, pfCIELab));
    EXPECT_TRUE(SamePixels(lab2, lab3));
  }
}

TEST(ConvertRaster, GreyRowMatchesGreyOfAtEveryWidth) {
  std::mt19937 rng(12);
  // One byte more than the widest row, as a guard behind the last grey.
  std::vector<uint8_t> px(3 * 100), grey(101);
  for (uint8_t& v : px) v = uint8_t(rng());
  // The weighted sum reaches 25500 here and must still give 255.
  px[0] = px[1] = px[2] = 255;  // the largest sum
  // Every length up to 100 covers the full vector steps and each possible remainder; 0 must write
  // nothing.
  for (size_t n = 0; n <= 100; ++n) {
    // Refilled each time, so greys left from the previous width cannot pass for new ones.
    grey.assign(101, 7);
    GreyOfRow(px.data(), grey.data(), n);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(grey[i], GreyOf(px[3 * i + 2], px[3 * i + 1], px[3 * i])) << n << " " << i;
    EXPECT_EQ(grey[n], 7) << "wrote past " << n;
  }
}

TEST(ConvertRaster, ManyColoursGoToTheNearestCubeEntry) {
  TRaster src, dst;
  RandomImage(src, 31, 17, 77);  // far more than 256 colours
  ASSERT_TRUE(ConvertRaster(src, dst, pf8p));
  // The cube has six levels per channel, 51 apart: 25 goes to 0 and 26 to 51. As 51 is odd, no
  // whole value lies halfway, so ties cannot occur.
  auto level = [](int v) {
    int best = 0;
    for (int k = 0; k < 6; ++k)
      if (std::abs(k * 51 - v) < std::abs(best * 51 - v)) best = k;
    return uint8_t(best * 51);
  };
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 31; ++x) {
      const uint8_t* p = src.ScanLine(y) + 3 * x;
      // The levels are independent per channel, so the nearest level of each gives the nearest
      // entry of the cube.
      ASSERT_EQ(dst.GetPaletteColor(dst.ScanLine(y)[x]),
                (TRGB{level(p[0]), level(p[1]), level(p[2])}));
    }
}

TEST(ConvertRaster, ErrorsAndInPlace) {
  TRaster src, dst;
  RandomImage(src, 7, 5, 1);
  dst.Allocate(2, 2, pf8g);
  // An unknown format must be refused before the target is touched, so dst keeps its 2 x 2 size.
  EXPECT_FALSE(ConvertRaster(src, dst, TPixelFormat(99)));
  EXPECT_EQ(dst.Width(), 2);
  {
    const uint64_t saved = GetMaxRasterBytes();
    // That is 105 bytes, while 48-bit pixels need at least 210.
    SetMaxRasterBytes(7 * 5 * 3);  // enough for src, not for pf48RGB
    EXPECT_FALSE(ConvertRaster(src, dst, pf48RGB));
    SetMaxRasterBytes(saved);
  }
  EXPECT_EQ(dst.PixelFormat(), pf8g);
  // SetPixelFormat converts in place; CopyAndConvertFormat keeps the target's format.
  TRaster r(src);
  ASSERT_TRUE(r.SetPixelFormat(pf48RGB));
  // Widening multiplies by 257 and narrowing divides by it, so the way back is exact.
  ASSERT_TRUE(r.SetPixelFormat(pf24RGB));
  EXPECT_TRUE(SamePixels(r, src));
  TRaster grey(1, 1, pf8g);
  ASSERT_TRUE(grey.CopyAndConvertFormat(src));
  EXPECT_EQ(grey.PixelFormat(), pf8g);
  EXPECT_EQ(grey.Width(), 7);
  // Pixel 4 starts at byte 12 with blue; GreyOf wants red first, hence 14, 13, 12.
  EXPECT_EQ(grey.ScanLine(3)[4],
            GreyOf(src.ScanLine(3)[14], src.ScanLine(3)[13], src.ScanLine(3)[12]));
  TRaster none;
  // An empty raster has no format of its own to keep, so it takes the source's.
  ASSERT_TRUE(none.CopyAndConvertFormat(src));
  EXPECT_TRUE(SamePixels(none, src));
  // A target that already has the layout is written in place, alpha and all.
  TRaster target(7, 5, pf8g), fresh;
  target.Fill(3);
  target.AlphaChannel()->Fill(1);
  const uint8_t* buffer = target.ScanLine(0);
  ASSERT_TRUE(ConvertRaster(src, target, pf8g));
  ASSERT_TRUE(ConvertRaster(src, fresh, pf8g));
  // The same address shows that the pixels were not reallocated.
  EXPECT_EQ(target.ScanLine(0), buffer);
  EXPECT_TRUE(SamePixels(target, fresh));
  // src has no alpha channel, so the one the target had must go, or it would describe the old
  // picture.
  EXPECT_FALSE(target.HasAlphaChannel());
  EXPECT_FALSE(target.IsAlpha());
  // Empty sources give empty results.
  TRaster empty;
  // An empty source counts as success and still replaces what dst held.
  EXPECT_TRUE(ConvertRaster(empty, dst, pf24RGB));
  EXPECT_TRUE(dst.IsEmpty());
}

TEST(ConvertRaster, PixelAccessMatchesConversion) {
  for (TPixelFormat f : kFormats) {
    SCOPED_TRACE(PixelFormatName(f));
    TRaster src, as24;
    MakeSource(src, f, 7, 5, 3);
    ASSERT_TRUE(ConvertRaster(src, as24, pf24RGB));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) ASSERT_EQ(src.GetPixelRGB(x, y), as24.GetPixelRGB(x, y));
    // Outside the picture a read gives 0, on either side.
    EXPECT_EQ(src.GetPixelRGB(7, 0), 0u);
    EXPECT_EQ(src.GetPixelRGB(-1, 0), 0u);
  }
  TRaster bits(9, 1, pf1g);
  bits.Fill(0);
  // Nine pixels put x = 8 in the first bit of the second byte and x = 7 in the last bit of the
  // first, on both sides of the byte boundary and of the grey limit.
  bits.SetPixelRGB(8, 0, 0x808080);  // grey 128: white
  bits.SetPixelRGB(7, 0, 0x7F7F7F);
  EXPECT_EQ(bits.GetPixelRGB(8, 0), 0xFFFFFFu);
  EXPECT_EQ(bits.GetPixelRGB(7, 0), 0u);
  // Bit 9 still lies within the second byte, so the check has to go by the width and not by the
  // bytes of the row.
  bits.SetPixelRGB(9, 0, 0xFFFFFF);  // outside: ignored
}

}  // namespace
