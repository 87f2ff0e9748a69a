// Rotation and mirroring of the whole bitmap with its alpha channel, in
// every pixel format (1-bit images are handled bit by bit).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "proc/imageproc.h"

namespace {

int BytesPerPixel(const TRaster& aImg) { return aImg.BitCount() / 8; }  // 0 for pf1g

inline bool GetBit(const uint8_t* aRow, int x) { return (aRow[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetBit(uint8_t* aRow, int x, bool aOn) {
  const uint8_t m = uint8_t(0x80 >> (x & 7));
  if (aOn) aRow[x >> 3] |= m; else aRow[x >> 3] &= uint8_t(~m);
}

// Turn by a multiple of 90 degrees counter-clockwise (aTurns 1, 2 or 3) into
// aDst (same format, allocated here). Walks the destination in tiles so the
// source columns it reads stay in cache.
template <int B>
void TurnBytes(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const int w = aSrc.Width(), h = aSrc.Height();
  const int dw = aDst.Width(), dh = aDst.Height();
  const ptrdiff_t stride = aSrc.RowStride();
  constexpr int kTile = 64;
  for (int ty = 0; ty < dh; ty += kTile) {
    for (int tx = 0; tx < dw; tx += kTile) {
      const int ey = std::min(dh, ty + kTile), ex = std::min(dw, tx + kTile);
      for (int y = ty; y < ey; ++y) {
        uint8_t* d = aDst.ScanLine(y) + size_t(tx) * B;
        if (aTurns == 1) {         // dst(x, y) = src(w - 1 - y, x)
          const uint8_t* s = aSrc.ScanLine(tx) + size_t(w - 1 - y) * B;
          for (int x = tx; x < ex; ++x, d += B, s += stride) std::memcpy(d, s, B);
        } else if (aTurns == 3) {  // dst(x, y) = src(y, h - 1 - x)
          const uint8_t* s = aSrc.ScanLine(h - 1 - tx) + size_t(y) * B;
          for (int x = tx; x < ex; ++x, d += B, s -= stride) std::memcpy(d, s, B);
        } else {                   // dst(x, y) = src(w - 1 - x, h - 1 - y)
          const uint8_t* s = aSrc.ScanLine(h - 1 - y) + size_t(w - 1 - tx) * B;
          for (int x = tx; x < ex; ++x, d += B, s -= B) std::memcpy(d, s, B);
        }
      }
    }
  }
}

void TurnBits(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const int w = aSrc.Width(), h = aSrc.Height();
  for (int y = 0; y < aDst.Height(); ++y) {
    uint8_t* d = aDst.ScanLine(y);
    std::memset(d, 0, aDst.Rowlen());
    for (int x = 0; x < aDst.Width(); ++x) {
      bool v;
      if (aTurns == 1) v = GetBit(aSrc.ScanLine(x), w - 1 - y);
      else if (aTurns == 3) v = GetBit(aSrc.ScanLine(h - 1 - x), y);
      else v = GetBit(aSrc.ScanLine(h - 1 - y), w - 1 - x);
      if (v) SetBit(d, x, true);
    }
  }
}

bool Turn(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const bool swap = aTurns != 2;
  if (!aDst.Allocate(swap ? aSrc.Height() : aSrc.Width(), swap ? aSrc.Width() : aSrc.Height(),
                     aSrc.PixelFormat()))
    return false;
  aSrc.CopyPaletteTo(aDst);
  switch (BytesPerPixel(aSrc)) {
    case 0: TurnBits(aSrc, aDst, aTurns); break;
    case 1: TurnBytes<1>(aSrc, aDst, aTurns); break;
    case 2: TurnBytes<2>(aSrc, aDst, aTurns); break;
    case 3: TurnBytes<3>(aSrc, aDst, aTurns); break;
    case 4: TurnBytes<4>(aSrc, aDst, aTurns); break;
    case 6: TurnBytes<6>(aSrc, aDst, aTurns); break;
    default: return false;
  }
  return true;
}

// The value that paints the uncovered area in aImg's format (as Fill takes it).
uint32_t FillValueOf(const TRaster& aImg, uint32_t aRGB) {
  const TRGB c = RGBOf(aRGB);
  const int grey = GreyOf(c.r, c.g, c.b);
  switch (aImg.PixelFormat()) {
    case pf1g: return grey >= 128 ? 1 : 0;
    case pf8g: case pf16g: case pf32f: return uint32_t(grey);
    case pf8p: {
      int best = 0, bestD = 1 << 30;
      for (int i = 0; i < aImg.PaletteLength(); ++i) {
        const TRGB p = aImg.GetPaletteColor(i);
        const int dr = p.r - c.r, dg = p.g - c.g, db = p.b - c.b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestD) { bestD = d; best = i; }
      }
      return uint32_t(best);
    }
    default: return aRGB;
  }
}

bool ByteChannels(TPixelFormat f) {
  return f == pf8g || f == pf24RGB || f == pfCMYK || f == pfCIELab || f == pf32RGB;
}

// Any other angle: the enclosing size, each destination pixel centre mapped
// back into the source (nearest pixel, or bilinear on byte-channel formats
// where all four neighbours are inside); the rest keeps the fill.
void RotateFree(const TRaster& aSrc, TRaster& aDst, double aRadians, bool aBilinear) {
  const int w = aSrc.Width(), h = aSrc.Height();
  const int dw = aDst.Width(), dh = aDst.Height();
  const double c = std::cos(aRadians), s = std::sin(aRadians);
  const int bpp = BytesPerPixel(aSrc);
  const bool bilinear = aBilinear && ByteChannels(aSrc.PixelFormat());
  for (int y = 0; y < dh; ++y) {
    uint8_t* d = aDst.ScanLine(y);
    const double dy = y + 0.5 - dh / 2.0;
    for (int x = 0; x < dw; ++x) {
      const double dx = x + 0.5 - dw / 2.0;
      // Counter-clockwise on screen: the inverse turn of the point.
      const double sx = dx * c - dy * s + w / 2.0;
      const double sy = dx * s + dy * c + h / 2.0;
      if (!(sx >= 0 && sy >= 0 && sx < w && sy < h)) continue;
      const int ix = int(sx), iy = int(sy);
      if (bpp == 0) {
        SetBit(d, x, GetBit(aSrc.ScanLine(iy), ix));
        continue;
      }
      const double fx = sx - 0.5, fy = sy - 0.5;
      const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
      if (bilinear && x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
        const double ax = fx - x0, ay = fy - y0;
        const uint8_t* p0 = aSrc.ScanLine(y0) + size_t(x0) * bpp;
        const uint8_t* p1 = aSrc.ScanLine(y0 + 1) + size_t(x0) * bpp;
        for (int k = 0; k < bpp; ++k) {
          const double top = p0[k] + (p0[k + bpp] - p0[k]) * ax;
          const double bot = p1[k] + (p1[k + bpp] - p1[k]) * ax;
          d[size_t(x) * bpp + k] = uint8_t(std::nearbyint(top + (bot - top) * ay));
        }
      } else {
        std::memcpy(d + size_t(x) * bpp, aSrc.ScanLine(iy) + size_t(ix) * bpp, size_t(bpp));
      }
    }
  }
}

void FlipRaster(TRaster& aImg, TFlipDir aDir) {
  const int w = aImg.Width(), h = aImg.Height();
  const size_t rowBytes = aImg.RowBytes();
  if (aDir == fdVertical) {
    std::vector<uint8_t> tmp(rowBytes);
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* a = aImg.ScanLine(y);
      uint8_t* b = aImg.ScanLine(h - 1 - y);
      std::memcpy(tmp.data(), a, rowBytes);
      std::memcpy(a, b, rowBytes);
      std::memcpy(b, tmp.data(), rowBytes);
    }
    return;
  }
  const int bpp = BytesPerPixel(aImg);
  std::vector<uint8_t> tmp(aImg.Rowlen());
  for (int y = 0; y < h; ++y) {
    uint8_t* row = aImg.ScanLine(y);
    if (bpp == 0) {
      std::memcpy(tmp.data(), row, aImg.Rowlen());
      for (int x = 0; x < w; ++x) SetBit(row, x, GetBit(tmp.data(), w - 1 - x));
    } else if (bpp == 1) {
      std::reverse(row, row + w);
    } else if (bpp == 3) {
      for (int a = 0, b = w - 1; a < b; ++a, --b) {
        uint8_t* pa = row + size_t(a) * 3;
        uint8_t* pb = row + size_t(b) * 3;
        std::swap(pa[0], pb[0]);
        std::swap(pa[1], pb[1]);
        std::swap(pa[2], pb[2]);
      }
    } else {
      for (int a = 0, b = w - 1; a < b; ++a, --b)
        std::swap_ranges(row + size_t(a) * bpp, row + size_t(a + 1) * bpp, row + size_t(b) * bpp);
    }
  }
}

}  // namespace

void TImageProc::Rotate(double aAngle, TAntialiasMode aAntialias, uint32_t aBackground) {
  if (!BeginDirect(0, FormatCaption("Rotate %f", aAngle))) return;
  TRaster* r = Raster();
  if (!r->IsEmpty() && std::isfinite(aAngle)) {
    double a = std::fmod(aAngle, 360.0);
    if (a < 0) a += 360;
    const int turns = a == 90 ? 1 : a == 180 ? 2 : a == 270 ? 3 : 0;
    TRaster out;
    bool ok = false;
    if (turns) {
      ok = Turn(*r, out, turns);
      if (ok && r->HasAlphaChannel()) {
        TRaster alpha;
        if (Turn(*r->AlphaChannelOrNull(), alpha, turns)) out.SetAlphaChannel(alpha);
      }
    } else if (a != 0) {
      const double rad = a * M_PI / 180;
      const double c = std::fabs(std::cos(rad)), s = std::fabs(std::sin(rad));
      const double fw = r->Width() * c + r->Height() * s, fh = r->Width() * s + r->Height() * c;
      // Enclosing size, forgiving the last bits of rounding in cos and sin.
      const int nw = std::max(1, int(std::ceil(fw - 1e-6))), nh = std::max(1, int(std::ceil(fh - 1e-6)));
      if (out.Allocate(nw, nh, r->PixelFormat())) {
        r->CopyPaletteTo(out);
        out.Fill(FillValueOf(out, aBackground));
        RotateFree(*r, out, rad, aAntialias == aaBilinear);
        ok = true;
        if (r->HasAlphaChannel()) {
          TRaster alpha;
          if (alpha.Allocate(nw, nh, pf8g)) {
            alpha.Fill(255);  // the uncovered area is painted with the background, opaque
            RotateFree(*r->AlphaChannelOrNull(), alpha, rad, false);
            out.SetAlphaChannel(alpha);
          }
        }
      }
    }
    if (ok) {
      const bool hadAlpha = r->HasAlphaChannel();
      ReplaceImage(*r, std::move(out));
      if (hadAlpha && r->HasAlphaChannel()) r->AlphaChannel()->SyncFull();
    }
  }
  EndDirect();
}

void TImageProc::Flip(TFlipDir aDirection) {
  if (!BeginDirect(0, "Flip")) return;
  TRaster* r = Raster();
  if (!r->IsEmpty()) {
    FlipRaster(*r, aDirection);
    if (r->HasAlphaChannel()) FlipRaster(*r->AlphaChannel(), aDirection);
  }
  EndDirect();
}
