// Colour reduction: black and white below three colours, a chosen palette
// with nearest-entry mapping up to 1024, and 1-bit back to 24-bit.
#include <cstring>
#include <memory>
#include <vector>

#include "core/bilevel.h"
#include "core/cpu.h"
#include "proc/imageproc.h"
#include "proc/quantize.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QB_MAP_AVX512 1
#define QB_MAP_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#endif

namespace {

#ifdef QB_MAP_AVX512
bool HaveAvx512Vbmi() {
  static const bool have = SimdAllowed() && (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"));
  return have;
}

// Nearest entry of a palette of at most 16 colours for 64 pixels at a time,
// in place. The squared distance |p - c|^2 = |p|^2 - (2 p.c - |c|^2), so the
// nearest entry is the one with the largest e = 2 p.c - |c|^2, found in
// entry order with a strict comparison: of equally near entries the lowest
// index wins, as TPaletteMapper decides. 2 (r R + g G) comes from one
// vpmaddwd on (r, g) word pairs, 2 b B from a second; all exact in 32 bits.
class TSmallPaletteMap {
 public:
  QB_MAP_TARGET explicit TSmallPaletteMap(const std::vector<TRGB>& aPal) : fCount(int(aPal.size())) {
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

  QB_MAP_TARGET void Map64(uint8_t* p) const {
    const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64), c = _mm512_loadu_si512(p + 128);
    __m512i ch[3];
    for (int k = 0; k < 3; ++k)
      ch[k] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, fSplit[k], b), fHigh[k], fSplitHigh[k], c);
    __m512i outCh[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    Quarter<0>(ch, outCh);
    Quarter<1>(ch, outCh);
    Quarter<2>(ch, outCh);
    Quarter<3>(ch, outCh);
    for (int v = 0; v < 3; ++v) {
      const __m512i bg = _mm512_permutex2var_epi8(outCh[0], fJoin[v], outCh[1]);
      _mm512_storeu_si512(p + 64 * v, _mm512_mask_permutexvar_epi8(bg, fRed[v], fJoin[v], outCh[2]));
    }
  }

 private:
  // Pixels 16 Q .. 16 Q + 15 in 32-bit lanes.
  template <int Q>
  QB_MAP_TARGET void Quarter(const __m512i aCh[3], __m512i aOut[3]) const {
    const __m512i bq = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, aCh[0], Q));
    const __m512i gq = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, aCh[1], Q));
    const __m512i rq = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, aCh[2], Q));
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

  QB_MAP_TARGET __m512i Score(__m512i aRG, __m512i aB, int i) const {
    return _mm512_sub_epi32(_mm512_add_epi32(_mm512_madd_epi16(aRG, fRG[i]), _mm512_madd_epi16(aB, fB[i])), fK[i]);
  }

  int fCount;
  __m512i fRG[16], fB[16], fK[16], fPalB, fPalG, fPalR;
  __m512i fSplit[3], fSplitHigh[3], fJoin[3];
  __mmask64 fHigh[3], fRed[3];
};
#endif

}  // namespace

void TImageProc::ConvertTo(int aNumColors, TDitherMethod aDitherMethod) {
  if (!BeginDirect(AllowFormat(pf24RGB), FormatCaption("ConvertTo %d", aNumColors))) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int w = r->Width(), h = r->Height();
    if (aNumColors < 3) {
      TRaster out;
      bool ok;
      if (aDitherMethod == dmOrdered) {
        ok = OrderedDitherTo1Bit(*r, out);
      } else {
        struct TCtx { TImageProc* fProc; double fStep; } ctx{this, 100 / (h + 0.5)};
        auto onRow = [](void* aCtx, int aY) {
          auto* c = static_cast<TCtx*>(aCtx);
          c->fProc->Progress(int((aY + 1) * c->fStep));
        };
        ok = ThresholdTo1Bit(*r, out, AutoThresholdLevel(*r), onRow, &ctx);
      }
      if (ok) ReplaceImage(*r, std::move(out));
    } else if (aNumColors <= 1024) {
      TPaletteMapper mapper(QuantizePalette(*r, aNumColors));
      const std::vector<TRGB>& pal = mapper.Palette();
      if (!pal.empty()) {
#ifdef QB_MAP_AVX512
        std::unique_ptr<TSmallPaletteMap> fast;
        if (pal.size() <= 16 && HaveAvx512Vbmi()) fast = std::make_unique<TSmallPaletteMap>(pal);
#endif
        for (int y = 0; y < h; ++y) {
          uint8_t* p = r->ScanLine(y);
          int x = 0;
#ifdef QB_MAP_AVX512
          if (fast)
            for (; x + 64 <= w; x += 64, p += 192) fast->Map64(p);
#endif
          for (; x < w; ++x, p += 3) {
            const TRGB c = pal[size_t(mapper.Nearest(p[2], p[1], p[0]))];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
          }
          Progress(int(100 / (h + 0.5) * y));
        }
      }
    }
    // More than 1024 colours: the pixels stay as they are.
  }
  EndDirect();
}

void TImageProc::ConvertTo24Bit() {
  TRaster* r = Raster();
  if (r->PixelFormat() != pf1g || r->IsEmpty()) return;
  if (!BeginDirect(0, "ConvertTo24Bit")) return;
  const int w = r->Width(), h = r->Height();
  TRaster out;
  if (out.Allocate(w, h, pf24RGB)) {
    for (int y = 0; y < h; ++y) {
      r->GetRow24(y, 0, w, out.ScanLine(y));  // black and white, as ConvertRaster makes them
      Progress(int(double(y) / h * 100));
    }
    ReplaceImage(*r, std::move(out));
  }
  EndDirect();
}
