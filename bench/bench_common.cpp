// Deterministic test photo and memcpy baseline for the benchmarks.
#include "bench_common.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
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

namespace {

// An anonymous mapping of aBytes, advised onto huge pages and touched, so
// that the copies meet no page faults and few TLB misses.
struct TMapping {
  explicit TMapping(size_t aBytes, int aFill) : size(aBytes) {
    void* p = ::mmap(nullptr, aBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, aBytes, MADV_HUGEPAGE);
    data = static_cast<uint8_t*>(p);
    std::memset(data, aFill, aBytes);
  }
  ~TMapping() { ::munmap(data, size); }
  TMapping(const TMapping&) = delete;
  TMapping& operator=(const TMapping&) = delete;
  uint8_t* data = nullptr;
  size_t size = 0;
};

}  // namespace

// Measured on an AMD EPYC (Zen 3), 72 MB, ten processes of each kind run
// in turn on a machine shared with other builds (load 26 on 15 CPUs): the
// median of 7 plain copies gave 10.4 to 14.9 ms, the fastest of 31 after
// warm-up copies on huge pages 7.3 to 10.5 ms. Between processes both
// spread about as much under that load (36 %), but the minimum sits at
// the machine's own speed, where other work only ever adds time.
double MemcpySeconds(size_t aBytes) {
  static std::map<size_t, double> cache;
  auto it = cache.find(aBytes);
  if (it != cache.end()) return it->second;
  TMapping a(aBytes, 1), b(aBytes, 2);
  double best = 1e30;
  for (int i = 0; i < 3 + 31; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data, a.data, aBytes);
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= 3) best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return cache[aBytes] = best;
}

void ReportMemcpyRatio(benchmark::State& aState, size_t aBytes) {
  aState.counters["memcpy_ms"] = MemcpySeconds(aBytes) * 1e3;
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(aBytes));
}

namespace {

// A reporter that adds x_memcpy = wall time per iteration / memcpy_ms to
// each run, and to the mean and median of repetitions (a ratio of spreads
// means nothing: those rows get none).
template <class TBase>
class TRatioReporter : public TBase {
 public:
  using TBase::TBase;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& aRuns) override {
    std::vector<benchmark::BenchmarkReporter::Run> runs(aRuns);
    for (auto& r : runs) {
      auto base = r.counters.find("memcpy_ms");
      if (base == r.counters.end() || r.error_occurred) continue;
      const bool ratio = r.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration ||
                         r.aggregate_name == "mean" || r.aggregate_name == "median";
      if (!ratio || base->second.value <= 0) continue;
      const double seconds =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      r.counters["x_memcpy"] = benchmark::Counter(seconds / (base->second.value * 1e-3));
    }
    TBase::ReportRuns(runs);
  }
};

}  // namespace

int RunBenchmarks(int argc, char** argv) {
  std::string format = "console", color = "auto";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--benchmark_format=", 0) == 0) format = a.substr(19);
    if (a.rfind("--benchmark_color=", 0) == 0) color = a.substr(18);
  }
  // Colour as the library's own main decides it.
  const bool colored = color == "auto" ? ::isatty(STDOUT_FILENO) == 1
                                       : color == "true" || color == "yes" || color == "1";
  const auto options = benchmark::ConsoleReporter::OutputOptions(
      benchmark::ConsoleReporter::OO_Tabular |
      (colored ? benchmark::ConsoleReporter::OO_Color : benchmark::ConsoleReporter::OO_None));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::unique_ptr<benchmark::BenchmarkReporter> reporter;
  if (format == "json")
    reporter = std::make_unique<TRatioReporter<benchmark::JSONReporter>>();
  else
    reporter = std::make_unique<TRatioReporter<benchmark::ConsoleReporter>>(options);
  benchmark::RunSpecifiedBenchmarks(reporter.get());
  benchmark::Shutdown();
  return 0;
}

}  // namespace qbbench
