// TPaletteMatcher: nearest palette entry through colour cells, with vector
// row paths for palettes of up to 16 colours (AVX2, AVX-512 VBMI) beside
// the portable ones.
#include "core/palette.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QB_PAL_X86 1
#define QB_PAL_AVX2 __attribute__((target("avx2")))
#define QB_PAL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#endif

namespace {

// Lookups a fresh matcher answers by the plain search before it allocates
// its cache and cell tables (about 220 KB), counted in pixels times entries: a single
// pixel set into a pf8p row does not pay for the tables.
constexpr size_t kPlainWork = size_t(1) << 14;

constexpr int kCells = 32768;

}  // namespace

int NearestPaletteEntry(const TRGB* aPalette, int aCount, int aR, int aG, int aB) {
  int best = 0, bestD = INT_MAX;
  for (int i = 0; i < aCount; ++i) {
    const int dr = aPalette[i].r - aR, dg = aPalette[i].g - aG, db = aPalette[i].b - aB;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestD) {
      bestD = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

// ---- tables of the small-palette vector paths ----------------------------------

// The squared distance |p - c|^2 = |p|^2 - (2 p.c - |c|^2), so the nearest
// entry has the largest e = 2 p.c - |c|^2. The AVX2 path scores entry i as
// 16 e + (15 - i): the largest score is the largest e, and of equal e the
// lowest index, so a plain maximum over the entries keeps the rule and the
// index sits in the low four bits. 16 (2 r R + 2 g G) is one multiply-add of
// (r, g) word pairs with (32 R, 32 G), 16 (2 b B) a second; |e| < 2^19, so
// every score is exact in 32 bits.
struct TSmallPaletteTables {
  int count = 0;
  int32_t rg[16] = {};    // 32 R | 32 G << 16
  int32_t b[16] = {};     // 32 B
  int32_t bias[16] = {};  // 16 |c|^2 - (15 - i)
  alignas(16) uint8_t palB[16] = {}, palG[16] = {}, palR[16] = {};

  explicit TSmallPaletteTables(const std::vector<TRGB>& aPal) : count(int(aPal.size())) {
    for (int i = 0; i < count; ++i) {
      const TRGB c = aPal[size_t(i)];
      rg[i] = int32_t(uint32_t(32 * c.r) | uint32_t(32 * c.g) << 16);
      b[i] = 32 * c.b;
      bias[i] = 16 * (c.r * c.r + c.g * c.g + c.b * c.b) - (15 - i);
      palB[i] = c.b, palG[i] = c.g, palR[i] = c.r;
    }
  }
};

#ifdef QB_PAL_X86

namespace {

// ---- AVX2: 32 pixels at a time -------------------------------------------------

// Scores of eight pixels, given as (r, g) word pairs and b words in 32-bit
// lanes, against entry i.
QB_PAL_AVX2 inline __m256i Score8(__m256i aRG, __m256i aB, const TSmallPaletteTables& s, int i) {
  return _mm256_sub_epi32(_mm256_add_epi32(_mm256_madd_epi16(aRG, _mm256_set1_epi32(s.rg[i])),
                                           _mm256_madd_epi16(aB, _mm256_set1_epi32(s.b[i]))),
                          _mm256_set1_epi32(s.bias[i]));
}

// The eight pixels at p (24 bytes, no byte past them read) as those lanes:
// pixels 0..3 from a load at p, 4..7 from one at p + 8.
QB_PAL_AVX2 inline void Split8(const uint8_t* p, __m256i& aRG, __m256i& aB) {
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
  const __m256i rg = _mm256_setr_epi8(2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1,  //
                                      6, -1, 5, -1, 9, -1, 8, -1, 12, -1, 11, -1, 15, -1, 14, -1);
  const __m256i b = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,  //
                                     4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 13, -1, -1, -1);
  aRG = _mm256_shuffle_epi8(v, rg);
  aB = _mm256_shuffle_epi8(v, b);
}

// Indices of the 32 pixels at p (96 bytes), in pixel order.
QB_PAL_AVX2 inline __m256i Indices32(const TSmallPaletteTables& s, const uint8_t* p) {
  __m256i rg[4], b[4], best[4];
  for (int k = 0; k < 4; ++k) {
    Split8(p + 24 * k, rg[k], b[k]);
    best[k] = Score8(rg[k], b[k], s, 0);
  }
  for (int i = 1; i < s.count; ++i)
    for (int k = 0; k < 4; ++k) best[k] = _mm256_max_epi32(best[k], Score8(rg[k], b[k], s, i));
  const __m256i low4 = _mm256_set1_epi32(15);
  for (int k = 0; k < 4; ++k) best[k] = _mm256_and_si256(best[k], low4);
  // Packing works within 128-bit lanes: the dwords come out as pixels
  // 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31; one permute sorts them.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(best[0], best[1]),
                                            _mm256_packs_epi32(best[2], best[3]));
  const __m256i ordered =
      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  return _mm256_sub_epi8(_mm256_set1_epi8(15), ordered);
}

QB_PAL_AVX2 void IndexBlocksAvx2(const TSmallPaletteTables& s, const uint8_t* aBGR, uint8_t* aOut,
                                 size_t aBlocks) {
  for (size_t k = 0; k < aBlocks; ++k, aBGR += 96, aOut += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(aOut), Indices32(s, aBGR));
}

// In place: the 96 bytes are read before any is written.
QB_PAL_AVX2 void RecolourBlocksAvx2(const TSmallPaletteTables& s, uint8_t* p, size_t aBlocks) {
  const __m256i tabB =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(s.palB)));
  const __m256i tabG =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(s.palG)));
  const __m256i tabR =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(s.palR)));
  // Each 128-bit lane holds the indices of 16 pixels, which fill 48 output
  // bytes: 16-byte piece j, byte m is pixel (16 j + m) / 3, channel
  // (16 j + m) % 3. Lane 0 gives output pieces 0..2, lane 1 pieces 3..5.
  alignas(32) uint8_t spread[3][32], isG[3][32], isR[3][32];
  for (int j = 0; j < 3; ++j)
    for (int m = 0; m < 32; ++m) {
      const int q = 16 * j + (m & 15);
      spread[j][m] = uint8_t(q / 3);
      isG[j][m] = q % 3 == 1 ? 0xFF : 0;
      isR[j][m] = q % 3 == 2 ? 0xFF : 0;
    }
  __m256i sp[3], mg[3], mr[3];
  for (int j = 0; j < 3; ++j) {
    sp[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(spread[j]));
    mg[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(isG[j]));
    mr[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(isR[j]));
  }
  for (size_t k = 0; k < aBlocks; ++k, p += 96) {
    const __m256i idx = Indices32(s, p);
    __m256i piece[3];
    for (int j = 0; j < 3; ++j) {
      const __m256i at = _mm256_shuffle_epi8(idx, sp[j]);
      const __m256i bg =
          _mm256_blendv_epi8(_mm256_shuffle_epi8(tabB, at), _mm256_shuffle_epi8(tabG, at), mg[j]);
      piece[j] = _mm256_blendv_epi8(bg, _mm256_shuffle_epi8(tabR, at), mr[j]);
    }
    __m256i* out = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(piece[0], piece[1], 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(piece[2], piece[0], 0x30));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(piece[1], piece[2], 0x31));
  }
}

}  // namespace

// ---- AVX-512 VBMI: recolouring 64 pixels at a time ------------------------------

// The nearest entry is the one with the largest e = 2 p.c - |c|^2, found in
// entry order with a strict comparison: of equally near entries the lowest
// index wins. 2 (r R + g G) comes from one vpmaddwd on (r, g) word pairs,
// 2 b B from a second; all exact in 32 bits.
class TSmallPaletteMap {
 public:
  QB_PAL_AVX512 explicit TSmallPaletteMap(const std::vector<TRGB>& aPal)
      : fCount(int(aPal.size())) {
    alignas(64) int32_t pb[16] = {}, pg[16] = {}, pr[16] = {};
    for (int i = 0; i < fCount; ++i) {
      const TRGB c = aPal[size_t(i)];
      fRG[i] = _mm512_set1_epi32(int32_t(uint32_t(2 * c.r) | uint32_t(2 * c.g) << 16));
      fB[i] = _mm512_set1_epi32(2 * c.b);
      fK[i] = _mm512_set1_epi32(c.r * c.r + c.g * c.g + c.b * c.b);
      pb[i] = c.b, pg[i] = c.g, pr[i] = c.r;
    }
    fPalB = _mm512_load_si512(pb);
    fPalG = _mm512_load_si512(pg);
    fPalR = _mm512_load_si512(pr);
    alignas(64) uint8_t lo[3][64], hi[3][64], out[3][64];
    for (int c = 0; c < 3; ++c) {
      uint64_t m = 0;
      for (int i = 0; i < 64; ++i) {
        const int at = 3 * i + c;  // byte of pixel i, channel c, in the 192
        lo[c][i] = uint8_t(at & 127);
        hi[c][i] = uint8_t(at & 63);
        if (at >= 128) m |= uint64_t(1) << i;
      }
      fSplit[c] = _mm512_load_si512(lo[c]);
      fSplitHigh[c] = _mm512_load_si512(hi[c]);
      fHigh[c] = m;
    }
    // Output vector k, byte j: pixel (64 k + j) / 3, channel (64 k + j) % 3;
    // blue and green by one two-source permute, red merged in by mask.
    for (int v = 0; v < 3; ++v) {
      uint64_t m = 0;
      for (int j = 0; j < 64; ++j) {
        const int q = 64 * v + j, px = q / 3, ch = q % 3;
        out[v][j] = uint8_t(ch == 1 ? 64 + px : px);
        if (ch == 2) m |= uint64_t(1) << j;
      }
      fJoin[v] = _mm512_load_si512(out[v]);
      fRed[v] = m;
    }
  }

  // In place: the 192 bytes are read before any is written.
  QB_PAL_AVX512 void Map64(uint8_t* p) const {
    const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64),
                  c = _mm512_loadu_si512(p + 128);
    __m512i ch[3];
    for (int k = 0; k < 3; ++k)
      ch[k] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, fSplit[k], b), fHigh[k],
                                           fSplitHigh[k], c);
    __m512i outCh[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    Quarter<0>(ch, outCh);
    Quarter<1>(ch, outCh);
    Quarter<2>(ch, outCh);
    Quarter<3>(ch, outCh);
    for (int v = 0; v < 3; ++v) {
      const __m512i bg = _mm512_permutex2var_epi8(outCh[0], fJoin[v], outCh[1]);
      _mm512_storeu_si512(p + 64 * v,
                          _mm512_mask_permutexvar_epi8(bg, fRed[v], fJoin[v], outCh[2]));
    }
  }

 private:
  // Pixels 16 Q .. 16 Q + 15 in 32-bit lanes.
  template <int Q>
  QB_PAL_AVX512 void Quarter(const __m512i aCh[3], __m512i aOut[3]) const {
    const __m512i bq =
        _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, aCh[0], Q));
    const __m512i gq =
        _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, aCh[1], Q));
    const __m512i rq =
        _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, aCh[2], Q));
    const __m512i rg = _mm512_or_si512(rq, _mm512_maskz_slli_epi32(0xFFFF, gq, 16));
    __m512i best = Score(rg, bq, 0), idx = _mm512_setzero_si512();
    for (int i = 1; i < fCount; ++i) {
      const __m512i e = Score(rg, bq, i);
      const __mmask16 m = _mm512_cmpgt_epi32_mask(e, best);
      best = _mm512_mask_mov_epi32(best, m, e);
      idx = _mm512_mask_mov_epi32(idx, m, _mm512_set1_epi32(i));
    }
    const __m512i nb = _mm512_maskz_permutexvar_epi32(0xFFFF, idx, fPalB);
    const __m512i ng = _mm512_maskz_permutexvar_epi32(0xFFFF, idx, fPalG);
    const __m512i nr = _mm512_maskz_permutexvar_epi32(0xFFFF, idx, fPalR);
    aOut[0] = _mm512_maskz_inserti32x4(0xFFFF, aOut[0], _mm512_maskz_cvtepi32_epi8(0xFFFF, nb), Q);
    aOut[1] = _mm512_maskz_inserti32x4(0xFFFF, aOut[1], _mm512_maskz_cvtepi32_epi8(0xFFFF, ng), Q);
    aOut[2] = _mm512_maskz_inserti32x4(0xFFFF, aOut[2], _mm512_maskz_cvtepi32_epi8(0xFFFF, nr), Q);
  }

  QB_PAL_AVX512 __m512i Score(__m512i aRG, __m512i aB, int i) const {
    return _mm512_sub_epi32(
        _mm512_add_epi32(_mm512_madd_epi16(aRG, fRG[i]), _mm512_madd_epi16(aB, fB[i])), fK[i]);
  }

  int fCount;
  __m512i fRG[16], fB[16], fK[16], fPalB, fPalG, fPalR;
  __m512i fSplit[3], fSplitHigh[3], fJoin[3];
  __mmask64 fHigh[3], fRed[3];
};

#else
class TSmallPaletteMap {};
#endif

// ---- TPaletteMatcher ---------------------------------------------------------------

TPaletteMatcher::TPaletteMatcher(std::vector<TRGB> aPalette) : fPalette(std::move(aPalette)) {
  if (fPalette.size() > size_t(kMaxColors)) fPalette.resize(size_t(kMaxColors));
  if (!fPalette.empty() && fPalette.size() <= size_t(kSmallColors))
    fSmall = std::make_unique<TSmallPaletteTables>(fPalette);
}

TPaletteMatcher::~TPaletteMatcher() = default;

void TPaletteMatcher::AllocateTables() {
  fCacheKey.assign(size_t(1) << kCacheBits, UINT32_MAX);
  fCacheIndex.assign(size_t(1) << kCacheBits, 0);
  fCellStart.assign(kCells, -1);
  fCellCount.assign(kCells, 0);
}

bool TPaletteMatcher::StillPlain(size_t aCount) {
  if (!fCellStart.empty()) return false;
  const size_t work = aCount * fPalette.size();
  if (fPlainLookups + work <= kPlainWork) {
    fPlainLookups += work;
    return true;
  }
  AllocateTables();
  return false;
}

int TPaletteMatcher::NearestFirst(int aR, int aG, int aB) {
  if (fPalette.empty()) return 0;
  AllocateTables();
  return NearestInTables(aR, aG, aB);
}

void TPaletteMatcher::BuildCell(int aCell) {
  // Candidates of a 8 x 8 x 8 cell: every entry whose smallest distance to
  // the cell is not above the smallest largest distance of any entry. The
  // nearest entry of any colour in the cell is among them, and so is every
  // entry tied with it, so a search in index order stays exact.
  const int lo[3] = {(aCell >> 10) * 8, ((aCell >> 5) & 31) * 8, (aCell & 31) * 8};  // r, g, b
  const int n = int(fPalette.size());
  std::vector<int> minD(size_t(n), 0);
  int bound = std::numeric_limits<int>::max();
  for (int i = 0; i < n; ++i) {
    const int v[3] = {fPalette[size_t(i)].r, fPalette[size_t(i)].g, fPalette[size_t(i)].b};
    int mn = 0, mx = 0;
    for (int c = 0; c < 3; ++c) {
      const int a = lo[c], b = lo[c] + 7;
      const int dmin = v[c] < a ? a - v[c] : v[c] > b ? v[c] - b : 0;
      const int dmax = std::max(std::abs(v[c] - a), std::abs(v[c] - b));
      mn += dmin * dmin;
      mx += dmax * dmax;
    }
    minD[size_t(i)] = mn;
    bound = std::min(bound, mx);
  }
  fCellStart[size_t(aCell)] = int32_t(fCandidates.size());
  for (int i = 0; i < n; ++i)
    if (minD[size_t(i)] <= bound) fCandidates.push_back(uint16_t(i));
  fCellCount[size_t(aCell)] = uint16_t(int(fCandidates.size()) - fCellStart[size_t(aCell)]);
}

int TPaletteMatcher::NearestInNewCell(int aR, int aG, int aB, int aCell) {
  BuildCell(aCell);
  return NearestInTables(aR, aG, aB);
}

template <class TIndex>
void TPaletteMatcher::IndicesScalar(const uint8_t* aBGR, TIndex* aIndices, size_t aCount) {
  if (StillPlain(aCount)) {
    for (size_t i = 0; i < aCount; ++i, aBGR += 3)
      aIndices[i] = TIndex(
          NearestPaletteEntry(fPalette.data(), int(fPalette.size()), aBGR[2], aBGR[1], aBGR[0]));
    return;
  }
  for (size_t i = 0; i < aCount; ++i, aBGR += 3)
    aIndices[i] = TIndex(Nearest(aBGR[2], aBGR[1], aBGR[0]));
}

// Indices first, a chunk at a time, then the colours: the lookups then run
// without the pixel stores in between.
void TPaletteMatcher::RecolourRowScalar(uint8_t* p, size_t aCount) {
  const TRGB* pal = fPalette.data();
  uint16_t idx[256];
  while (aCount > 0) {
    const size_t n = std::min(aCount, std::size(idx));
    IndicesScalar(p, idx, n);
    for (size_t i = 0; i < n; ++i, p += 3) {
      const TRGB c = pal[idx[i]];
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
    aCount -= n;
  }
}

void TPaletteMatcher::IndexRow(const uint8_t* aBGR, uint8_t* aIndices, size_t aCount) {
  if (fPalette.empty()) {
    std::memset(aIndices, 0, aCount);
    return;
  }
#ifdef QB_PAL_X86
  if (fSmall && aCount >= 32 && SimdAtLeast(TSimdLevel::Avx2)) {
    const size_t blocks = aCount / 32;
    IndexBlocksAvx2(*fSmall, aBGR, aIndices, blocks);
    aBGR += 96 * blocks;
    aIndices += 32 * blocks;
    aCount -= 32 * blocks;
  }
#endif
  IndicesScalar(aBGR, aIndices, aCount);
}

void TPaletteMatcher::RecolourRow(uint8_t* aBGR, size_t aCount) {
  if (fPalette.empty()) return;
#ifdef QB_PAL_X86
  if (fSmall && aCount >= 64 && SimdHasAvx512Vbmi()) {
    if (!fSmall512) fSmall512 = std::make_unique<TSmallPaletteMap>(fPalette);
    for (; aCount >= 64; aCount -= 64, aBGR += 192) fSmall512->Map64(aBGR);
  }
  if (fSmall && aCount >= 32 && SimdAtLeast(TSimdLevel::Avx2)) {
    const size_t blocks = aCount / 32;
    RecolourBlocksAvx2(*fSmall, aBGR, blocks);
    aBGR += 96 * blocks;
    aCount -= 32 * blocks;
  }
#endif
  RecolourRowScalar(aBGR, aCount);
}
