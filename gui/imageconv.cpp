// TRaster <-> QImage.
#include "gui/imageconv.h"

#include <algorithm>
#include <cstring>

namespace {

// Stops at the first value below 255; a fully opaque channel is read to its end and then counts as
// no alpha at all.
bool NeedsAlpha(const TRaster& aSrc) {
  const TRaster* a = aSrc.AlphaChannelOrNull();
  if (!a || a->IsEmpty()) return false;
  for (int y = 0; y < a->Height(); ++y) {
    const uint8_t* row = a->ScanLine(y);
    for (int x = 0; x < a->Width(); ++x)
      if (row[x] != 255) return true;
  }
  return false;
}

}  // namespace

bool RasterToQImage(const TRaster& aSrc, QImage& aDst) {
  if (aSrc.IsEmpty()) {
    aDst = QImage();
    return false;
  }
  const TRaster* src = &aSrc;
  TRaster converted;
  if (aSrc.PixelFormat() != pf24RGB) {
    if (!ConvertRaster(aSrc, converted, pf24RGB)) {
      aDst = QImage();
      return false;
    }
    src = &converted;
  }
  // Transparency is read from aSrc, not from the converted copy, which serves for colours only.
  const bool alpha = NeedsAlpha(aSrc);
  const int w = src->Width(), h = src->Height();
  const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
  // A matching image keeps its buffer. If another QImage shares that buffer, scanLine() below
  // detaches first, so the other copy keeps its old pixels.
  if (aDst.size() != QSize(w, h) || aDst.format() != format) aDst = QImage(w, h, format);
  if (aDst.isNull()) return false;
  const TRaster* a = alpha ? aSrc.AlphaChannelOrNull() : nullptr;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src->ScanLine(y);
    QRgb* d = reinterpret_cast<QRgb*>(aDst.scanLine(y));
    if (a) {
      const uint8_t* as = a->ScanLine(y);
      for (int x = 0; x < w; ++x, s += 3) d[x] = qRgba(s[2], s[1], s[0], as[x]);
      continue;
    }
    // Blue, green, red in memory is 0x??RRGGBB read as a little-endian
    // word: one 4-byte load per pixel, the stray fourth byte masked off.
    // The last pixel of a row is read bytewise (the row may end there).
    int x = 0;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // Bytes 10 20 30 followed by a stray 40 (hex) load as 0x40302010 and become 0xFF302010. memcpy
    // is used because a pixel at a multiple of 3 is often not aligned for a 4-byte read. A row one
    // pixel wide skips the loop.
    for (; x + 1 < w; ++x, s += 3) {
      uint32_t v;
      std::memcpy(&v, s, 4);
      d[x] = 0xFF000000u | (v & 0x00FFFFFFu);
    }
#else
    for (; x + 1 < w; ++x, s += 3)
      d[x] = 0xFF000000u | uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
#endif
    // Here x is w - 1, and the empty check at the top guarantees that this pixel exists.
    d[x] = 0xFF000000u | uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
  }
  return true;
}

QImage RasterToQImage(const TRaster& aSrc) {
  QImage out;
  // The result can be ignored, since a failure leaves out null.
  RasterToQImage(aSrc, out);
  return out;
}

bool QImageToRaster(const QImage& aSrc, TRaster& aDst) {
  if (aSrc.isNull()) return false;
  // This asks about the image's format, not its values: an ARGB image that is opaque throughout
  // still gets an alpha channel.
  const bool alpha = aSrc.hasAlphaChannel();
  const QImage img = aSrc.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (img.isNull()) return false;
  TRaster out;
  if (!out.Allocate(img.width(), img.height(), pf24RGB)) return false;
  TRaster* a = alpha ? out.AlphaChannel() : nullptr;
  for (int y = 0; y < img.height(); ++y) {
    const QRgb* s = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    uint8_t* d = out.ScanLine(y);
    uint8_t* ad = a ? a->ScanLine(y) : nullptr;
    for (int x = 0; x < img.width(); ++x, d += 3) {
      d[0] = uint8_t(qBlue(s[x]));
      d[1] = uint8_t(qGreen(s[x]));
      d[2] = uint8_t(qRed(s[x]));
      if (ad) ad[x] = uint8_t(qAlpha(s[x]));
    }
  }
  if (a) a->SyncFull();
  // The raster is built aside and moved in last, so a failure above cannot leave aDst half
  // written.
  aDst = std::move(out);
  return true;
}

QImage RasterThumbnail(const TRaster& aSrc, int aMaxSide) {
  if (aSrc.IsEmpty() || aMaxSide <= 0) return {};
  const int w = aSrc.Width(), h = aSrc.Height();
  // The limit of 1.0 means small pictures are never enlarged. 4000 x 3000 with a side of 100 gives
  // 100 x 75; for 2000 x 5 the height would round down to 0, so it is held at 1.
  const double scale = std::min(1.0, double(aMaxSide) / std::max(w, h));
  const int tw = std::max(1, int(w * scale)), th = std::max(1, int(h * scale));
  QImage out(tw, th, QImage::Format_RGB32);
  for (int y = 0; y < th; ++y) {
    // The 64-bit product cannot overflow on large rasters. With h = 3000 and th = 75, row 74 reads
    // source row 2960, and the result always stays below h.
    const int sy = int(int64_t(y) * h / th);
    QRgb* d = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < tw; ++x)
      d[x] = 0xFF000000u | aSrc.GetPixelRGB(int(int64_t(x) * w / tw), sy);
  }
  return out;
}
