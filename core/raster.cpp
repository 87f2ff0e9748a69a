// TRaster storage: allocation, copies, palette, alpha channel and layout.
#include "core/raster.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace {

std::atomic<uint64_t> gMaxRasterBytes{uint64_t(2) << 30};

constexpr size_t kBufferAlignment = 64;
constexpr size_t kHugePageBytes = size_t(2) << 20;
constexpr size_t kHugeBufferBytes = size_t(8) << 20;  // from here on, huge-page aligned

bool ValidAlignment(int aBits) { return aBits == 8 || aBits == 16 || aBits == 32 || aBits == 64; }

}  // namespace

void SetMaxRasterBytes(uint64_t aBytes) { gMaxRasterBytes.store(aBytes); }
uint64_t GetMaxRasterBytes() { return gMaxRasterBytes.load(); }

size_t RasterRowBytes(int aWidth, TPixelFormat aFormat, int aBitAlignment) {
  const int bits = PixelFormatBits(aFormat);
  if (bits == 0 || aWidth < 0) return 0;
  if (!ValidAlignment(aBitAlignment)) aBitAlignment = 32;
  // aWidth < 2^31 and bits <= 48, so the product fits easily in 64 bits.
  const uint64_t rowBits = uint64_t(aWidth) * uint64_t(bits);
  const uint64_t padded = (rowBits + uint64_t(aBitAlignment) - 1) / uint64_t(aBitAlignment) *
                          uint64_t(aBitAlignment);
  const uint64_t bytes = padded / 8;
  if (bytes > uint64_t(SIZE_MAX)) return 0;
  return size_t(bytes);
}

const char* PixelFormatName(TPixelFormat aFormat) {
  switch (aFormat) {
    case pfNull: return "pfNull";
    case pf1g: return "pf1g";
    case pf8p: return "pf8p";
    case pf8g: return "pf8g";
    case pf16g: return "pf16g";
    case pf24RGB: return "pf24RGB";
    case pf32f: return "pf32f";
    case pfCMYK: return "pfCMYK";
    case pf48RGB: return "pf48RGB";
    case pfCIELab: return "pfCIELab";
    case pf32RGB: return "pf32RGB";
  }
  return "unknown";
}

void TRaster::TFree::operator()(uint8_t* p) const { std::free(p); }

TRaster::TRaster() = default;

TRaster::TRaster(int aWidth, int aHeight, TPixelFormat aFormat) { Allocate(aWidth, aHeight, aFormat); }

TRaster::TRaster(const TRaster& aSource) : TRaster() {
  if (!Assign(aSource)) throw std::bad_alloc();
}

TRaster& TRaster::operator=(const TRaster& aSource) {
  if (!Assign(aSource)) throw std::bad_alloc();
  return *this;
}

TRaster::TRaster(TRaster&& aOther) noexcept : TRaster() { Swap(aOther); }

TRaster& TRaster::operator=(TRaster&& aOther) noexcept {
  if (this != &aOther) {
    TRaster moved;
    moved.Swap(aOther);
    Swap(moved);
  }
  return *this;
}

TRaster::~TRaster() = default;

void TRaster::Swap(TRaster& o) noexcept {
  using std::swap;
  swap(fPalette, o.fPalette);
  swap(fAlpha, o.fAlpha);
  swap(fBits, o.fBits);
  swap(fOrigin, o.fOrigin);
  swap(fWidth, o.fWidth);
  swap(fHeight, o.fHeight);
  swap(fRowlen, o.fRowlen);
  swap(fPixelFormat, o.fPixelFormat);
  swap(fIsAlpha, o.fIsAlpha);
  swap(fLocation, o.fLocation);
  swap(fFull, o.fFull);
  swap(fBitAlignment, o.fBitAlignment);
  swap(DefaultDitherMethod, o.DefaultDitherMethod);
  swap(BlackValue, o.BlackValue);
  swap(WhiteValue, o.WhiteValue);
  swap(Contrast, o.Contrast);
  swap(UndoInfo, o.UndoInfo);
}

std::unique_ptr<TRaster> TRaster::CreateAsAlphaChannel(int aWidth, int aHeight) {
  auto a = std::make_unique<TRaster>();
  if (!a->Allocate(aWidth, aHeight, pf8g)) return nullptr;
  a->fIsAlpha = true;
  a->Fill(255);
  a->fFull = true;
  return a;
}

// ---- storage ---------------------------------------------------------------

bool TRaster::Reallocate(int aWidth, int aHeight, TPixelFormat aFormat, int aAlign) {
  if (aWidth < 0 || aHeight < 0 || aFormat >= kPixelFormatCount) return false;
  if (aWidth == 0 || aHeight == 0 || aFormat == pfNull) {
    FreeImage();
    return true;
  }
  if (!ValidAlignment(aAlign)) aAlign = 32;
  const size_t rowlen = RasterRowBytes(aWidth, aFormat, aAlign);
  if (rowlen == 0) return false;
  uint64_t total = 0;
  if (__builtin_mul_overflow(uint64_t(rowlen), uint64_t(aHeight), &total)) return false;
  if (total > GetMaxRasterBytes() || total > uint64_t(SIZE_MAX) - kHugePageBytes) return false;
  // aligned_alloc wants a size that is a multiple of the alignment. Big
  // buffers (layers and undo copies of photos) are aligned to 2 MiB and
  // asked to use huge pages: touching a fresh 72 MB buffer then costs a
  // few hundred page faults instead of some eighteen thousand.
  const size_t align = total >= kHugeBufferBytes ? kHugePageBytes : kBufferAlignment;
  const size_t bytes = (size_t(total) + align - 1) & ~(align - 1);
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(align, bytes));
  if (!p) return false;
#ifdef MADV_HUGEPAGE
  if (align == kHugePageBytes) madvise(p, bytes, MADV_HUGEPAGE);  // a hint; failure is harmless
#endif
  // Pixels stay undefined, but row padding is zeroed so that whatever writes
  // whole rows (codecs, hashes) sees the same bytes on every run.
  const size_t used = (size_t(aWidth) * size_t(PixelFormatBits(aFormat)) + 7) / 8;
  if (used < rowlen)
    for (int y = 0; y < aHeight; ++y) std::memset(p + size_t(y) * rowlen + used, 0, rowlen - used);
  if (bytes > total) std::memset(p + total, 0, bytes - size_t(total));

  fBits.reset(p);
  fWidth = aWidth;
  fHeight = aHeight;
  fRowlen = rowlen;
  fPixelFormat = aFormat;
  fBitAlignment = aAlign;
  fAlpha.reset();
  fFull = false;
  fPalette.clear();
  if (aFormat == pf8p) {
    fPalette.resize(256);
    for (int i = 0; i < 256; ++i) fPalette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  } else if (aFormat == pf1g) {
    fPalette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  }
  return true;
}

bool TRaster::Allocate(int aWidth, int aHeight, TPixelFormat aFormat) {
  return Reallocate(aWidth, aHeight, aFormat, fBitAlignment);
}

void TRaster::FreeImage() {
  fBits.reset();
  fAlpha.reset();
  fPalette.clear();
  fWidth = fHeight = 0;
  fRowlen = 0;
  fPixelFormat = pfNull;
  fFull = false;
}

int TRaster::BitCount() const { return PixelFormatBits(fPixelFormat); }

int TRaster::ChannelCount() const {
  switch (fPixelFormat) {
    case pf1g: case pf8p: case pf8g: case pf16g: case pf32f: return 1;
    case pf24RGB: case pf48RGB: case pfCIELab: return 3;
    case pfCMYK: case pf32RGB: return 4;
    default: return 0;
  }
}

size_t TRaster::RowBytes() const {
  return (size_t(fWidth) * size_t(PixelFormatBits(fPixelFormat)) + 7) / 8;
}

bool TRaster::SetWidth(int aWidth) { return Resize(aWidth, fHeight, 0, 255); }
bool TRaster::SetHeight(int aHeight) { return Resize(fWidth, aHeight, 0, 255); }

bool TRaster::SetPixelFormat(TPixelFormat aFormat) {
  if (aFormat == fPixelFormat) return true;
  if (aFormat >= kPixelFormatCount) return false;
  if (IsEmpty()) return true;  // nothing to convert
  TRaster converted;
  if (!ConvertRaster(*this, converted, aFormat)) return false;
  Swap(converted);
  return true;
}

void TRaster::SetOrigin(TRasterOrigin aOrigin) {
  if (aOrigin == fOrigin) return;
  if (fBits) {
    // Reverse the rows in memory so that ScanLine(y) keeps its pixels.
    for (int a = 0, b = fHeight - 1; a < b; ++a, --b) {
      uint8_t* ra = fBits.get() + size_t(a) * fRowlen;
      uint8_t* rb = fBits.get() + size_t(b) * fRowlen;
      std::swap_ranges(ra, ra + fRowlen, rb);
    }
  }
  fOrigin = aOrigin;
  if (fAlpha) fAlpha->SetOrigin(aOrigin);
}

void TRaster::SetBitAlignment(int aBits) {
  if (!ValidAlignment(aBits) || aBits == fBitAlignment) return;
  if (IsEmpty()) {
    fBitAlignment = aBits;
    return;
  }
  TRaster t;
  t.fOrigin = fOrigin;
  if (!t.Reallocate(fWidth, fHeight, fPixelFormat, aBits)) return;  // keeps the old layout
  const size_t n = RowBytes();
  for (int y = 0; y < fHeight; ++y) std::memcpy(t.ScanLine(y), ScanLine(y), n);
  fBits.swap(t.fBits);
  fRowlen = t.fRowlen;
  fBitAlignment = aBits;
}

// ---- palette ---------------------------------------------------------------

TRGB TRaster::GetPaletteColor(int aIndex) const {
  if (aIndex < 0 || aIndex >= int(fPalette.size())) return TRGB{};
  return fPalette[size_t(aIndex)];
}

void TRaster::SetPaletteColor(int aIndex, TRGB aColor) {
  if (aIndex < 0 || aIndex >= int(fPalette.size())) return;
  fPalette[size_t(aIndex)] = aColor;
}

void TRaster::SetPalette(const TRGB* aColors, int aCount) {
  aCount = std::clamp(aCount, 0, 256);
  if (!aColors) aCount = 0;
  fPalette.assign(aColors, aColors + aCount);
}

void TRaster::CopyPaletteTo(TRaster& aDest) const {
  if (&aDest != this) aDest.fPalette = fPalette;
}

// ---- alpha channel ---------------------------------------------------------

TRaster* TRaster::AlphaChannel() {
  if (!fAlpha) {
    fAlpha = CreateAsAlphaChannel(fWidth, fHeight);
    if (fAlpha) {
      fAlpha->fLocation = fLocation;
      fAlpha->SetOrigin(fOrigin);
    }
  }
  return fAlpha.get();
}

void TRaster::SetAlphaChannel(const TRaster& aAlpha) {
  if (aAlpha.Width() != fWidth || aAlpha.Height() != fHeight) return;
  auto copy = std::make_unique<TRaster>();
  const bool ok = aAlpha.PixelFormat() == pf8g || aAlpha.IsEmpty()
                      ? copy->Assign(aAlpha)
                      : ConvertRaster(aAlpha, *copy, pf8g);
  if (!ok) return;
  copy->RemoveAlphaChannel();
  copy->fIsAlpha = true;
  copy->fLocation = fLocation;
  copy->SetOrigin(fOrigin);
  copy->SyncFull();
  fAlpha = std::move(copy);
}

void TRaster::RemoveAlphaChannel(bool aMerge, TRGB aBackground) {
  if (!fAlpha) return;
  if (aMerge && fPixelFormat == pf24RGB && !fAlpha->IsEmpty()) {
    const int bg[3] = {aBackground.b, aBackground.g, aBackground.r};
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* p = ScanLine(y);
      const uint8_t* a = fAlpha->ScanLine(y);
      for (int x = 0; x < fWidth; ++x, p += 3) {
        const int al = a[x];
        // >> on a negative int is an arithmetic shift (C++20), i.e. the floor.
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(bg[c] + (((p[c] - bg[c]) * al) >> 8));
      }
    }
  }
  fAlpha.reset();
}

void TRaster::SyncFull() {
  const size_t n = RowBytes();
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* p = ScanLine(y);
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 255) {
        fFull = false;
        return;
      }
  }
  fFull = true;
}

// ---- whole-image operations --------------------------------------------------

bool TRaster::Assign(const TRaster& aSource) {
  if (&aSource == this) return true;
  TRaster t;
  t.fOrigin = aSource.fOrigin;
  t.fBitAlignment = aSource.fBitAlignment;
  if (!aSource.IsEmpty()) {
    if (!t.Reallocate(aSource.fWidth, aSource.fHeight, aSource.fPixelFormat,
                      aSource.fBitAlignment))
      return false;
    std::memcpy(t.fBits.get(), aSource.fBits.get(), aSource.fRowlen * size_t(aSource.fHeight));
  }
  t.fPalette = aSource.fPalette;
  if (aSource.fAlpha) {
    t.fAlpha = std::make_unique<TRaster>();
    if (!t.fAlpha->Assign(*aSource.fAlpha)) return false;
  }
  t.fIsAlpha = aSource.fIsAlpha;
  t.fLocation = aSource.fLocation;
  t.fFull = aSource.fFull;
  t.DefaultDitherMethod = aSource.DefaultDitherMethod;
  t.BlackValue = aSource.BlackValue;
  t.WhiteValue = aSource.WhiteValue;
  t.Contrast = aSource.Contrast;
  t.UndoInfo = aSource.UndoInfo;
  Swap(t);
  return true;
}

bool TRaster::CopyAndConvertFormat(const TRaster& aSource) {
  if (fPixelFormat == pfNull || aSource.PixelFormat() == fPixelFormat) return Assign(aSource);
  TRaster t;
  if (!ConvertRaster(aSource, t, fPixelFormat)) return false;
  Swap(t);
  return true;
}

bool TRaster::Resize(int aNewWidth, int aNewHeight, uint32_t aBackground, int aAlphaValue,
                     TAlign aHorizAlign, TVAlign aVertAlign) {
  if (aNewWidth < 0 || aNewHeight < 0) return false;
  if (aNewWidth == fWidth && aNewHeight == fHeight) return true;
  if (fPixelFormat == pfNull) return true;  // nothing to lay out
  const int alpha = std::clamp(aAlphaValue, 0, 255);
  TRaster t;
  t.fOrigin = fOrigin;
  if (!t.Reallocate(aNewWidth, aNewHeight, fPixelFormat, fBitAlignment)) return false;
  if (!t.IsEmpty()) {
    t.fPalette = fPalette;
    t.Fill(aBackground);
    const int dx = aHorizAlign == alLeft     ? 0
                   : aHorizAlign == alCenter ? (aNewWidth - fWidth) / 2
                                             : aNewWidth - fWidth;
    const int dy = aVertAlign == vaTop       ? 0
                   : aVertAlign == vaCenter  ? (aNewHeight - fHeight) / 2
                                             : aNewHeight - fHeight;
    CopyRectTo(t, 0, 0, dx, dy, fWidth, fHeight);
    // New area that is not opaque needs an alpha channel even when the
    // image had none.
    const bool grows = aNewWidth > fWidth || aNewHeight > fHeight;
    if (fAlpha || (alpha < 255 && grows)) {
      auto a = CreateAsAlphaChannel(aNewWidth, aNewHeight);
      if (!a) return false;
      a->Fill(uint32_t(alpha));
      if (fAlpha)
        fAlpha->CopyRectTo(*a, 0, 0, dx, dy, fWidth, fHeight);
      else
        a->FillRect(dx, dy, dx + fWidth - 1, dy + fHeight - 1, 255);
      a->fLocation = fLocation;
      a->SetOrigin(fOrigin);
      a->SyncFull();
      t.fAlpha = std::move(a);
    }
  }
  t.fIsAlpha = fIsAlpha;
  t.fLocation = fLocation;
  t.DefaultDitherMethod = DefaultDitherMethod;
  t.BlackValue = BlackValue;
  t.WhiteValue = WhiteValue;
  t.Contrast = Contrast;
  t.UndoInfo = UndoInfo;
  if (fIsAlpha) t.SyncFull();
  Swap(t);
  return true;
}

void TRaster::MergeAlphaRectTo(TRaster& aDest, int aSrcX, int aSrcY, int aDstX, int aDstY, int aW,
                               int aH) const {
  if (&aDest == this) return;  // an alpha channel onto itself changes nothing
  if (!fAlpha) {
    // No alpha here means fully opaque: only a destination alpha needs it.
    if (!aDest.fAlpha) return;
    auto a = CreateAsAlphaChannel(fWidth, fHeight);
    if (!a) return;
    a->CopyRectTo(*aDest.fAlpha, aSrcX, aSrcY, aDstX, aDstY, aW, aH);
  } else {
    TRaster* d = aDest.AlphaChannel();
    if (!d) return;
    fAlpha->CopyRectTo(*d, aSrcX, aSrcY, aDstX, aDstY, aW, aH);
  }
  aDest.fAlpha->SyncFull();
}
