// Pixel buffer benchmarks on the 6000 x 4000 photo: copies, format
// conversions and the 1-bit reductions.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "bench_common.h"
#include "core/bilevel.h"
#include "core/pool.h"
#include "core/raster.h"

namespace {

size_t PhotoBytes() { return qbbench::Photo24().Rowlen() * size_t(qbbench::Photo24().Height()); }

const TRaster& Photo1g() {
  static const TRaster bits = [] {
    TRaster b;
    ThresholdTo1Bit(qbbench::Photo24(), b, AutoThresholdLevel(qbbench::Photo24()));
    return b;
  }();
  return bits;
}

// A copy (new layer, undo snapshot) that is never written: shares the block.
void BM_CopyUnwritten(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  for (auto _ : state) {
    TRaster copy(photo);
    benchmark::DoNotOptimize(std::as_const(copy).ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_CopyUnwritten)->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy that is then written: the first write copies the block (on the
// thread pool), into a kept block with the pool on (argument 1), into fresh
// pages with it off (0).
void BM_CopyThenWrite(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  SetPoolEnabled(state.range(0) != 0);
  for (auto _ : state) {
    TRaster copy(photo);
    copy.ScanLine(0)[0] = 1;
    benchmark::DoNotOptimize(copy.ScanLine(0));
  }
  SetPoolEnabled(true);
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_CopyThenWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new photo-sized raster filled once, as each step's result starts: with
// the pool (1) the block of the last iteration comes back, without (0) the
// kernel maps and zeroes fresh pages each time.
void BM_NewRasterFill(benchmark::State& state) {
  SetPoolEnabled(state.range(0) != 0);
  for (auto _ : state) {
    TRaster r(qbbench::kPhotoWidth, qbbench::kPhotoHeight, pf24RGB);
    r.Fill(0x808080);
    benchmark::DoNotOptimize(std::as_const(r).ScanLine(0));
  }
  SetPoolEnabled(true);
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_NewRasterFill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The photo with aLevels levels per channel (aLevels^3 colours at most).
const TRaster& PosterPhoto(int aLevels) {
  static TRaster cache[7];
  TRaster& r = cache[aLevels];
  if (r.IsEmpty()) {
    r = qbbench::Photo24();
    for (int y = 0; y < r.Height(); ++y) {
      uint8_t* p = r.ScanLine(y);
      for (size_t i = 0; i < r.RowBytes(); ++i)
        p[i] = uint8_t(p[i] * aLevels / 256 * 255 / (aLevels - 1));
    }
  }
  return r;
}

// To pf8p from a picture of few colours: its own palette, then every pixel
// matched to it (2 levels: 8 colours, the small-palette rows; 6 levels: 216
// colours).
void BM_Convert24To8p(benchmark::State& state) {
  const TRaster& poster = PosterPhoto(int(state.range(0)));
  TRaster indexed;
  for (auto _ : state) {
    ConvertRaster(poster, indexed, pf8p);
    benchmark::DoNotOptimize(indexed.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_Convert24To8p)
    ->ArgName("levels")
    ->Arg(2)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The full-colour photo copied into a pf8p picture with a fixed palette of
// 16 or 256 colours: a nearest-entry search for every pixel.
void BM_CopyRectTo8p(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  const int n = int(state.range(0));
  std::vector<TRGB> pal(static_cast<size_t>(n));
  uint32_t seed = 12345;
  for (TRGB& c : pal) {
    seed = seed * 1103515245u + 12345u;
    c = TRGB{uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)};
  }
  TRaster indexed(photo.Width(), photo.Height(), pf8p);
  indexed.SetPalette(pal.data(), n);
  for (auto _ : state) {
    photo.CopyRectTo(indexed, 0, 0, 0, 0, photo.Width(), photo.Height());
    benchmark::DoNotOptimize(indexed.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_CopyRectTo8p)
    ->ArgName("colours")
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Convert24To8g(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  TRaster grey;
  for (auto _ : state) {
    ConvertRaster(photo, grey, pf8g);
    benchmark::DoNotOptimize(grey.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_Convert24To8g)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into a new raster each time: adds faulting in fresh pages.
void BM_Convert24To8gFresh(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  for (auto _ : state) {
    TRaster grey;
    ConvertRaster(photo, grey, pf8g);
    benchmark::DoNotOptimize(grey.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_Convert24To8gFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Convert1gTo24(benchmark::State& state) {
  const TRaster& bits = Photo1g();
  TRaster colour;
  for (auto _ : state) {
    ConvertRaster(bits, colour, pf24RGB);
    benchmark::DoNotOptimize(colour.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_Convert1gTo24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutoThreshold(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  TRaster bits;
  for (auto _ : state) {
    ThresholdTo1Bit(photo, bits, AutoThresholdLevel(photo));
    benchmark::DoNotOptimize(bits.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_AutoThreshold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed-level threshold alone (grey and threshold fused), to set
// beside the grey conversion.
void BM_ThresholdTo1Bit(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  TRaster bits;
  for (auto _ : state) {
    ThresholdTo1Bit(photo, bits, 128);
    benchmark::DoNotOptimize(bits.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_ThresholdTo1Bit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The channel sums behind the automatic level.
void BM_AverageColor(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  for (auto _ : state) benchmark::DoNotOptimize(AverageColor(photo));
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_AverageColor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrderedDither(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  TRaster bits;
  for (auto _ : state) {
    OrderedDitherTo1Bit(photo, bits);
    benchmark::DoNotOptimize(bits.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_OrderedDither)->Unit(benchmark::kMillisecond)->UseRealTime();

// From grey back to 24 bits, and a 24-bit fill (a new layer's background).
void BM_Convert8gTo24(benchmark::State& state) {
  static const TRaster grey = [] {
    TRaster g;
    ConvertRaster(qbbench::Photo24(), g, pf8g);
    return g;
  }();
  TRaster colour;
  for (auto _ : state) {
    ConvertRaster(grey, colour, pf24RGB);
    benchmark::DoNotOptimize(colour.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_Convert8gTo24)->Unit(benchmark::kMillisecond)->UseRealTime();

// A conversion that computes much per pixel (CIELab: cube roots), where
// threads pay without waiting on memory.
void BM_Convert24ToLab(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  TRaster lab;
  for (auto _ : state) {
    ConvertRaster(photo, lab, pfCIELab);
    benchmark::DoNotOptimize(lab.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_Convert24ToLab)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fill24(benchmark::State& state) {
  TRaster r(qbbench::kPhotoWidth, qbbench::kPhotoHeight, pf24RGB);
  for (auto _ : state) {
    r.Fill(0x808080);
    benchmark::DoNotOptimize(r.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_Fill24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QB_BENCHMARK_MAIN();
