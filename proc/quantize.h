// Colour quantisation shared by ConvertTo and the palette-writing codecs.
#pragma once

#include <vector>

#include "core/raster.h"

// Chooses at most aNumColors (1..1024) colours for aImage (any format; read
// as 24-bit) by the colour-reduction rules: a grey image gets evenly spaced
// greys (entry i = Trunc(256 / n * i)), an image with no more distinct
// colours than asked keeps exactly its own, otherwise the quantiser for
// fewer than 128 colours or the one for 128 and more.
std::vector<TRGB> QuantizePalette(const TRaster& aImage, int aNumColors);

// Maps every pixel of aImage to the index of its nearest entry of aPalette
// (at most 256 entries) into aIndices, allocated as pf8p with that palette.
// False when the allocation fails.
bool MapToPalette(const TRaster& aImage, const std::vector<TRGB>& aPalette, TRaster& aIndices);
