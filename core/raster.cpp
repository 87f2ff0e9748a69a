// TRaster storage: allocation, copies, palette, alpha channel and layout.
#include "core/raster.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "core/parallel.h"
#include "core/pool.h"

namespace {

std::atomic<uint64_t> gMaxRasterBytes{uint64_t(2) << 30};

constexpr size_t kBufferAlignment = 64;
constexpr size_t kHugePageBytes = size_t(2) << 20;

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
  const uint64_t padded =
      (rowBits + uint64_t(aBitAlignment) - 1) / uint64_t(aBitAlignment) * uint64_t(aBitAlignment);
  const uint64_t bytes = padded / 8;
  if (bytes > uint64_t(SIZE_MAX)) return 0;
  return size_t(bytes);
}

const char* PixelFormatName(TPixelFormat aFormat) {
  switch (aFormat) {
    case pfNull:
      return "pfNull";
    case pf1g:
      return "pf1g";
    case pf8p:
      return "pf8p";
    case pf8g:
      return "pf8g";
    case pf16g:
      return "pf16g";
    case pf24RGB:
      return "pf24RGB";
    case pf32f:
      return "pf32f";
    case pfCMYK:
      return "pfCMYK";
    case pf48RGB:
      return "pf48RGB";
    case pfCIELab:
      return "pfCIELab";
    case pf32RGB:
      return "pf32RGB";
  }
  return "unknown";
}

// ---- pixel blocks ------------------------------------------------------------

// One pixel buffer and the number of rasters holding it. Owners are added
// by copies (relaxed: the copy already sees the block through its source)
// and dropped with acquire-release, so whoever frees the block, or finds
// itself alone and writes in place, comes after every other owner's last
// access.
struct TRaster::TBlock {
  std::atomic<long> fOwners{1};
  uint8_t* fBits = nullptr;
  size_t fCapacity = 0;  // as PoolAcquire gave it

  // aHeight rows of aRowlen bytes (aUsed of them pixels); null when over
  // the cap or out of memory.
  static TBlock* Create(size_t aRowlen, int aHeight, size_t aUsed) noexcept;
  void Retain() noexcept { fOwners.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (fOwners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      PoolRelease(fBits, fCapacity);
      delete this;
    }
  }
  bool Alone() const noexcept { return fOwners.load(std::memory_order_acquire) == 1; }
};

namespace {

// Runs aBody(y0, y1) over aRows rows of aRowlen bytes, on the pool for big
// blocks: the rows' fresh pages are then faulted in (and cleared by the
// kernel) on every thread rather than one. Isolated: rasters are made and
// detached from inside parallel loops whose other strips wait for this,
// and the waiting thread must not pick up one of those strips meanwhile.
template <class TBody>
void ForRowsOnPool(int aRows, size_t aRowlen, TBody&& aBody) noexcept {
  try {
    tbb::this_task_arena::isolate([&] {
      ParallelFor(0, aRows, RowGrain(aRowlen) * 4, [&](int y0, int y1) { aBody(y0, y1); });
    });
  } catch (...) {  // no task could be made: all here
    aBody(0, aRows);
  }
}

void CopyRows(uint8_t* aDst, const uint8_t* aSrc, size_t aRowlen, int aRows) noexcept {
  ForRowsOnPool(aRows, aRowlen, [&](int y0, int y1) {
    std::memcpy(aDst + size_t(y0) * aRowlen, aSrc + size_t(y0) * aRowlen,
                size_t(y1 - y0) * aRowlen);
  });
}

}  // namespace

TRaster::TBlock* TRaster::TBlock::Create(size_t aRowlen, int aHeight, size_t aUsed) noexcept {
  uint64_t total = 0;
  if (aRowlen == 0 || aHeight <= 0) return nullptr;
  if (__builtin_mul_overflow(uint64_t(aRowlen), uint64_t(aHeight), &total)) return nullptr;
  if (total > GetMaxRasterBytes() || total > uint64_t(SIZE_MAX) - kHugePageBytes) return nullptr;
  // Big buffers (layers and undo copies of photos) are huge-page aligned
  // and come back from the pool of kept blocks (core/pool.h) when one
  // fits; any block may hold old pixels.
  auto* block = new (std::nothrow) TBlock;
  if (!block) return nullptr;
  size_t capacity = 0;
  uint8_t* p = PoolAcquire(size_t(total), capacity);
  if (!p) {
    delete block;
    return nullptr;
  }
  // Pixels stay undefined, but row padding is zeroed so that whatever writes
  // whole rows (codecs, hashes) sees the same bytes on every run, and so is
  // the rest of the last 64 bytes (2 MiB for big blocks).
  if (aUsed < aRowlen)
    ForRowsOnPool(aHeight, aRowlen, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        std::memset(p + size_t(y) * aRowlen + aUsed, 0, aRowlen - aUsed);
    });
  const size_t align = total >= kPoolBlockMinBytes ? kHugePageBytes : kBufferAlignment;
  const size_t rounded = std::min(capacity, (size_t(total) + align - 1) & ~(align - 1));
  if (rounded > total) std::memset(p + total, 0, rounded - size_t(total));
  block->fBits = p;
  block->fCapacity = capacity;
  return block;
}

void TRaster::AdoptBlock(TBlock* aBlock) noexcept {
  if (fBlock) fBlock->Release();
  fBlock = aBlock;
  fBits = aBlock ? aBlock->fBits : nullptr;
  fShare.store(kOwn, std::memory_order_relaxed);
}

void TRaster::ReleaseBlock() noexcept { AdoptBlock(nullptr); }

bool TRaster::OwnBlock(bool aKeepPixels) noexcept {
  if (!fBlock || fBlock->Alone()) return true;
  TBlock* b = TBlock::Create(fRowlen, fHeight, RowBytes());
  if (!b) return false;
  if (aKeepPixels) CopyRows(b->fBits, fBits, fRowlen, fHeight);
  fBlock->Release();
  fBlock = b;
  fBits = b->fBits;
  return true;
}

bool TRaster::Unshare(bool aKeepPixels) noexcept {
  if (!OwnBlock(aKeepPixels)) return false;
  fShare.store(kOwn, std::memory_order_relaxed);
  return true;
}

void TRaster::Detach() {
  for (;;) {
    uint8_t state = kShared;
    if (fShare.compare_exchange_weak(state, kDetaching, std::memory_order_acquire)) {
      const bool ok = OwnBlock(true);
      fShare.store(ok ? kOwn : kShared, std::memory_order_release);
      fShare.notify_all();
      if (!ok) throw std::bad_alloc();
      return;
    }
    if (state == kOwn) return;
    // Another thread is copying for us (on the pool, big blocks taking a
    // while): sleep until it is done rather than spin.
    if (state == kDetaching) fShare.wait(kDetaching, std::memory_order_acquire);
  }
}

// ---- palettes ------------------------------------------------------------------

namespace {

using TColors = std::vector<TRGB>;

// The palettes a fresh pf8p or pf1g raster starts with, shared by all.
const std::shared_ptr<const TColors>& GreyRamp() {
  static const std::shared_ptr<const TColors> ramp = [] {
    auto p = std::make_shared<TColors>(256);
    for (int i = 0; i < 256; ++i) (*p)[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    return std::shared_ptr<const TColors>(std::move(p));
  }();
  return ramp;
}

const std::shared_ptr<const TColors>& BlackWhite() {
  static const std::shared_ptr<const TColors> bw =
      std::make_shared<const TColors>(TColors{TRGB{0, 0, 0}, TRGB{255, 255, 255}});
  return bw;
}

}  // namespace

const TRaster::TPalette& TRaster::Palette() const {
  static const TPalette none;
  return fPalette ? *fPalette : none;
}

void TRaster::SetPaletteVector(TPalette aColors) {
  if (aColors.empty())
    fPalette.reset();
  else
    fPalette = std::make_shared<const TPalette>(std::move(aColors));
}

// ---- construction ----------------------------------------------------------------

TRaster::TRaster() = default;

TRaster::TRaster(int aWidth, int aHeight, TPixelFormat aFormat) {
  Allocate(aWidth, aHeight, aFormat);
}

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

TRaster::~TRaster() { ReleaseBlock(); }

void TRaster::Swap(TRaster& o) noexcept {
  using std::swap;
  swap(fPalette, o.fPalette);
  swap(fAlpha, o.fAlpha);
  swap(fBlock, o.fBlock);
  swap(fBits, o.fBits);
  const uint8_t share = fShare.load(std::memory_order_relaxed);
  fShare.store(o.fShare.load(std::memory_order_relaxed), std::memory_order_relaxed);
  o.fShare.store(share, std::memory_order_relaxed);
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
  const size_t used = (size_t(aWidth) * size_t(PixelFormatBits(aFormat)) + 7) / 8;
  TBlock* block = TBlock::Create(rowlen, aHeight, used);
  if (!block) return false;

  AdoptBlock(block);
  fWidth = aWidth;
  fHeight = aHeight;
  fRowlen = rowlen;
  fPixelFormat = aFormat;
  fBitAlignment = aAlign;
  fAlpha.reset();
  fFull = false;
  fPalette = aFormat == pf8p ? GreyRamp() : aFormat == pf1g ? BlackWhite() : nullptr;
  return true;
}

bool TRaster::Allocate(int aWidth, int aHeight, TPixelFormat aFormat) {
  return Reallocate(aWidth, aHeight, aFormat, fBitAlignment);
}

void TRaster::FreeImage() {
  ReleaseBlock();
  fAlpha.reset();
  fPalette.reset();
  fWidth = fHeight = 0;
  fRowlen = 0;
  fPixelFormat = pfNull;
  fFull = false;
}

int TRaster::BitCount() const { return PixelFormatBits(fPixelFormat); }

int TRaster::ChannelCount() const {
  switch (fPixelFormat) {
    case pf1g:
    case pf8p:
    case pf8g:
    case pf16g:
    case pf32f:
      return 1;
    case pf24RGB:
    case pf48RGB:
    case pfCIELab:
      return 3;
    case pfCMYK:
    case pf32RGB:
      return 4;
    default:
      return 0;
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
  // The alpha channel first: if this raster's rows cannot be had, the
  // alpha's (its own by then) are turned back in place.
  if (fAlpha) fAlpha->SetOrigin(aOrigin);
  if (fBlock) {
    if (!fBlock->Alone()) {
      // Shared: lay the rows out reversed straight into a block of its own.
      TBlock* b = TBlock::Create(fRowlen, fHeight, RowBytes());
      if (!b) {
        if (fAlpha) fAlpha->SetOrigin(fOrigin);
        throw std::bad_alloc();
      }
      for (int y = 0; y < fHeight; ++y)
        std::memcpy(b->fBits + size_t(fHeight - 1 - y) * fRowlen, fBits + size_t(y) * fRowlen,
                    fRowlen);
      AdoptBlock(b);
    } else {
      fShare.store(kOwn, std::memory_order_relaxed);
      // Reverse the rows in memory so that ScanLine(y) keeps its pixels.
      for (int a = 0, b = fHeight - 1; a < b; ++a, --b) {
        uint8_t* ra = fBits + size_t(a) * fRowlen;
        uint8_t* rb = fBits + size_t(b) * fRowlen;
        std::swap_ranges(ra, ra + fRowlen, rb);
      }
    }
  }
  fOrigin = aOrigin;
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
  const TRaster& self = *this;  // read only: a shared block stays shared
  for (int y = 0; y < fHeight; ++y) std::memcpy(t.ScanLine(y), self.ScanLine(y), n);
  // Take t's fresh block; t leaves with the old one.
  std::swap(fBlock, t.fBlock);
  std::swap(fBits, t.fBits);
  fShare.store(kOwn, std::memory_order_relaxed);
  fRowlen = t.fRowlen;
  fBitAlignment = aBits;
}

// ---- palette ---------------------------------------------------------------

TRGB TRaster::GetPaletteColor(int aIndex) const {
  if (aIndex < 0 || aIndex >= PaletteLength()) return TRGB{};
  return (*fPalette)[size_t(aIndex)];
}

// A palette may be shared with copies, so a change is made on a copy of it.
void TRaster::SetPaletteColor(int aIndex, TRGB aColor) {
  if (aIndex < 0 || aIndex >= PaletteLength()) return;
  TPalette colors = *fPalette;
  colors[size_t(aIndex)] = aColor;
  SetPaletteVector(std::move(colors));
}

void TRaster::SetPalette(const TRGB* aColors, int aCount) {
  aCount = std::clamp(aCount, 0, 256);
  if (!aColors) aCount = 0;
  SetPaletteVector(TPalette(aColors, aColors + aCount));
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
    const TRaster& alpha = *fAlpha;
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* p = ScanLine(y);
      const uint8_t* a = alpha.ScanLine(y);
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
  const TRaster& self = *this;  // read only: a shared block stays shared
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* p = self.ScanLine(y);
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
  if (aSource.fAlpha) {
    t.fAlpha.reset(new (std::nothrow) TRaster);
    if (!t.fAlpha || !t.fAlpha->Assign(*aSource.fAlpha)) return false;
  }
  // Past here nothing can fail: share the source's block.
  if (aSource.fBlock) {
    aSource.fBlock->Retain();
    t.AdoptBlock(aSource.fBlock);
    t.fShare.store(kShared, std::memory_order_relaxed);
    aSource.fShare.store(kShared, std::memory_order_relaxed);
  }
  t.fOrigin = aSource.fOrigin;
  t.fWidth = aSource.fWidth;
  t.fHeight = aSource.fHeight;
  t.fRowlen = aSource.fRowlen;
  t.fPixelFormat = aSource.fPixelFormat;
  t.fBitAlignment = aSource.fBitAlignment;
  t.fPalette = aSource.fPalette;
  t.fIsAlpha = aSource.fIsAlpha;
  t.fLocation = aSource.fLocation;
  t.fFull = aSource.fFull;
  t.DefaultDitherMethod = aSource.DefaultDitherMethod;
  t.BlackValue = aSource.BlackValue;
  t.WhiteValue = aSource.WhiteValue;
  t.Contrast = aSource.Contrast;
  t.UndoInfo = aSource.UndoInfo;
  Swap(t);  // t leaves with the old state (aSource may be part of it)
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
    const int dy = aVertAlign == vaTop      ? 0
                   : aVertAlign == vaCenter ? (aNewHeight - fHeight) / 2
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
