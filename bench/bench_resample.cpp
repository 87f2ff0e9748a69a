// The resampler on the 6000 x 4000 photo: to half size with the box filter
// (and to a quarter, and a third across by a quarter down), and to
// 1920 x 1080 with Lanczos-3, on one thread and on the whole budget
// (threads 0), against one memcpy of the 24-bit photo. Where OpenCV is
// installed, cv::resize with INTER_AREA and INTER_LANCZOS4 on the same
// pixels and thread counts beside it, for a ratio. QUENBRILL_SIMD=none|avx2
// in front forces a vector level for ours.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_common.h"
#include "core/cpu.h"
#include "core/parallel.h"
#include "proc/resample.h"

#ifdef QB_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

size_t PhotoBytes() { return size_t(qbbench::kPhotoWidth) * qbbench::kPhotoHeight * 3; }

// The cases: target size and filter, by the benchmark's first argument.
struct TTarget {
  int Width, Height;
  TResampleFilter Filter;
};
constexpr TTarget kTargets[] = {
    {3000, 2000, rfBox}, {1920, 1080, rfLanczos3}, {1500, 1000, rfBox}, {2000, 1000, rfBox}};

class TBudget {
 public:
  explicit TBudget(int aThreads) : fSaved(ThreadBudget()) { SetThreadBudget(aThreads); }
  ~TBudget() { SetThreadBudget(fSaved); }

 private:
  int fSaved;
};

void BM_Resample(benchmark::State& aState) {
  const TTarget& t = kTargets[aState.range(0)];
  TBudget budget(int(aState.range(1)));
  const TRaster& photo = qbbench::Photo24();
  TRaster out;
  std::string error;
  for (auto _ : aState) {
    if (!ResampleRaster(photo, out, t.Width, t.Height, t.Filter, error)) {
      aState.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.ScanLine(0));
  }
  aState.SetLabel(std::string(ResampleFilterName(t.Filter)) + " to " + std::to_string(t.Width) +
                  "x" + std::to_string(t.Height) + ", " + SimdLevelName(SimdLevel()));
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}
BENCHMARK(BM_Resample)
    ->ArgNames({"case", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef QB_BENCH_OPENCV
void BM_OpenCvResize(benchmark::State& aState) {
  const TTarget& t = kTargets[aState.range(0)];
  const int threads = int(aState.range(1));
  const int savedThreads = cv::getNumThreads();
  cv::setNumThreads(threads == 0 ? ThreadBudget() : threads);
  const TRaster& photo = qbbench::Photo24();
  const cv::Mat src(photo.Height(), photo.Width(), CV_8UC3, const_cast<uint8_t*>(photo.ScanLine(0)),
                    photo.Rowlen());
  cv::Mat out;
  const int interpolation = t.Filter == rfBox ? cv::INTER_AREA : cv::INTER_LANCZOS4;
  for (auto _ : aState) {
    cv::resize(src, out, cv::Size(t.Width, t.Height), 0, 0, interpolation);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(savedThreads);
  aState.SetLabel(std::string(t.Filter == rfBox ? "INTER_AREA" : "INTER_LANCZOS4") + " to " +
                  std::to_string(t.Width) + "x" + std::to_string(t.Height));
  qbbench::ReportMemcpyRatio(aState, PhotoBytes());
}
BENCHMARK(BM_OpenCvResize)
    ->ArgNames({"case", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace

QB_BENCHMARK_MAIN();
