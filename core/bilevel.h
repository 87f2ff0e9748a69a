// 24-bit to 1-bit reductions shared by the format conversion and the
// threshold and colour-reduction operations.
#pragma once

#include "core/raster.h"

// The automatic level of a 24-bit image (other formats are read as 24-bit):
// each row's sums of R, G and B are
// divided by the width (truncating), those row averages are summed and
// divided by the height (truncating); level = GreyOf(avgR, avgG, avgB).
// 0 for an empty image.
int AutoThresholdLevel(const TRaster& aSrc24);

// Per-channel averages computed the same way (blue, green, red).
TRGB AverageColor(const TRaster& aSrc24);

// aDst becomes pf1g of aSrc24's size: bit 0 where GreyOf(pixel) < aLevel,
// else 1. aOnRow(y) (may be empty) tells that rows 0..y are done, always on
// the calling thread and with rising y, the last call with the last row:
// after each row when the picture is not split over threads, else after
// each range of rows the calling thread finishes. False when the
// allocation fails (aDst unchanged).
//
// For this and OrderedDitherTo1Bit: aSrc24 may be of any format (read as
// 24-bit, as ConvertRaster would) and may be aDst itself. The result takes
// aSrc24's origin and a copy of its alpha channel; aDst keeps its location
// and public attributes (DefaultDitherMethod, UndoInfo, ...). Unused bits
// at the end of each row are 0.
bool ThresholdTo1Bit(const TRaster& aSrc24, TRaster& aDst, int aLevel,
                     void (*aOnRow)(void*, int) = nullptr, void* aCtx = nullptr);

// Ordered dithering with the 8 x 8 Bayer matrix (first row 0, 32, 8, 40, 2,
// 34, 10, 42): white where (grey >> 2) > matrix[y mod 8][x mod 8].
bool OrderedDitherTo1Bit(const TRaster& aSrc24, TRaster& aDst);
