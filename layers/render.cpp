// RenderToRaster: nearest-neighbour scaling, clipping and blending of one
// raster onto a 24-bit destination through the blend row routines.
#include "layers/render.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One axis of the drawing after clipping: destination start and length,
// source start and length.
struct TAxis {
  int dst0, dstN, src0, srcN;
};

// Clips [aD0, aD0 + aDN) against [0, aLimit), cutting the source span in the
// same proportion. False when nothing is left.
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
inline int MapOffset(int64_t aI, const TAxis& aA, int aLimit) {
  const int64_t s = aA.src0 + aI * aA.srcN / aA.dstN;
  return int(std::clamp<int64_t>(s, 0, aLimit - 1));
}

}  // namespace

void RenderToRaster(const TRaster& aSource, TRaster& aDest, int aXDst, int aYDst, int aWDst,
                    int aHDst, int aXSrc, int aYSrc, int aWSrc, int aHSrc,
                    TRenderOperation aOperation, int aTransparency, bool aEnableAlpha) {
  if (aSource.IsEmpty() || aDest.IsEmpty() || aDest.PixelFormat() != pf24RGB) return;
  if (aWDst <= 0 || aHDst <= 0 || aWSrc <= 0 || aHSrc <= 0) return;
  // Opacity 0 leaves every destination pixel as it is.
  if (aTransparency <= 0) return;
  const int transparency = std::min(aTransparency, 255);

  const int width = aSource.Width(), height = aSource.Height();
  const TPixelFormat format = aSource.PixelFormat();
  const TRaster* sourceAlpha = aSource.AlphaChannelOrNull();

  TAxis ax, ay;
  if (!ClipAxis(aXDst, aWDst, aXSrc, aWSrc, aDest.Width(), ax)) return;
  if (!ClipAxis(aYDst, aHDst, aYSrc, aHSrc, aDest.Height(), ay)) return;

  const int n = ax.dstN;
  std::vector<int> columns(static_cast<size_t>(n));  // source column of each destination column
  for (int j = 0; j < n; ++j) columns[size_t(j)] = MapOffset(j, ax, width);
  const bool identityColumns =
      ax.srcN == ax.dstN && ax.src0 >= 0 && int64_t(ax.src0) + ax.srcN <= width;
  const int span0 = columns.front();
  const int spanN = columns.back() - span0 + 1;

  const TRaster* alpha = aEnableAlpha && sourceAlpha && !sourceAlpha->Full() &&
                                 sourceAlpha->Width() == width && sourceAlpha->Height() == height &&
                                 sourceAlpha->PixelFormat() == pf8g
                             ? sourceAlpha
                             : nullptr;

  // Only the colour renderers apply the operation; the others draw plainly.
  const bool colour = format == pf24RGB || format == pf32RGB || format == pf48RGB;
  const TBlendRowFn blend = BlendRowFor(colour ? aOperation : blNormal);

  // A 24-bit source drawn 1:1 is blended straight from its rows.
  const bool direct = format == pf24RGB && identityColumns;
  std::vector<uint8_t> gathered(direct ? 0 : 3 * size_t(n));
  std::vector<uint8_t> span(direct || identityColumns || format == pf24RGB ? 0 : 3 * size_t(spanN));
  std::vector<uint8_t> alphaRow(alpha && !identityColumns ? size_t(n) : 0);

  int lastRow = -1;
  for (int i = 0; i < ay.dstN; ++i) {
    const int sy = MapOffset(i, ay, height);
    const int dy = ay.dst0 + i;
    const uint8_t* s;
    if (direct) {
      s = aSource.ScanLine(sy) + 3 * size_t(ax.src0);
    } else {
      if (sy != lastRow) {
        uint8_t* g = gathered.data();
        if (identityColumns) {
          aSource.GetRow24(sy, ax.src0, n, g);
        } else {
          const uint8_t* row;
          int base;
          if (format == pf24RGB) {
            row = aSource.ScanLine(sy);
            base = 0;
          } else {
            aSource.GetRow24(sy, span0, spanN, span.data());
            row = span.data();
            base = span0;
          }
          for (int j = 0; j < n; ++j)
            std::memcpy(g + 3 * size_t(j), row + 3 * size_t(columns[size_t(j)] - base), 3);
        }
      }
      s = gathered.data();
    }
    const uint8_t* a = nullptr;
    if (alpha) {
      const uint8_t* arow = alpha->ScanLine(sy);
      if (identityColumns) {
        a = arow + ax.src0;
      } else {
        if (sy != lastRow)
          for (int j = 0; j < n; ++j) alphaRow[size_t(j)] = arow[columns[size_t(j)]];
        a = alphaRow.data();
      }
    }
    lastRow = sy;
    blend(s, aDest.ScanLine(dy) + 3 * size_t(ax.dst0), size_t(n), transparency, a, dy);
  }
}
