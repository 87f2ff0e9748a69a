// Colour quantisation shared by ConvertTo and the palette-writing codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
// (at most 256 entries) into aIndices, allocated as pf8p with that palette.
// False when the allocation fails or the palette is empty or longer than
// 256 (aIndices then unchanged). An empty image gives an empty aIndices.
bool MapToPalette(const TRaster& aImage, const std::vector<TRGB>& aPalette, TRaster& aIndices);

// Exact nearest-entry lookup over a palette of up to 1024 colours (squared
// RGB distance; of equally near entries the lowest index wins). Each 5-bit
// colour cell keeps, built on first use, the few entries that can be nearest
// to any colour inside it, so a lookup searches only those.
class TPaletteMapper {
 public:
  explicit TPaletteMapper(const std::vector<TRGB>& aPalette);
  int Nearest(int aR, int aG, int aB) {
    const int cell = (aR >> 3) << 10 | (aG >> 3) << 5 | (aB >> 3);
    const int32_t start = fCellStart[size_t(cell)];
    if (start < 0) return NearestSlow(aR, aG, aB, cell);
    const uint16_t* c = fCandidates.data() + start;
    const int n = fCellCount[size_t(cell)];
    int best = c[0];
    if (n == 1) return best;
    int bestD = Dist(fPalette[best], aR, aG, aB);
    for (int i = 1; i < n; ++i) {
      const int d = Dist(fPalette[c[i]], aR, aG, aB);
      if (d < bestD) { bestD = d; best = c[i]; }
    }
    return best;
  }
  const std::vector<TRGB>& Palette() const { return fPalette; }

 private:
  static int Dist(TRGB aC, int aR, int aG, int aB) {
    const int dr = aC.r - aR, dg = aC.g - aG, db = aC.b - aB;
    return dr * dr + dg * dg + db * db;
  }
  void BuildCell(int aCell);
  int NearestSlow(int aR, int aG, int aB, int aCell);

  std::vector<TRGB> fPalette;
  std::vector<int32_t> fCellStart;   // -1: not built yet
  std::vector<uint16_t> fCellCount;
  std::vector<uint16_t> fCandidates;
};
