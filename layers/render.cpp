// RenderToRaster: nearest-neighbour scaling, clipping and blending of one
// raster onto a 24-bit destination through the blend row routines.
#include "layers/render.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/parallel.h"

namespace {

// Clips [aD0, aD0 + aDN) against [0, aLimit), cutting the source span in the
// same proportion. False when nothing is left. (TAxis: destination start
// and length, source start and length.)
template <class TAxis>
bool ClipAxis(int64_t aD0, int64_t aDN, int64_t aS0, int64_t aSN, int64_t aLimit, TAxis& aOut) {
  if (aD0 >= aLimit || aD0 + aDN <= 0) return false;
  if (aD0 < 0) {
    const int64_t cut = -aD0 * aSN / aDN;
    aS0 += cut;
    aSN -= cut;
    aDN += aD0;
    aD0 = 0;
  }
  if (aD0 + aDN > aLimit) {
    const int64_t over = aD0 + aDN - aLimit;
    aSN -= over * aSN / aDN;
    aDN -= over;
  }
  if (aDN <= 0) return false;
  // The cuts stay below the span, so at least one source pixel remains; keep
  // that so even for odd rounding.
  aSN = std::max<int64_t>(aSN, 1);
  aOut = TAxis{int(aD0), int(aDN), int(aS0), int(aSN)};
  return true;
}

// Source coordinate of destination offset i: truncation of i * source /
// destination, plus the source start, clamped to the bitmap.
template <class TAxis>
inline int MapOffset(int64_t aI, const TAxis& aA, int aLimit) {
  const int64_t s = aA.src0 + aI * aA.srcN / aA.dstN;
  return int(std::clamp<int64_t>(s, 0, aLimit - 1));
}

}  // namespace

bool TRenderPlan::Prepare(const TRaster& aSource, const TRaster& aDest, int aXDst, int aYDst,
                          int aWDst, int aHDst, int aXSrc, int aYSrc, int aWSrc, int aHSrc,
                          TRenderOperation aOperation, int aTransparency, bool aEnableAlpha) {
  fSource = nullptr;
  if (aSource.IsEmpty() || aDest.IsEmpty() || aDest.PixelFormat() != pf24RGB) return false;
  if (aWDst <= 0 || aHDst <= 0 || aWSrc <= 0 || aHSrc <= 0) return false;
  // Opacity 0 leaves every destination pixel as it is.
  if (aTransparency <= 0) return false;
  fTransparency = std::min(aTransparency, 255);

  const int width = aSource.Width(), height = aSource.Height();
  const TPixelFormat format = aSource.PixelFormat();
  const TRaster* sourceAlpha = aSource.AlphaChannelOrNull();

  if (!ClipAxis(aXDst, aWDst, aXSrc, aWSrc, aDest.Width(), fX)) return false;
  if (!ClipAxis(aYDst, aHDst, aYSrc, aHSrc, aDest.Height(), fY)) return false;

  const int n = fX.dstN;
  fIdentityColumns = fX.srcN == fX.dstN && fX.src0 >= 0 && int64_t(fX.src0) + fX.srcN <= width;
  fColumns.clear();
  if (!fIdentityColumns) {
    fColumns.resize(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) fColumns[size_t(j)] = MapOffset(j, fX, width);
  }
  fSpan0 = MapOffset(0, fX, width);
  fSpanN = MapOffset(n - 1, fX, width) - fSpan0 + 1;

  fAlpha = aEnableAlpha && sourceAlpha && !sourceAlpha->Full() && sourceAlpha->Width() == width &&
                   sourceAlpha->Height() == height && sourceAlpha->PixelFormat() == pf8g
               ? sourceAlpha
               : nullptr;

  // Only the colour renderers apply the operation; the others draw plainly.
  const bool colour = format == pf24RGB || format == pf32RGB || format == pf48RGB;
  fBlend = BlendRowFor(colour ? aOperation : blNormal);

  // A 24-bit source drawn 1:1 is blended straight from its rows.
  fDirect = format == pf24RGB && fIdentityColumns;
  fSource = &aSource;
  return true;
}

int TRenderPlan::SourceRow(int aI) const { return MapOffset(aI, fY, fSource->Height()); }

void TRenderPlan::Draw(TRaster& aDest, int aY0, int aY1) const {
  if (fSource == nullptr) return;
  const int i0 = std::max(aY0, FirstRow()) - fY.dst0, i1 = std::min(aY1, EndRow()) - fY.dst0;
  if (i1 <= i0) return;
  const TRaster& src = *fSource;
  const TPixelFormat format = src.PixelFormat();
  const int n = fX.dstN;
  std::vector<uint8_t> gathered(fDirect ? 0 : 3 * size_t(n));
  std::vector<uint8_t> span(fDirect || fIdentityColumns || format == pf24RGB ? 0
                                                                             : 3 * size_t(fSpanN));
  std::vector<uint8_t> alphaRow(fAlpha && !fIdentityColumns ? size_t(n) : 0);

  int lastRow = -1;
  for (int i = i0; i < i1; ++i) {
    const int sy = SourceRow(i);
    const int dy = fY.dst0 + i;
    const uint8_t* s;
    if (fDirect) {
      s = src.ScanLine(sy) + 3 * size_t(fX.src0);
    } else {
      if (sy != lastRow) {
        uint8_t* g = gathered.data();
        if (fIdentityColumns) {
          src.GetRow24(sy, fX.src0, n, g);
        } else {
          const uint8_t* row;
          int base;
          if (format == pf24RGB) {
            row = src.ScanLine(sy);
            base = 0;
          } else {
            src.GetRow24(sy, fSpan0, fSpanN, span.data());
            row = span.data();
            base = fSpan0;
          }
          for (int j = 0; j < n; ++j)
            std::memcpy(g + 3 * size_t(j), row + 3 * size_t(fColumns[size_t(j)] - base), 3);
        }
      }
      s = gathered.data();
    }
    const uint8_t* a = nullptr;
    if (fAlpha) {
      const uint8_t* arow = fAlpha->ScanLine(sy);
      if (fIdentityColumns) {
        a = arow + fX.src0;
      } else {
        if (sy != lastRow)
          for (int j = 0; j < n; ++j) alphaRow[size_t(j)] = arow[fColumns[size_t(j)]];
        a = alphaRow.data();
      }
    }
    lastRow = sy;
    fBlend(s, aDest.ScanLine(dy) + 3 * size_t(fX.dst0), size_t(n), fTransparency, a, dy);
  }
}

void RenderToRaster(const TRaster& aSource, TRaster& aDest, int aXDst, int aYDst, int aWDst,
                    int aHDst, int aXSrc, int aYSrc, int aWSrc, int aHSrc,
                    TRenderOperation aOperation, int aTransparency, bool aEnableAlpha) {
  TRenderPlan plan;
  if (!plan.Prepare(aSource, aDest, aXDst, aYDst, aWDst, aHDst, aXSrc, aYSrc, aWSrc, aHSrc,
                    aOperation, aTransparency, aEnableAlpha))
    return;
  // Takes a block of its own here, before bands of rows are written.
  (void)aDest.ScanLine(plan.FirstRow());
  if (&aSource == &aDest) {  // rows read may be rows written: in order, on this thread
    plan.Draw(aDest, plan.FirstRow(), plan.EndRow());
    return;
  }
  ParallelFor(plan.FirstRow(), plan.EndRow(), RowGrain(aDest.RowBytes()),
              [&](int y0, int y1) { plan.Draw(aDest, y0, y1); });
}
