// EXIF orientation. The reader walks IFD0 of the TIFF structure with every
// offset checked against the block; it follows no links, so neither loops
// nor deep nesting can hold it.
#include "io/exif.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr char kExifHeader[] = "Exif\0";  // 6 bytes with the second 0
constexpr uint16_t kOrientationTag = 0x0112;

// Offset in aTiff of the orientation's SHORT value and the block's byte
// order; SIZE_MAX when the block has no well-formed orientation entry.
size_t FindOrientation(const uint8_t* aTiff, size_t aSize, bool& aLittle) {
  const size_t kNone = SIZE_MAX;
  if (!aTiff || aSize < 8) return kNone;
  const uint8_t* t = aTiff;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return kNone;
  aLittle = le;
  auto u16 = [&](size_t o) -> uint32_t {
    return le ? uint32_t(t[o] | t[o + 1] << 8) : uint32_t(t[o] << 8 | t[o + 1]);
  };
  auto u32 = [&](size_t o) -> uint32_t {
    return le ? (u16(o) | u16(o + 2) << 16) : (u16(o) << 16 | u16(o + 2));
  };
  if (u16(2) != 42) return kNone;
  const uint64_t ifd0 = u32(4);
  if (ifd0 < 8 || ifd0 + 2 > aSize) return kNone;
  const uint32_t count = u16(size_t(ifd0));
  if (ifd0 + 2 + uint64_t(count) * 12 > aSize) return kNone;  // a table cut short
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd0 + 2 + uint64_t(i) * 12;
    if (e + 12 > aSize) return kNone;
    if (u16(size_t(e)) != kOrientationTag) continue;
    // SHORT (type 3), one value, held in the entry itself.
    if (u16(size_t(e + 2)) != 3 || u32(size_t(e + 4)) != 1) return kNone;
    return size_t(e + 8);
  }
  return kNone;
}

bool HasExifHeader(const std::vector<uint8_t>& aApp1) {
  return aApp1.size() >= 6 && std::memcmp(aApp1.data(), kExifHeader, 6) == 0;
}

}  // namespace

int ReadExifOrientation(const uint8_t* aTiff, size_t aSize) {
  bool le = true;
  const size_t at = FindOrientation(aTiff, aSize, le);
  if (at == SIZE_MAX) return 0;
  const int v = le ? aTiff[at] | aTiff[at + 1] << 8 : aTiff[at] << 8 | aTiff[at + 1];
  return v >= 1 && v <= 8 ? v : 0;
}

int ReadJpegExifOrientation(const std::vector<uint8_t>& aApp1) {
  if (!HasExifHeader(aApp1)) return 0;
  return ReadExifOrientation(aApp1.data() + 6, aApp1.size() - 6);
}

bool WriteJpegExifOrientation(std::vector<uint8_t>& aApp1, int aValue) {
  if (!HasExifHeader(aApp1)) return false;
  bool le = true;
  const size_t at = FindOrientation(aApp1.data() + 6, aApp1.size() - 6, le);
  if (at == SIZE_MAX) return false;
  uint8_t* v = aApp1.data() + 6 + at;
  v[le ? 0 : 1] = uint8_t(aValue);
  v[le ? 1 : 0] = uint8_t(aValue >> 8);
  return true;
}

bool ApplyOrientation(TRaster& aImg, int aOrientation) {
  if (aOrientation < 2 || aOrientation > 8) return true;
  const bool swap = aOrientation >= 5;
  const int w = aImg.Width(), h = aImg.Height();
  const int nw = swap ? h : w, nh = swap ? w : h;
  auto transformOne = [&](const TRaster& aSrc, TRaster& aDst) -> bool {
    if (!aDst.Allocate(nw, nh, aSrc.PixelFormat())) return false;
    if (aSrc.PaletteLength()) aDst.SetPalette(aSrc.PaletteBuffer(), aSrc.PaletteLength());
    const int bits = aSrc.BitCount();
    const int bytes = bits / 8;
    for (int y = 0; y < nh; ++y) {
      uint8_t* d = aDst.ScanLine(y);
      if (bits == 1) std::memset(d, 0, aDst.Rowlen());
      for (int x = 0; x < nw; ++x) {
        // (sx, sy) is the stored pixel shown at (x, y).
        int sx, sy;
        switch (aOrientation) {
          case 2:
            sx = w - 1 - x, sy = y;
            break;
          case 3:
            sx = w - 1 - x, sy = h - 1 - y;
            break;
          case 4:
            sx = x, sy = h - 1 - y;
            break;
          case 5:
            sx = y, sy = x;
            break;
          case 6:
            sx = y, sy = h - 1 - x;
            break;
          case 7:
            sx = w - 1 - y, sy = h - 1 - x;
            break;
          default:
            sx = w - 1 - y, sy = x;
            break;  // 8
        }
        const uint8_t* s = aSrc.ScanLine(sy);
        if (bits == 1) {
          if (s[sx >> 3] >> (7 - (sx & 7)) & 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
          std::memcpy(d + size_t(x) * bytes, s + size_t(sx) * bytes, bytes);
        }
      }
    }
    return true;
  };
  TRaster out;
  if (!transformOne(aImg, out)) return false;
  if (const TRaster* a = aImg.AlphaChannelOrNull()) {
    TRaster alpha;
    if (!transformOne(*a, alpha)) return false;
    out.SetAlphaChannel(alpha);
  }
  aImg = std::move(out);
  return true;
}
