// JPEG of 24 megapixels at thread budgets 1, 2, 8 and 15: the writer's
// strips, the reader's strips (a file with a restart interval per MCU row,
// as the writer makes) and a plain decode of a file without restart
// intervals, whose rows are found by parsing its codes in pieces first (and
// that parse on its own). The photo is the benchmark's own,
// or the JPEG named by QB_BENCH_JPEG (bench/peer/make_photo.sh makes one);
// pin the cores with taskset for figures that compare.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench_common.h"
#include "core/parallel.h"
#include "io/imageio.h"
#include "io/jpegstrips.h"

namespace {

// The picture: the named file decoded, or the synthetic photo.
const TRaster& Picture() {
  static const TRaster picture = [] {
    const char* path = std::getenv("QB_BENCH_JPEG");
    if (!path || !*path) return qbbench::Photo24();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    TRaster r;
    TImageIO io(&r);
    io.LoadFromMemory(TBytes(file.data(), file.size()), ioJPEG);
    return io.Aborting() ? qbbench::Photo24() : r;
  }();
  return picture;
}

size_t PictureBytes() { return size_t(Picture().Width()) * size_t(Picture().Height()) * 3; }

std::vector<uint8_t> Save(bool aRestarts) {
  TImageIO io(const_cast<TRaster*>(&Picture()));
  io.Params.JPEG_Quality = 90;
  // Fitted tables keep the writer on one scan without restart intervals.
  io.Params.JPEG_OptimalHuffman = !aRestarts;
  return io.SaveToMemory(ioJPEG);
}

const std::vector<uint8_t>& File(bool aRestarts) {
  static const std::vector<uint8_t> with = Save(true), without = Save(false);
  return aRestarts ? with : without;
}

struct TBudget {
  int Saved = ThreadBudget();
  explicit TBudget(int aThreads) { SetThreadBudget(aThreads); }
  ~TBudget() { SetThreadBudget(Saved); }
};

void Decode(benchmark::State& aState, bool aRestarts) {
  const std::vector<uint8_t>& file = File(aRestarts);
  TBudget budget(int(aState.range(0)));
  TRaster r;
  TImageIO io(&r);
  for (auto _ : aState) {
    io.LoadFromMemory(TBytes(file.data(), file.size()), ioJPEG);
    if (io.Aborting()) aState.SkipWithError(io.LastError().c_str());
    benchmark::DoNotOptimize(r.ScanLine(0));
  }
  aState.counters["file_MB"] = double(file.size()) / 1e6;
  qbbench::ReportMemcpyRatio(aState, PictureBytes());
}

void BM_JpegDecodeStrips(benchmark::State& s) { Decode(s, true); }
void BM_JpegDecodeOneScan(benchmark::State& s) { Decode(s, false); }

void BM_JpegEncodeStrips(benchmark::State& aState) {
  TBudget budget(int(aState.range(0)));
  TImageIO io(const_cast<TRaster*>(&Picture()));
  io.Params.JPEG_Quality = 90;
  size_t bytes = 0;
  for (auto _ : aState) {
    std::vector<uint8_t> out = io.SaveToMemory(ioJPEG);
    if (io.Aborting()) aState.SkipWithError(io.LastError().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  aState.counters["file_MB"] = double(bytes) / 1e6;
  qbbench::ReportMemcpyRatio(aState, PictureBytes());
}

// Finding the MCU rows of the file without restart intervals: the parse of
// its codes in pieces that the strips of a decode start from.
void BM_JpegRowStarts(benchmark::State& aState) {
  const std::vector<uint8_t>& file = File(false);
  TBudget budget(int(aState.range(0)));
  for (auto _ : aState) {
    TJpegScanLayout layout;
    if (!ReadJpegScanLayout(file.data(), file.size(), layout) ||
        !FindJpegRowStarts(file.data(), layout, int(aState.range(0))))
      aState.SkipWithError("no row starts");
    benchmark::DoNotOptimize(layout.RowBits.data());
  }
  aState.counters["file_MB"] = double(file.size()) / 1e6;
}

void Threads(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Arg(15);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_JpegDecodeStrips)->Apply(Threads);
BENCHMARK(BM_JpegDecodeOneScan)->Apply(Threads);
BENCHMARK(BM_JpegEncodeStrips)->Apply(Threads);
BENCHMARK(BM_JpegRowStarts)->Apply(Threads);

QB_BENCHMARK_MAIN();
