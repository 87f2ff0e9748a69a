// Colour quantisation shared by ConvertTo and the palette-writing codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/palette.h"
#include "core/raster.h"

// Chooses at most aNumColors (1..1024) colours for aImage (any format; read
// as 24-bit) by the colour-reduction rules, in this order: an image with no
// more distinct colours than asked keeps exactly its own; else a grey image
// gets evenly spaced greys (entry i = Trunc(256 / n * i)); otherwise the
// quantiser for fewer than 128 colours or the one for 128 and more. A count outside
// 1..1024 is clamped into it; an empty (or unconvertible) image gives an
// empty palette. Exact colours come in ascending 0xRRGGBB order. The
// quantisers read pictures above four million pixels on a regular grid.
std::vector<TRGB> QuantizePalette(const TRaster& aImage, int aNumColors);

// Maps every pixel of aImage to the index of its nearest entry of aPalette
// (at most 256 entries; nearest as TPaletteMatcher decides) into aIndices,
// allocated as pf8p with that palette. False when the allocation fails or the palette is empty or
// longer than 256 (aIndices then unchanged). An empty image gives an empty aIndices.
// The rows are split over the thread budget, each range with a matcher of its own.
bool MapToPalette(const TRaster& aImage, const std::vector<TRGB>& aPalette, TRaster& aIndices);

// Rows per range when the rows of aImage are split over threads that each
// look colours up in a TPaletteMatcher of their own for aColours colours:
// 256 KiB of pixels for the small palettes of the vector rows, 2 MiB for
// larger ones, so that every matcher's cell tables pay for themselves.
int MatcherRowGrain(const TRaster& aImage, size_t aColours);
