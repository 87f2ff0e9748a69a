// RenderToRaster: the renderer the layer stack draws its layers with.
#pragma once

#include <vector>

#include "core/raster.h"
#include "layers/blend.h"

// Draws the source rectangle (aXSrc, aYSrc, aWSrc, aHSrc) of aSource into
// aDest's rectangle (aXDst, aYDst, aWDst, aHDst), scaling by nearest
// neighbour (truncation), clipping against aDest with the source cut in
// proportion: when scaled, one axis at a time, the near edge first, each
// cut of the source truncated, at least one source pixel kept.
// aTransparency 0..255 and, when aEnableAlpha, a non-Full alpha channel
// give the per-pixel opacity. aOperation applies only to pf24RGB, pf32RGB
// and pf48RGB sources; others draw as blNormal. aDest is pf24RGB (other
// destinations are left unchanged). aSource is only read.
void RenderToRaster(const TRaster& aSource, TRaster& aDest, int aXDst, int aYDst, int aWDst,
                    int aHDst, int aXSrc, int aYSrc, int aWSrc, int aHSrc,
                    TRenderOperation aOperation, int aTransparency, bool aEnableAlpha);

// One RenderToRaster call prepared once (clipping, the column map, the
// blend routine) and drawn a band of destination rows at a time, so that
// a caller can draw several layers band by band while each band is still
// in the cache. Draw may run for separate bands on several threads at
// once; the destination must then already have a pixel block of its own.
class TRenderPlan {
 public:
  // The arguments of RenderToRaster; false when nothing would be drawn.
  // aSource must outlive the plan and stay unchanged while it draws.
  bool Prepare(const TRaster& aSource, const TRaster& aDest, int aXDst, int aYDst, int aWDst,
               int aHDst, int aXSrc, int aYSrc, int aWSrc, int aHSrc, TRenderOperation aOperation,
               int aTransparency, bool aEnableAlpha);
  // Destination rows [aY0, aY1) of the drawing (cut to those it covers).
  void Draw(TRaster& aDest, int aY0, int aY1) const;
  // The destination rows the drawing covers: [FirstRow(), EndRow()).
  int FirstRow() const { return fY.dst0; }
  int EndRow() const { return fY.dst0 + fY.dstN; }

 private:
  // One axis after clipping: destination start and length, source start
  // and length.
  struct TAxis {
    int dst0 = 0, dstN = 0, src0 = 0, srcN = 1;
  };
  int SourceRow(int aI) const;

  const TRaster* fSource = nullptr;
  const TRaster* fAlpha = nullptr;  // the source's alpha when it applies
  TAxis fX, fY;
  std::vector<int> fColumns;  // source column of each destination column, unless 1:1
  bool fIdentityColumns = false, fDirect = false;
  int fSpan0 = 0, fSpanN = 0;
  int fTransparency = 255;
  TBlendRowFn fBlend = nullptr;
};
