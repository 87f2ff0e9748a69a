// 16-bit PNG and TIFF on the 6000 x 4000 photo widened to pf48RGB (random
// low bytes, so the files hold twice the data of the 8-bit photo's): load
// and save, each against one memcpy of the 48-bit picture.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_common.h"
#include "io/imageio.h"

namespace {

// The picture is built on the first call and then shared by the loads and saves. The generator has
// a fixed seed, so a rerun codes the same samples and its figures can be compared.
const TRaster& Photo48() {
  static const TRaster photo = [] {
    TRaster r;
    ConvertRaster(qbbench::Photo24(), r, pf48RGB);
    std::mt19937 rng(7);
    // Stepping by 2 touches just the low byte of a sample; the high byte keeps the photo's value,
    // so the picture stays photo-like while its low bits compress badly.
    for (int y = 0; y < r.Height(); ++y)
      for (size_t i = 0; i < r.RowBytes(); i += 2) r.ScanLine(y)[i] = uint8_t(rng());
    return r;
  }();
  return photo;
}

size_t Photo48Bytes() { return size_t(qbbench::kPhotoWidth) * qbbench::kPhotoHeight * 6; }

const std::vector<uint8_t>& Encoded(int aFileType) {
  static std::vector<uint8_t> png, tiff;
  // Anything other than ioTIFF lands in the PNG slot, so a third file type would need a vector of
  // its own.
  std::vector<uint8_t>& out = aFileType == ioTIFF ? tiff : png;
  // An empty vector means not encoded yet. Load asks for the file ahead of its loop, so this first
  // encoding is not timed.
  if (out.empty()) {
    TImageIO io(const_cast<TRaster*>(&Photo48()));
    out = io.SaveToMemory(aFileType);
  }
  return out;
}

void Load(benchmark::State& aState, int aFileType) {
  const std::vector<uint8_t>& file = Encoded(aFileType);
  TRaster r;
  TImageIO io(&r);
  for (auto _ : aState) {
    io.LoadFromMemory(TBytes(file.data(), file.size()), aFileType);
    // A reader that fell back to 8 bits would move half the data and look fast, so the pixel
    // format is checked as well as the error state.
    if (io.Aborting() || r.PixelFormat() != pf48RGB) aState.SkipWithError("not read at 16 bits");
    benchmark::DoNotOptimize(r.ScanLine(0));
  }
  qbbench::ReportMemcpyRatio(aState, Photo48Bytes());
}

void Save(benchmark::State& aState, int aFileType) {
  TImageIO io(const_cast<TRaster*>(&Photo48()));
  for (auto _ : aState) {
    std::vector<uint8_t> out = io.SaveToMemory(aFileType);
    if (io.Aborting()) aState.SkipWithError(io.LastError().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  qbbench::ReportMemcpyRatio(aState, Photo48Bytes());
}

void BM_Png48Load(benchmark::State& s) { Load(s, ioPNG); }
void BM_Png48Save(benchmark::State& s) { Save(s, ioPNG); }
void BM_Tiff48Load(benchmark::State& s) { Load(s, ioTIFF); }
void BM_Tiff48Save(benchmark::State& s) { Save(s, ioTIFF); }

}  // namespace

BENCHMARK(BM_Png48Load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Png48Save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tiff48Load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tiff48Save)->Unit(benchmark::kMillisecond)->UseRealTime();

QB_BENCHMARK_MAIN();
