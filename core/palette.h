// Nearest palette entry: the one matching rule of every conversion to a
// palette (pf8p rows, colour reduction, the palette-writing codecs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pixelformat.h"

struct TSmallPaletteTables;  // the vector paths' tables (palettes of 1..16)
class TSmallPaletteMap;      // the AVX-512 VBMI recolouring tables

// The rule, written out: the entry of aPalette (aCount entries) with the
// smallest squared RGB distance to (aR, aG, aB); of equally near entries the
// lowest index. 0 for an empty palette. A plain search of every entry.
int NearestPaletteEntry(const TRGB* aPalette, int aCount, int aR, int aG, int aB);

// Exact nearest-entry lookup by the rule above over a palette of up to 1024
// colours (a longer one is cut to 1024).
//
// A lookup first asks a small cache of recent colours (photos repeat
// colours a lot), then its 5-bit colour cell: each cell keeps, built on
// first use, the few entries that can be nearest to any colour inside it,
// so a lookup searches only those. Palettes of at most 16 colours have
// vector row paths besides (AVX2; AVX-512 VBMI for recolouring), chosen per
// call from SimdLevel(); every path gives the same bytes.
//
// Construction is cheap: the cache and cell tables are allocated only once
// more than a few hundred pixels have been looked up. Not safe for
// concurrent use of one object (lookups fill the tables); give each thread
// its own.
class TPaletteMatcher {
 public:
  static constexpr int kMaxColors = 1024;
  // Palettes up to this size take the vector row paths.
  static constexpr int kSmallColors = 16;

  explicit TPaletteMatcher(std::vector<TRGB> aPalette);
  ~TPaletteMatcher();
  TPaletteMatcher(const TPaletteMatcher&) = delete;
  TPaletteMatcher& operator=(const TPaletteMatcher&) = delete;

  const std::vector<TRGB>& Palette() const { return fPalette; }

  // Index of the nearest entry; 0 for an empty palette.
  int Nearest(int aR, int aG, int aB) {
    if (fCellStart.empty()) return NearestFirst(aR, aG, aB);
    return NearestInTables(aR, aG, aB);
  }

  // aCount 24-bit (blue, green, red) pixels of aBGR to the indices of their
  // nearest entries in aIndices, which must not overlap aBGR (all 0 for an
  // empty palette). Meant for palettes of at most 256 entries: a higher
  // index is cut to its low byte.
  void IndexRow(const uint8_t* aBGR, uint8_t* aIndices, size_t aCount);

  // aCount 24-bit (blue, green, red) pixels replaced in place by the colours
  // of their nearest entries (left alone for an empty palette).
  void RecolourRow(uint8_t* aBGR, size_t aCount);

 private:
  static constexpr int kCacheBits = 12;

  static int Dist(TRGB aC, int aR, int aG, int aB) {
    const int dr = aC.r - aR, dg = aC.g - aG, db = aC.b - aB;
    return dr * dr + dg * dg + db * db;
  }
  // Nearest once the tables exist.
  int NearestInTables(int aR, int aG, int aB) {
    const uint32_t key = uint32_t(aR) << 16 | uint32_t(aG) << 8 | uint32_t(aB);
    const uint32_t slot = (key * 2654435761u) >> (32 - kCacheBits);
    if (fCacheKey[slot] == key) return fCacheIndex[slot];
    const int cell = (aR >> 3) << 10 | (aG >> 3) << 5 | (aB >> 3);
    const int32_t start = fCellStart[size_t(cell)];
    if (start < 0) return NearestInNewCell(aR, aG, aB, cell);
    const int best = Search(fCandidates.data() + start, fCellCount[size_t(cell)], aR, aG, aB);
    fCacheKey[slot] = key;
    fCacheIndex[slot] = uint16_t(best);
    return best;
  }
  // The nearest of aCount candidate entries (in index order).
  int Search(const uint16_t* aCand, int aCount, int aR, int aG, int aB) const {
    int best = aCand[0];
    if (aCount == 1) return best;
    int bestD = Dist(fPalette[best], aR, aG, aB);
    for (int i = 1; i < aCount; ++i) {
      const int d = Dist(fPalette[aCand[i]], aR, aG, aB);
      if (d < bestD) {
        bestD = d;
        best = aCand[i];
      }
    }
    return best;
  }
  // The rare paths, kept out of line so the lookup stays small.
  [[gnu::noinline]] int NearestFirst(int aR, int aG, int aB);
  [[gnu::noinline]] int NearestInNewCell(int aR, int aG, int aB, int aCell);
  void AllocateTables();
  void BuildCell(int aCell);
  // Counts aCount more lookups; true while they may still go to the plain
  // search (tables not allocated, a few hundred pixels at most so far).
  bool StillPlain(size_t aCount);
  // The portable row paths (TIndex: uint8_t or uint16_t).
  template <class TIndex>
  void IndicesScalar(const uint8_t* aBGR, TIndex* aIndices, size_t aCount);
  void RecolourRowScalar(uint8_t* aBGR, size_t aCount);

  std::vector<TRGB> fPalette;
  size_t fPlainLookups = 0;
  // Allocated together on leaving the plain search.
  std::vector<uint32_t> fCacheKey;    // colour 0xRRGGBB; ~0: empty slot
  std::vector<uint16_t> fCacheIndex;  // its nearest entry
  std::vector<int32_t> fCellStart;    // -1: cell not built yet
  std::vector<uint16_t> fCellCount;
  std::vector<uint16_t> fCandidates;
  std::unique_ptr<TSmallPaletteTables> fSmall;
  std::unique_ptr<TSmallPaletteMap> fSmall512;  // made on first use
};
