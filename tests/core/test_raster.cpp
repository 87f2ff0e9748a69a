// TRaster storage: allocation limits, copies, alpha, fill, resize, rectangles.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <utility>

#include "common/testutil.h"
#include "core/raster.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// Restores the process-wide cap when a test lowers it.
struct TCapGuard {
  // Read when the guard is constructed, so the guard must be declared before the test changes the
  // cap. The destructor also runs when a failed ASSERT returns early.
  uint64_t saved = GetMaxRasterBytes();
  ~TCapGuard() { SetMaxRasterBytes(saved); }
};

TEST(RasterAllocate, RowLayoutAndBufferAlignment) {
  struct Case {
    int w;
    TPixelFormat f;
    int align;
    size_t rowlen, rowBytes;
  };
  // Alignment is in bits and rounds the row up: 7 pixels of 24 bits are 21 bytes, which stay 21 at
  // 8 bits and become 24 at 32 or 64. Nine 1-bit pixels need 2 bytes, already a multiple of 16
  // bits.
  const Case cases[] = {
      {7, pf24RGB, 32, 24, 21}, {7, pf24RGB, 8, 21, 21}, {7, pf24RGB, 64, 24, 21},
      {7, pf1g, 32, 4, 1},      {9, pf1g, 8, 2, 2},      {9, pf1g, 16, 2, 2},
      {5, pf48RGB, 32, 32, 30}, {3, pf16g, 64, 8, 6},    {1, pf32RGB, 32, 4, 4},
      {5, pf8p, 16, 6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PixelFormatName(c.f)) + " w=" + std::to_string(c.w) +
                 " align=" + std::to_string(c.align));
    EXPECT_EQ(RasterRowBytes(c.w, c.f, c.align), c.rowlen);
    TRaster r;
    r.SetBitAlignment(c.align);
    ASSERT_TRUE(r.Allocate(c.w, 3, c.f));
    EXPECT_EQ(r.Rowlen(), c.rowlen);
    EXPECT_EQ(r.RowBytes(), c.rowBytes);
    EXPECT_EQ(r.BitCount(), PixelFormatBits(c.f));
    // Only the start of the block is held to 64 bytes, whatever the row alignment: with rows of 21
    // bytes, row 1 begins at offset 21.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.ScanLine(0)) % 64, 0u);
  }
  EXPECT_EQ(RasterRowBytes(5, pfNull), 0u);
}

TEST(RasterAllocate, FailureLeavesTheRasterIntact) {
  TCapGuard guard;
  TRaster r;
  RandomImage(r, 7, 5, 11);
  r.AlphaChannel()->FillRect(0, 0, 2, 2, 9);
  const TRaster before(r);
  SetMaxRasterBytes(1 << 20);
  struct Case {
    int w, h;
    TPixelFormat f;
    const char* why;
  };
  // Each case fails for its own reason under the cap of 1048576 bytes. 1024 x 1024 x 3 is 3145728,
  // and INT_MAX squared times 6 no longer fits in 64 bits, so a wrapped product could look small
  // enough. The 5 x 5 picture would fit, which leaves only its format to refuse.
  const Case cases[] = {
      {-1, 5, pf24RGB, "negative width"},          {5, -1, pf24RGB, "negative height"},
      {1024, 1024, pf24RGB, "over the cap"},       {INT_MAX, INT_MAX, pf48RGB, "64-bit overflow"},
      {5, 5, TPixelFormat(200), "unknown format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(r.Allocate(c.w, c.h, c.f));
    std::string why;
    EXPECT_TRUE(SamePixels(r, before, &why)) << why;
    ASSERT_TRUE(r.HasAlphaChannel());
    EXPECT_TRUE(SamePixels(*r.AlphaChannel(), *before.AlphaChannelOrNull(), &why)) << why;
  }
  // Exactly at the cap is allowed.
  SetMaxRasterBytes(24 * 5);
  // Seven pixels take 21 bytes padded to 24, so five rows are exactly the 120 allowed and six
  // would need 144.
  EXPECT_TRUE(r.Allocate(7, 5, pf24RGB));
  EXPECT_FALSE(r.Allocate(7, 6, pf24RGB));
  EXPECT_EQ(r.Height(), 5);
  // A copy shares the block, so it succeeds under any cap; the first write
  // needs a block of its own, and when that is refused it throws and leaves
  // both sides as they were.
  TRaster big(7, 5, pf24RGB);
  big.Fill(0x123456);
  SetMaxRasterBytes(10);
  TRaster small;
  small = big;
  EXPECT_TRUE(small.SharesPixelsWith(big));
  // Mutable ScanLine must obtain the private block before it returns a pointer, so the throw comes
  // before the store and the shared pixels are not touched.
  EXPECT_THROW(small.ScanLine(0)[0] = 1, std::bad_alloc);
  EXPECT_THROW(small.SetPixelRGB(1, 1, 0), std::bad_alloc);
  EXPECT_THROW(small.Fill(0), std::bad_alloc);
  EXPECT_THROW(small.SetOrigin(orBOTTOMLEFT), std::bad_alloc);
  // The new origin may be recorded only after the private block exists; otherwise the shared rows
  // would now read upside down.
  EXPECT_EQ(small.Origin(), orTOPLEFT);
  EXPECT_TRUE(small.SharesPixelsWith(big));
  EXPECT_EQ(std::as_const(small).GetPixelRGB(0, 0), 0x123456u);
  EXPECT_EQ(big.GetPixelRGB(0, 0), 0x123456u);
}

TEST(RasterAllocate, ZeroSizeFreesAndSucceeds) {
  TRaster r(4, 4, pf24RGB);
  r.AlphaChannel();
  EXPECT_TRUE(r.Allocate(0, 0, pf24RGB));
  EXPECT_TRUE(r.IsEmpty());
  // The requested format is dropped along with the pixels and the alpha channel: an empty raster
  // reports pfNull even though pf24RGB was asked for.
  EXPECT_EQ(r.PixelFormat(), pfNull);
  EXPECT_FALSE(r.HasAlphaChannel());
  EXPECT_TRUE(r.Allocate(4, 4, pf8p));
  EXPECT_EQ(r.PaletteLength(), 256);
  // A new pf8p raster starts with a grey ramp, entry i being (i, i, i), so its indices read as
  // grey levels until a palette is set.
  EXPECT_EQ(r.GetPaletteColor(77), (TRGB{77, 77, 77}));
  EXPECT_TRUE(r.Allocate(4, 4, pfNull));
  EXPECT_TRUE(r.IsEmpty());
}

TEST(RasterCopy, DeepCopyMoveAndAssign) {
  TRaster a;
  RandomImage(a, 7, 5, 3, pf8p);
  a.SetPaletteColor(3, TRGB{1, 2, 3});
  a.AlphaChannel()->Fill(17);
  a.UndoInfo = 4;
  TRaster b(a);
  std::string why;
  EXPECT_TRUE(SamePixels(a, b, &why)) << why;
  EXPECT_EQ(b.GetPaletteColor(3), (TRGB{1, 2, 3}));
  EXPECT_EQ(b.UndoInfo, 4);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_NE(b.AlphaChannel(), a.AlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->ScanLine(4)[6], 17);
  b.ScanLine(0)[0] ^= 0xFF;  // deep: the original is untouched
  EXPECT_NE(a.ScanLine(0)[0], b.ScanLine(0)[0]);
  TRaster c(std::move(b));
  // Reading b after the move is deliberate: moving must leave the source empty, not sharing pixels
  // with c.
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(c.Width(), 7);
  TRaster d;
  d = a;
  EXPECT_TRUE(SamePixels(a, d, &why)) << why;
  d = std::move(c);
  // The byte flipped in b travelled through c into d, while a kept its own, so the two still
  // differ by exactly 0xFF.
  EXPECT_EQ(d.ScanLine(0)[0], uint8_t(a.ScanLine(0)[0] ^ 0xFF));
}

TEST(RasterAlpha, CreatedOnFirstUseAsOpaqueFull) {
  TRaster r(7, 5, pf24RGB);
  r.SetOrigin(orBOTTOMLEFT);
  EXPECT_FALSE(r.HasAlphaChannel());
  TRaster* a = r.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(r.HasAlphaChannel());
  EXPECT_EQ(a, r.AlphaChannel());
  EXPECT_EQ(a->PixelFormat(), pf8g);
  EXPECT_EQ(a->Width(), 7);
  EXPECT_EQ(a->Height(), 5);
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_TRUE(a->Full());
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) ASSERT_EQ(a->ScanLine(y)[x], 255);
  a->ScanLine(2)[3] = 10;
  // SyncFull derives Full from the pixels after direct writes: a single 10 among the 35 values
  // makes it false, and putting 255 back makes it true again.
  a->SyncFull();
  EXPECT_FALSE(a->Full());
  a->ScanLine(2)[3] = 255;
  a->SyncFull();
  EXPECT_TRUE(a->Full());
  // SetAlphaChannel: size must match; the copy's Full follows its pixels.
  TRaster wrong(3, 3, pf8g);
  wrong.Fill(0);
  // The 3 x 3 raster is ignored. It is filled with 0, so copying any of it by mistake would show
  // up as Full turning false.
  r.SetAlphaChannel(wrong);
  EXPECT_TRUE(r.AlphaChannel()->Full());
  TRaster half(7, 5, pf8g);
  half.Fill(128);
  r.SetAlphaChannel(half);
  EXPECT_FALSE(r.AlphaChannel()->Full());
  EXPECT_TRUE(r.AlphaChannel()->IsAlpha());
  EXPECT_EQ(r.AlphaChannel()->ScanLine(4)[6], 128);
}

TEST(RasterAlpha, RemoveWithMergeUsesTheFloorFormula) {
  for (TRasterOrigin o : {orTOPLEFT, orBOTTOMLEFT}) {
    TRaster r;
    RandomImage(r, 7, 5, 21);
    r.SetOrigin(o);
    std::mt19937 rng(5);
    TRaster* a = r.AlphaChannel();
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) a->ScanLine(y)[x] = uint8_t(rng());
    // Random values might miss both ends of the alpha range, so 0 and 255 are placed by hand.
    a->ScanLine(0)[0] = 0;
    a->ScanLine(0)[1] = 255;
    // Taken after the alpha writes, because the expected values need both the old pixels and the
    // alpha channel that the merge is about to remove.
    const TRaster before(r);
    const TRGB bg{200, 10, 99};
    r.RemoveAlphaChannel(true, bg);
    EXPECT_FALSE(r.HasAlphaChannel());
    // Pixels are stored blue, green, red, so the background is put in the same order for channel
    // index c.
    const int bgc[3] = {bg.b, bg.g, bg.r};
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x)
        for (int c = 0; c < 3; ++c) {
          const int ch = before.ScanLine(y)[3 * x + c];
          const int al = before.AlphaChannelOrNull()->ScanLine(y)[x];
          // Floor matters when the channel is below the background: with background 200, channel
          // 101 and alpha 128 the step is -49.5, which becomes -50 and gives 150, where truncation
          // would give 151. Dividing by 256 also means that alpha 255 is not quite opaque: channel
          // 110 over background 10 gives 109.
          const double exact = bgc[c] + std::floor((ch - bgc[c]) * al / 256.0);
          ASSERT_EQ(r.ScanLine(y)[3 * x + c], int(exact)) << x << "," << y << " c" << c;
        }
    EXPECT_EQ(r.ScanLine(0)[0], bg.b);  // alpha 0: the background
  }
  // Without merge the pixels stay.
  TRaster r;
  RandomImage(r, 7, 5, 2);
  // With alpha 0 everywhere a merge would replace every pixel by the background, so unchanged
  // pixels prove that none took place.
  r.AlphaChannel()->Fill(0);
  const TRaster before(r);
  r.RemoveAlphaChannel();
  EXPECT_TRUE(SamePixels(r, before));
  EXPECT_FALSE(r.HasAlphaChannel());
}

TEST(RasterFill, EachFormatReadsBackItsValue) {
  struct Case {
    TPixelFormat f;
    uint32_t value, rgb;
  };
  // The fill value is read according to the format. pf8g keeps the low byte, so 0x123456 gives
  // grey 0x56; pf32f scales by 255, so 51 is stored as 0.2 and reads back as 0x33; pf8p takes an
  // index, here looked up in the default grey ramp.
  const Case cases[] = {
      {pf1g, 1, 0xFFFFFF},           {pf1g, 0, 0},
      {pf8g, 0x123456, 0x565656},    {pf16g, 0x80, 0x808080},
      {pf32f, 51, 0x333333},         {pf24RGB, 0x123456, 0x123456},
      {pf32RGB, 0xABCDEF, 0xABCDEF}, {pf48RGB, 0x0180FE, 0x0180FE},
      {pfCMYK, 0xFF0000, 0xFF0000},  {pfCIELab, 0xFFFFFF, 0xFFFFFF},
      {pf8p, 9, 0x090909},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PixelFormatName(c.f));
    // Nine pixels make a 1-bit row spill into a second byte, which covers the partly used last
    // byte.
    TRaster r(9, 3, c.f);
    r.Fill(c.value);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(r.GetPixelRGB(x, y), c.rgb) << x << "," << y;
  }
  TRaster f(2, 1, pf32f);
  f.Fill(255);
  float v;
  // Offset 4 is the second float of the row, so this also shows that the fill went past the first
  // pixel.
  std::memcpy(&v, f.ScanLine(0) + 4, 4);
  EXPECT_EQ(v, 1.0f);
}

TEST(RasterFill, FillRectIsInclusiveAndClipped) {
  for (TPixelFormat f : {pf1g, pf8g, pf24RGB, pf48RGB}) {
    SCOPED_TRACE(PixelFormatName(f));
    TRaster r(19, 6, f);
    r.Fill(0);
    // Sorted, the corners span columns 3 to 17 and rows -2 to 4, and clipping leaves rows 0 to 4.
    // In a 1-bit row both ends fall inside a byte, so neighbouring bits must survive.
    r.FillRect(17, 4, 3, -2, 0xFFFFFF);  // corners swapped and outside
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 19; ++x) {
        const bool in = x >= 3 && x <= 17 && y <= 4;
        ASSERT_EQ(r.GetPixelRGB(x, y), in ? 0xFFFFFFu : 0u) << x << "," << y;
      }
    // The rectangle must be dropped, not clamped to the edge: clamping would paint column 18,
    // which the fill before left at 0.
    r.FillRect(30, 0, 40, 5, 0xFFFFFF);  // entirely outside: nothing
    EXPECT_EQ(r.GetPixelRGB(18, 0), 0u);
  }
}

TEST(RasterResize, AlignmentPlacesTheOldPixels) {
  struct Case {
    TRaster::TAlign h;
    TRaster::TVAlign v;
    int dx, dy;
  };
  // The offsets come from the spare space, 7 - 3 = 4 columns and 5 - 2 = 3 rows: none, half
  // rounded down (2 and 1), or all of it.
  const Case cases[] = {
      {TRaster::alLeft, TRaster::vaTop, 0, 0},     {TRaster::alCenter, TRaster::vaCenter, 2, 1},
      {TRaster::alRight, TRaster::vaBottom, 4, 3}, {TRaster::alRight, TRaster::vaTop, 4, 0},
      {TRaster::alLeft, TRaster::vaBottom, 0, 3},
  };
  for (TPixelFormat f : {pf24RGB, pf1g, pf8p}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(PixelFormatName(f)) + " dx=" + std::to_string(c.dx) +
                   " dy=" + std::to_string(c.dy));
      TRaster src;
      RandomImage(src, 3, 2, 8, f);
      TRaster r(src);
      r.AlphaChannel()->Fill(77);
      ASSERT_TRUE(r.Resize(7, 5, f == pf24RGB ? 0x102030 : 1, 40, c.h, c.v));
      ASSERT_EQ(r.Width(), 7);
      ASSERT_EQ(r.Height(), 5);
      EXPECT_EQ(r.PixelFormat(), f);
      // The fill value 1 means white in pf1g but palette entry 1 in pf8p, so the expected colour
      // depends on the format.
      const uint32_t bg = f == pf24RGB ? 0x102030 : f == pf1g ? 0xFFFFFF : 0x010101;
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
          const bool old = x >= c.dx && x < c.dx + 3 && y >= c.dy && y < c.dy + 2;
          ASSERT_EQ(r.GetPixelRGB(x, y), old ? src.GetPixelRGB(x - c.dx, y - c.dy) : bg)
              << x << "," << y;
          ASSERT_EQ(r.AlphaChannel()->ScanLine(y)[x], old ? 77 : 40);
        }
    }
  }
  // Shrinking centred crops; without an alpha channel an opaque alpha value
  // adds none, a partial one creates it for the new area only.
  TRaster src;
  RandomImage(src, 7, 5, 9);
  TRaster r(src);
  // Centring drops (7 - 3) / 2 = 2 columns and (5 - 3) / 2 = 1 row at the top left, hence the x +
  // 2 and y + 1 below.
  ASSERT_TRUE(r.Resize(3, 3, 0, 255, TRaster::alCenter, TRaster::vaCenter));
  EXPECT_FALSE(r.HasAlphaChannel());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) ASSERT_EQ(r.GetPixelRGB(x, y), src.GetPixelRGB(x + 2, y + 1));
  ASSERT_TRUE(r.Resize(4, 3, 0, 0));
  ASSERT_TRUE(r.HasAlphaChannel());
  // Columns 0 to 2 held the picture before it was widened and count as opaque; column 3 is new and
  // gets the alpha passed in.
  EXPECT_EQ(r.AlphaChannel()->ScanLine(1)[2], 255);
  EXPECT_EQ(r.AlphaChannel()->ScanLine(1)[3], 0);
  EXPECT_FALSE(r.AlphaChannel()->Full());
  EXPECT_FALSE(r.Resize(-1, 3, 0, 0));
  // A refused resize must leave the size as it was.
  EXPECT_EQ(r.Width(), 4);
  // SetWidth / SetHeight keep the top-left and fill with 0.
  ASSERT_TRUE(r.SetWidth(6));
  ASSERT_TRUE(r.SetHeight(2));
  // The pixel from the centred crop, source (2, 1), is still at the top left after the three later
  // resizes.
  EXPECT_EQ(r.GetPixelRGB(0, 0), src.GetPixelRGB(2, 1));
  EXPECT_EQ(r.GetPixelRGB(5, 1), 0u);
}

TEST(RasterLayout, OriginAndBitAlignmentKeepThePicture) {
  TRaster src;
  RandomImage(src, 7, 5, 31);
  TRaster r(src);
  r.AlphaChannel()->ScanLine(0)[0] = 3;
  r.SetOrigin(orBOTTOMLEFT);
  EXPECT_EQ(r.Origin(), orBOTTOMLEFT);
  EXPECT_EQ(r.RowStride(), -ptrdiff_t(r.Rowlen()));
  std::string why;
  EXPECT_TRUE(SamePixels(r, src, &why)) << why;
  // Bottom-up: row 0 is the last block in memory.
  EXPECT_EQ(r.ScanLine(0), r.ScanLine(4) + 4 * r.Rowlen());
  // The mark in a corner shows that the alpha channel is turned together with the picture; left
  // behind, it would now read at row 4.
  EXPECT_EQ(r.AlphaChannel()->ScanLine(0)[0], 3);
  // The 21-byte rows become 21, 22, 24 and 24 bytes. The list ends at 32 because the check after
  // the loop expects that value to survive the rejected one.
  for (int bits : {8, 16, 64, 32}) {
    r.SetBitAlignment(bits);
    EXPECT_EQ(r.BitAlignment(), bits);
    EXPECT_EQ(r.Rowlen(), RasterRowBytes(7, pf24RGB, bits));
    EXPECT_TRUE(SamePixels(r, src, &why)) << why;
  }
  r.SetBitAlignment(12);  // not a valid alignment: ignored
  EXPECT_EQ(r.BitAlignment(), 32);
}

// Reference for CopyRectTo: pixel by pixel with explicit bounds.
void CopyRectReference(const TRaster& s, TRaster& d, int sx, int sy, int dx, int dy, int w, int h) {
  // Both rasters are small: nothing past 64 pixels can land.
  for (int y = 0; y < std::min(h, 64); ++y)
    for (int x = 0; x < std::min(w, 64); ++x) {
      // With the loops held to 64 these sums stay small even when w and h are INT_MAX.
      const int X = sx + x, Y = sy + y, DX = dx + x, DY = dy + y;
      if (X < 0 || Y < 0 || X >= s.Width() || Y >= s.Height()) continue;
      if (DX < 0 || DY < 0 || DX >= d.Width() || DY >= d.Height()) continue;
      d.SetPixelRGB(DX, DY, s.GetPixelRGB(X, Y));
    }
}

TEST(RasterCopyRect, ClipsAgainstBothRasters) {
  struct Case {
    int sx, sy, dx, dy, w, h;
  };
  // A negative source start also moves the target: in {-2, -1, 0, 0, 5, 4} source columns 0 to 2
  // land in columns 2 to 4 and rows 0 to 2 in rows 1 to 3. The case with INT_MAX needs care when
  // clipping, since 3 + INT_MAX does not fit in an int.
  const Case cases[] = {
      {0, 0, 0, 0, 7, 5},   {2, 1, 3, 2, 4, 4},   {-2, -1, 0, 0, 5, 4},
      {0, 0, -3, -2, 7, 5}, {5, 3, 6, 4, 10, 10}, {1, 1, 9, 0, 3, 3},
      {0, 0, 0, 0, 0, 3},   {-10, 0, 0, 0, 5, 5}, {3, 0, 1, 1, INT_MAX, INT_MAX},
  };
  for (TPixelFormat f : {pf24RGB, pf1g, pf16g}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(PixelFormatName(f)) + " case " + std::to_string(&c - cases));
      TRaster src, dst, ref;
      RandomImage(src, 7, 5, 40, f);
      RandomImage(dst, 8, 6, 41, f);
      // The reference starts from the same target pixels, so the comparison also catches writes
      // outside the clipped rectangle.
      ref = dst;
      src.CopyRectTo(dst, c.sx, c.sy, c.dx, c.dy, c.w, c.h);
      CopyRectReference(src, ref, c.sx, c.sy, c.dx, c.dy, c.w, c.h);
      if (f == pf16g) {  // the reference goes through 8 bits; compare as seen
        for (int y = 0; y < 6; ++y)
          for (int x = 0; x < 8; ++x) ASSERT_EQ(dst.GetPixelRGB(x, y), ref.GetPixelRGB(x, y));
        continue;
      }
      std::string why;
      EXPECT_TRUE(SamePixels(dst, ref, &why)) << why;
    }
  }
}

TEST(RasterCopyRect, ConvertsBetweenFormats) {
  TRaster src, dst;
  RandomImage(src, 7, 5, 50);
  dst.Allocate(7, 5, pf8g);
  dst.Fill(1);
  // Source (1, 1) lands at (2, 0), so a target pixel inside the rectangle comes from one column to
  // the left and one row down. The rest must keep the fill value 1.
  src.CopyRectTo(dst, 1, 1, 2, 0, 4, 3);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool in = x >= 2 && x < 6 && y < 3;
      const uint8_t* p = src.ScanLine(y + 1) + 3 * (x - 1);
      ASSERT_EQ(dst.ScanLine(y)[x], in ? GreyOf(p[2], p[1], p[0]) : 1) << x << "," << y;
    }
  // Into a palette image: the nearest entry of the destination's palette.
  TRaster pal(3, 1, pf8p);
  const TRGB colours[2] = {{0, 0, 0}, {0, 0, 250}};
  pal.SetPalette(colours, 2);
  pal.Fill(0);
  TRaster reds(2, 1, pf24RGB);
  reds.SetPixelRGB(0, 0, 0xC00000);
  reds.SetPixelRGB(1, 0, 0x300000);
  // 0xC0 is 192, which is 58 from 250 but 192 from 0, so it takes entry 1; 0x30 is 48 and nearer
  // to entry 0. Index 0 at the left lies outside the copy.
  reds.CopyRectTo(pal, 0, 0, 1, 0, 2, 1);
  EXPECT_EQ(pal.ScanLine(0)[0], 0);
  EXPECT_EQ(pal.ScanLine(0)[1], 1);
  EXPECT_EQ(pal.ScanLine(0)[2], 0);
}

TEST(RasterCopyRect, MergeAlphaRect) {
  TRaster src(4, 4, pf24RGB), dst(5, 5, pf24RGB);
  src.AlphaChannel()->Fill(10);
  // The target has no alpha yet, so an opaque channel is created first and only columns and rows 2
  // to 4 receive the 10.
  src.MergeAlphaRectTo(dst, 1, 1, 2, 2, 3, 3);
  ASSERT_TRUE(dst.HasAlphaChannel());
  EXPECT_EQ(dst.AlphaChannel()->ScanLine(1)[1], 255);
  EXPECT_EQ(dst.AlphaChannel()->ScanLine(2)[2], 10);
  EXPECT_EQ(dst.AlphaChannel()->ScanLine(4)[4], 10);
  EXPECT_FALSE(dst.AlphaChannel()->Full());
  // A source without alpha is opaque.
  TRaster opaque(4, 4, pf24RGB);
  // The 5 x 5 request is clipped to the 4 x 4 source, so (4, 4) keeps its earlier 10.
  opaque.MergeAlphaRectTo(dst, 0, 0, 0, 0, 5, 5);
  EXPECT_EQ(dst.AlphaChannel()->ScanLine(3)[3], 255);
  EXPECT_EQ(dst.AlphaChannel()->ScanLine(4)[4], 10);
}

TEST(RasterQueries, GreyScaleAndAllBlack) {
  TRaster c(3, 2, pf24RGB);
  c.Fill(0x404040);
  EXPECT_TRUE(c.IsGrayScale());
  EXPECT_FALSE(c.IsAllBlack());
  // One channel of the last pixel is off by one, so the answer is right only if the whole picture
  // is examined without tolerance.
  c.SetPixelRGB(2, 1, 0x404041);
  EXPECT_FALSE(c.IsGrayScale());
  c.Fill(0);
  EXPECT_TRUE(c.IsAllBlack());
  TRaster p(3, 2, pf8p);
  p.Fill(0);
  EXPECT_TRUE(p.IsAllBlack());
  // The indices are unchanged; the answers must follow the colours in the palette.
  p.SetPaletteColor(0, TRGB{0, 0, 9});
  EXPECT_FALSE(p.IsGrayScale());
  EXPECT_FALSE(p.IsAllBlack());
  TRaster g(3, 2, pf16g);
  g.Fill(0);
  EXPECT_TRUE(g.IsGrayScale());
  EXPECT_TRUE(g.IsAllBlack());
  reinterpret_cast<uint16_t*>(g.ScanLine(1))[2] = 1;  // not black, though it reads as 0 in 8 bits
  EXPECT_FALSE(g.IsAllBlack());
  TRaster k(2, 2, pfCMYK);
  // Fill takes an RGB value for this format too, so 0 asks for black.
  k.Fill(0);
  EXPECT_TRUE(k.IsAllBlack());
  EXPECT_TRUE(k.IsGrayScale());
}

TEST(RasterPalette, OutOfRangeIsHarmless) {
  TRaster r(2, 2, pf8p);
  EXPECT_EQ(r.GetPaletteColor(-1), TRGB{});
  EXPECT_EQ(r.GetPaletteColor(256), TRGB{});
  r.SetPaletteColor(300, TRGB{1, 1, 1});
  std::vector<TRGB> many(300, TRGB{5, 6, 7});
  // Entries beyond 256 are dropped, because an 8-bit index cannot reach them.
  r.SetPalette(many.data(), 300);
  EXPECT_EQ(r.PaletteLength(), 256);
  TRaster q;
  r.CopyPaletteTo(q);
  EXPECT_EQ(q.GetPaletteColor(255), (TRGB{5, 6, 7}));
  const TRGB two[2] = {{1, 2, 3}, {4, 5, 6}};
  // Entry 200 held {5, 6, 7} until now, so reading black below shows that the shorter palette
  // hides the old entries.
  r.SetPalette(two, 2);
  r.ScanLine(0)[0] = 200;  // index past the palette reads as black
  EXPECT_EQ(r.GetPixelRGB(0, 0), 0u);
}

TEST(RasterNames, EveryFormatHasItsName) {
  // The order must match the enum values, and each value below kPixelFormatCount needs an entry,
  // or the loop would read past the array.
  const char* names[] = {"pfNull", "pf1g",   "pf8p",    "pf8g",     "pf16g",  "pf24RGB",
                         "pf32f",  "pfCMYK", "pf48RGB", "pfCIELab", "pf32RGB"};
  for (int f = 0; f < kPixelFormatCount; ++f)
    EXPECT_STREQ(PixelFormatName(TPixelFormat(f)), names[f]);
}

}  // namespace
