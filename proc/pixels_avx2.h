// Eight 24-bit pixels in and out of an AVX2 register as eight 32-bit lanes
// 0x00RRGGBB, shared by the AVX2 tone and geometry kernels. Both touch
// exactly the 24 bytes of the eight pixels, never a byte beyond.
#pragma once

#include "core/cpu.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>

#include <cstdint>

// Pixels p[0..7] to lanes 0..7, the top byte of each lane 0.
QB_TARGET_AVX2 inline __m256i Load8Pixels24(const uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));      // bytes 0..15
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));  // bytes 8..23
  const __m256i spread =
      _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,       // pixels 0..3
                       4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);  // 4..7
  return _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
}

// Lanes 0..7 (their top bytes dropped) to pixels p[0..7].
QB_TARGET_AVX2 inline void Store8Pixels24(uint8_t* p, __m256i v) {
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                        1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // Twelve bytes in each half, then the halves' first three words together.
  v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack),
                                  _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(v, 1));
}
#endif
