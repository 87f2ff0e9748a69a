// Pixel formats and the small value types shared by every part of the library.
#pragma once

#include <cstdint>

// Stored in one byte; the order is relied on by allowed-format sets (bit n =
// format n) and by the format-conversion candidate table.
enum TPixelFormat : uint8_t {
  pfNull = 0,  // no image
  pf1g,        // 1 bit per pixel, 0 black / 1 white, most significant bit first
  pf8p,        // 8-bit palette index
  pf8g,        // 8-bit grey
  pf16g,       // 16-bit grey (native endian)
  pf24RGB,     // 3 bytes per pixel: blue, green, red
  pf32f,       // 32-bit float grey, 0.0 black .. 1.0 white
  pfCMYK,      // 4 bytes per pixel: cyan, magenta, yellow, black (0 = no ink)
  pf48RGB,     // 3 x 16 bits: blue, green, red (native endian)
  pfCIELab,    // 3 bytes: L (0..255 for 0..100), a + 128, b + 128
  pf32RGB,     // 4 bytes: blue, green, red, and a byte rendering ignores
};
constexpr int kPixelFormatCount = 11;

enum TRasterOrigin : uint8_t { orBOTTOMLEFT, orTOPLEFT };
enum TRasterLocation : uint8_t { loMemory, loFile, loTBitmap };
enum TDitherMethod : uint8_t { dmOrdered, dmThreshold };

// A colour as stored in 24-bit rows and palettes: blue, green, red.
struct TRGB {
  uint8_t b = 0, g = 0, r = 0;
  constexpr bool operator==(const TRGB&) const = default;
};
inline constexpr TRGB RGBOf(uint32_t aRGB) {  // from 0x00RRGGBB
  return TRGB{uint8_t(aRGB), uint8_t(aRGB >> 8), uint8_t(aRGB >> 16)};
}
inline constexpr uint32_t ToRGB(TRGB aC) {
  return uint32_t(aC.r) << 16 | uint32_t(aC.g) << 8 | aC.b;
}

inline constexpr int PixelFormatBits(TPixelFormat aFormat) {
  switch (aFormat) {
    case pf1g:
      return 1;
    case pf8p:
    case pf8g:
      return 8;
    case pf16g:
      return 16;
    case pf24RGB:
    case pfCIELab:
      return 24;
    case pf32f:
    case pfCMYK:
    case pf32RGB:
      return 32;
    case pf48RGB:
      return 48;
    default:
      return 0;
  }
}
const char* PixelFormatName(TPixelFormat aFormat);  // "pf24RGB", ...
