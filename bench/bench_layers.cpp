// Speed of the blend row routines, of the renderer and of compositing a
// layer stack, on two 6000 x 4000 24-bit photo-like layers.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_common.h"
#include "layers/blend.h"
#include "layers/imageview.h"
#include "layers/render.h"

namespace {

size_t ImageBytes(const TRaster& aR) { return aR.RowBytes() * size_t(aR.Height()); }

// The lower layer: the same kind of picture with other shapes and noise.
const TRaster& Lower24() {
  static const std::unique_ptr<TRaster> r = [] {
    auto p = std::make_unique<TRaster>();
    qbbench::MakePhoto(*p, qbbench::kPhotoWidth, qbbench::kPhotoHeight, 2);
    return p;
  }();
  return *r;
}

void BlendImage(benchmark::State& aState, int aOperation, int aTransparency) {
  const TRaster& src = qbbench::Photo24();
  TRaster dst(Lower24());
  const TBlendRowFn row = BlendRowFor(aOperation);
  const size_t w = size_t(src.Width());
  for (auto _ : aState) {
    for (int y = 0; y < src.Height(); ++y)
      row(src.ScanLine(y), dst.ScanLine(y), w, aTransparency, nullptr, y);
    benchmark::ClobberMemory();
  }
  qbbench::ReportMemcpyRatio(aState, ImageBytes(src));
}

void RegisterBlends() {
  for (int op = 0; op < kRenderOperationCount; ++op) {
    const std::string name = std::string("BM_Blend/") + kBlendTable[op].id + "/255";
    benchmark::RegisterBenchmark(name.c_str(),
                                 [op](benchmark::State& s) { BlendImage(s, op, 255); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (int op : {int(blMIN), int(blNormal)}) {
    const std::string name = std::string("BM_Blend/") + kBlendTable[op].id + "/128";
    benchmark::RegisterBenchmark(name.c_str(),
                                 [op](benchmark::State& s) { BlendImage(s, op, 128); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// The renderer on its 1:1 path, the one layer compositing takes.
void BM_RenderMin1to1(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  TRaster dest(photo.Width(), photo.Height(), pf24RGB);
  dest.Fill(0xFFFFFF);
  for (auto _ : state) {
    RenderToRaster(photo, dest, 0, 0, photo.Width(), photo.Height(), 0, 0, photo.Width(),
                   photo.Height(), blMIN, 255, true);
    benchmark::DoNotOptimize(dest.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, ImageBytes(photo));
}
BENCHMARK(BM_RenderMin1to1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The zoomed-out view: the whole photo into a quarter-size destination.
void BM_RenderNormalHalf(benchmark::State& state) {
  const TRaster& photo = qbbench::Photo24();
  TRaster dest(photo.Width() / 2, photo.Height() / 2, pf24RGB);
  dest.Fill(0xFFFFFF);
  for (auto _ : state) {
    RenderToRaster(photo, dest, 0, 0, dest.Width(), dest.Height(), 0, 0, photo.Width(),
                   photo.Height(), blNormal, 255, true);
    benchmark::DoNotOptimize(dest.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(state, ImageBytes(photo));
}
BENCHMARK(BM_RenderNormalHalf)->Unit(benchmark::kMillisecond)->UseRealTime();

// The converted stack as a look shows it: layer 0 (Normal) and five MIN
// layers visible, layer 1 hidden.
void BM_LayersDrawTo_SevenLayers(benchmark::State& aState) {
  TImageView view;
  view.Layers(0)->Bitmap->Assign(Lower24());
  for (int i = 1; i < 7; ++i) {
    const int n = view.LayersAdd(i % 2 == 0 ? qbbench::Photo24() : Lower24());
    TLayer* l = view.Layers(n);
    l->Operation = i == 1 ? blNormal : blMIN;
    l->Visible = i != 1;
  }
  TRaster dest;
  view.LayersDrawTo(dest);  // sizes the destination once
  for (auto _ : aState) {
    view.LayersDrawTo(dest);
    benchmark::ClobberMemory();
  }
  qbbench::ReportMemcpyRatio(aState, ImageBytes(dest));
}
BENCHMARK(BM_LayersDrawTo_SevenLayers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two photo layers merged, the upper one offset and half transparent.
void BM_LayersMergeTo(benchmark::State& aState) {
  TImageView view;
  view.Layers(0)->Bitmap->Assign(Lower24());
  TLayer* upper = view.Layers(view.LayersAdd(qbbench::Photo24()));
  upper->Operation = blMIN;
  upper->Transparency = 128;
  upper->PosX = 100;
  upper->PosY = 50;
  TRaster dest;
  for (auto _ : aState) {
    view.LayersMergeTo(0, 1, dest);
    benchmark::DoNotOptimize(dest.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(aState, ImageBytes(Lower24()));
}
BENCHMARK(BM_LayersMergeTo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RegisterBlends();
  return qbbench::RunBenchmarks(argc, argv);
}
