// The kept pixel blocks behind big rasters: reuse, the bounds on what is
// kept, padding on reused blocks, threads, and the poison test aid.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "core/pool.h"
#include "core/raster.h"

namespace {

// Starts each test with nothing kept and the pool on, and leaves it so.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPoolEnabled(true);
    SetPoolPoison(-1);
    PoolTrim();
  }
  void TearDown() override {
    SetPoolEnabled(true);
    SetPoolPoison(-1);
    PoolTrim();
  }
};

// 4097 x 700 pf24RGB: 12291 bytes of pixels in rows of 12292, 8.6 MB.
constexpr int kW = 4097, kH = 700;

TEST_F(Pool, AFreedBigBlockServesTheNextRasterOfThatSizeOnly) {
  const uint8_t* first = nullptr;
  {
    TRaster a(kW, kH, pf24RGB);
    ASSERT_FALSE(a.IsEmpty());
    first = std::as_const(a).ScanLine(0);
  }
  TPoolStats s = PoolStats();
  EXPECT_EQ(s.KeptBlocks, 1u);
  EXPECT_EQ(s.InUseBytes, 0u);
  const uint64_t reused = s.Reused;

  TRaster b(kW, kH, pf24RGB);
  EXPECT_EQ(std::as_const(b).ScanLine(0), first);
  EXPECT_EQ(PoolStats().Reused, reused + 1);
  EXPECT_EQ(PoolStats().KeptBlocks, 0u);

  // A block far bigger than asked is not handed out; small rasters never
  // touch the pool.
  TRaster big(kW, kH * 3, pf24RGB);
  b.FreeImage();
  TRaster c(kW, kH, pf24RGB);
  TRaster small(64, 64, pf24RGB);
  EXPECT_EQ(PoolStats().Reused, reused + 2);  // c took b's block
  big.FreeImage();
  TRaster d(kW, kH, pf24RGB);
  EXPECT_EQ(PoolStats().Reused, reused + 2);
  EXPECT_NE(std::as_const(d).ScanLine(0), std::as_const(c).ScanLine(0));
}

TEST_F(Pool, ReusedBlockHasItsPaddingZeroedAndPixelsIntact) {
  const uint64_t reused = PoolStats().Reused;
  {
    TRaster a(kW, kH, pf24RGB);
    for (int y = 0; y < kH; ++y) std::memset(a.ScanLine(y), 0xEE, a.Rowlen());
  }
  // The same block with another layout: 12289 grey pixels in rows of 12292.
  TRaster g(12289, kH, pf8g);
  ASSERT_EQ(g.Rowlen(), 12292u);
  EXPECT_EQ(PoolStats().Reused, reused + 1);
  for (int y = 0; y < kH; ++y) {
    const uint8_t* row = std::as_const(g).ScanLine(y);
    for (size_t i = 12289; i < g.Rowlen(); ++i) ASSERT_EQ(row[i], 0) << "row " << y;
  }
  // Copy-on-write copies get blocks from the pool too and keep every pixel.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 12289; ++x) g.ScanLine(y)[x] = uint8_t(x * 7 + y);
  TRaster copy(g);
  copy.ScanLine(0)[0] ^= 1;  // detaches
  EXPECT_FALSE(copy.SharesPixelsWith(g));
  for (int y = 0; y < kH; y += 37)
    for (int x = 1; x < 12289; x += 101)
      ASSERT_EQ(std::as_const(copy).ScanLine(y)[x], uint8_t(x * 7 + y));
}

TEST_F(Pool, KeptAndInUseStayUnderTheHighestUseSoFar) {
  // Uses a size bigger than any other test's, so that the mark is its own.
  constexpr int kBigH = kH * 8;
  { TRaster a(kW, kBigH, pf24RGB); }
  const uint64_t peak = PoolStats().PeakInUseBytes;
  ASSERT_GE(PoolStats().KeptBytes, uint64_t(kW) * 3 * kBigH);
  // Several smaller rasters that the kept block does not fit: it is let go
  // as soon as keeping it would go past the mark.
  std::vector<TRaster> rs;
  for (int i = 0; i < 12; ++i) {
    rs.emplace_back(kW, kH, pf24RGB);
    const TPoolStats s = PoolStats();
    EXPECT_LE(s.KeptBytes + s.InUseBytes, std::max(peak, s.PeakInUseBytes)) << i;
  }
  EXPECT_EQ(PoolStats().KeptBytes, 0u);
}

TEST_F(Pool, OffKeepsNothingAndIdleBlocksAreFreed) {
  SetPoolEnabled(false);
  { TRaster a(kW, kH, pf24RGB); }
  EXPECT_EQ(PoolStats().KeptBlocks, 0u);
  SetPoolEnabled(true);
  { TRaster a(kW, kH, pf24RGB); }
  EXPECT_EQ(PoolStats().KeptBlocks, 1u);
  // The trimmer frees it after about a second unused.
  for (int i = 0; i < 200 && PoolStats().KeptBlocks != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(PoolStats().KeptBlocks, 0u);
}

TEST_F(Pool, ThreadsTakingAndGivingBlocksKeepTheirOwnPixels) {
  constexpr int kThreads = 6, kRounds = 20;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t, &bad] {
      for (int r = 0; r < kRounds; ++r) {
        TRaster a(kW, kH + 8 * (t % 2), pf24RGB);
        if (a.IsEmpty()) {
          ++bad[size_t(t)];
          continue;
        }
        const uint8_t v = uint8_t(t * 31 + r);
        for (int y = 0; y < a.Height(); ++y) std::memset(a.ScanLine(y), v, a.RowBytes());
        std::this_thread::yield();
        for (int y = 0; y < a.Height(); y += 13)
          for (size_t i = 0; i < a.RowBytes(); i += 509)
            if (std::as_const(a).ScanLine(y)[i] != v) ++bad[size_t(t)];
      }
    });
  for (std::thread& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
  const TPoolStats s = PoolStats();
  EXPECT_EQ(s.InUseBytes, 0u);
  EXPECT_GT(s.Reused, 0u);
}

TEST_F(Pool, PoisonFillsPixelsOfFreshAndKeptBlocksButNotPadding) {
  SetPoolPoison(0xA5);
  for (const int w : {kW, 9}) {  // kept size and malloc size
    TRaster a(w, w == 9 ? 3 : kH, pf24RGB);
    ASSERT_LT(a.RowBytes(), a.Rowlen());
    for (int y = 0; y < a.Height(); y += (w == 9 ? 1 : 99)) {
      const uint8_t* row = std::as_const(a).ScanLine(y);
      EXPECT_EQ(row[0], 0xA5);
      EXPECT_EQ(row[a.RowBytes() - 1], 0xA5);
      EXPECT_EQ(row[a.RowBytes()], 0);
    }
  }
}

// Strips of a parallel loop writing a shared raster: the first strip to
// write copies the block, on the pool itself, while the other strips wait
// for it; every strip's rows land in that copy. (The copy is isolated from
// the loop's strips: a thread waiting for its part of the copy that took
// a waiting strip instead would never return.)
TEST(RasterDetach, StripsOfAParallelLoopWritingASharedRaster) {
  for (int round = 0; round < 20; ++round) {
    TRaster original(6000, 1000, pf24RGB);
    original.Fill(0x102030);
    TRaster target(original);
    ParallelFor(0, target.Height(), 4, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) std::memset(target.ScanLine(y), y & 0xFF, 18000);
    });
    ASSERT_FALSE(target.SharesPixelsWith(original));
    for (int y = 0; y < target.Height(); ++y) {
      ASSERT_EQ(std::as_const(target).ScanLine(y)[17999], y & 0xFF) << "row " << y;
      ASSERT_EQ(std::as_const(original).GetPixelRGB(5999, y), 0x102030u) << "row " << y;
    }
  }
}

}  // namespace
