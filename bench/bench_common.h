// Shared benchmark helpers: a deterministic photo-like test image and the
// memcpy baseline that every benchmark reports its time against.
#pragma once
#include <benchmark/benchmark.h>

#include <cstddef>

#include "core/raster.h"

namespace qbbench {

constexpr int kPhotoWidth = 6000;
constexpr int kPhotoHeight = 4000;

// A 24-bit image with smooth gradients, hard-edged shapes, fine texture and
// noise; the same pixels on every run and machine. Built once per process.
const TRaster& Photo24();

// Same content at another size (for smaller runs and end-to-end tests).
void MakePhoto(TRaster& aOut, int aWidth, int aHeight, unsigned aSeed = 1);

// Seconds one memcpy of aBytes takes here: the fastest of 31 copies between
// two buffers advised onto huge pages, after three warm-up copies (cached
// per size for the process).
double MemcpySeconds(size_t aBytes);

// Adds the counter "memcpy_ms" (one memcpy of aBytes measured in the same
// process); the reporter of RunBenchmarks turns it into "x_memcpy", the
// benchmark's wall time per iteration divided by that memcpy, a plain
// number.
void ReportMemcpyRatio(benchmark::State& aState, size_t aBytes);

// Runs the registered benchmarks as BENCHMARK_MAIN does, with the reporter
// that prints x_memcpy (console, or --benchmark_format=json).
int RunBenchmarks(int argc, char** argv);

}  // namespace qbbench

// In place of BENCHMARK_MAIN().
#define QB_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return qbbench::RunBenchmarks(argc, argv); }

namespace qbbench {}  // namespace qbbench
