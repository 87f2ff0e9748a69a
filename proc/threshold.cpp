// Black-and-white conversion: one level for the whole image, or a level per
// pixel from its neighbourhood (mean, median or mid-range of the window).
//
// The local window of pixel (x, y) spans rows y - half + 1 .. y + half and
// the same columns (half = WinSize div 2), clipped to the image; a window
// size of 0 or 1 leaves that range empty and is taken as the pixel alone.
// Every mode is computed in time independent of the window size: running
// column sums for the mean, column histograms with a lazily refreshed
// sliding kernel histogram for the median, and van Herk / Gil-Werman
// running maxima and minima, per row and then per column, for the
// mid-range. Each gives exactly the figures of the plain window scan.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/bilevel.h"
#include "proc/imageproc.h"

namespace {

// Window extent around a pixel: a before it, b after it (clipped later).
struct TWindow {
  int a = 0, b = 0;
};

TWindow WindowOf(int aWinSize, int aWidth, int aHeight) {
  int half = aWinSize / 2;
  if (half < 0) half = 0;
  // A window larger than the image covers all of it; capping keeps the
  // index arithmetic far from overflow.
  half = std::min(half, std::max(aWidth, aHeight) + 1);
  if (half == 0) return {0, 0};
  return {half - 1, half};
}

void GreyPlane(const TRaster& aSrc, std::vector<uint8_t>& aGrey) {
  const int w = aSrc.Width(), h = aSrc.Height();
  aGrey.resize(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = aSrc.ScanLine(y);
    uint8_t* g = aGrey.data() + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x, p += 3) g[x] = uint8_t((p[2] * 21 + p[1] * 71 + p[0] * 8) / 100);
  }
}

// Packs one row of black (true) / white decisions into pf1g bytes.
class TBitRow {
 public:
  explicit TBitRow(uint8_t* aRow) : fRow(aRow) {}
  void Put(bool aWhite) {
    fAcc = uint8_t(fAcc << 1 | (aWhite ? 1 : 0));
    if (++fBits == 8) { *fRow++ = fAcc; fAcc = 0; fBits = 0; }
  }
  void Flush() {
    if (fBits) *fRow = uint8_t(fAcc << (8 - fBits));
  }
 private:
  uint8_t* fRow;
  uint8_t fAcc = 0;
  int fBits = 0;
};

inline int RangeCount(int aPos, int aBefore, int aAfter, int aSize) {
  return std::min(aPos + aAfter, aSize - 1) - std::max(aPos - aBefore, 0) + 1;
}

// ---- mean: running column sums, then a running sum along the row ------------------
template <class TProgress>
void LocalMean(const std::vector<uint8_t>& aGrey, int w, int h, TWindow aWin, int aOffset,
               TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  std::vector<uint64_t> col(size_t(w), 0);
  auto addRow = [&](int r, int sign) {
    const uint8_t* g = aGrey.data() + size_t(r) * size_t(w);
    if (sign > 0)
      for (int x = 0; x < w; ++x) col[size_t(x)] += g[x];
    else
      for (int x = 0; x < w; ++x) col[size_t(x)] -= g[x];
  };
  for (int r = 0; r <= std::min(b, h - 1); ++r) addRow(r, 1);
  for (int y = 0; y < h; ++y) {
    if (y > 0) {
      if (y + b < h) addRow(y + b, 1);
      if (y - a - 1 >= 0) addRow(y - a - 1, -1);
    }
    const int64_t rows = RangeCount(y, a, b, h);
    const uint8_t* g = aGrey.data() + size_t(y) * size_t(w);
    TBitRow out(aOut.ScanLine(y));
    uint64_t sum = 0;
    for (int x = 0; x <= std::min(b, w - 1); ++x) sum += col[size_t(x)];
    for (int x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + b < w) sum += col[size_t(x + b)];
        if (x - a - 1 >= 0) sum -= col[size_t(x - a - 1)];
      }
      const int64_t count = rows * RangeCount(x, a, b, w);
      // g < sum div count - offset  <=>  sum >= (g + offset + 1) * count
      out.Put(int64_t(sum) < (int64_t(g[x]) + aOffset + 1) * count);
    }
    out.Flush();
    aProgress(y);
  }
}

// ---- median: column histograms and a coarse/fine kernel histogram ---------------------
// The level is the window's value at index count div 2 of the sorted values;
// g < that - offset holds exactly when at most count div 2 window values are
// <= g + offset, so only a rank count is needed. The 16 coarse bins of the
// kernel follow every step; a fine segment of 16 bins is brought up to date
// only when a pixel asks for it.
template <class TProgress>
void LocalMedian(const std::vector<uint8_t>& aGrey, int w, int h, TWindow aWin, int aOffset,
                 TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  std::vector<uint32_t> fine(size_t(w) * 256, 0), coarse(size_t(w) * 16, 0);
  auto addRow = [&](int r, uint32_t d) {  // d = 1 or uint32 -1
    const uint8_t* g = aGrey.data() + size_t(r) * size_t(w);
    for (int x = 0; x < w; ++x) {
      fine[size_t(x) * 256 + g[x]] += d;
      coarse[size_t(x) * 16 + (g[x] >> 4)] += d;
    }
  };
  for (int r = 0; r <= std::min(b, h - 1); ++r) addRow(r, 1);
  uint32_t kc[16], kf[256];
  int lastX[16];
  for (int y = 0; y < h; ++y) {
    if (y > 0) {
      if (y + b < h) addRow(y + b, 1);
      if (y - a - 1 >= 0) addRow(y - a - 1, uint32_t(-1));
    }
    const int64_t rows = RangeCount(y, a, b, h);
    std::fill(std::begin(kc), std::end(kc), 0u);
    for (int c = 0; c <= std::min(b, w - 1); ++c)
      for (int i = 0; i < 16; ++i) kc[i] += coarse[size_t(c) * 16 + size_t(i)];
    std::fill(std::begin(lastX), std::end(lastX), -1);  // -1: not built for this row
    const uint8_t* g = aGrey.data() + size_t(y) * size_t(w);
    TBitRow out(aOut.ScanLine(y));
    for (int x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + b < w) {
          const uint32_t* add = &coarse[size_t(x + b) * 16];
          for (int i = 0; i < 16; ++i) kc[i] += add[i];
        }
        if (x - a - 1 >= 0) {
          const uint32_t* sub = &coarse[size_t(x - a - 1) * 16];
          for (int i = 0; i < 16; ++i) kc[i] -= sub[i];
        }
      }
      const int cols = RangeCount(x, a, b, w);
      const int64_t half = rows * cols / 2;
      const int64_t t = int64_t(g[x]) + aOffset;
      bool white;
      if (t < 0) {
        white = false;  // no window value is <= t
      } else if (t >= 255) {
        white = true;   // every window value is <= t, and count > count div 2
      } else {
        const int s = int(t >> 4);
        uint32_t* seg = kf + s * 16;
        if (lastX[s] != x) {
          if (lastX[s] < 0 || (x - lastX[s]) * 2 > cols) {  // rebuild the segment from the window's columns
            std::fill(seg, seg + 16, 0u);
            for (int c = std::max(x - a, 0); c <= std::min(x + b, w - 1); ++c) {
              const uint32_t* f = &fine[size_t(c) * 256 + size_t(s) * 16];
              for (int i = 0; i < 16; ++i) seg[i] += f[i];
            }
          } else {
            for (int xx = lastX[s] + 1; xx <= x; ++xx) {
              if (xx + b < w) {
                const uint32_t* f = &fine[size_t(xx + b) * 256 + size_t(s) * 16];
                for (int i = 0; i < 16; ++i) seg[i] += f[i];
              }
              if (xx - a - 1 >= 0) {
                const uint32_t* f = &fine[size_t(xx - a - 1) * 256 + size_t(s) * 16];
                for (int i = 0; i < 16; ++i) seg[i] -= f[i];
              }
            }
          }
          lastX[s] = x;
        }
        uint32_t below = 0;
        for (int i = 0; i < 16; ++i) below += i < s ? kc[i] : 0u;
        const int upto = int(t & 15);
        for (int i = 0; i < 16; ++i) below += i <= upto ? seg[i] : 0u;
        white = int64_t(below) > half;
      }
      out.Put(white);
    }
    out.Flush();
    aProgress(y);
  }
}

// ---- mid-range: running maxima and minima (van Herk / Gil-Werman) ----------------------
// A window of length L = a + b + 1 over a line padded with neutral values
// (0 for the maximum, 255 for the minimum, which is what skipping outside
// positions amounts to) is the union of a block suffix and a block prefix.
void RowMaxMin(const uint8_t* aLine, int n, TWindow aWin, uint8_t* aMax, uint8_t* aMin,
               std::vector<uint8_t>& aBuf) {
  const int a = aWin.a, L = aWin.a + aWin.b + 1, N = n + L - 1;
  aBuf.resize(size_t(N) * 4);
  uint8_t* gmax = aBuf.data();
  uint8_t* gmin = gmax + N;
  uint8_t* hmax = gmin + N;
  uint8_t* hmin = hmax + N;
  auto at = [&](int i, bool isMax) -> uint8_t {
    const int x = i - a;
    return x >= 0 && x < n ? aLine[x] : (isMax ? 0 : 255);
  };
  for (int i = 0; i < N; ++i) {
    const uint8_t vx = at(i, true), vn = at(i, false);
    if (i % L == 0) { gmax[i] = vx; gmin[i] = vn; }
    else { gmax[i] = std::max(gmax[i - 1], vx); gmin[i] = std::min(gmin[i - 1], vn); }
  }
  for (int i = N - 1; i >= 0; --i) {
    const uint8_t vx = at(i, true), vn = at(i, false);
    if (i == N - 1 || i % L == L - 1) { hmax[i] = vx; hmin[i] = vn; }
    else { hmax[i] = std::max(hmax[i + 1], vx); hmin[i] = std::min(hmin[i + 1], vn); }
  }
  for (int x = 0; x < n; ++x) {
    aMax[x] = std::max(hmax[x], gmax[x + L - 1]);
    aMin[x] = std::min(hmin[x], gmin[x + L - 1]);
  }
}

template <class TProgress>
void LocalMidRange(const std::vector<uint8_t>& aGrey, int w, int h, TWindow aWin, int aOffset,
                   TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, L = aWin.a + aWin.b + 1;
  const size_t W = size_t(w);
  // Per-row window maxima and minima of every row.
  std::vector<uint8_t> rmax(W * size_t(h)), rmin(W * size_t(h)), buf;
  for (int y = 0; y < h; ++y)
    RowMaxMin(aGrey.data() + W * size_t(y), w, aWin, rmax.data() + W * size_t(y),
              rmin.data() + W * size_t(y), buf);
  // Then the same along the columns, walking rows: padded row q is image row
  // q - a. Block suffixes of the current block are built when the block
  // starts; the prefix of the next block runs along with the output row.
  std::vector<uint8_t> hbMax(W * size_t(L)), hbMin(W * size_t(L)), gMax(W), gMin(W);
  const std::vector<uint8_t> zeros(W, 0), full(W, 255);
  auto rowMax = [&](int q) { const int r = q - a; return r >= 0 && r < h ? rmax.data() + W * size_t(r) : zeros.data(); };
  auto rowMin = [&](int q) { const int r = q - a; return r >= 0 && r < h ? rmin.data() + W * size_t(r) : full.data(); };
  for (int y = 0; y < h; ++y) {
    const int block = y / L, off = y - block * L;
    if (off == 0) {
      const int q0 = block * L;
      std::memcpy(hbMax.data() + W * size_t(L - 1), rowMax(q0 + L - 1), W);
      std::memcpy(hbMin.data() + W * size_t(L - 1), rowMin(q0 + L - 1), W);
      for (int i = L - 2; i >= 0; --i) {
        const uint8_t* vx = rowMax(q0 + i);
        const uint8_t* vn = rowMin(q0 + i);
        uint8_t* dx = hbMax.data() + W * size_t(i);
        uint8_t* dn = hbMin.data() + W * size_t(i);
        const uint8_t* nx = dx + W;
        const uint8_t* nn = dn + W;
        for (size_t x = 0; x < W; ++x) { dx[x] = std::max(vx[x], nx[x]); dn[x] = std::min(vn[x], nn[x]); }
      }
      if (y == 0) {  // the prefix of block 0 up to its end is its whole maximum
        std::memcpy(gMax.data(), hbMax.data(), W);
        std::memcpy(gMin.data(), hbMin.data(), W);
      }
    }
    if (y > 0) {
      const int q = y + L - 1;
      const uint8_t* vx = rowMax(q);
      const uint8_t* vn = rowMin(q);
      if (q % L == 0) {
        std::memcpy(gMax.data(), vx, W);
        std::memcpy(gMin.data(), vn, W);
      } else {
        for (size_t x = 0; x < W; ++x) { gMax[x] = std::max(gMax[x], vx[x]); gMin[x] = std::min(gMin[x], vn[x]); }
      }
    }
    const uint8_t* sx = hbMax.data() + W * size_t(off);
    const uint8_t* sn = hbMin.data() + W * size_t(off);
    const uint8_t* g = aGrey.data() + W * size_t(y);
    TBitRow out(aOut.ScanLine(y));
    for (size_t x = 0; x < W; ++x) {
      const int mx = std::max(sx[x], gMax[x]), mn = std::min(sn[x], gMin[x]);
      out.Put(int64_t(g[x]) >= int64_t((mx + mn) / 2) - aOffset);
    }
    out.Flush();
    aProgress(y);
  }
}

// Maximum-entropy level (Kapur) of the grey histogram, for Threshold -2.
int EntropyLevel(const TRaster& aSrc) {
  std::vector<double> hist(256, 0.0);
  for (int y = 0; y < aSrc.Height(); ++y) {
    const uint8_t* p = aSrc.ScanLine(y);
    for (int x = 0; x < aSrc.Width(); ++x, p += 3) hist[size_t(GreyOf(p[2], p[1], p[0]))] += 1;
  }
  const double total = double(aSrc.Width()) * aSrc.Height();
  double best = -1e300;
  int level = 128;
  double below = 0;
  for (int t = 1; t < 256; ++t) {
    below += hist[size_t(t - 1)];
    const double above = total - below;
    if (below <= 0 || above <= 0) continue;
    double e = 0;
    for (int i = 0; i < 256; ++i) {
      if (hist[size_t(i)] <= 0) continue;
      const double p = hist[size_t(i)] / (i < t ? below : above);
      e -= p * std::log(p);
    }
    if (e > best) { best = e; level = t; }
  }
  return level;
}

}  // namespace

void TImageProc::ConvertToBWThreshold(int aThreshold) {
  if (!BeginDirect(AllowFormat(pf24RGB), FormatCaption("ConvertToBWThreshold %d", aThreshold))) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int level = aThreshold == -1   ? AutoThresholdLevel(*r)
                      : aThreshold == -2 ? EntropyLevel(*r)
                                         : aThreshold;
    struct TCtx { TImageProc* fProc; double fStep; } ctx{this, 100 / (r->Height() + 0.5)};
    auto onRow = [](void* aCtx, int aY) {
      auto* c = static_cast<TCtx*>(aCtx);
      c->fProc->Progress(int((aY + 1) * c->fStep));
    };
    TRaster out;
    if (ThresholdTo1Bit(*r, out, level, onRow, &ctx)) ReplaceImage(*r, std::move(out));
  }
  EndDirect();
}

void TImageProc::ConvertToBWLocalThreshold(int aWinSize, TThreshMode aMode, int aOffset) {
  if (!BeginDirect(AllowFormat(pf24RGB), "ConvertToBWLocalThreshold")) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int w = r->Width(), h = r->Height();
    std::vector<uint8_t> grey;
    GreyPlane(*r, grey);
    TRaster out;
    if (out.Allocate(w, h, pf1g)) {
      for (int y = 0; y < h; ++y) std::memset(out.ScanLine(y), 0, out.Rowlen());
      const TWindow win = WindowOf(aWinSize, w, h);
      auto progress = [&](int y) { Progress(int(double(y) / h * 100)); };
      switch (aMode) {
        case tmMedian: LocalMedian(grey, w, h, win, aOffset, out, progress); break;
        case tmMeanMinMax: LocalMidRange(grey, w, h, win, aOffset, out, progress); break;
        default: LocalMean(grey, w, h, win, aOffset, out, progress); break;
      }
      ReplaceImage(*r, std::move(out));
    }
  }
  EndDirect();
}
