// TLayer and the layer-stack model of the image view: adding, removing,
// moving, merging and compositing layers, current layer, zoom and events.
#include "layers/imageview.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <type_traits>

#include "core/parallel.h"
#include "layers/render.h"

namespace {

// The generator and its mutex are created once, on the first call. The lock is needed because a
// standard random engine must not be advanced from two threads at once. Two 64-bit draws fill the
// sixteen bytes, lowest byte first, and then six bits are overwritten with fixed marks: a g[6] of
// 0xAB becomes 0x4B, a g[8] of 0xFF becomes 0xBF.
TLayerGUID NewGUID() {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  TLayerGUID g;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t a = rng(), b = rng();
    for (int i = 0; i < 8; ++i) {
      g[i] = uint8_t(a >> (8 * i));
      g[8 + i] = uint8_t(b >> (8 * i));
    }
  }
  g[6] = uint8_t((g[6] & 0x0F) | 0x40);  // version 4 (random)
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);  // variant 1
  return g;
}

// Rounds in the current rounding mode, by default halves to even, so 2.5 gives 2 and 3.5 gives 4.
// The limits are tested before the cast because converting a double outside the range of int is
// undefined. A NaN passes both tests, so a caller must rule out 0/0 first.
inline uint8_t ClampRound255(double v) {
  const double r = std::nearbyint(v);
  return uint8_t(r <= 0.0 ? 0 : r >= 255.0 ? 255 : int(r));
}

inline int ClampOpacity(int v) { return std::clamp(v, 0, 255); }

// A layer's pixels as the merge reads them: 24-bit, at the layer's display
// size (nearest neighbour when the bitmap has another size), with its alpha
// channel or none. Points at the bitmap itself when nothing needs changing.
struct TMergeSource {
  // Filled only when the pixels had to be converted or resampled. fRGB and fAlpha may then point
  // into this object, so a prepared source must stay where it is; otherwise they point into the
  // layer, which must outlive it.
  TRaster fOwned;
  const TRaster* fRGB = nullptr;
  const TRaster* fAlpha = nullptr;  // pf8g of the same size, or null (alpha 255)
  // Prepare sets only the size. MergeInto fills in fX and fY afterwards, in coordinates of the
  // merged raster.
  int fX = 0, fY = 0, fW = 0, fH = 0;
  int fOpacity = 255;

  // Returns false only when a conversion or an allocation fails. A layer with nothing to show
  // succeeds with size 0 x 0: Contains is then false everywhere, so the null fRGB is never read.
  bool Prepare(const TLayer& aLayer) {
    const TRaster& bm = *aLayer.Bitmap;
    fW = aLayer.Width();
    fH = aLayer.Height();
    fOpacity = ClampOpacity(aLayer.Transparency);
    if (bm.IsEmpty() || fW <= 0 || fH <= 0) {
      fW = fH = 0;
      return true;
    }
    const TRaster* rgb = &bm;
    TRaster converted;
    if (bm.PixelFormat() != pf24RGB) {
      if (!ConvertRaster(bm, converted, pf24RGB)) return false;
      rgb = &converted;
    }
    if (rgb->Width() == fW && rgb->Height() == fH) {
      // The converted raster is a local, so it moves into fOwned and the pointer follows it;
      // otherwise fRGB would dangle after the return.
      if (rgb == &converted) {
        fOwned = std::move(converted);
        rgb = &fOwned;
      }
      fRGB = rgb;
      fAlpha = rgb->AlphaChannelOrNull();
      return true;
    }
    // Resample by truncation of x * source / destination.
    if (!fOwned.Allocate(fW, fH, pf24RGB)) return false;
    const TRaster* srcAlpha = rgb->AlphaChannelOrNull();
    TRaster alpha;
    if (srcAlpha != nullptr && !alpha.Allocate(fW, fH, pf8g)) return false;
    const int sw = rgb->Width(), sh = rgb->Height();
    std::vector<int> cols(static_cast<size_t>(fW));
    // The column map is worked out once for all rows. A source 4 wide shown 6 wide gives columns
    // 0, 0, 1, 2, 2, 3. As x is below fW the result stays below sw, and the 64-bit product keeps
    // wide images from overflowing.
    for (int x = 0; x < fW; ++x) cols[size_t(x)] = int(int64_t(x) * sw / fW);
    // Each range writes only its own destination rows, and the source and the column map are only
    // read, so the ranges need no locking.
    ParallelFor(0, fH, RowGrain(fOwned.RowBytes()), [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        const int sy = int(int64_t(y) * sh / fH);
        const uint8_t* s = rgb->ScanLine(sy);
        uint8_t* d = fOwned.ScanLine(y);
        for (int x = 0; x < fW; ++x) {
          const uint8_t* p = s + 3 * cols[size_t(x)];
          d[3 * x] = p[0];
          d[3 * x + 1] = p[1];
          d[3 * x + 2] = p[2];
        }
        if (srcAlpha != nullptr) {
          const uint8_t* sa = srcAlpha->ScanLine(sy);
          uint8_t* da = alpha.ScanLine(y);
          for (int x = 0; x < fW; ++x) da[x] = sa[cols[size_t(x)]];
        }
      }
    });
    if (srcAlpha != nullptr) fOwned.SetAlphaChannel(alpha);
    fRGB = &fOwned;
    // Taken from fOwned rather than from the local alpha, which is gone once this method returns.
    fAlpha = fOwned.AlphaChannelOrNull();
    return true;
  }

  // The right and bottom edges are exclusive, so a source of width or height 0 contains no point.
  bool Contains(int aX, int aY) const {
    return aX >= fX && aX < fX + fW && aY >= fY && aY < fY + fH;
  }
  // Takes merged-raster coordinates and checks nothing: Contains must hold for the point first.
  // The same goes for Opacity.
  const uint8_t* Pixel(int aX, int aY) const { return fRGB->ScanLine(aY - fY) + 3 * (aX - fX); }
  // The smaller of pixel alpha and layer opacity counts, not their product: alpha 200 under
  // opacity 128 gives 128, alpha 100 under opacity 128 stays 100.
  int Opacity(int aX, int aY) const {
    const int a = fAlpha != nullptr ? fAlpha->ScanLine(aY - fY)[aX - fX] : 255;
    return std::min(a, fOpacity);
  }
};

}  // namespace

// ---- TLayer ------------------------------------------------------------------

TLayer::TLayer(TImageView* aOwner, std::unique_ptr<TRaster> aTemplate, bool aJustAssign)
    : fOwner(aOwner), GUID(NewGUID()) {
  // With aJustAssign the layer takes over the raster itself, pixels included. Otherwise the
  // template only lends its size, format and location, and it is destroyed when the constructor
  // returns.
  if (aJustAssign && aTemplate != nullptr) {
    Bitmap = std::move(aTemplate);
  } else {
    Bitmap = std::make_unique<TRaster>();
    if (aTemplate != nullptr) {
      Bitmap->Allocate(aTemplate->Width(), aTemplate->Height(), aTemplate->PixelFormat());
      Bitmap->SetLocation(aTemplate->Location());
    }
  }
  FreeBitmapOnDestroy = true;
  SetDefaults();
}

// Copies the shape of the template, not its pixels, and leaves the template with the caller. The
// result of Allocate is not passed on, so LayersAdd and LayersInsert compare afterwards: an empty
// new bitmap beside a template that is not empty means the memory was refused.
TLayer::TLayer(TImageView* aOwner, const TRaster* aTemplate) : fOwner(aOwner), GUID(NewGUID()) {
  Bitmap = std::make_unique<TRaster>();
  if (aTemplate != nullptr) {
    Bitmap->Allocate(aTemplate->Width(), aTemplate->Height(), aTemplate->PixelFormat());
    Bitmap->SetLocation(aTemplate->Location());
  }
  FreeBitmapOnDestroy = true;
  SetDefaults();
}

TLayer::~TLayer() {
  // Someone else owns the bitmap: hand it back untouched.
  if (!FreeBitmapOnDestroy) (void)Bitmap.release();
  // A length above 0 marks the data as owned by this layer, and such data must come from malloc
  // because it is released with free. With length 0 the pointer is only borrowed.
  if (UserDataLen > 0) std::free(UserData);
}

// Leaves the bitmap, the GUID and the owner alone. LayersClear relies on this: layer 0 goes back
// to plain settings but keeps its raster and its identity.
void TLayer::SetDefaults() {
  ResizedWidth = 0;
  ResizedHeight = 0;
  fRotate = 0;
  fCachedLayerMask.reset();
  Visible = true;
  VisibleBox = true;
  Transparency = 255;
  PosX = PosY = 0;
  ClientAreaBox = TRect{};
  Cropped = false;
  Locked = false;
  Selectable = true;
  Magnify = TLayerMagnify{};
  Operation = blNormal;
  if (UserDataLen > 0) std::free(UserData);  // owned data would leak otherwise
  UserData = nullptr;
  UserDataLen = 0;
  ResampleFilter = 0;
  UseResampleFilter = false;
  Name.clear();
  IsMask = false;
  DrawingInfo = TLayerDrawingInfo{};
  DrawOuter = false;
  RotateCenterX = RotateCenterY = 0.5;
}

// The GUID and the owner are not taken over, so this layer is still found under its own identity
// when records are loaded. The rotation, its centre and DrawingInfo also keep this layer's values.
void TLayer::Assign(const TLayer& aSource) {
  if (&aSource == this) return;
  ResizedWidth = aSource.ResizedWidth;
  ResizedHeight = aSource.ResizedHeight;
  Bitmap->Assign(*aSource.Bitmap);
  Visible = aSource.Visible;
  VisibleBox = aSource.VisibleBox;
  Selectable = aSource.Selectable;
  Transparency = aSource.Transparency;
  PosX = aSource.PosX;
  PosY = aSource.PosY;
  ClientAreaBox = aSource.ClientAreaBox;
  Cropped = aSource.Cropped;
  Locked = aSource.Locked;
  Magnify = aSource.Magnify;
  Operation = aSource.Operation;
  // The pointer only: the length stays this layer's own, so the data is
  // never freed twice.
  UserData = aSource.UserData;
  ResampleFilter = aSource.ResampleFilter;
  UseResampleFilter = aSource.UseResampleFilter;
  Name = aSource.Name;
  IsMask = aSource.IsMask;
  DrawOuter = aSource.DrawOuter;
}

// Only whole turns are normalised, so that a test against 0 recognises them: 720 and -360 are
// stored as 0, while 450 stays 450 and is not reduced to 90.
void TLayer::SetRotate(double aDegrees) {
  fRotate = std::fmod(aDegrees, 360.0) == 0.0 ? 0.0 : aDegrees;
}

// ---- TImageView: layers ----------------------------------------------------------

TImageView::TImageView() {
  // Layer 0 exists from the start, and LayersRemove refuses to take the last layer away. That is
  // why other methods use CurrentLayer() and fLayers[0] without testing for an empty stack.
  fLayers.push_back(std::make_unique<TLayer>(this, nullptr));
  fLayers[0]->VisibleBox = false;
  fLayers[0]->Locked = true;
  fLayersCurrent = 0;
}

TImageView::~TImageView() = default;

// An index outside the stack gives null, so callers can probe without checking the count. The
// pointer stays valid when other layers move, because the stack holds layers by pointer, and ends
// when the layer is removed.
TLayer* TImageView::Layers(int aIndex) {
  return aIndex >= 0 && aIndex < GetLayersCount() ? fLayers[size_t(aIndex)].get() : nullptr;
}

const TLayer* TImageView::Layers(int aIndex) const {
  return aIndex >= 0 && aIndex < GetLayersCount() ? fLayers[size_t(aIndex)].get() : nullptr;
}

// The callbacks run at once and may read the stack, so fLayers and fLayersCurrent must already
// agree when this is called. OnLayerChange comes before the repaint notice.
void TImageView::LayerChanged() {
  if (OnLayerChange) OnLayerChange();
  Update();
}

// An index out of range, or the one already current, does nothing and notifies nobody. With
// LayersSkipNonSelectable set the choice walks down: asking for 3 when 3 and 2 are not selectable
// gives 1. The walk ends at layer 0 even if that one is not selectable either.
void TImageView::SetLayersCurrent(int aIndex) {
  if (aIndex < 0 || aIndex >= GetLayersCount() || aIndex == fLayersCurrent) return;
  // The working bitmap is the layer's own, so there is nothing to write
  // back, and there is never a selection to save or restore.
  int v = aIndex;
  while (LayersSkipNonSelectable && v > 0 && !fLayers[size_t(v)]->Selectable) --v;
  fLayersCurrent = v;
  LayerChanged();
}

// With the alpha channel removed, each pixel counts as fully opaque when the layer is merged.
void TImageView::ClearBitmap(TRaster& aBitmap) const {
  aBitmap.Fill(Background);
  aBitmap.RemoveAlphaChannel();
}

// The old current index is below n, so SetLayersCurrent does not leave early and the callbacks run
// for each layer added. The return value is the index of the new layer.
int TImageView::AppendLayer(std::unique_ptr<TLayer> aLayer) {
  fLayers.push_back(std::move(aLayer));
  const int n = GetLayersCount() - 1;
  SetLayersCurrent(n);
  return n;
}

// The new layer takes size, format and location from the current one, then is filled with the
// background. A refused allocation is noticed before the layer joins the stack, so -1 means
// nothing changed.
int TImageView::LayersAdd() {
  const TRaster& cur = *CurrentLayer()->Bitmap;
  auto layer = std::make_unique<TLayer>(this, &cur);
  if (!cur.IsEmpty() && layer->Bitmap->IsEmpty()) return -1;  // allocation refused
  const int n = AppendLayer(std::move(layer));
  ClearBitmap(*fLayers[size_t(n)]->Bitmap);
  return n;
}

// Unlike the overload without arguments, this one does not fill the pixels with Background; they
// are whatever Allocate leaves.
int TImageView::LayersAdd(int aWidth, int aHeight, TPixelFormat aFormat) {
  auto bitmap = std::make_unique<TRaster>();
  if (!bitmap->Allocate(aWidth, aHeight, aFormat)) return -1;
  return AppendLayer(std::make_unique<TLayer>(this, std::move(bitmap), true));
}

// Takes ownership of the raster. A null pointer becomes an empty raster, because the other methods
// dereference Bitmap without testing it.
int TImageView::LayersAdd(std::unique_ptr<TRaster> aBitmap) {
  if (aBitmap == nullptr) aBitmap = std::make_unique<TRaster>();
  return AppendLayer(std::make_unique<TLayer>(this, std::move(aBitmap), true));
}

int TImageView::LayersAdd(const TRaster& aBitmap) {
  auto copy = std::make_unique<TRaster>();
  if (!copy->Assign(aBitmap)) return -1;
  return LayersAdd(std::move(copy));
}

// A position equal to the count appends. The index returned can be one lower than the one asked
// for: in a stack of base, layer, mask, inserting at 2 would separate the mask from its layer, so
// the new layer goes to 1 and the pair moves to 2 and 3.
int TImageView::LayersInsert(int aPosition) {
  if (aPosition < 0 || aPosition > GetLayersCount()) return -1;
  int p = aPosition;
  if (p < GetLayersCount() && p > 0 && fLayers[size_t(p)]->IsMask) --p;  // keep a mask on its layer
  const TRaster& cur = *CurrentLayer()->Bitmap;
  auto layer = std::make_unique<TLayer>(this, &cur);
  if (!cur.IsEmpty() && layer->Bitmap->IsEmpty()) return -1;
  fLayers.insert(fLayers.begin() + p, std::move(layer));
  // Set directly because p may equal the old current index although another layer now stands
  // there. SetLayersCurrent would take that for no change and skip the notification.
  fLayersCurrent = p;
  LayerChanged();
  return p;
}

// A mask belongs to the layer directly below it, so the two are removed and moved as one block.
// Only one mask is counted. Asked about a mask, this looks at what follows the mask.
int TImageView::BlockSize(int aIndex) const {
  const int next = aIndex + 1;
  return next < GetLayersCount() && fLayers[size_t(next)]->IsMask ? 2 : 1;
}

void TImageView::LayersRemove(int aIndex) {
  const int count = GetLayersCount();
  if (count < 2 || aIndex < 0 || aIndex >= count) return;
  const int k = BlockSize(aIndex);
  // Two layers can still form a single block: removing layer 0 with its mask at 1 gives 2 - 2 = 0
  // layers, so the call is refused.
  if (count - k < 1) return;  // never empty the stack
  fLayers.erase(fLayers.begin() + aIndex, fLayers.begin() + aIndex + k);
  // Keeps the current index on the same layer where that layer survives. Removing a block of 2 at
  // index 1 from five layers turns current 4 into 2. A current layer inside the block is replaced
  // by whatever now stands at index 1, or by the top layer if the block was the top.
  const int old = fLayersCurrent;
  if (old >= aIndex && old < aIndex + k)
    fLayersCurrent = std::min(aIndex, GetLayersCount() - 1);
  else if (old >= aIndex + k)
    fLayersCurrent = old - k;
  LayerChanged();
}

// Destroys the layers above layer 0, so pointers and references to them end here. Layer 0 keeps
// its raster at its present size and only has it repainted.
void TImageView::LayersClear() {
  fLayers.resize(1);
  fLayersCurrent = 0;
  TLayer& l0 = *fLayers[0];
  l0.SetDefaults();
  l0.VisibleBox = false;
  l0.Locked = true;
  ClearBitmap(*l0.Bitmap);
  LayerChanged();
}

void TImageView::LayersMove(int aCurIndex, int aNewIndex) {
  const int count = GetLayersCount();
  if (aNewIndex < 0 || aNewIndex >= count || aCurIndex < 0 || aCurIndex >= count ||
      aCurIndex == aNewIndex)
    return;
  // The current layer is remembered by address, because its index changes with the move. Moving
  // the unique_ptr does not move the layer itself, so the address can be looked up again
  // afterwards.
  const TLayer* current = CurrentLayer();
  const int k = BlockSize(aCurIndex);
  std::vector<std::unique_ptr<TLayer>> block;
  for (int i = 0; i < k; ++i) block.push_back(std::move(fLayers[size_t(aCurIndex + i)]));
  fLayers.erase(fLayers.begin() + aCurIndex, fLayers.begin() + aCurIndex + k);
  // The target index counts in the stack without the block. Moving B with its mask from 1 to 4 in
  // A, B, mask, C, D leaves A, C, D; 4 is cut to 3, and the result is A, C, D, B, mask.
  const int at = std::min(aNewIndex, GetLayersCount());
  fLayers.insert(fLayers.begin() + at, std::make_move_iterator(block.begin()),
                 std::make_move_iterator(block.end()));
  for (int i = 0; i < GetLayersCount(); ++i)
    if (fLayers[size_t(i)].get() == current) fLayersCurrent = i;
  // The same layer stays current, even if under another index, so only a repaint is signalled and
  // OnLayerChange is not called.
  Update();
}

int TImageView::LayersCreateFromSelection() {
  // No selection ever exists here: the new layer is a whole copy of the
  // current one at its position, with default settings, made current. It
  // is built as a copy at once (a blank layer of the same size would only
  // be allocated, filled and thrown away); the copy shares the pixels until
  // one side is written.
  const TLayer& src = *fLayers[size_t(fLayersCurrent)];
  auto copy = std::make_unique<TRaster>();
  if (!copy->Assign(*src.Bitmap)) return -1;
  auto layer = std::make_unique<TLayer>(this, std::move(copy), true);
  // Only the position is carried over. Opacity, operation, name and the display size stay at their
  // defaults, so a source shown resized appears in the copy at the size of its bitmap.
  layer->PosX = src.PosX;
  layer->PosY = src.PosY;
  return AppendLayer(std::move(layer));
}

// The order of the two indices does not matter: the lower one is always the backdrop, and the
// upper one supplies the operation. aDestination is touched only on success.
bool TImageView::MergeInto(int aLayer0, int aLayer1, TRaster& aDestination) const {
  const int count = GetLayersCount();
  if (aLayer0 < 0 || aLayer0 >= count || aLayer1 < 0 || aLayer1 >= count || aLayer0 == aLayer1)
    return false;
  const int lo = std::min(aLayer0, aLayer1), up = std::max(aLayer0, aLayer1);
  const TLayer& lower = *fLayers[size_t(lo)];
  const TLayer& upper = *fLayers[size_t(up)];
  TMergeSource a, b;  // a lower, b upper
  if (!a.Prepare(lower) || !b.Prepare(upper)) return false;

  // Shift so that no position is negative; the origin is the smaller
  // position above layer 0 and (0, 0) on it.
  const int shiftX = -std::min({0, lower.PosX, upper.PosX});
  // Positions -10 and 20 give a shift of 10, so the layers start at 0 and 30. When both positions
  // are 0 or more the shift is 0.
  const int shiftY = -std::min({0, lower.PosY, upper.PosY});
  a.fX = lower.PosX + shiftX;
  a.fY = lower.PosY + shiftY;
  b.fX = upper.PosX + shiftX;
  b.fY = upper.PosY + shiftY;
  // Above layer 0 the result is cut to the two layers: positions 30 and 50 become 0 and 20. On
  // layer 0 the origin stays, so the same positions leave a margin of 30 columns, filled with the
  // background at alpha 0.
  const int ox = lo > 0 ? std::min(a.fX, b.fX) : 0;
  const int oy = lo > 0 ? std::min(a.fY, b.fY) : 0;
  const int64_t w64 = int64_t(std::max(a.fX + a.fW, b.fX + b.fW)) - ox;
  const int64_t h64 = int64_t(std::max(a.fY + a.fH, b.fY + b.fH)) - oy;
  if (w64 <= 0 || h64 <= 0 || w64 > std::numeric_limits<int>::max() ||
      h64 > std::numeric_limits<int>::max())
    return false;
  const int w = int(w64), h = int(h64);
  a.fX -= ox;
  a.fY -= oy;
  b.fX -= ox;
  b.fY -= oy;

  TRaster result;
  if (!result.Allocate(w, h, pf24RGB)) return false;
  // Alpha is written for each pixel while merging and dropped at the end if it turns out to be 255
  // throughout.
  TRaster* alpha = result.AlphaChannel();
  if (alpha == nullptr || alpha->Width() != w) return false;
  const TRGB bg = RGBOf(Background);
  const TBlendRowFn blend = BlendRowFor(upper.Operation);
  // Bands on several threads may clear this flag, and none sets it again. Relaxed order is enough
  // because it is read only after ParallelFor has finished.
  std::atomic<bool> allOpaque{true};

  // Rows in ranges, each with its own scratch row for the blended overlap.
  ParallelFor(0, h, RowGrain(result.RowBytes()), [&](int y0, int y1) {
    // The overlap cannot be wider than the narrower layer. When one of them is empty the buffer
    // has no elements, and the test for x1 > x0 keeps it from being used.
    std::vector<uint8_t> blended(size_t(std::min(a.fW, b.fW)) * 3);
    bool opaque = true;
    for (int y = y0; y < y1; ++y) {
      uint8_t* d = result.ScanLine(y);
      uint8_t* da = alpha->ScanLine(y);
      // The overlap of the two layers on this row, blended with the upper
      // layer's operation as the renderer blends at full opacity.
      int x0 = 0, x1 = 0;
      if (y >= a.fY && y < a.fY + a.fH && y >= b.fY && y < b.fY + b.fH) {
        x0 = std::max(a.fX, b.fX);
        x1 = std::min(a.fX + a.fW, b.fX + b.fW);
      }
      if (x1 > x0) {
        // The blend works in place, so the scratch row starts as the lower layer's pixels. The
        // lower layer itself stays unchanged, because the mix below still needs its original
        // colour.
        std::copy_n(a.Pixel(x0, y), size_t(x1 - x0) * 3, blended.data());
        blend(b.Pixel(x0, y), blended.data(), size_t(x1 - x0), 255, nullptr, y);
      }
      for (int x = 0; x < w; ++x) {
        uint8_t* p = d + 3 * x;
        const bool inA = a.Contains(x, y), inB = b.Contains(x, y);
        int out;
        if (inA && inB) {
          const double a1 = a.Opacity(x, y) / 255.0;
          const double a2 = b.Opacity(x, y) / 255.0;
          const uint8_t* bp = blended.data() + 3 * (x - x0);
          const uint8_t* lp = a.Pixel(x, y);
          // The blended colour weighs a2 and the plain lower colour what the upper layer lets
          // through. With both opacities 51 (0.2), n is 0.16 and A is 0.36; blended 100 over lower
          // 200 gives (20 + 32) / 0.36 = 144, with alpha 92. When both opacities are 0, A is 0 and
          // the blended colour is stored without dividing.
          const double n = (1 - a2) * a1;
          const double A = a2 + n;
          for (int c = 0; c < 3; ++c)
            p[c] = A != 0 ? ClampRound255((bp[c] * a2 + lp[c] * n) / A) : bp[c];
          out = ClampRound255(A * 255);
        } else if (inA || inB) {
          // Where only one layer covers the pixel there is nothing to blend: its colour is copied
          // and its opacity goes into the alpha, whatever the operation.
          const TMergeSource& s = inA ? a : b;
          const uint8_t* sp = s.Pixel(x, y);
          p[0] = sp[0];
          p[1] = sp[1];
          p[2] = sp[2];
          out = s.Opacity(x, y);
        } else {
          // Pixels are stored blue first, hence b, g, r.
          p[0] = bg.b;
          p[1] = bg.g;
          p[2] = bg.r;
          out = 0;
        }
        da[x] = uint8_t(out);
        opaque = opaque && out == 255;
      }
    }
    // Each band gathers its own flag and publishes it once, so the threads do not contend for the
    // shared one at each pixel.
    if (!opaque) allOpaque.store(false, std::memory_order_relaxed);
  });
  if (allOpaque)
    result.RemoveAlphaChannel();
  else
    alpha->SyncFull();
  // Moved in last, after the sources have been read, so a failure further up leaves the
  // destination as it was.
  aDestination = std::move(result);
  return true;
}

void TImageView::LayersMergeTo(int aLayer0, int aLayer1, TRaster& aDestination) {
  MergeInto(aLayer0, aLayer1, aDestination);
}

void TImageView::LayersMerge(int aLayer0, int aLayer1, bool aRemoveUpperLayer) {
  const int count = GetLayersCount();
  if (aLayer0 < 0 || aLayer0 >= count || aLayer1 < 0 || aLayer1 >= count || aLayer0 == aLayer1)
    return;
  const int lo = std::min(aLayer0, aLayer1), up = std::max(aLayer0, aLayer1);
  // The merged layer starts from the defaults: opacity 255 and the normal operation, since both
  // layers' opacities are already in its pixels. It also has a new GUID, so records saved for
  // either old layer no longer match it.
  auto merged = std::make_unique<TLayer>(this, nullptr);
  if (!MergeInto(lo, up, *merged->Bitmap)) return;  // nothing changes on failure
  const TLayer& lower = *fLayers[size_t(lo)];
  const TLayer& upper = *fLayers[size_t(up)];
  // Must agree with the origin MergeInto chose. Above layer 0 that is the smaller position, so 30
  // and 50 give 30; a merge onto layer 0 stays at (0, 0).
  if (lo > 0) {
    merged->PosX = std::min(lower.PosX, upper.PosX);
    merged->PosY = std::min(lower.PosY, upper.PosY);
  }
  merged->Locked = lower.Locked;
  merged->VisibleBox = lower.VisibleBox;
  merged->Selectable = lower.Selectable;
  // The references to the old layers must not be used from here on: erasing destroys the upper one
  // and the next assignment the lower one. Index lo stays valid because up is greater.
  if (aRemoveUpperLayer) fLayers.erase(fLayers.begin() + up);
  fLayers[size_t(lo)] = std::move(merged);
  fLayersCurrent = lo;
  LayerChanged();
}

void TImageView::LayersMergeAll() {
  const TRaster& cur = *CurrentLayer()->Bitmap;
  auto flat = std::make_unique<TRaster>();
  if (!flat->Allocate(cur.Width(), cur.Height(), pf24RGB)) return;
  flat->Fill(Background);
  // Drawing comes before LayersClear, which destroys the layers being drawn. The reference cur may
  // point into one of them and is not used after that.
  if (!DrawTo(*flat)) return;  // the stack stays as it was
  LayersClear();
  fLayers[0]->Bitmap = std::move(flat);
  // LayersClear has already notified while layer 0 held its blank raster, so a second repaint is
  // needed for the flattened picture.
  Update();
}

// Works out one rectangle that holds the layers, brings the destination to that size in 24-bit,
// then draws. A destination that already has pixels is not refilled, so the layers go on top of
// what it holds; LayersMergeAll paints the background first for this reason.
bool TImageView::DrawTo(TRaster& aDestination) const {
  const TLayer& l0 = *fLayers[0];
  int64_t right = int64_t(l0.PosX) + l0.Width(), bottom = int64_t(l0.PosY) + l0.Height();
  int64_t dx = 0, dy = 0;
  for (const auto& l : fLayers) {
    // A cropped layer is drawn only inside layer 0's rectangle, which is counted from the start,
    // so it cannot enlarge the result. Hidden layers are not left out here and do count towards
    // the size.
    if (l->Cropped) continue;
    right = std::max(right, int64_t(l->PosX) + l->Width());
    bottom = std::max(bottom, int64_t(l->PosY) + l->Height());
    if (l->PosX < 0) dx = std::max(dx, -int64_t(l->PosX));
    if (l->PosY < 0) dy = std::max(dy, -int64_t(l->PosY));
  }
  // Layer 0 of 100 x 100 at (0, 0) and a 50 x 50 layer at (-20, 80) give right 100, bottom 130 and
  // dx 20: a composite of 120 x 130, drawn with its origin moved 20 to the right.
  const int64_t w = right + dx, h = bottom + dy;
  if (w <= 0 || h <= 0) {  // nothing to draw: an empty composite
    aDestination.FreeImage();
    return true;
  }
  if (w > std::numeric_limits<int>::max() || h > std::numeric_limits<int>::max()) return false;
  if (aDestination.PixelFormat() != pf24RGB) {
    if (aDestination.IsEmpty()) {
      if (!aDestination.Allocate(int(w), int(h), pf24RGB)) return false;
      aDestination.Fill(Background);
    } else if (!aDestination.SetPixelFormat(pf24RGB)) {
      return false;
    }
  }
  if ((aDestination.Width() != w || aDestination.Height() != h) &&
      !aDestination.Resize(int(w), int(h), Background, 255, TRaster::alLeft, TRaster::vaTop))
    return false;
  DrawLayers(aDestination, int(dx), int(dy));
  return true;
}

void TImageView::LayersDrawTo(TRaster& aDestination) {
  DrawTo(aDestination);
  Update();
}

void TImageView::DrawLayers(TRaster& aDestination, int aOriginX, int aOriginY) const {
  // Every layer's drawing is prepared first, then the layers are drawn one
  // band of destination rows at a time (bands on several threads), so a
  // band stays in the cache while every layer is drawn onto it. A layer
  // drawing from the destination itself keeps the order of a plain
  // layer-after-layer drawing.
  std::vector<TRenderPlan> plans;
  plans.reserve(fLayers.size());
  bool fromItself = false;
  const TLayer& l0 = *fLayers[0];
  // Layer 0's rectangle in destination coordinates, the clip for cropped layers. It is computed in
  // 64 bits, like the positions below, so that adding the origin cannot overflow.
  const int64_t cx0 = int64_t(aOriginX) + l0.PosX, cy0 = int64_t(aOriginY) + l0.PosY;
  const int64_t cx1 = cx0 + l0.Width(), cy1 = cy0 + l0.Height();
  for (const auto& lp : fLayers) {
    const TLayer& l = *lp;
    const TRaster& bm = *l.Bitmap;
    if (!l.Visible || bm.IsEmpty()) continue;
    // A bitmap is left out only when both sides are below the minimum; a long thin one is still
    // drawn.
    if (bm.Width() < MinBitmapSize && bm.Height() < MinBitmapSize) continue;
    int64_t x = int64_t(aOriginX) + l.PosX, y = int64_t(aOriginY) + l.PosY;
    int64_t w = l.Width(), h = l.Height();
    int64_t sx = 0, sy = 0, sw = bm.Width(), sh = bm.Height();
    if (l.Cropped) {
      // Clip to layer 0's rectangle, cutting the source in proportion.
      const int64_t nx0 = std::max(x, cx0), ny0 = std::max(y, cy0);
      const int64_t nx1 = std::min(x + w, cx1), ny1 = std::min(y + h, cy1);
      if (nx1 <= nx0 || ny1 <= ny0) continue;
      // The start is rounded down and the end up, so partly covered source pixels are kept. A
      // source 33 wide shown 50 wide and clipped to its first 20 columns gives 0 to 14, as 20 * 33
      // / 50 is 13.2. The divisors are above 0 here, because a layer without size has no
      // intersection and was passed over.
      const int64_t sx0 = (nx0 - x) * sw / w, sy0 = (ny0 - y) * sh / h;
      const int64_t sx1 = ((nx1 - x) * sw + w - 1) / w, sy1 = ((ny1 - y) * sh + h - 1) / h;
      sx = sx0;
      sy = sy0;
      sw = std::max<int64_t>(1, sx1 - sx0);
      sh = std::max<int64_t>(1, sy1 - sy0);
      x = nx0;
      y = ny0;
      w = nx1 - nx0;
      h = ny1 - ny0;
    }
    constexpr int64_t kMax = std::numeric_limits<int>::max(),
                      kMin = std::numeric_limits<int>::min();
    // Checked before the casts to int below. A layer that does not fit is left out and the others
    // are still drawn, as they are when Prepare refuses one.
    if (x < kMin || x > kMax || y < kMin || y > kMax || w > kMax || h > kMax) continue;
    TRenderPlan plan;
    if (!plan.Prepare(bm, aDestination, int(x), int(y), int(w), int(h), int(sx), int(sy), int(sw),
                      int(sh), l.Operation, l.Transparency, true))
      continue;
    fromItself = fromItself || &bm == &aDestination;
    plans.push_back(std::move(plan));
  }
  if (plans.empty()) return;
  (void)aDestination.ScanLine(0);  // a block of its own before bands are written
  if (fromItself) {
    // Each layer is finished before the next begins, on the calling thread, since a later layer
    // may read rows that an earlier one wrote.
    for (const TRenderPlan& plan : plans) plan.Draw(aDestination, plan.FirstRow(), plan.EndRow());
    return;
  }
  ParallelFor(0, aDestination.Height(), RowGrain(aDestination.RowBytes()), [&](int y0, int y1) {
    // Within a band the plans run in stack order, bottom layer first, so each row gets the same
    // sequence of blends as in a drawing without bands.
    for (const TRenderPlan& plan : plans) plan.Draw(aDestination, y0, y1);
  });
}

// ---- zoom and notifications -----------------------------------------------------

void TImageView::SetZoom(double aZoom) {
  // Written as a negated comparison so that NaN is refused along with 0 and negative values.
  if (!(aZoom > 0)) return;
  fZoom = aZoom;
  Update();
}

// Takes the tighter of the two ratios, in percent: a 1600 x 900 bitmap in an 800 x 600 client area
// gives min(0.5, 0.67), so 50. With a client side of 0 the result is 0, which SetZoom refuses, and
// the old zoom stays.
void TImageView::Fit() {
  const TRaster& bm = *CurrentLayer()->Bitmap;
  if (bm.IsEmpty()) return;
  const double z =
      100 * std::min(double(fClientWidth) / bm.Width(), double(fClientHeight) / bm.Height());
  SetZoom(z);
}

void TImageView::SetClientSize(int aWidth, int aHeight) {
  fClientWidth = std::max(0, aWidth);
  fClientHeight = std::max(0, aHeight);
  Update();
}

void TImageView::Update() {
  if (OnUpdate) OnUpdate();
}

void TImageView::ImageChange() {
  Update();
  if (OnImageChange) OnImageChange();
}

// ---- layer records ------------------------------------------------------------------

namespace {

// Appends values as their raw bytes, in the byte order of the machine, so a stream can be read
// only where byte order and type sizes are the same. The vector is borrowed and must outlive the
// writer; what it already holds is kept.
class TStreamWriter {
 public:
  explicit TStreamWriter(std::vector<uint8_t>& aOut) : fOut(aOut) {}
  template <class T>
  void Put(const T& aValue) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const uint8_t*>(&aValue);
    fOut.insert(fOut.end(), p, p + sizeof(T));
  }
  void PutBytes(const uint8_t* aData, size_t aCount) {
    fOut.insert(fOut.end(), aData, aData + aCount);
  }
  // A 32-bit length, then the bytes without a terminator: "abc" takes 7 bytes.
  void PutString(const std::string& aText) {
    Put(uint32_t(aText.size()));
    PutBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
  }
  size_t Size() const { return fOut.size(); }
  // Overwrites four bytes that were put earlier; the offset is not checked.
  void PatchU32(size_t aAt, uint32_t aValue) { std::memcpy(fOut.data() + aAt, &aValue, 4); }

 private:
  std::vector<uint8_t>& fOut;
};

// Reads from borrowed memory without copying it. fPos never passes fSize, so fSize - fPos cannot
// wrap, and comparing that difference avoids the overflow that fPos + aCount could have. Null data
// counts as an empty stream.
class TStreamReader {
 public:
  TStreamReader(const uint8_t* aData, size_t aSize) : fData(aData), fSize(aData ? aSize : 0) {}
  template <class T>
  bool Get(T& aValue) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (fSize - fPos < sizeof(T)) return false;
    std::memcpy(&aValue, fData + fPos, sizeof(T));
    fPos += sizeof(T);
    return true;
  }
  // Returns a pointer into the input, good only as long as the caller's buffer. When too few bytes
  // are left it gives null and the position does not move.
  const uint8_t* Take(size_t aCount) {
    if (fSize - fPos < aCount) return nullptr;
    const uint8_t* p = fData + fPos;
    fPos += aCount;
    return p;
  }
  bool GetString(std::string& aText) {
    uint32_t n = 0;
    if (!Get(n)) return false;
    const uint8_t* p = Take(n);
    if (!p) return false;
    aText.assign(reinterpret_cast<const char*>(p), n);
    return true;
  }
  size_t Left() const { return fSize - fPos; }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

void PutBool(TStreamWriter& aW, bool aValue) { aW.Put(uint8_t(aValue ? 1 : 0)); }

// A byte other than 0 or 1 is an error, which helps to notice a stream that is out of step; aValue
// is then left as it was.
bool GetBool(TStreamReader& aR, bool& aValue) {
  uint8_t b = 0;
  if (!aR.Get(b) || b > 1) return false;
  aValue = b != 0;
  return true;
}

void PutRect(TStreamWriter& aW, const TRect& aRect) {
  aW.Put(int32_t(aRect.Left));
  aW.Put(int32_t(aRect.Top));
  aW.Put(int32_t(aRect.Right));
  aW.Put(int32_t(aRect.Bottom));
}

// Get reads as many bytes as each field has, so the fields must be four bytes wide to match the
// int32_t values PutRect writes.
bool GetRect(TStreamReader& aR, TRect& aRect) {
  return aR.Get(aRect.Left) && aR.Get(aRect.Top) && aR.Get(aRect.Right) && aR.Get(aRect.Bottom);
}

// Pixel rows as they read top to bottom (RowBytes each), without the
// padding; origin and bit alignment are recorded so that the copy is laid
// out as the original was.
void PutPlane(TStreamWriter& aW, const TRaster& aRaster) {
  const size_t n = aRaster.RowBytes();
  for (int y = 0; y < aRaster.Height(); ++y) aW.PutBytes(aRaster.ScanLine(y), n);
}

bool GetPlane(TStreamReader& aR, TRaster& aRaster) {
  // The raster must already have the size and format of the stored plane, since these decide how
  // many bytes are taken. On a short stream the rows read so far stay changed.
  const size_t n = aRaster.RowBytes();
  for (int y = 0; y < aRaster.Height(); ++y) {
    const uint8_t* p = aR.Take(n);
    if (!p) return false;
    std::memcpy(aRaster.ScanLine(y), p, n);
  }
  return true;
}

// The sequence of writes is the format, and GetBitmap must read the same fields in the same order
// and widths. The palette comes before the pixels, so even an empty bitmap keeps its palette,
// while nothing about pixels or alpha follows for it.
void PutBitmap(TStreamWriter& aW, const TRaster& aBitmap) {
  aW.Put(int32_t(aBitmap.Width()));
  aW.Put(int32_t(aBitmap.Height()));
  aW.Put(uint8_t(aBitmap.PixelFormat()));
  aW.Put(uint8_t(aBitmap.Origin()));
  aW.Put(int32_t(aBitmap.BitAlignment()));
  aW.Put(uint8_t(aBitmap.Location()));
  aW.Put(uint8_t(aBitmap.DefaultDitherMethod));
  aW.Put(aBitmap.BlackValue);
  aW.Put(aBitmap.WhiteValue);
  aW.Put(aBitmap.Contrast);
  aW.Put(int32_t(aBitmap.UndoInfo));
  const int palette = aBitmap.PaletteLength();
  aW.Put(int32_t(palette));
  aW.PutBytes(reinterpret_cast<const uint8_t*>(aBitmap.PaletteBuffer()),
              size_t(palette) * sizeof(TRGB));
  if (aBitmap.IsEmpty()) return;
  PutPlane(aW, aBitmap);
  const TRaster* alpha = aBitmap.AlphaChannelOrNull();
  PutBool(aW, alpha != nullptr);
  if (alpha) {
    PutBool(aW, alpha->Full());
    PutPlane(aW, *alpha);
  }
}

// Everything is read into a local raster and moved out at the end, so aBitmap stays unchanged when
// the stream is bad.
bool GetBitmap(TStreamReader& aR, TRaster& aBitmap) {
  int32_t w = 0, h = 0, align = 0, undoInfo = 0, palette = 0;
  uint8_t format = 0, origin = 0, location = 0, dither = 0;
  TRaster bm;
  if (!aR.Get(w) || !aR.Get(h) || !aR.Get(format) || !aR.Get(origin) || !aR.Get(align) ||
      !aR.Get(location) || !aR.Get(dither) || !aR.Get(bm.BlackValue) || !aR.Get(bm.WhiteValue) ||
      !aR.Get(bm.Contrast) || !aR.Get(undoInfo) || !aR.Get(palette))
    return false;
  // These ranges must be checked before the bytes are cast to enum types, and the palette length
  // before it is turned into a byte count.
  if (format >= kPixelFormatCount || origin > orTOPLEFT || location > loTBitmap ||
      dither > dmThreshold || palette < 0 || palette > 256 || w < 0 || h < 0)
    return false;
  // With a palette of 0 entries Take still returns a pointer that is not null, because header
  // bytes have already been read. Null therefore means that the stream ended too early.
  const uint8_t* colours = aR.Take(size_t(palette) * sizeof(TRGB));
  if (!colours) return false;
  const bool empty = w == 0 || h == 0 || format == pfNull;
  if (!empty) {
    if (!bm.Allocate(w, h, TPixelFormat(format))) return false;
    // A stream too short for the rows is refused before any row is read.
    if (aR.Left() / size_t(h) < bm.RowBytes()) return false;
    // Alignment and origin decide where a row lies in memory, so they are set before the rows are
    // copied in.
    bm.SetBitAlignment(align);
    if (TRasterOrigin(origin) != bm.Origin()) bm.SetOrigin(TRasterOrigin(origin));
    if (!GetPlane(aR, bm)) return false;
  }
  if (palette > 0) {
    std::vector<TRGB> pal(static_cast<size_t>(palette));
    std::memcpy(pal.data(), colours, pal.size() * sizeof(TRGB));
    bm.SetPalette(pal.data(), palette);
  }
  if (!empty) {
    bool hasAlpha = false;
    if (!GetBool(aR, hasAlpha)) return false;
    if (hasAlpha) {
      bool full = false;
      if (!GetBool(aR, full)) return false;
      TRaster* alpha = bm.AlphaChannel();
      if (!alpha || !GetPlane(aR, *alpha)) return false;
      // Set after the plane is read, so that the stored flag is the one that remains.
      alpha->SetFull(full);
    }
  }
  bm.SetLocation(TRasterLocation(location));
  bm.DefaultDitherMethod = TDitherMethod(dither);
  bm.UndoInfo = undoInfo;
  aBitmap = std::move(bm);
  return true;
}

// Everything of a record after its GUID.
void PutLayerInfo(TStreamWriter& aW, const TLayer& aLayer, bool aWithBitmap) {
  // GetLayerInfo reads these fields back in exactly this order, so a field added here must be
  // added there at the same place. UserData is not written.
  aW.Put(int32_t(aLayer.ResizedWidth));
  aW.Put(int32_t(aLayer.ResizedHeight));
  aW.Put(aLayer.fRotate);
  PutBool(aW, aLayer.Visible);
  PutBool(aW, aLayer.VisibleBox);
  aW.Put(int32_t(aLayer.Transparency));
  aW.Put(int32_t(aLayer.PosX));
  aW.Put(int32_t(aLayer.PosY));
  PutRect(aW, aLayer.ClientAreaBox);
  PutBool(aW, aLayer.Cropped);
  PutBool(aW, aLayer.Locked);
  PutBool(aW, aLayer.Selectable);
  PutBool(aW, aLayer.Magnify.Enabled);
  aW.Put(aLayer.Magnify.Rate);
  PutRect(aW, aLayer.Magnify.Style);
  aW.Put(uint8_t(aLayer.Operation));
  aW.Put(int32_t(aLayer.ResampleFilter));
  PutBool(aW, aLayer.UseResampleFilter);
  aW.PutString(aLayer.Name);
  PutBool(aW, aLayer.IsMask);
  const TLayerDrawingInfo& d = aLayer.DrawingInfo;
  for (int v : {d.XDst, d.YDst, d.WidthDst, d.HeightDst, d.XSrc, d.YSrc, d.WidthSrc, d.HeightSrc})
    aW.Put(int32_t(v));
  PutBool(aW, aLayer.DrawOuter);
  aW.Put(aLayer.RotateCenterX);
  aW.Put(aLayer.RotateCenterY);
  PutBool(aW, aWithBitmap);
  if (aWithBitmap) PutBitmap(aW, *aLayer.Bitmap);
}

// The information of one record, read in full before any layer takes it.
struct TLayerRecord {
  TLayerGUID fGUID{};
  // This layer has no owner and makes a GUID of its own, which is not used; the one from the
  // stream is in fGUID.
  TLayer fInfo{nullptr, nullptr};  // the fields, in a layer of its own
  bool fHasBitmap = false;
  TRaster fBitmap;
};

bool GetLayerInfo(TStreamReader& aR, TLayerRecord& aRec) {
  TLayer& l = aRec.fInfo;
  uint8_t op = 0;
  TLayerDrawingInfo& d = l.DrawingInfo;
  // The chain stops at the first field that cannot be read and leaves the later ones at their
  // defaults. Such a half-read record is dropped by the callers and never reaches a layer.
  const bool ok = aR.Get(l.ResizedWidth) && aR.Get(l.ResizedHeight) && aR.Get(l.fRotate) &&
                  GetBool(aR, l.Visible) && GetBool(aR, l.VisibleBox) && aR.Get(l.Transparency) &&
                  aR.Get(l.PosX) && aR.Get(l.PosY) && GetRect(aR, l.ClientAreaBox) &&
                  GetBool(aR, l.Cropped) && GetBool(aR, l.Locked) && GetBool(aR, l.Selectable) &&
                  GetBool(aR, l.Magnify.Enabled) && aR.Get(l.Magnify.Rate) &&
                  GetRect(aR, l.Magnify.Style) && aR.Get(op) && aR.Get(l.ResampleFilter) &&
                  GetBool(aR, l.UseResampleFilter) && aR.GetString(l.Name) &&
                  GetBool(aR, l.IsMask) && aR.Get(d.XDst) && aR.Get(d.YDst) && aR.Get(d.WidthDst) &&
                  aR.Get(d.HeightDst) && aR.Get(d.XSrc) && aR.Get(d.YSrc) && aR.Get(d.WidthSrc) &&
                  aR.Get(d.HeightSrc) && GetBool(aR, l.DrawOuter) && aR.Get(l.RotateCenterX) &&
                  aR.Get(l.RotateCenterY) && GetBool(aR, aRec.fHasBitmap);
  if (!ok || op >= kRenderOperationCount) return false;
  l.Operation = TRenderOperation(op);
  return !aRec.fHasBitmap || GetBitmap(aR, aRec.fBitmap);
}

// One record: its length, GUID and body; false when the stream ends inside
// it. aBody is null when the record is only to be skipped.
bool NextRecord(TStreamReader& aR, TLayerGUID& aGUID, const uint8_t*& aBody, size_t& aBodySize) {
  uint32_t len = 0;
  // The length covers the GUID and the body but not its own four bytes. A value of 16 means an
  // empty body; a smaller one cannot hold the GUID and is refused, which also keeps the
  // subtraction below from wrapping.
  if (!aR.Get(len) || len < aGUID.size()) return false;
  const uint8_t* p = aR.Take(len);
  if (!p) return false;
  std::memcpy(aGUID.data(), p, aGUID.size());
  aBody = p + aGUID.size();
  aBodySize = len - aGUID.size();
  return true;
}

bool ParseRecordBody(const uint8_t* aBody, size_t aSize, TLayerRecord& aRec) {
  TStreamReader body(aBody, aSize);
  // The body must be used up exactly: bytes left over mean that the record was written with other
  // fields.
  return GetLayerInfo(body, aRec) && body.Left() == 0;
}

// The length is known only once the body is written, so a placeholder goes first. A body of 100
// bytes makes the record 4 + 16 + 100 = 120 long, and 116 is patched in. The offset is absolute,
// so this also works behind earlier records.
void PutRecord(TStreamWriter& aW, const TLayer& aLayer, bool aWithBitmap) {
  const size_t at = aW.Size();
  aW.Put(uint32_t(0));
  aW.PutBytes(aLayer.GUID.data(), aLayer.GUID.size());
  PutLayerInfo(aW, aLayer, aWithBitmap);
  aW.PatchU32(at, uint32_t(aW.Size() - at - 4));
}

// aTarget takes the record's information (not its GUID, owner or UserData)
// and its bitmap when it holds one.
void ApplyRecord(TLayerRecord& aRec, TLayer& aTarget) {
  const TLayer& s = aRec.fInfo;
  aTarget.ResizedWidth = s.ResizedWidth;
  aTarget.ResizedHeight = s.ResizedHeight;
  aTarget.fRotate = s.fRotate;
  // The cached mask belongs to the old settings, so it is dropped.
  aTarget.fCachedLayerMask.reset();
  aTarget.Visible = s.Visible;
  aTarget.VisibleBox = s.VisibleBox;
  aTarget.Transparency = s.Transparency;
  aTarget.PosX = s.PosX;
  aTarget.PosY = s.PosY;
  aTarget.ClientAreaBox = s.ClientAreaBox;
  aTarget.Cropped = s.Cropped;
  aTarget.Locked = s.Locked;
  aTarget.Selectable = s.Selectable;
  aTarget.Magnify = s.Magnify;
  aTarget.Operation = s.Operation;
  aTarget.ResampleFilter = s.ResampleFilter;
  aTarget.UseResampleFilter = s.UseResampleFilter;
  aTarget.Name = s.Name;
  aTarget.IsMask = s.IsMask;
  aTarget.DrawingInfo = s.DrawingInfo;
  aTarget.DrawOuter = s.DrawOuter;
  aTarget.RotateCenterX = s.RotateCenterX;
  aTarget.RotateCenterY = s.RotateCenterY;
  // The pixels are moved out, so a record can be applied only once. A record without a bitmap
  // leaves the target's pixels alone.
  if (aRec.fHasBitmap) *aTarget.Bitmap = std::move(aRec.fBitmap);
}

}  // namespace

// Appends one record per layer, bottom to top. At most the current layer's record carries pixels;
// the others hold settings only.
void TImageView::LayersSaveInfo(std::vector<uint8_t>& aStream, bool aCurrentBitmap) const {
  TStreamWriter w(aStream);
  for (int i = 0; i < GetLayersCount(); ++i)
    PutRecord(w, *fLayers[size_t(i)], aCurrentBitmap && i == fLayersCurrent);
}

// Updates layers that are still in the stack; it adds, removes and reorders none. Records are
// applied one by one, so those ahead of a damaged one stay in effect although false is returned,
// and the repaint is signalled in either case.
bool TImageView::LayersLoadInfo(const uint8_t* aData, size_t aSize) {
  TStreamReader r(aData, aSize);
  bool ok = true;
  while (r.Left() > 0) {
    TLayerGUID guid;
    const uint8_t* body = nullptr;
    size_t size = 0;
    if (!NextRecord(r, guid, body, size)) {
      ok = false;
      break;
    }
    auto it = std::find_if(fLayers.begin(), fLayers.end(),
                           [&](const std::unique_ptr<TLayer>& l) { return l->GUID == guid; });
    if (it == fLayers.end()) continue;  // that layer is gone: skipped by its length
    TLayerRecord rec;
    if (!ParseRecordBody(body, size, rec)) {
      ok = false;
      break;
    }
    ApplyRecord(rec, **it);
  }
  Update();
  return ok;
}

// Stores the layer count, the current index and then the records from the bottom up, each with its
// bitmap, because LayersLoadAll refuses a record without one.
void TImageView::LayersSaveAll(std::vector<uint8_t>& aStream) const {
  TStreamWriter w(aStream);
  w.Put(uint32_t(GetLayersCount()));
  w.Put(int32_t(fLayersCurrent));
  for (const auto& layer : fLayers) PutRecord(w, *layer, true);
}

// Works in two stages: the whole stream is parsed and checked first, and only then is the stack
// rebuilt. Any return of false therefore leaves the layers as they were. A count of 0 is refused
// because the stack must keep at least one layer.
bool TImageView::LayersLoadAll(const uint8_t* aData, size_t aSize) {
  TStreamReader r(aData, aSize);
  uint32_t count = 0;
  int32_t current = 0;
  if (!r.Get(count) || !r.Get(current) || count == 0) return false;
  // Each record takes at least its length and GUID: a count the stream
  // cannot hold is rejected before anything is allocated for it.
  if (count > r.Left() / 20) return false;
  std::vector<std::unique_ptr<TLayerRecord>> recs;
  recs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto rec = std::make_unique<TLayerRecord>();
    const uint8_t* body = nullptr;
    size_t size = 0;
    if (!NextRecord(r, rec->fGUID, body, size) || !ParseRecordBody(body, size, *rec) ||
        !rec->fHasBitmap)
      return false;
    recs.push_back(std::move(rec));
  }
  if (r.Left() != 0 || current < 0 || uint32_t(current) >= count) return false;
  std::vector<std::unique_ptr<TLayer>> layers;
  layers.reserve(count);
  for (auto& rec : recs) {
    // Layers already claimed leave null pointers in the old stack, hence the null test. If two
    // records carry the same GUID, the second finds no match and gets a new layer.
    auto it = std::find_if(fLayers.begin(), fLayers.end(), [&](const std::unique_ptr<TLayer>& l) {
      return l != nullptr && l->GUID == rec->fGUID;
    });
    std::unique_ptr<TLayer> layer;
    if (it != fLayers.end()) {
      // A layer with a known GUID is reused rather than rebuilt, so pointers to it stay valid and
      // it keeps its UserData.
      layer = std::move(*it);
    } else {
      layer = std::make_unique<TLayer>(this, nullptr);
      layer->GUID = rec->fGUID;
    }
    ApplyRecord(*rec, *layer);
    layers.push_back(std::move(layer));
  }
  // Old layers that no record claimed are destroyed here.
  fLayers = std::move(layers);
  // Set directly so that the stored index is kept even for a layer that is not selectable, and so
  // that the notification is sent even when the index has not changed.
  fLayersCurrent = current;
  LayerChanged();
  return true;
}
