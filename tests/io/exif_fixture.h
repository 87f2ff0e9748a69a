// Photos with an EXIF orientation, made from our own files: a TIFF-shaped
// EXIF block is built by hand and put into a JPEG (APP1) or a PNG (eXIf).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/raster.h"

namespace qbexif {

// Byte-wise appends (GCC 12 warns falsely about ranged inserts into
// small byte vectors).
inline void Append(std::vector<uint8_t>& aTo, const std::vector<uint8_t>& aFrom, size_t aBegin = 0,
                   size_t aEnd = SIZE_MAX) {
  for (size_t i = aBegin; i < aFrom.size() && i < aEnd; ++i) aTo.push_back(aFrom[i]);
}

// A TIFF-structured EXIF block: IFD0 with a Make entry and then the
// orientation (SHORT, one value), no next IFD.
inline std::vector<uint8_t> ExifTiff(int aOrientation, bool aLittle = true) {
  std::vector<uint8_t> t;
  auto u16 = [&](uint32_t v) {
    t.push_back(uint8_t(aLittle ? v : v >> 8));
    t.push_back(uint8_t(aLittle ? v >> 8 : v));
  };
  auto u32 = [&](uint32_t v) {
    u16(aLittle ? v & 0xFFFF : v >> 16);
    u16(aLittle ? v >> 16 : v & 0xFFFF);
  };
  t.push_back(aLittle ? 'I' : 'M');
  t.push_back(aLittle ? 'I' : 'M');
  u16(42);
  u32(8);
  u16(2);
  u16(0x010F), u16(2), u32(4), u16(aLittle ? 'Q' | 'b' << 8 : 'Q' << 8 | 'b'), u16(0);  // Make
  u16(0x0112), u16(3), u32(1), u16(uint32_t(aOrientation)), u16(0);  // Orientation
  u32(0);
  return t;
}

// aJpeg with an APP1 segment holding "Exif\0\0" + aTiff right after SOI.
inline std::vector<uint8_t> WithApp1(const std::vector<uint8_t>& aJpeg,
                                     const std::vector<uint8_t>& aTiff) {
  const size_t len = aTiff.size() + 8;
  const std::vector<uint8_t> head{0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len), 'E', 'x', 'i', 'f',
                                  0,    0};
  std::vector<uint8_t> out;
  Append(out, aJpeg, 0, 2);
  Append(out, head);
  Append(out, aTiff);
  Append(out, aJpeg, 2);
  return out;
}

inline uint32_t Crc32(const uint8_t* aData, size_t aSize) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < aSize; ++i) {
    c ^= aData[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// aPng with an eXIf chunk holding aTiff right after IHDR.
inline std::vector<uint8_t> WithExifChunk(const std::vector<uint8_t>& aPng,
                                          const std::vector<uint8_t>& aTiff) {
  const size_t afterIhdr = 8 + 8 + 13 + 4;
  const uint32_t n = uint32_t(aTiff.size());
  std::vector<uint8_t> chunk{
      uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 'e', 'X', 'I', 'f'};
  Append(chunk, aTiff);
  const uint32_t crc = Crc32(chunk.data() + 4, chunk.size() - 4);
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(uint8_t(crc >> s));
  std::vector<uint8_t> out;
  Append(out, aPng, 0, afterIhdr);
  Append(out, chunk);
  Append(out, aPng, afterIhdr);
  return out;
}

// The picture a viewer shows for stored picture aStored with orientation
// aOrientation, written from the EXIF definitions: where the stored first
// row and first column end up. 24-bit pictures.
inline TRaster Upright(const TRaster& aStored, int aOrientation) {
  const int w = aStored.Width(), h = aStored.Height();
  const bool swap = aOrientation >= 5;
  TRaster out;
  out.Allocate(swap ? h : w, swap ? w : h, pf24RGB);
  for (int sy = 0; sy < h; ++sy)
    for (int sx = 0; sx < w; ++sx) {
      // Stored (sx, sy) -> shown (x, y).
      int x = sx, y = sy;
      switch (aOrientation) {
        case 2:
          x = w - 1 - sx;
          break;  // mirrored left-right
        case 3:
          x = w - 1 - sx, y = h - 1 - sy;
          break;  // upside down
        case 4:
          y = h - 1 - sy;
          break;  // mirrored top-bottom
        case 5:
          x = sy, y = sx;
          break;  // first row is the left column
        case 6:
          x = h - 1 - sy, y = sx;
          break;  // first row is the right column
        case 7:
          x = h - 1 - sy, y = w - 1 - sx;
          break;  // first row right, bottom up
        case 8:
          x = sy, y = w - 1 - sx;
          break;  // first row left, bottom up
        default:
          break;
      }
      out.SetPixelRGB(x, y, aStored.GetPixelRGB(sx, sy));
    }
  return out;
}

}  // namespace qbexif
