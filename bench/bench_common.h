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

// Seconds one memcpy of aBytes takes here (median of several runs, cached).
double MemcpySeconds(size_t aBytes);

// Adds the counter "x_memcpy": the benchmark's mean time per iteration
// divided by one memcpy of aBytes measured in the same process.
void ReportMemcpyRatio(benchmark::State& aState, size_t aBytes);

}  // namespace qbbench
