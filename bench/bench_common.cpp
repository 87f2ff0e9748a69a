// Deterministic test photo and memcpy baseline for the benchmarks.
#include "bench_common.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace qbbench {

namespace {

struct TRng {  // xorshift64*: fast, deterministic
  uint64_t s;
  explicit TRng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return uint32_t((s * 0x2545F4914F6CDD1Dull) >> 32);
  }
};

uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void MakePhoto(TRaster& aOut, int aWidth, int aHeight, unsigned aSeed) {
  aOut.Allocate(aWidth, aHeight, pf24RGB);
  TRng rng(aSeed);
  // A few hard-edged discs and rectangles over a smooth sky/ground gradient.
  struct TShape {
    double cx, cy, r;
    int b, g, r2;
    bool disc;
  };
  std::vector<TShape> shapes;
  for (int i = 0; i < 24; ++i) {
    shapes.push_back({(rng.Next() % 1000) / 1000.0 * aWidth, (rng.Next() % 1000) / 1000.0 * aHeight,
                      (20 + rng.Next() % 200) / 1000.0 * std::max(aWidth, aHeight) / 4,
                      int(rng.Next() % 256), int(rng.Next() % 256), int(rng.Next() % 256),
                      (rng.Next() & 1) != 0});
  }
  for (int y = 0; y < aHeight; ++y) {
    uint8_t* p = aOut.ScanLine(y);
    const double fy = double(y) / std::max(1, aHeight - 1);
    for (int x = 0; x < aWidth; ++x) {
      const double fx = double(x) / std::max(1, aWidth - 1);
      int b, g, r;
      if (fy < 0.55) {  // sky
        b = int(230 - 60 * fy);
        g = int(180 - 40 * fy + 20 * fx);
        r = int(120 + 50 * fy);
      } else {  // ground with a coarse texture
        const int t = ((x / 7) ^ (y / 5)) & 15;
        b = int(60 + 30 * fx) + t;
        g = int(110 - 40 * (fy - 0.55)) + t;
        r = int(90 + 40 * fx) + t;
      }
      for (const TShape& s : shapes) {
        const double dx = x - s.cx, dy = y - s.cy;
        const bool in = s.disc ? dx * dx + dy * dy < s.r * s.r
                               : std::fabs(dx) < s.r && std::fabs(dy) < s.r * 0.6;
        if (in) {
          b = s.b;
          g = s.g;
          r = s.r2;
        }
      }
      // fine texture plus sensor-like noise
      const int tex = int(6 * std::sin(x * 0.9) * std::sin(y * 1.3));
      const int n = int(rng.Next() % 17) - 8;
      p[3 * x + 0] = Clamp(b + tex + n);
      p[3 * x + 1] = Clamp(g + tex + n);
      p[3 * x + 2] = Clamp(r + tex + n);
    }
  }
}

const TRaster& Photo24() {
  static const std::unique_ptr<TRaster> photo = [] {
    auto r = std::make_unique<TRaster>();
    MakePhoto(*r, kPhotoWidth, kPhotoHeight, 1);
    return r;
  }();
  return *photo;
}

double MemcpySeconds(size_t aBytes) {
  static std::map<size_t, double> cache;
  auto it = cache.find(aBytes);
  if (it != cache.end()) return it->second;
  std::vector<uint8_t> a(aBytes, 1), b(aBytes, 2);
  std::vector<double> t;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), aBytes);
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(t.begin(), t.end());
  return cache[aBytes] = t[t.size() / 2];
}

void ReportMemcpyRatio(benchmark::State& aState, size_t aBytes) {
  const double base = MemcpySeconds(aBytes);
  aState.counters["memcpy_ms"] = base * 1e3;
  // Rate of (iterations x memcpy time) over the measured time, inverted:
  // time per iteration / one memcpy.
  aState.counters["x_memcpy"] =
      benchmark::Counter(base * double(aState.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(aBytes));
}

}  // namespace qbbench
