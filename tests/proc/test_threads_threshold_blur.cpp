// The local thresholds, the entropy threshold, the blur and the speck
// removal on pictures tall enough to be split over threads: the bytes at
// budgets 2 and 7 equal those at budget 1, and progress keeps rising on the
// calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testutil.h"
#include "core/parallel.h"
#include "proc/imageproc.h"

namespace {

// Sets the thread budget for the lifetime of the object.
using TScopedBudget = qbtest::TScopedThreadBudget;

// A photo-like picture: smooth gradients, hard-edged blocks (the median and
// the extremes jump across them) and noise.
TRaster Scene(int w, int h, uint32_t aSeed) {
  std::mt19937 rng(aSeed);
  TRaster r;
  r.Allocate(w, h, pf24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = r.ScanLine(y);
    for (int x = 0; x < w; ++x, p += 3) {
      const int block = ((x / 37) * 5 + (y / 29) * 3) % 4 * 50;
      const int smooth = int(60 + 50 * std::sin(x * 0.013) * std::cos(y * 0.011));
      for (int c = 0; c < 3; ++c)
        p[c] = uint8_t(std::clamp(block + smooth + c * 9 + int(rng() % 31) - 15, 0, 255));
    }
  }
  return r;
}

// A 1-bit picture with specks of both colours on large areas of each.
TRaster Specks(int w, int h, uint32_t aSeed) {
  std::mt19937 rng(aSeed);
  TRaster r;
  r.Allocate(w, h, pf1g);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = r.ScanLine(y);
    std::fill(p, p + r.Rowlen(), 0);
    for (int x = 0; x < w; ++x) {
      bool white = ((x / 90) + (y / 70)) % 2 == 0;
      if (rng() % 23 == 0) white = !white;
      if (white) p[x >> 3] = uint8_t(p[x >> 3] | (0x80 >> (x & 7)));
    }
  }
  return r;
}

struct TCase {
  const char* name;
  std::function<TRaster()> input;
  std::function<void(TImageProc&)> op;
};

const std::vector<TCase>& Cases() {
  auto scene = [](int w, int h) { return [=] { return Scene(w, h, uint32_t(w * 7 + h)); }; };
  auto local = [](int aWin, TThreshMode aMode, int aOffset) {
    return [=](TImageProc& p) { p.ConvertToBWLocalThreshold(aWin, aMode, aOffset); };
  };
  static const std::vector<TCase> cases = {
      // The mean: a narrow and a tall window.
      {"mean 9", scene(400, 700), local(9, tmMean, 3)},
      {"mean 120", scene(400, 700), local(120, tmMean, -5)},
      // The median on each of its methods: the tracking row (up to 127
      // rows), 8-bit columns (up to 255), 16-bit columns (window area over
      // 32767) and the wide histograms (over 65535); on two strips of
      // columns.
      {"median 25", scene(400, 700), local(25, tmMedian, 4)},
      {"median 127", scene(400, 700), local(127, tmMedian, 0)},
      {"median 150", scene(400, 700), local(150, tmMedian, -6)},
      {"median 200", scene(400, 700), local(200, tmMedian, 2)},
      {"median 300", scene(400, 900), local(300, tmMedian, 0)},
      {"median 25, wide", scene(1700, 260), local(25, tmMedian, 4)},
      {"median 200, wide", scene(1700, 260), local(200, tmMedian, 4)},
      // The mid-range: windows shorter and longer than a strip's block.
      {"mid-range 10", scene(400, 700), local(10, tmMeanMinMax, 2)},
      {"mid-range 90", scene(400, 700), local(90, tmMeanMinMax, -3)},
      {"entropy level", scene(400, 700), [](TImageProc& p) { p.ConvertToBWThreshold(-2); }},
      {"blur 1", scene(300, 700), [](TImageProc& p) { p.Blur(1); }},
      {"blur 3.2", scene(300, 700), [](TImageProc& p) { p.Blur(3.2); }},
      {"blur 2 grey",
       [] {
         TRaster r = Scene(700, 700, 5);
         EXPECT_TRUE(r.SetPixelFormat(pf8g));
         return r;
       },
       [](TImageProc& p) { p.Blur(2); }},
      {"speck removal", [] { return Specks(4096, 700, 3); },
       [](TImageProc& p) { p.RemoveNoise(4, false); }},
      {"speck removal inverted", [] { return Specks(4096, 700, 4); },
       [](TImageProc& p) { p.RemoveNoise(4, true); }},
  };
  return cases;
}

std::vector<uint8_t> Bytes(const TRaster& aImg) {
  std::vector<uint8_t> out;
  out.push_back(uint8_t(aImg.PixelFormat()));
  for (int y = 0; y < aImg.Height(); ++y)
    out.insert(out.end(), aImg.ScanLine(y), aImg.ScanLine(y) + aImg.RowBytes());
  return out;
}

struct TRun {
  std::vector<uint8_t> bytes;
  std::vector<int> progress;
  bool offThread = false;  // a progress figure told on another thread
};

TRun RunAt(const TCase& aCase, const TRaster& aInput, int aThreads) {
  TScopedBudget budget(aThreads);
  TRaster work = aInput;
  TImageProc proc;
  proc.AttachRaster(&work);
  TRun run;
  const std::thread::id caller = std::this_thread::get_id();
  proc.OnProgress = [&](int p) {
    run.progress.push_back(p);
    if (std::this_thread::get_id() != caller) run.offThread = true;
  };
  aCase.op(proc);
  run.bytes = Bytes(work);
  return run;
}

TEST(ThreadsThresholdBlur, SameBytesOnAnyBudgetAndProgressOnTheCaller) {
  for (const TCase& c : Cases()) {
    const TRaster input = c.input();
    // Tall enough that the loops over rows split even at the grain of a
    // plain row loop, several times over.
    ASSERT_GE(input.Height(), 4 * RowGrain(input.RowBytes())) << c.name;
    const TRun one = RunAt(c, input, 1);
    ASSERT_GT(one.bytes.size(), 1u);
    for (int threads : {2, 7}) {
      const TRun many = RunAt(c, input, threads);
      ASSERT_EQ(many.bytes.size(), one.bytes.size()) << c.name;
      const auto diff = std::mismatch(one.bytes.begin(), one.bytes.end(), many.bytes.begin());
      EXPECT_TRUE(diff.first == one.bytes.end())
          << c.name << " at " << threads << " threads: first difference at byte "
          << (diff.first - one.bytes.begin()) << " of " << one.bytes.size();
      EXPECT_FALSE(many.offThread) << c.name << " at " << threads << " threads";
      ASSERT_FALSE(many.progress.empty()) << c.name;
      EXPECT_TRUE(std::is_sorted(many.progress.begin(), many.progress.end()))
          << c.name << " at " << threads << " threads";
      EXPECT_EQ(many.progress.back(), 100) << c.name;
      EXPECT_GE(many.progress.front(), 0) << c.name;
    }
  }
}

}  // namespace
