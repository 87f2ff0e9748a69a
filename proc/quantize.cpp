// Palette choice (grey ramp, exact colours, two quantisers) and the mapping
// to a palette shared by ConvertTo and the palette-writing codecs.
#include "proc/quantize.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/parallel.h"

namespace {

constexpr int kMaxColors = 1024;
// Up to this many distinct colours the quantisers work on the exact colours;
// above it on 5-bit-per-channel cells (32768 of them).
constexpr int kExactPointLimit = 4096;
constexpr int64_t kSampleTarget = 4000000;

// One weighted point of the colour histogram: a set of pixels with their
// count, channel sums and sum of squared channel values, so that the squared
// error of any union of points is exact at pixel level.
struct TPoint {
  int64_t w = 0;
  int64_t s[3] = {0, 0, 0};  // r, g, b sums
  int64_t ss = 0;            // sum of r^2 + g^2 + b^2
  int key[3] = {0, 0, 0};    // ordering coordinates (cell or colour)
  double Mean(int c) const { return double(s[c]) / double(w); }
};

// Reads aImage as 24-bit rows; holds a converted copy when needed.
class T24View {
 public:
  explicit T24View(const TRaster& aImage) {
    if (aImage.PixelFormat() == pf24RGB) {
      fImage = &aImage;
    } else if (!aImage.IsEmpty() && ConvertRaster(aImage, fCopy, pf24RGB)) {
      fImage = &fCopy;
    }
  }
  bool Ok() const { return fImage != nullptr && !fImage->IsEmpty(); }
  const TRaster& Image() const { return *fImage; }

 private:
  const TRaster* fImage = nullptr;
  TRaster fCopy;
};

inline uint32_t Key24(const uint8_t* p) {
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline TRGB ColorOfKey(uint32_t k) { return TRGB{uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16)}; }

uint8_t ClampRound(double v) {
  const double r = std::nearbyint(v);
  return uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
}

double Sse(const TPoint& p) {
  if (p.w == 0) return 0;
  const double s2 = double(p.s[0]) * p.s[0] + double(p.s[1]) * p.s[1] + double(p.s[2]) * p.s[2];
  return double(p.ss) - s2 / double(p.w);
}

// One pixel of a 24-bit row (blue, green, red) into aSum.
inline void AddPixel(TPoint& aSum, const uint8_t* p) {
  aSum.w++;
  aSum.s[0] += p[2];
  aSum.s[1] += p[1];
  aSum.s[2] += p[0];
  aSum.ss += p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
}

void AddTo(TPoint& aSum, const TPoint& p) {
  aSum.w += p.w;
  for (int c = 0; c < 3; ++c) aSum.s[c] += p.s[c];
  aSum.ss += p.ss;
}

// ---- the quantiser below 128 colours ----------------------------------------
// Greedy variance split: the box (a set of points) whose best split along one
// channel removes the most squared error is split there, until the palette is
// full; then Lloyd (k-means) iterations on the weighted points refine the
// box means until no point changes cluster.
struct TBox {
  std::vector<int> pts;
  TPoint sum;
  double gain = -1;  // error removed by the best split; < 0: cannot split
  int axis = 0;
  int cut = 0;  // points with key[axis] <= cut go left
};

void FindBestSplit(TBox& aBox, const std::vector<TPoint>& aPts) {
  aBox.gain = -1;
  if (aBox.pts.size() < 2) return;
  const double total = Sse(aBox.sum);
  std::vector<int> order = aBox.pts;
  for (int a = 0; a < 3; ++a) {
    std::sort(order.begin(), order.end(),
              [&](int i, int j) { return aPts[i].key[a] < aPts[j].key[a]; });
    TPoint left;
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      AddTo(left, aPts[order[i]]);
      if (aPts[order[i]].key[a] == aPts[order[i + 1]].key[a]) continue;
      TPoint right = aBox.sum;
      right.w -= left.w;
      for (int c = 0; c < 3; ++c) right.s[c] -= left.s[c];
      right.ss -= left.ss;
      const double gain = total - Sse(left) - Sse(right);
      if (gain > aBox.gain) {
        aBox.gain = gain;
        aBox.axis = a;
        aBox.cut = aPts[order[i]].key[a];
      }
    }
  }
}

std::vector<TRGB> VarianceSplitLloyd(const std::vector<TPoint>& aPts, int aNum) {
  std::vector<TBox> boxes(1);
  for (int i = 0; i < int(aPts.size()); ++i) {
    boxes[0].pts.push_back(i);
    AddTo(boxes[0].sum, aPts[i]);
  }
  FindBestSplit(boxes[0], aPts);
  while (int(boxes.size()) < aNum) {
    int best = -1;
    for (int i = 0; i < int(boxes.size()); ++i)
      if (boxes[i].gain >= 0 && (best < 0 || boxes[i].gain > boxes[best].gain)) best = i;
    if (best < 0) break;
    TBox lo, hi;
    const TBox& b = boxes[best];
    for (int i : b.pts) {
      TBox& d = aPts[i].key[b.axis] <= b.cut ? lo : hi;
      d.pts.push_back(i);
      AddTo(d.sum, aPts[i]);
    }
    FindBestSplit(lo, aPts);
    FindBestSplit(hi, aPts);
    boxes[best] = std::move(lo);
    boxes.push_back(std::move(hi));
  }

  const int k = int(boxes.size());
  std::vector<double> cen(size_t(k) * 3);
  for (int i = 0; i < k; ++i)
    for (int c = 0; c < 3; ++c) cen[size_t(i) * 3 + c] = boxes[i].sum.Mean(c);
  std::vector<int> assign(aPts.size(), -1);
  for (int iter = 0; iter < 100; ++iter) {
    bool changed = false;
    std::vector<double> acc(size_t(k) * 3, 0.0);
    std::vector<int64_t> wsum(size_t(k), 0);
    for (size_t p = 0; p < aPts.size(); ++p) {
      const double m0 = aPts[p].Mean(0), m1 = aPts[p].Mean(1), m2 = aPts[p].Mean(2);
      int bi = 0;
      double bd = std::numeric_limits<double>::max();
      for (int i = 0; i < k; ++i) {
        const double d0 = m0 - cen[size_t(i) * 3], d1 = m1 - cen[size_t(i) * 3 + 1],
                     d2 = m2 - cen[size_t(i) * 3 + 2];
        const double d = d0 * d0 + d1 * d1 + d2 * d2;
        if (d < bd) {
          bd = d;
          bi = i;
        }
      }
      if (assign[p] != bi) {
        assign[p] = bi;
        changed = true;
      }
      wsum[size_t(bi)] += aPts[p].w;
      for (int c = 0; c < 3; ++c) acc[size_t(bi) * 3 + c] += double(aPts[p].s[c]);
    }
    if (!changed) break;
    for (int i = 0; i < k; ++i)  // an emptied cluster keeps its old centre
      if (wsum[size_t(i)] > 0)
        for (int c = 0; c < 3; ++c)
          cen[size_t(i) * 3 + c] = acc[size_t(i) * 3 + c] / double(wsum[size_t(i)]);
  }
  std::vector<TRGB> pal(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i)
    pal[size_t(i)] = TRGB{ClampRound(cen[size_t(i) * 3 + 2]), ClampRound(cen[size_t(i) * 3 + 1]),
                          ClampRound(cen[size_t(i) * 3])};
  return pal;
}

// ---- the quantiser for 128 colours and more -------------------------------------
// Median cut: the box with the largest pixel count times its widest channel
// range is cut at the weighted median of that channel; each box gives its
// weighted mean. Cheap and even-handed for large palettes.
std::vector<TRGB> MedianCut(const std::vector<TPoint>& aPts, int aNum) {
  struct TMcBox {
    std::vector<int> pts;
    int64_t w = 0;
    int axis = 0;
    int range = 0;
  };
  auto measure = [&](TMcBox& b) {
    int lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    b.w = 0;
    for (int i : b.pts) {
      b.w += aPts[i].w;
      for (int c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], aPts[i].key[c]);
        hi[c] = std::max(hi[c], aPts[i].key[c]);
      }
    }
    b.axis = 0;
    b.range = b.pts.empty() ? 0 : hi[0] - lo[0];
    for (int c = 1; c < 3; ++c)
      if (!b.pts.empty() && hi[c] - lo[c] > b.range) {
        b.range = hi[c] - lo[c];
        b.axis = c;
      }
  };
  std::vector<TMcBox> boxes(1);
  for (int i = 0; i < int(aPts.size()); ++i) boxes[0].pts.push_back(i);
  measure(boxes[0]);
  while (int(boxes.size()) < aNum) {
    int best = -1;
    double bestScore = 0;
    for (int i = 0; i < int(boxes.size()); ++i) {
      const double score = double(boxes[i].w) * boxes[i].range;
      if (boxes[i].range > 0 && (best < 0 || score > bestScore)) {
        best = i;
        bestScore = score;
      }
    }
    if (best < 0) break;
    TMcBox& b = boxes[best];
    const int a = b.axis;
    std::sort(b.pts.begin(), b.pts.end(),
              [&](int i, int j) { return aPts[i].key[a] < aPts[j].key[a]; });
    // Cut at the weighted median, but always between two distinct keys.
    int64_t half = b.w / 2, run = 0;
    size_t cut = 0;
    while (cut + 1 < b.pts.size() && run + aPts[b.pts[cut]].w <= half) run += aPts[b.pts[cut++]].w;
    while (cut + 1 < b.pts.size() && aPts[b.pts[cut]].key[a] == aPts[b.pts[cut + 1]].key[a]) ++cut;
    if (cut + 1 >= b.pts.size()) {  // everything above the median shares one key: cut below it
      cut = 0;
      while (aPts[b.pts[cut]].key[a] == aPts[b.pts[cut + 1]].key[a]) ++cut;
    }
    TMcBox hiBox;
    hiBox.pts.assign(b.pts.begin() + ptrdiff_t(cut) + 1, b.pts.end());
    b.pts.resize(cut + 1);
    measure(b);
    measure(hiBox);
    boxes.push_back(std::move(hiBox));
  }
  std::vector<TRGB> pal;
  for (const TMcBox& b : boxes) {
    TPoint sum;
    for (int i : b.pts) AddTo(sum, aPts[i]);
    pal.push_back(TRGB{ClampRound(sum.Mean(2)), ClampRound(sum.Mean(1)), ClampRound(sum.Mean(0))});
  }
  return pal;
}

}  // namespace

// ---- public functions -----------------------------------------------------------------------

int MatcherRowGrain(const TRaster& aImage, size_t aColours) {
  const size_t rowBytes = std::max<size_t>(size_t(aImage.Width()) * 3, 1);
  const size_t bytes =
      aColours <= size_t(TPaletteMatcher::kSmallColors) ? size_t(1) << 18 : size_t(1) << 21;
  return std::max(1, int(std::min<size_t>(bytes / rowBytes, 1 << 20)));
}

std::vector<TRGB> QuantizePalette(const TRaster& aImage, int aNumColors) {
  const int num = std::clamp(aNumColors, 1, kMaxColors);
  T24View view(aImage);
  if (!view.Ok()) return {};
  const TRaster& img = view.Image();
  const int w = img.Width(), h = img.Height();

  // One pass over ranges of rows: is every pixel grey, and how many
  // distinct colours (counted up to kExactPointLimit + 1) are there? The
  // ranges share one bitmap of the colours seen; a colour is counted by the
  // range that sets its bit, so the count is the same however the rows are
  // split. A range stops once both answers are known.
  std::vector<uint64_t> seen(size_t(1) << 18, 0);
  int distinct = 0;
  bool grey = true;
  {
    std::vector<std::atomic<uint64_t>> shared(seen.size());
    std::atomic<int> counted{0};
    std::atomic<bool> allGrey{true};
    ParallelFor(0, h, RowGrain(size_t(w) * 3) * 4, [&](int y0, int y1) {
      bool rangeGrey = true;
      for (int y = y0; y < y1; ++y) {
        const bool count = counted.load(std::memory_order_relaxed) <= kExactPointLimit;
        if (!count && !(rangeGrey && allGrey.load(std::memory_order_relaxed))) break;
        const uint8_t* p = img.ScanLine(y);
        int added = 0;
        for (int x = 0; x < w; ++x, p += 3) {
          if (rangeGrey && (p[0] != p[1] || p[1] != p[2])) rangeGrey = false;
          if (count) {
            const uint32_t k = Key24(p);
            std::atomic<uint64_t>& word = shared[k >> 6];
            const uint64_t bit = uint64_t(1) << (k & 63);
            if (!(word.load(std::memory_order_relaxed) & bit) &&
                !(word.fetch_or(bit, std::memory_order_relaxed) & bit))
              ++added;
          }
        }
        if (added) counted.fetch_add(added, std::memory_order_relaxed);
        if (!rangeGrey) allGrey.store(false, std::memory_order_relaxed);
      }
    });
    distinct = std::min(counted.load(), kExactPointLimit + 1);
    grey = allGrey.load();
    if (distinct <= kExactPointLimit)
      for (size_t i = 0; i < seen.size(); ++i) seen[i] = shared[i].load(std::memory_order_relaxed);
  }

  // An image that already has no more colours than asked keeps exactly
  // those (a black-and-white picture stays black and white); only then does
  // a grey image get the even ramp.
  if (distinct <= num) {
    std::vector<TRGB> pal;
    for (size_t i = 0; i < seen.size(); ++i)
      for (uint64_t word = seen[i]; word; word &= word - 1)
        pal.push_back(ColorOfKey(uint32_t(i * 64 + size_t(std::countr_zero(word)))));
    return pal;
  }

  if (grey) {
    std::vector<TRGB> pal(static_cast<size_t>(num));
    for (int i = 0; i < num; ++i) {
      const uint8_t g = uint8_t(int(256.0 / num * i));
      pal[size_t(i)] = TRGB{g, g, g};
    }
    return pal;
  }

  // Histogram points: the exact colours when few, else 5-bit cells.
  std::vector<TPoint> pts;
  std::vector<int32_t> slot;
  if (distinct <= kExactPointLimit) {
    std::vector<uint32_t> rank(seen.size() + 1, 0);
    for (size_t i = 0; i < seen.size(); ++i)
      rank[i + 1] = rank[i] + uint32_t(std::popcount(seen[i]));
    // Whole counts and sums per range, added up (exact in any order).
    pts.resize(size_t(distinct));
    for (size_t i = 0; i < seen.size(); ++i)
      for (uint64_t word = seen[i]; word; word &= word - 1) {
        const uint32_t k = uint32_t(i * 64 + size_t(std::countr_zero(word)));
        TPoint& q =
            pts[rank[i] + uint32_t(std::popcount(seen[i] & ((uint64_t(1) << (k & 63)) - 1)))];
        q.key[0] = int(k >> 16);
        q.key[1] = int((k >> 8) & 0xFF);
        q.key[2] = int(k & 0xFF);
      }
    std::mutex lock;
    ParallelFor(0, h, RowGrain(size_t(w) * 3) * 4, [&](int y0, int y1) {
      std::vector<TPoint> part(pts.size());
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = img.ScanLine(y);
        for (int x = 0; x < w; ++x, p += 3) {
          const uint32_t k = Key24(p);
          const uint64_t word = seen[k >> 6];
          TPoint& q =
              part[rank[k >> 6] + uint32_t(std::popcount(word & ((uint64_t(1) << (k & 63)) - 1)))];
          AddPixel(q, p);
        }
      }
      std::lock_guard<std::mutex> hold(lock);
      for (size_t i = 0; i < pts.size(); ++i) AddTo(pts[i], part[i]);
    });
  } else {
    // A large picture is sampled on a regular grid of about four million
    // pixels: the palette of a photo does not change with more.
    const int64_t pixels = int64_t(w) * h;
    const int step =
        pixels > kSampleTarget ? int(std::ceil(std::sqrt(double(pixels) / kSampleTarget))) : 1;
    // Sampled rows split into ranges of about 256 Ki samples, each with
    // cells of its own, added up (exact in any order).
    std::vector<TPoint> cells(32768);
    const int first = step / 2, sampleRows = first < h ? (h - first + step - 1) / step : 0;
    const int perRow = (w + step - 1) / step;
    std::mutex lock;
    ParallelFor(0, sampleRows, std::max(1, (1 << 18) / std::max(perRow, 1)), [&](int i0, int i1) {
      std::vector<TPoint> part(cells.size());
      for (int i = i0; i < i1; ++i) {
        const uint8_t* p = img.ScanLine(first + i * step);
        for (int x = 0; x < w; x += step, p += 3 * step) {
          TPoint& q = part[size_t((p[2] >> 3) << 10 | (p[1] >> 3) << 5 | (p[0] >> 3))];
          AddPixel(q, p);
        }
      }
      std::lock_guard<std::mutex> hold(lock);
      for (size_t c = 0; c < cells.size(); ++c)
        if (part[c].w) AddTo(cells[c], part[c]);
    });
    for (int i = 0; i < 32768; ++i) {
      if (cells[size_t(i)].w == 0) continue;
      TPoint q = cells[size_t(i)];
      q.key[0] = i >> 10;
      q.key[1] = (i >> 5) & 31;
      q.key[2] = i & 31;
      pts.push_back(q);
    }
  }
  return num < 128 ? VarianceSplitLloyd(pts, num) : MedianCut(pts, num);
}

bool MapToPalette(const TRaster& aImage, const std::vector<TRGB>& aPalette, TRaster& aIndices) {
  if (aPalette.empty() || aPalette.size() > 256) return false;
  T24View view(aImage);
  if (aImage.IsEmpty()) {
    aIndices.FreeImage();
    return true;
  }
  if (!view.Ok()) return false;
  const TRaster& img = view.Image();
  TRaster out;
  if (!out.Allocate(img.Width(), img.Height(), pf8p)) return false;
  out.SetPalette(aPalette.data(), int(aPalette.size()));
  out.ScanLine(0);  // a block of its own before the rows are split
  ParallelFor(0, img.Height(), MatcherRowGrain(img, aPalette.size()), [&](int y0, int y1) {
    TPaletteMatcher matcher(aPalette);
    for (int y = y0; y < y1; ++y)
      matcher.IndexRow(img.ScanLine(y), out.ScanLine(y), size_t(img.Width()));
  });
  aIndices = std::move(out);
  return true;
}
