// Copy-on-write pixels: copies share until one side writes, const access
// never copies, and copies written on several threads stay apart.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testutil.h"
#include "core/raster.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// Pixels, palette and alpha pixels equal.
bool SameImage(const TRaster& aA, const TRaster& aB, std::string* aWhy) {
  if (!SamePixels(aA, aB, aWhy)) return false;
  if (aA.Origin() != aB.Origin() || aA.BitAlignment() != aB.BitAlignment()) {
    *aWhy = "layout differs";
    return false;
  }
  if (aA.PaletteLength() != aB.PaletteLength()) {
    *aWhy = "palette length differs";
    return false;
  }
  for (int i = 0; i < aA.PaletteLength(); ++i)
    if (!(aA.GetPaletteColor(i) == aB.GetPaletteColor(i))) {
      *aWhy = "palette entry " + std::to_string(i) + " differs";
      return false;
    }
  const TRaster* a = aA.AlphaChannelOrNull();
  const TRaster* b = aB.AlphaChannelOrNull();
  if ((a == nullptr) != (b == nullptr)) {
    *aWhy = "only one has an alpha channel";
    return false;
  }
  if (a && !SamePixels(*a, *b, aWhy)) {
    *aWhy = "alpha: " + *aWhy;
    return false;
  }
  return true;
}

// A 9 x 7 image with a partly transparent alpha channel, made the same way
// every time so a fresh one serves as the untouched reference.
void MakeImage(TRaster& aOut, TPixelFormat aFormat) {
  RandomImage(aOut, 9, 7, 21, aFormat);
  aOut.AlphaChannel()->FillRect(2, 1, 5, 4, 40);
  aOut.AlphaChannel()->SetFull(false);
}

struct TWriteCase {
  const char* name;
  TPixelFormat format;
  bool changesPicture;  // false: only the layout changes
  std::function<void(TRaster&)> write;
};

const std::vector<TWriteCase>& WriteCases() {
  static const std::vector<TWriteCase> cases = {
      {"ScanLine", pf24RGB, true, [](TRaster& r) { r.ScanLine(3)[4] ^= 0x5A; }},
      {"Fill", pf24RGB, true, [](TRaster& r) { r.Fill(0x102030); }},
      {"Fill 1-bit", pf1g, true, [](TRaster& r) { r.Fill(1); }},
      {"FillRect", pf24RGB, true, [](TRaster& r) { r.FillRect(1, 1, 2, 2, 0xFFFFFF); }},
      {"SetPixelRGB", pf24RGB, true, [](TRaster& r) { r.SetPixelRGB(8, 6, 0x010203); }},
      {"SetRow24", pf8g, true,
       [](TRaster& r) {
         const uint8_t px[6] = {1, 1, 1, 250, 250, 250};
         r.SetRow24(0, 3, 2, px);
       }},
      {"AlphaChannel", pf24RGB, true, [](TRaster& r) { r.AlphaChannel()->ScanLine(0)[0] = 7; }},
      {"AlphaChannel Fill", pf24RGB, true, [](TRaster& r) { r.AlphaChannel()->Fill(0); }},
      {"SetPaletteColor", pf8p, true,
       [](TRaster& r) {
         r.SetPaletteColor(0, TRGB{9, 8, 7});
       }},
      {"SetPalette", pf8p, true,
       [](TRaster& r) {
         const TRGB two[2] = {{1, 2, 3}, {4, 5, 6}};
         r.SetPalette(two, 2);
       }},
      {"Resize", pf24RGB, true, [](TRaster& r) { ASSERT_TRUE(r.Resize(12, 3, 0xFF0000, 255)); }},
      {"SetPixelFormat", pf24RGB, true, [](TRaster& r) { ASSERT_TRUE(r.SetPixelFormat(pf8g)); }},
      {"RemoveAlphaChannel merge", pf24RGB, true,
       [](TRaster& r) {
         r.RemoveAlphaChannel(true, TRGB{255, 255, 255});
       }},
      {"CopyRectTo into it", pf24RGB, true,
       [](TRaster& r) {
         TRaster src(3, 3, pf24RGB);
         src.Fill(0xABCDEF);
         src.CopyRectTo(r, 0, 0, 1, 1, 3, 3);
       }},
      {"ConvertRaster into it", pf8g, true,
       [](TRaster& r) {
         TRaster src(9, 7, pf24RGB);
         src.Fill(0x808080);
         ASSERT_TRUE(ConvertRaster(src, r, pf8g));
       }},
      {"Allocate", pf24RGB, true,
       [](TRaster& r) {
         ASSERT_TRUE(r.Allocate(9, 7, pf24RGB));
         r.Fill(0);
       }},
      {"FreeImage", pf24RGB, true, [](TRaster& r) { r.FreeImage(); }},
      {"SetOrigin", pf24RGB, false, [](TRaster& r) { r.SetOrigin(orBOTTOMLEFT); }},
      {"SetBitAlignment", pf24RGB, false, [](TRaster& r) { r.SetBitAlignment(64); }},
  };
  return cases;
}

TEST(RasterCow, CopiesShareUntilEitherSideWrites) {
  for (const TWriteCase& c : WriteCases()) {
    for (const bool onCopy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (onCopy ? " on the copy" : " on the original"));
      TRaster a, reference;
      MakeImage(a, c.format);
      MakeImage(reference, c.format);
      TRaster b(a);
      ASSERT_TRUE(b.SharesPixelsWith(a));
      ASSERT_TRUE(b.AlphaChannelOrNull()->SharesPixelsWith(*a.AlphaChannelOrNull()));
      TRaster& written = onCopy ? b : a;
      const TRaster& other = onCopy ? a : b;
      c.write(written);
      std::string why;
      EXPECT_TRUE(SameImage(other, reference, &why)) << why;
      if (c.changesPicture)
        EXPECT_FALSE(SameImage(written, reference, &why));
      else
        EXPECT_TRUE(SamePixels(written, reference, &why)) << why;
      // Whatever the operation touched is the writer's own from now on.
      if (!written.IsEmpty()) written.ScanLine(0)[0] ^= 1;
      if (written.HasAlphaChannel()) written.AlphaChannel()->ScanLine(0)[0] ^= 1;
      EXPECT_TRUE(SameImage(other, reference, &why)) << why;
    }
  }
}

TEST(RasterCow, ConstAccessNeverCopies) {
  TRaster a;
  MakeImage(a, pf24RGB);
  const TRaster b(a);
  const TRaster& ca = a;
  uint8_t row[27];
  EXPECT_EQ(ca.ScanLine(2), b.ScanLine(2));
  (void)ca.GetPixelRGB(1, 1);
  ca.GetRow24(3, 0, 9, row);
  (void)ca.IsGrayScale();
  (void)ca.IsAllBlack();
  TRaster dest(20, 20, pf24RGB), converted, grey(9, 7, pf8g);
  ca.CopyRectTo(dest, 0, 0, 0, 0, 9, 7);
  ca.CopyRectTo(grey, 0, 0, 0, 0, 9, 7);
  ca.MergeAlphaRectTo(dest, 0, 0, 0, 0, 9, 7);
  ASSERT_TRUE(ConvertRaster(ca, converted, pf8p));
  ASSERT_TRUE(ConvertRaster(ca, converted, pf1g));
  // Non-const calls that only read or change attributes do not copy either.
  a.SyncFull();
  a.AlphaChannel()->SyncFull();
  a.SetLocation(loMemory);
  a.SetFull(false);
  a.AlphaChannel()->SetFull(false);
  a.SetOrigin(orTOPLEFT);               // unchanged origin
  a.SetBitAlignment(32);                // unchanged alignment
  EXPECT_TRUE(a.Resize(9, 7, 0, 255));  // same size
  EXPECT_TRUE(a.SetPixelFormat(pf24RGB));
  TRaster palette(2, 2, pf8p);
  a.CopyPaletteTo(palette);
  EXPECT_TRUE(a.SharesPixelsWith(b));
  EXPECT_TRUE(a.AlphaChannelOrNull()->SharesPixelsWith(*b.AlphaChannelOrNull()));
  EXPECT_EQ(ca.ScanLine(2), b.ScanLine(2));
}

TEST(RasterCow, CopyOfACopyAssignMoveAndSwap) {
  TRaster a, reference;
  MakeImage(a, pf8p);
  MakeImage(reference, pf8p);
  TRaster b(a);
  TRaster c;
  c = b;
  TRaster d;
  ASSERT_TRUE(d.Assign(c));
  EXPECT_TRUE(a.SharesPixelsWith(c));
  EXPECT_TRUE(a.SharesPixelsWith(d));
  EXPECT_EQ(a.PaletteBuffer(), d.PaletteBuffer());  // the palette is shared too

  // Writing the middle copy leaves the other three sharing the original.
  b.Fill(3);
  std::string why;
  EXPECT_FALSE(b.SharesPixelsWith(a));
  EXPECT_TRUE(c.SharesPixelsWith(a));
  for (const TRaster* r : {&a, &c, &d}) EXPECT_TRUE(SameImage(*r, reference, &why)) << why;

  // Moves carry the share; the moved-from raster is empty.
  TRaster e(std::move(c));
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_FALSE(c.SharesPixelsWith(a));
  EXPECT_TRUE(e.SharesPixelsWith(a));
  TRaster f;
  f = std::move(e);
  EXPECT_TRUE(f.SharesPixelsWith(a));
  f.Swap(b);  // f now holds b's own block, b the shared one
  EXPECT_TRUE(b.SharesPixelsWith(a));
  EXPECT_FALSE(f.SharesPixelsWith(a));
  EXPECT_EQ(f.ScanLine(0)[0], 3);

  // Self-assignment keeps the block; Allocate always gives a fresh one.
  d = std::as_const(d);
  EXPECT_TRUE(d.SharesPixelsWith(a));
  ASSERT_TRUE(d.Allocate(a.Width(), a.Height(), a.PixelFormat()));
  EXPECT_FALSE(d.SharesPixelsWith(a));

  // Assigning over a shared raster drops its old share only.
  TRaster g(f);
  g = a;
  EXPECT_TRUE(g.SharesPixelsWith(a));
  EXPECT_EQ(f.ScanLine(0)[0], 3);
  EXPECT_TRUE(SameImage(a, reference, &why)) << why;
}

TEST(RasterCow, LastOwnerWritesInPlace) {
  TRaster a(64, 64, pf24RGB);
  a.Fill(0x445566);
  const uint8_t* before = std::as_const(a).ScanLine(0);
  {
    TRaster b(a);
    TRaster c(b);
  }
  // The other owners are gone: no copy is made for this write.
  a.ScanLine(0)[0] = 1;
  EXPECT_EQ(std::as_const(a).ScanLine(0), before);

  // The last two owners both write: the first copies, the second keeps the
  // block.
  TRaster d(a);
  d.ScanLine(0)[1] = 2;
  EXPECT_NE(std::as_const(d).ScanLine(0), before);
  a.ScanLine(0)[1] = 3;
  EXPECT_EQ(std::as_const(a).ScanLine(0), before);
  EXPECT_EQ(d.ScanLine(0)[1], 2);
  EXPECT_EQ(a.ScanLine(0)[1], 3);
}

// Copies of one picture, made on the main thread and on the workers (from a
// source read by all at once), written and copied again on several threads:
// each ends with its own pixels and the original with its own.
TEST(RasterCow, CopiesWrittenOnSeveralThreadsStayApart) {
  constexpr int kThreads = 6, kRounds = 40;
  TRaster original;
  MakeImage(original, pf24RGB);
  TRaster reference;
  MakeImage(reference, pf24RGB);
  const TRaster& source = original;
  std::vector<TRaster> given(kThreads, original);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t colour = uint32_t(t * 40 + round) & 0xFF;
        TRaster mine = round % 2 ? TRaster(source) : std::move(given[size_t(t)]);
        TRaster keep(mine);  // another share, dropped at the end of the round
        if (round % 3 == 0)
          mine.Fill(colour * 0x010101u);
        else
          for (int y = 0; y < mine.Height(); ++y)
            for (int x = 0; x < mine.Width() * 3; ++x) mine.ScanLine(y)[x] = uint8_t(colour);
        mine.AlphaChannel()->Fill(colour);
        for (int y = 0; y < mine.Height(); ++y)
          for (int x = 0; x < mine.Width(); ++x)
            if (mine.GetPixelRGB(x, y) != (colour | colour << 8 | colour << 16) ||
                mine.AlphaChannelOrNull()->ScanLine(y)[x] != colour) {
              failures[size_t(t)] = "round " + std::to_string(round) + " lost its pixels";
              return;
            }
        if (round % 2 == 0) given[size_t(t)] = keep;  // back in for the next even round
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
  std::string why;
  EXPECT_TRUE(SameImage(original, reference, &why)) << why;
}

// Worker threads writing separate rows of one raster whose block is shared:
// one of them makes the copy, the others wait for it, and every row lands
// in that copy.
TEST(RasterCow, ThreadsWritingRowsOfOneSharedRaster) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 20; ++round) {
    TRaster original(64, kThreads * 4, pf8g);
    original.Fill(200);
    TRaster target(original);
    ASSERT_TRUE(target.SharesPixelsWith(original));
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([&target, t] {
        for (int y = t * 4; y < t * 4 + 4; ++y) std::memset(target.ScanLine(y), t, 64);
      });
    for (std::thread& w : workers) w.join();
    EXPECT_FALSE(target.SharesPixelsWith(original));
    for (int y = 0; y < target.Height(); ++y) {
      ASSERT_EQ(target.ScanLine(y)[63], y / 4) << "row " << y;
      ASSERT_EQ(original.ScanLine(y)[63], 200) << "row " << y;
    }
  }
}

}  // namespace
