// Pixel buffer benchmarks on the 6000 x 4000 photo: copies, format
// conversions and the 1-bit reductions.
#include <benchmark/benchmark.h>

#include <utility>

#include "bench_common.h"
#include "core/bilevel.h"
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

// A copy that is then written: the first write copies the block into fresh
// pages.
void BM_CopyThenWrite(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  for (auto _ : state) {
    TRaster copy(photo);
    copy.ScanLine(0)[0] = 1;
    benchmark::DoNotOptimize(copy.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, PhotoBytes());
}
BENCHMARK(BM_CopyThenWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
