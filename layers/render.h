// RenderToRaster: the renderer the layer stack draws its layers with.
#pragma once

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
