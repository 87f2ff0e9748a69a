// Image operations on the 6000 x 4000 photo, each against one memcpy of
// the 24-bit image. The undo snapshot is off: only the work is measured,
// and the fresh input copy each iteration is taken outside the timing.
#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "proc/imageproc.h"
#include "proc/quantize.h"

namespace {

size_t PhotoBytes() { return size_t(qbbench::kPhotoWidth) * qbbench::kPhotoHeight * 3; }

const TRaster& BlurredPhoto() {
  static const TRaster r = [] {
    TRaster img = qbbench::Photo24();
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.Blur(2);
    return img;
  }();
  return r;
}

const TRaster& OutlinePhoto() {  // the pipeline's outline layer before its cleaning
  static const TRaster r = [] {
    TRaster img = qbbench::Photo24();
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.ConvertToBWLocalThreshold(100, tmMean, 4);
    return img;
  }();
  return r;
}

template <class TOp>
void RunOp(benchmark::State& aState, const TRaster& aInput, TOp&& aOp) {
  TRaster work;
  TImageProc proc;
  proc.fAutoUndo = false;
  proc.AttachRaster(&work);
  for (auto _ : aState) {
    aState.PauseTiming();
    work = aInput;
    // A copy may share the input's pixels until written: take a block of
    // its own here, so the timing holds the operation alone.
    benchmark::DoNotOptimize(work.ScanLine(0));
    aState.ResumeTiming();
    aOp(proc);
    benchmark::DoNotOptimize(work.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}

void BM_LocalThreshold(benchmark::State& s) {
  const TThreshMode mode = TThreshMode(s.range(0));
  const int win = int(s.range(1));
  RunOp(s, qbbench::Photo24(), [&](TImageProc& p) { p.ConvertToBWLocalThreshold(win, mode, 4); });
}
BENCHMARK(BM_LocalThreshold)
    ->ArgNames({"mode", "win"})
    ->Args({tmMean, 10})
    ->Args({tmMean, 100})
    ->Args({tmMedian, 100})
    ->Args({tmMeanMinMax, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Blur(benchmark::State& s) {
  const double radius = double(s.range(0));
  RunOp(s, qbbench::Photo24(), [&](TImageProc& p) { p.Blur(radius); });
}
BENCHMARK(BM_Blur)->ArgName("radius")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertTo4(benchmark::State& s) {
  RunOp(s, BlurredPhoto(),
        [](TImageProc& p) { p.ConvertTo(4, dmOrdered); });  // as the poster layer converts
}
BENCHMARK(BM_ConvertTo4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Indices of the nearest entries, as the palette-writing codecs take them,
// for a quantised palette of 16 or 256 colours (chosen outside the timing).
void BM_MapToPalette(benchmark::State& s) {
  const std::vector<TRGB> pal = QuantizePalette(BlurredPhoto(), int(s.range(0)));
  TRaster indices;
  for (auto _ : s) {
    MapToPalette(BlurredPhoto(), pal, indices);
    benchmark::DoNotOptimize(indices.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(s, PhotoBytes());
}
BENCHMARK(BM_MapToPalette)
    ->ArgName("colours")
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RemoveNoise10(benchmark::State& s) {
  RunOp(s, OutlinePhoto(), [](TImageProc& p) { p.RemoveNoise(10, false); });
}
BENCHMARK(BM_RemoveNoise10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Threshold(benchmark::State& s) {
  RunOp(s, qbbench::Photo24(), [](TImageProc& p) { p.ConvertToBWThreshold(-1); });
}
BENCHMARK(BM_Threshold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Flip(benchmark::State& s) {
  const TFlipDir d = TFlipDir(s.range(0));
  RunOp(s, qbbench::Photo24(), [&](TImageProc& p) { p.Flip(d); });
}
BENCHMARK(BM_Flip)
    ->ArgName("vertical")
    ->Arg(fdHorizontal)
    ->Arg(fdVertical)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Rotate90(benchmark::State& s) {
  const double angle = double(s.range(0));
  RunOp(s, qbbench::Photo24(), [&](TImageProc& p) { p.Rotate(angle, aaFast, 0); });
}
BENCHMARK(BM_Rotate90)
    ->ArgName("angle")
    ->Arg(90)
    ->Arg(-90)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BrightnessContrastSaturation(benchmark::State& s) {
  RunOp(s, qbbench::Photo24(),
        [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, -100); });
}
BENCHMARK(BM_BrightnessContrastSaturation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Contrast(benchmark::State& s) {
  RunOp(s, qbbench::Photo24(), [](TImageProc& p) { p.Contrast(35); });
}
BENCHMARK(BM_Contrast)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutoEnhance(benchmark::State& s) {
  RunOp(s, qbbench::Photo24(), [](TImageProc& p) { p.AutoEnhance(0.35, 80); });
}
BENCHMARK(BM_AutoEnhance)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QB_BENCHMARK_MAIN();
