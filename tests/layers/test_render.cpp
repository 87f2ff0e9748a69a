// RenderToRaster: nearest mapping, clipping, opacity, alpha, which source
// formats apply the blend operation, and which side of a shared block it
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/testutil.h"
#include "core/raster.h"
#include "layers/blend.h"
#include "layers/render.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// Nearest mapping by the definition, for a destination fully inside.
uint32_t Mapped(const TRaster& src, int sx0, int sy0, int sw, int sh, int dw, int dh, int i,
                int j) {
  const int x = std::clamp(sx0 + int(int64_t(i) * sw / dw), 0, src.Width() - 1);
  const int y = std::clamp(sy0 + int(int64_t(j) * sh / dh), 0, src.Height() - 1);
  return src.GetPixelRGB(x, y);
}

TEST(RenderToRaster, NearestMappingByTruncation) {
  struct Case {
    int sx, sy, sw, sh, dx, dy, dw, dh;
  };
  const Case cases[] = {
      {0, 0, 3, 2, 1, 1, 7, 5},  // enlarge
      {0, 0, 7, 5, 0, 0, 3, 2},  // shrink
      {2, 1, 4, 3, 0, 0, 9, 4},  // part of the source
      {5, 3, 6, 6, 1, 0, 5, 5},  // source rectangle past the bitmap: clamped
      {0, 0, 7, 5, 0, 0, 7, 5},  // 1:1
  };
  for (TPixelFormat f : {pf24RGB, pf8g, pf1g, pf8p, pf32RGB, pf48RGB}) {
    for (TRasterOrigin o : {orTOPLEFT, orBOTTOMLEFT}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(PixelFormatName(f)) + " case " + std::to_string(&c - cases));
        TRaster src, dst;
        RandomImage(src, 7, 5, 60 + f, f);
        src.SetOrigin(o);
        RandomImage(dst, 10, 6, 61);
        const TRaster before(dst);
        RenderToRaster(src, dst, c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh, blNormal, 255,
                       false);
        for (int y = 0; y < 6; ++y)
          for (int x = 0; x < 10; ++x) {
            const bool in = x >= c.dx && x < c.dx + c.dw && y >= c.dy && y < c.dy + c.dh;
            const uint32_t want =
                in ? Mapped(src, c.sx, c.sy, c.sw, c.sh, c.dw, c.dh, x - c.dx, y - c.dy)
                   : before.GetPixelRGB(x, y);
            ASSERT_EQ(dst.GetPixelRGB(x, y), want) << x << "," << y;
          }
      }
    }
  }
}

TEST(RenderToRaster, ClipsWithTheSourceCutInProportion) {
  TRaster src;
  RandomImage(src, 8, 8, 70);
  // 1:1 at (-2, -1): destination (0, 0) shows source (2, 1).
  TRaster dst(3, 3, pf24RGB);
  dst.Fill(0);
  RenderToRaster(src, dst, -2, -1, 8, 8, 0, 0, 8, 8, blNormal, 255, false);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) ASSERT_EQ(dst.GetPixelRGB(x, y), src.GetPixelRGB(x + 2, y + 1));
  // Doubled at x = -3 into a 4-wide destination: the cut is 3 * 4 / 8 = 1
  // source column, leaving 3 source columns for 5 destination columns, and
  // the overhang of 1 cuts 1 * 3 / 5 = 0 more: columns 1 + j * 3 / 4.
  TRaster wide(4, 1, pf24RGB);
  wide.Fill(0);
  RenderToRaster(src, wide, -3, 0, 8, 1, 0, 0, 4, 1, blNormal, 255, false);
  const int cols[4] = {1, 1, 2, 3};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(wide.GetPixelRGB(j, 0), src.GetPixelRGB(cols[j], 0)) << j;
  // Nothing happens for empty rectangles or a destination entirely outside.
  TRaster untouched(4, 4, pf24RGB);
  untouched.Fill(0x123456);
  const TRaster before(untouched);
  RenderToRaster(src, untouched, 0, 0, 0, 4, 0, 0, 8, 8, blNormal, 255, false);
  RenderToRaster(src, untouched, 0, 0, 4, 4, 0, 0, 8, -1, blNormal, 255, false);
  RenderToRaster(src, untouched, 4, 0, 4, 4, 0, 0, 8, 8, blNormal, 255, false);
  RenderToRaster(src, untouched, -4, 0, 4, 4, 0, 0, 8, 8, blNormal, 255, false);
  RenderToRaster(src, untouched, 0, -9, 4, 9, 0, 0, 8, 8, blNormal, 255, false);
  RenderToRaster(src, untouched, 0, 0, 4, 4, 0, 0, 8, 8, blNormal, 0, false);
  EXPECT_TRUE(SamePixels(untouched, before));
  // A destination that is not 24-bit is left alone.
  TRaster grey(4, 4, pf8g);
  grey.Fill(9);
  RenderToRaster(src, grey, 0, 0, 4, 4, 0, 0, 4, 4, blNormal, 255, false);
  EXPECT_EQ(grey.ScanLine(3)[3], 9);
}

TEST(RenderToRaster, OpacityMixesWithTheFloorRule) {
  TRaster white(2, 2, pf24RGB), dst(2, 2, pf24RGB);
  white.Fill(0xFFFFFF);
  dst.Fill(0);
  RenderToRaster(white, dst, 0, 0, 2, 2, 0, 0, 2, 2, blNormal, 128, false);
  EXPECT_EQ(dst.GetPixelRGB(1, 1), 0x7F7F7Fu);  // 0 + floor(255 * 128 / 256)
  dst.Fill(0xFFFFFF);
  TRaster black(2, 2, pf24RGB);
  black.Fill(0);
  RenderToRaster(black, dst, 0, 0, 2, 2, 0, 0, 2, 2, blNormal, 128, false);
  EXPECT_EQ(dst.GetPixelRGB(0, 0), 0x7F7F7Fu);  // 255 + floor(-127.5) = 127
}

TEST(RenderToRaster, OnlyColourSourcesApplyTheOperation) {
  // Source 200 over destination 100 with MIN: colour sources give 100, the
  // others draw 200 as Normal.
  struct Case {
    TPixelFormat f;
    bool applies;
  };
  const Case cases[] = {{pf24RGB, true}, {pf32RGB, true}, {pf48RGB, true}, {pf8g, false},
                        {pf8p, false},   {pf16g, false},  {pfCMYK, false}, {pf32f, false}};
  for (const Case& c : cases) {
    for (int t : {255, 200}) {
      SCOPED_TRACE(std::string(PixelFormatName(c.f)) + " t=" + std::to_string(t));
      TRaster src(3, 2, c.f), dst(3, 2, pf24RGB);
      src.Fill(c.f == pf8g || c.f == pf16g || c.f == pf32f || c.f == pf8p ? 200 : 0xC8C8C8);
      dst.Fill(0x646464);
      RenderToRaster(src, dst, 0, 0, 3, 2, 0, 0, 3, 2, blMIN, t, false);
      // Normal at 255 copies 200; at 200 it mixes to 100 + floor(100 * 200 / 256).
      const int want = c.applies ? 100 : t == 255 ? 200 : 100 + (100 * t >> 8);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) ASSERT_EQ(dst.ScanLine(y)[3 * x + 1], want) << x << "," << y;
    }
  }
  // pf1g draws 0 as black and 1 as white, whatever its palette says.
  TRaster bits(9, 1, pf1g), dst(9, 1, pf24RGB);
  bits.Fill(0);
  bits.SetPixelRGB(8, 0, 0xFFFFFF);
  const TRGB odd[2] = {{9, 9, 9}, {7, 7, 7}};
  bits.SetPalette(odd, 2);
  dst.Fill(0x646464);
  RenderToRaster(bits, dst, 0, 0, 9, 1, 0, 0, 9, 1, blMAX, 255, false);
  EXPECT_EQ(dst.GetPixelRGB(7, 0), 0u);
  EXPECT_EQ(dst.GetPixelRGB(8, 0), 0xFFFFFFu);
}

TEST(RenderToRaster, AlphaHonouredOnlyWhenEnabledAndNotFull) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "scaled" : "1:1");
    const int dw = scaled ? 8 : 4;
    TRaster src(4, 1, pf24RGB);
    src.Fill(0xFFFFFF);
    TRaster* a = src.AlphaChannel();
    a->ScanLine(0)[0] = 0;
    a->ScanLine(0)[1] = 128;
    a->SyncFull();
    TRaster dst(dw, 1, pf24RGB);
    dst.Fill(0);
    RenderToRaster(src, dst, 0, 0, dw, 1, 0, 0, 4, 1, blNormal, 255, true);
    const int k = scaled ? 2 : 1;
    EXPECT_EQ(dst.GetPixelRGB(0, 0), 0u);         // alpha 0
    EXPECT_EQ(dst.GetPixelRGB(k, 0), 0x7F7F7Fu);  // alpha 128
    EXPECT_EQ(dst.GetPixelRGB(dw - 1, 0),
              0xFEFEFEu);  // alpha 255 with partial alpha: floor(255 * 255 / 256)
    // min(Transparency, alpha).
    dst.Fill(0);
    RenderToRaster(src, dst, 0, 0, dw, 1, 0, 0, 4, 1, blNormal, 64, true);
    EXPECT_EQ(dst.GetPixelRGB(k, 0), 0x3F3F3Fu);
    // Disabled: ignored.
    dst.Fill(0);
    RenderToRaster(src, dst, 0, 0, dw, 1, 0, 0, 4, 1, blNormal, 255, false);
    EXPECT_EQ(dst.GetPixelRGB(0, 0), 0xFFFFFFu);
    // Marked Full: ignored even though the pixels say otherwise.
    a->SetFull(true);
    dst.Fill(0);
    RenderToRaster(src, dst, 0, 0, dw, 1, 0, 0, 4, 1, blNormal, 255, true);
    EXPECT_EQ(dst.GetPixelRGB(0, 0), 0xFFFFFFu);
  }
}

TEST(RenderToRaster, OneToOneMatchesTheBlendRow) {
  // The direct path hands rows to the blend routine: the result is the row
  // routine applied to the same rows.
  TRaster src, dst, ref;
  RandomImage(src, 7, 5, 90);
  RandomImage(dst, 7, 5, 91);
  ref = dst;
  RenderToRaster(src, dst, 0, 0, 7, 5, 0, 0, 7, 5, blMIN, 255, false);
  for (int y = 0; y < 5; ++y)
    BlendRowFor(blMIN)(src.ScanLine(y), ref.ScanLine(y), 7, 255, nullptr, y);
  EXPECT_TRUE(SamePixels(dst, ref));
}

// Only the destination is written: a destination that shares its pixels with
// a copy gets a block of its own (the copy keeps the old picture, whichever
// of the two is drawn into), while the source and its alpha channel keep
// sharing with their copies.
TEST(RenderToRaster, CopiesOnlyTheDestination) {
  for (const bool intoCopy : {false, true}) {
    SCOPED_TRACE(intoCopy ? "into the copy" : "into the original");
    TRaster src;
    RandomImage(src, 9, 7, 95);
    src.AlphaChannel()->ScanLine(2)[3] = 40;  // a partial alpha the renderer reads
    src.AlphaChannel()->SyncFull();
    const TRaster srcCopy(src);
    TRaster a, reference;
    RandomImage(a, 20, 20, 96);
    RandomImage(reference, 20, 20, 96);
    TRaster b(a);
    TRaster& written = intoCopy ? b : a;
    const TRaster& other = intoCopy ? a : b;
    RenderToRaster(src, written, 0, 0, 20, 20, 0, 0, 9, 7, blMul, 200, true);
    EXPECT_FALSE(written.SharesPixelsWith(other));
    EXPECT_FALSE(SamePixels(written, reference));
    std::string why;
    EXPECT_TRUE(SamePixels(other, reference, &why)) << why;
    EXPECT_TRUE(src.SharesPixelsWith(srcCopy));
    EXPECT_TRUE(src.AlphaChannelOrNull()->SharesPixelsWith(*srcCopy.AlphaChannelOrNull()));
  }
}

}  // namespace
