// TRaster: the one in-memory image type (pixels, format, palette, alpha).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pixelformat.h"

// Process-wide cap on the bytes of one pixel buffer (default 2 GiB). An
// allocation above it fails cleanly: the call returns false and the buffer
// keeps what it had. Fuzz targets and tests lower it.
void SetMaxRasterBytes(uint64_t aBytes);
uint64_t GetMaxRasterBytes();

// Bytes of one row of aWidth pixels of aFormat padded to aBitAlignment bits
// (0 on overflow or for pfNull).
size_t RasterRowBytes(int aWidth, TPixelFormat aFormat, int aBitAlignment = 32);

// Grey weights used wherever colour becomes grey: red 21, green 71, blue 8.
constexpr int kGreyWeightR = 21, kGreyWeightG = 71, kGreyWeightB = 8;
inline int GreyOf(int aR, int aG, int aB) {
  return (aR * kGreyWeightR + aG * kGreyWeightG + aB * kGreyWeightB) / 100;
}
// GreyOf of aCount 24-bit (blue, green, red) pixels into aGrey; vectorised
// where the processor allows, same values as GreyOf.
void GreyOfRow(const uint8_t* aSrc24, uint8_t* aGrey, size_t aCount);

// Pixels are copy-on-write: a copy (copy construction, assignment, Assign,
// undo snapshots, new layers) shares the source's pixel block, palette and
// alpha pixels until one side writes. Whatever can change pixels (the
// non-const ScanLine, SetPixelRGB, SetRow24, Fill, FillRect, Resize,
// SetOrigin, SetBitAlignment, SetPixelFormat, RemoveAlphaChannel with
// merge, writing through AlphaChannel()) first gives this raster a block of
// its own, copied through the same allocation as Allocate; when that copy
// cannot be made (memory, or GetMaxRasterBytes lowered since) it throws
// std::bad_alloc and nothing changes. Const access never copies.
//
// Mind a row pointer taken from the non-const ScanLine: it belongs to the
// block at that moment. Copy the raster afterwards and a write through the
// old pointer lands in the block the copy now shares; take the pointer
// again after copying. Rasters that share a block may be read, written,
// copied and destroyed on different threads at once (the owner count is
// atomic). Several threads may write separate rows of one raster through
// the non-const ScanLine at once: the first to come copies a shared block
// and the others wait for it. Otherwise one raster object is not written
// on one thread while another reads or copies it.
class TRaster {
 public:
  TRaster();
  TRaster(int aWidth, int aHeight, TPixelFormat aFormat);  // empty when Allocate fails
  // Copy (pixels, palette, alpha), sharing the pixel blocks; throws
  // std::bad_alloc when even that fails (the target then stays as it was).
  TRaster(const TRaster& aSource);
  TRaster& operator=(const TRaster& aSource);  // same as Assign
  TRaster(TRaster&&) noexcept;
  TRaster& operator=(TRaster&&) noexcept;
  ~TRaster();
  // Exchanges everything (pixels, format, palette, alpha, attributes).
  void Swap(TRaster& aOther) noexcept;

  // A pf8g raster of the given size filled with 255 that reports IsAlpha()
  // and Full(); null when the allocation fails.
  static std::unique_ptr<TRaster> CreateAsAlphaChannel(int aWidth, int aHeight);

  // ---- storage -----------------------------------------------------------
  // (Re)allocates a fresh block of its own for aWidth x aHeight in aFormat
  // (never shared, even at the same size). Pixels are left
  // undefined except that pf8p gets a default grey palette. Any alpha
  // channel is freed. Returns false (and changes nothing) when the size is
  // negative, overflows or exceeds GetMaxRasterBytes(); 0 x 0 or pfNull
  // frees the image and succeeds.
  bool Allocate(int aWidth, int aHeight, TPixelFormat aFormat);
  void FreeImage();  // back to an empty pfNull raster (alpha freed too)
  bool IsEmpty() const { return fWidth <= 0 || fHeight <= 0 || fPixelFormat == pfNull; }

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  TPixelFormat PixelFormat() const { return fPixelFormat; }
  int BitCount() const;                      // bits per pixel of the format
  int ChannelCount() const;                  // samples per pixel
  size_t Rowlen() const { return fRowlen; }  // bytes per row, padded
  size_t RowBytes() const;                   // bytes of pixel data per row (unpadded)

  // Width/Height/PixelFormat setters: resize keeps top-left pixels and
  // fills new area with 0 and any new alpha with 255 (SetWidth/SetHeight);
  // SetPixelFormat converts through a temporary (false and unchanged when
  // that fails; an empty raster stays empty).
  bool SetWidth(int aWidth);
  bool SetHeight(int aHeight);
  bool SetPixelFormat(TPixelFormat aFormat);

  // Row y, 0 = top, whatever the origin. No bounds check: 0 <= y < Height.
  // The non-const one first takes a block of its own when the pixels are
  // shared (may throw std::bad_alloc then); read through a const raster
  // (std::as_const) when only reading, or a shared block gets copied.
  uint8_t* ScanLine(int aY) {
    if (fShare.load(std::memory_order_acquire) != kOwn) [[unlikely]]
      Detach();
    return fBits + (fOrigin == orTOPLEFT ? size_t(aY) : size_t(fHeight - 1 - aY)) * fRowlen;
  }
  const uint8_t* ScanLine(int aY) const {
    return fBits + (fOrigin == orTOPLEFT ? size_t(aY) : size_t(fHeight - 1 - aY)) * fRowlen;
  }
  // Distance in bytes from row y to row y + 1 (negative for bottom-up).
  ptrdiff_t RowStride() const {
    return fOrigin == orTOPLEFT ? ptrdiff_t(fRowlen) : -ptrdiff_t(fRowlen);
  }

  TRasterOrigin Origin() const { return fOrigin; }
  // Changes the memory order of rows, keeping the picture as it is.
  void SetOrigin(TRasterOrigin aOrigin);
  TRasterLocation Location() const { return fLocation; }
  void SetLocation(TRasterLocation aLocation) { fLocation = aLocation; }  // pixels stay in memory
  int BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int aBits);  // 8, 16, 32 or 64; re-lays out the rows

  // True when this raster and aOther hold the same pixel block (copies that
  // neither has written yet). For tests and memory accounting.
  bool SharesPixelsWith(const TRaster& aOther) const {
    return fBlock != nullptr && fBlock == aOther.fBlock;
  }

  // ---- palette (pf8p, and the two entries of pf1g) ------------------------
  // Copies share one palette; a change gives this raster a new one.
  int PaletteLength() const { return fPalette ? int(fPalette->size()) : 0; }
  const TRGB* PaletteBuffer() const { return fPalette ? fPalette->data() : nullptr; }
  TRGB GetPaletteColor(int aIndex) const;            // black when out of range
  void SetPaletteColor(int aIndex, TRGB aColor);     // ignored when out of range
  void SetPalette(const TRGB* aColors, int aCount);  // at most 256 entries kept
  void CopyPaletteTo(TRaster& aDest) const;
  bool PaletteUsed() const { return fPixelFormat == pf8p; }

  // ---- alpha channel -----------------------------------------------------
  // Created on first use: pf8g, same size, filled with 255 (Full). Null only
  // when that allocation fails. Each copy has its own alpha raster, whose
  // pixels are shared as any raster's are.
  TRaster* AlphaChannel();
  const TRaster* AlphaChannelOrNull() const { return fAlpha.get(); }
  bool HasAlphaChannel() const { return fAlpha != nullptr; }
  // With aMerge on a 24-bit image each channel first becomes
  // background + floor((channel - background) * alpha / 256); then freed.
  void RemoveAlphaChannel(bool aMerge = false, TRGB aBackground = {0, 0, 0});
  // Replaces (a copy of) the alpha channel; size must match or it is ignored.
  void SetAlphaChannel(const TRaster& aAlpha);
  bool IsAlpha() const { return fIsAlpha; }
  bool Full() const { return fFull; }  // for an alpha channel: every value 255
  void SetFull(bool aFull) { fFull = aFull; }
  void SyncFull();  // recomputes Full from the pixels

  // ---- whole-image operations ---------------------------------------------
  // Copies pixels, format, palette, origin and alpha, sharing the blocks
  // (no pixel is copied here). Returns false (and leaves this raster
  // unchanged) when even that fails.
  bool Assign(const TRaster& aSource);
  // Copies aSource converted to this raster's current pixel format (or as
  // it is when this raster is pfNull).
  bool CopyAndConvertFormat(const TRaster& aSource);

  // Fill with one value: for 1-bit 0/1 (anything non-zero is 1), for 8-bit
  // formats the low byte, for colour formats an 0x00RRGGBB colour (pfCMYK
  // and pfCIELab get that colour converted; pf32RGB's fourth byte is bits
  // 24..31), for pf16g the low byte x 257, pf48RGB each channel x 257, for
  // pf32f the low byte / 255. On an alpha channel Fill also sets Full.
  void Fill(uint32_t aValue);
  void FillRect(int aX1, int aY1, int aX2, int aY2, uint32_t aValue);  // inclusive, clipped

  // Horizontal and vertical alignment of the old pixels inside the new size.
  enum TAlign : uint8_t { alLeft, alCenter, alRight };
  enum TVAlign : uint8_t { vaTop, vaCenter, vaBottom };
  // New size; old pixels placed as asked (shrinking crops the same way;
  // centred, the offset is (new - old) / 2 truncated toward zero, so the odd
  // pixel of an odd difference is added or cut on the right or bottom),
  // new area filled with aBackground (as for Fill) and new alpha with
  // aAlphaValue (0..255); an image without alpha gets one only when
  // aAlphaValue < 255 and the image grows. False (and unchanged) on
  // allocation failure or a negative size.
  bool Resize(int aNewWidth, int aNewHeight, uint32_t aBackground, int aAlphaValue,
              TAlign aHorizAlign = alLeft, TVAlign aVertAlign = vaTop);

  // Copies the rectangle (aSrcX, aSrcY, aW, aH) of this raster into aDest at
  // (aDstX, aDstY), clipped to both; converts the pixels when formats differ
  // (into pf8p: the nearest entry of aDest's palette; into pf1g: the piece
  // reduced as ConvertRaster reduces an image). Palette indices are copied
  // as they are only when both palettes are equal.
  void CopyRectTo(TRaster& aDest, int aSrcX, int aSrcY, int aDstX, int aDstY, int aW, int aH) const;
  // The same for the alpha channels (aDest gets an alpha channel if needed).
  void MergeAlphaRectTo(TRaster& aDest, int aSrcX, int aSrcY, int aDstX, int aDstY, int aW,
                        int aH) const;

  // Every pixel has equal channels (grey formats: true; pfCIELab: a = b =
  // 0). Empty images count as grey.
  bool IsGrayScale() const;
  // Every pixel is 0 / black (pf16g and pf48RGB: every sample 0; pf8p, CMYK
  // and Lab as seen in 24 bits). Empty images count as black.
  bool IsAllBlack() const;

  // Pixel access for tests and slow paths, in 0x00RRGGBB. Outside the image
  // GetPixelRGB gives 0 and SetPixelRGB does nothing.
  uint32_t GetPixelRGB(int aX, int aY) const;
  void SetPixelRGB(int aX, int aY, uint32_t aRGB);

  // Row access in 24-bit blue-green-red whatever the format: pixels aX0 ..
  // aX0 + aCount - 1 of row aY (the caller keeps them inside the image).
  // GetRow24 reads them as ConvertRaster would; SetRow24 stores them (pf1g:
  // white from grey 128 up; pf8p: the nearest palette entry).
  void GetRow24(int aY, int aX0, int aCount, uint8_t* aOut) const;
  void SetRow24(int aY, int aX0, int aCount, const uint8_t* aIn);

  // Kept for parity with the data model; the application never changes them.
  TDitherMethod DefaultDitherMethod = dmThreshold;
  double BlackValue = 0.0, WhiteValue = 0.0, Contrast = 0.0;
  int UndoInfo = -1;  // used by undo snapshots: layer index saved from

 private:
  friend bool ConvertRaster(const TRaster& aSrc, TRaster& aDst, TPixelFormat aTo);
  struct TBlock;  // the pixels and their owner count (raster.cpp)
  using TPalette = std::vector<TRGB>;

  bool Reallocate(int aWidth, int aHeight, TPixelFormat aFormat, int aAlign);
  // Makes the pixel block this raster's own: copies it when other rasters
  // hold it (aKeepPixels false: a fresh block whose pixels are undefined,
  // for callers about to overwrite every one). False, and nothing changed,
  // when the block cannot be had. OwnBlock leaves fShare alone; Detach is
  // the one safe against other threads detaching the same raster, and
  // throws std::bad_alloc on failure.
  bool OwnBlock(bool aKeepPixels) noexcept;
  bool Unshare(bool aKeepPixels) noexcept;
  void Detach();
  void AdoptBlock(TBlock* aBlock) noexcept;  // takes over aBlock, drops the old one
  void ReleaseBlock() noexcept;
  const TPalette& Palette() const;
  void SetPaletteVector(TPalette aColors);

  std::shared_ptr<const TPalette> fPalette;  // never changed once shared
  std::unique_ptr<TRaster> fAlpha;
  TBlock* fBlock = nullptr;  // owner count held; null when empty
  uint8_t* fBits = nullptr;  // fBlock's pixels
  // kShared on both sides when a copy shares fBlock (a stale kShared only
  // costs a look at the count); kDetaching while one thread copies the
  // block for this raster. Written by const copies, hence atomic.
  enum : uint8_t { kOwn, kShared, kDetaching };
  mutable std::atomic<uint8_t> fShare{kOwn};
  TRasterOrigin fOrigin = orTOPLEFT;
  int fWidth = 0, fHeight = 0;
  size_t fRowlen = 0;
  TPixelFormat fPixelFormat = pfNull;
  bool fIsAlpha = false;
  TRasterLocation fLocation = loMemory;
  bool fFull = false;
  int fBitAlignment = 32;
};

// Converts aSrc into aDst in format aTo (aDst may not alias aSrc). Colour
// sources give blue-green-red triples, palette indices go through the
// palette, grey g becomes (g, g, g); pf24RGB -> pf8g uses the 21/71/8
// weights; pf1g -> 24-bit is black/white; 24-bit -> pf1g uses aSrc's
// DefaultDitherMethod. The alpha channel is copied. False when the
// allocation fails (aDst then unchanged). When aDst already has the size,
// format, origin and bit alignment of the result its pixel buffer is reused.
bool ConvertRaster(const TRaster& aSrc, TRaster& aDst, TPixelFormat aTo);
