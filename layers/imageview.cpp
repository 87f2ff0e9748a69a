// TLayer and the layer-stack model of the image view: adding, removing,
// moving, merging and compositing layers, current layer, zoom and events.
#include "layers/imageview.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include "core/parallel.h"
#include "layers/render.h"

namespace {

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

inline uint8_t ClampRound255(double v) {
  const double r = std::nearbyint(v);
  return uint8_t(r <= 0.0 ? 0 : r >= 255.0 ? 255 : int(r));
}

inline int ClampOpacity(int v) { return std::clamp(v, 0, 255); }

// A layer's pixels as the merge reads them: 24-bit, at the layer's display
// size (nearest neighbour when the bitmap has another size), with its alpha
// channel or none. Points at the bitmap itself when nothing needs changing.
struct TMergeSource {
  TRaster fOwned;
  const TRaster* fRGB = nullptr;
  const TRaster* fAlpha = nullptr;  // pf8g of the same size, or null (alpha 255)
  int fX = 0, fY = 0, fW = 0, fH = 0;
  int fOpacity = 255;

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
    for (int x = 0; x < fW; ++x) cols[size_t(x)] = int(int64_t(x) * sw / fW);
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
    fAlpha = fOwned.AlphaChannelOrNull();
    return true;
  }

  bool Contains(int aX, int aY) const {
    return aX >= fX && aX < fX + fW && aY >= fY && aY < fY + fH;
  }
  const uint8_t* Pixel(int aX, int aY) const { return fRGB->ScanLine(aY - fY) + 3 * (aX - fX); }
  int Opacity(int aX, int aY) const {
    const int a = fAlpha != nullptr ? fAlpha->ScanLine(aY - fY)[aX - fX] : 255;
    return std::min(a, fOpacity);
  }
};

}  // namespace

// ---- TLayer ------------------------------------------------------------------

TLayer::TLayer(TImageView* aOwner, std::unique_ptr<TRaster> aTemplate, bool aJustAssign)
    : fOwner(aOwner), GUID(NewGUID()) {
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
  if (UserDataLen > 0) std::free(UserData);
}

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

void TLayer::SetRotate(double aDegrees) {
  fRotate = std::fmod(aDegrees, 360.0) == 0.0 ? 0.0 : aDegrees;
}

// ---- TImageView: layers ----------------------------------------------------------

TImageView::TImageView() {
  fLayers.push_back(std::make_unique<TLayer>(this, nullptr));
  fLayers[0]->VisibleBox = false;
  fLayers[0]->Locked = true;
  fLayersCurrent = 0;
}

TImageView::~TImageView() = default;

TLayer* TImageView::Layers(int aIndex) {
  return aIndex >= 0 && aIndex < GetLayersCount() ? fLayers[size_t(aIndex)].get() : nullptr;
}

const TLayer* TImageView::Layers(int aIndex) const {
  return aIndex >= 0 && aIndex < GetLayersCount() ? fLayers[size_t(aIndex)].get() : nullptr;
}

void TImageView::LayerChanged() {
  if (OnLayerChange) OnLayerChange();
  Update();
}

void TImageView::SetLayersCurrent(int aIndex) {
  if (aIndex < 0 || aIndex >= GetLayersCount() || aIndex == fLayersCurrent) return;
  // The working bitmap is the layer's own, so there is nothing to write
  // back, and there is never a selection to save or restore.
  int v = aIndex;
  while (LayersSkipNonSelectable && v > 0 && !fLayers[size_t(v)]->Selectable) --v;
  fLayersCurrent = v;
  LayerChanged();
}

void TImageView::ClearBitmap(TRaster& aBitmap) const {
  aBitmap.Fill(Background);
  aBitmap.RemoveAlphaChannel();
}

int TImageView::AppendLayer(std::unique_ptr<TLayer> aLayer) {
  fLayers.push_back(std::move(aLayer));
  const int n = GetLayersCount() - 1;
  SetLayersCurrent(n);
  return n;
}

int TImageView::LayersAdd() {
  const TRaster& cur = *CurrentLayer()->Bitmap;
  auto layer = std::make_unique<TLayer>(this, &cur);
  if (!cur.IsEmpty() && layer->Bitmap->IsEmpty()) return -1;  // allocation refused
  const int n = AppendLayer(std::move(layer));
  ClearBitmap(*fLayers[size_t(n)]->Bitmap);
  return n;
}

int TImageView::LayersAdd(int aWidth, int aHeight, TPixelFormat aFormat) {
  auto bitmap = std::make_unique<TRaster>();
  if (!bitmap->Allocate(aWidth, aHeight, aFormat)) return -1;
  return AppendLayer(std::make_unique<TLayer>(this, std::move(bitmap), true));
}

int TImageView::LayersAdd(std::unique_ptr<TRaster> aBitmap) {
  if (aBitmap == nullptr) aBitmap = std::make_unique<TRaster>();
  return AppendLayer(std::make_unique<TLayer>(this, std::move(aBitmap), true));
}

int TImageView::LayersAdd(const TRaster& aBitmap) {
  auto copy = std::make_unique<TRaster>();
  if (!copy->Assign(aBitmap)) return -1;
  return LayersAdd(std::move(copy));
}

int TImageView::LayersInsert(int aPosition) {
  if (aPosition < 0 || aPosition > GetLayersCount()) return -1;
  int p = aPosition;
  if (p < GetLayersCount() && p > 0 && fLayers[size_t(p)]->IsMask) --p;  // keep a mask on its layer
  const TRaster& cur = *CurrentLayer()->Bitmap;
  auto layer = std::make_unique<TLayer>(this, &cur);
  if (!cur.IsEmpty() && layer->Bitmap->IsEmpty()) return -1;
  fLayers.insert(fLayers.begin() + p, std::move(layer));
  fLayersCurrent = p;
  LayerChanged();
  return p;
}

int TImageView::BlockSize(int aIndex) const {
  const int next = aIndex + 1;
  return next < GetLayersCount() && fLayers[size_t(next)]->IsMask ? 2 : 1;
}

void TImageView::LayersRemove(int aIndex) {
  const int count = GetLayersCount();
  if (count < 2 || aIndex < 0 || aIndex >= count) return;
  const int k = BlockSize(aIndex);
  if (count - k < 1) return;  // never empty the stack
  fLayers.erase(fLayers.begin() + aIndex, fLayers.begin() + aIndex + k);
  const int old = fLayersCurrent;
  if (old >= aIndex && old < aIndex + k)
    fLayersCurrent = std::min(aIndex, GetLayersCount() - 1);
  else if (old >= aIndex + k)
    fLayersCurrent = old - k;
  LayerChanged();
}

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
  const TLayer* current = CurrentLayer();
  const int k = BlockSize(aCurIndex);
  std::vector<std::unique_ptr<TLayer>> block;
  for (int i = 0; i < k; ++i) block.push_back(std::move(fLayers[size_t(aCurIndex + i)]));
  fLayers.erase(fLayers.begin() + aCurIndex, fLayers.begin() + aCurIndex + k);
  const int at = std::min(aNewIndex, GetLayersCount());
  fLayers.insert(fLayers.begin() + at, std::make_move_iterator(block.begin()),
                 std::make_move_iterator(block.end()));
  for (int i = 0; i < GetLayersCount(); ++i)
    if (fLayers[size_t(i)].get() == current) fLayersCurrent = i;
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
  layer->PosX = src.PosX;
  layer->PosY = src.PosY;
  return AppendLayer(std::move(layer));
}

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
  const int shiftY = -std::min({0, lower.PosY, upper.PosY});
  a.fX = lower.PosX + shiftX;
  a.fY = lower.PosY + shiftY;
  b.fX = upper.PosX + shiftX;
  b.fY = upper.PosY + shiftY;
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
  TRaster* alpha = result.AlphaChannel();
  if (alpha == nullptr || alpha->Width() != w) return false;
  const TRGB bg = RGBOf(Background);
  const TBlendRowFn blend = BlendRowFor(upper.Operation);
  std::atomic<bool> allOpaque{true};

  // Rows in ranges, each with its own scratch row for the blended overlap.
  ParallelFor(0, h, RowGrain(result.RowBytes()), [&](int y0, int y1) {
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
          const double n = (1 - a2) * a1;
          const double A = a2 + n;
          for (int c = 0; c < 3; ++c)
            p[c] = A != 0 ? ClampRound255((bp[c] * a2 + lp[c] * n) / A) : bp[c];
          out = ClampRound255(A * 255);
        } else if (inA || inB) {
          const TMergeSource& s = inA ? a : b;
          const uint8_t* sp = s.Pixel(x, y);
          p[0] = sp[0];
          p[1] = sp[1];
          p[2] = sp[2];
          out = s.Opacity(x, y);
        } else {
          p[0] = bg.b;
          p[1] = bg.g;
          p[2] = bg.r;
          out = 0;
        }
        da[x] = uint8_t(out);
        opaque = opaque && out == 255;
      }
    }
    if (!opaque) allOpaque.store(false, std::memory_order_relaxed);
  });
  if (allOpaque)
    result.RemoveAlphaChannel();
  else
    alpha->SyncFull();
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
  auto merged = std::make_unique<TLayer>(this, nullptr);
  if (!MergeInto(lo, up, *merged->Bitmap)) return;  // nothing changes on failure
  const TLayer& lower = *fLayers[size_t(lo)];
  const TLayer& upper = *fLayers[size_t(up)];
  if (lo > 0) {
    merged->PosX = std::min(lower.PosX, upper.PosX);
    merged->PosY = std::min(lower.PosY, upper.PosY);
  }
  merged->Locked = lower.Locked;
  merged->VisibleBox = lower.VisibleBox;
  merged->Selectable = lower.Selectable;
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
  if (!DrawTo(*flat)) return;  // the stack stays as it was
  LayersClear();
  fLayers[0]->Bitmap = std::move(flat);
  Update();
}

bool TImageView::DrawTo(TRaster& aDestination) const {
  const TLayer& l0 = *fLayers[0];
  int64_t right = int64_t(l0.PosX) + l0.Width(), bottom = int64_t(l0.PosY) + l0.Height();
  int64_t dx = 0, dy = 0;
  for (const auto& l : fLayers) {
    if (l->Cropped) continue;
    right = std::max(right, int64_t(l->PosX) + l->Width());
    bottom = std::max(bottom, int64_t(l->PosY) + l->Height());
    if (l->PosX < 0) dx = std::max(dx, -int64_t(l->PosX));
    if (l->PosY < 0) dy = std::max(dy, -int64_t(l->PosY));
  }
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
  const int64_t cx0 = int64_t(aOriginX) + l0.PosX, cy0 = int64_t(aOriginY) + l0.PosY;
  const int64_t cx1 = cx0 + l0.Width(), cy1 = cy0 + l0.Height();
  for (const auto& lp : fLayers) {
    const TLayer& l = *lp;
    const TRaster& bm = *l.Bitmap;
    if (!l.Visible || bm.IsEmpty()) continue;
    if (bm.Width() < MinBitmapSize && bm.Height() < MinBitmapSize) continue;
    int64_t x = int64_t(aOriginX) + l.PosX, y = int64_t(aOriginY) + l.PosY;
    int64_t w = l.Width(), h = l.Height();
    int64_t sx = 0, sy = 0, sw = bm.Width(), sh = bm.Height();
    if (l.Cropped) {
      // Clip to layer 0's rectangle, cutting the source in proportion.
      const int64_t nx0 = std::max(x, cx0), ny0 = std::max(y, cy0);
      const int64_t nx1 = std::min(x + w, cx1), ny1 = std::min(y + h, cy1);
      if (nx1 <= nx0 || ny1 <= ny0) continue;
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
    for (const TRenderPlan& plan : plans) plan.Draw(aDestination, plan.FirstRow(), plan.EndRow());
    return;
  }
  ParallelFor(0, aDestination.Height(), RowGrain(aDestination.RowBytes()), [&](int y0, int y1) {
    for (const TRenderPlan& plan : plans) plan.Draw(aDestination, y0, y1);
  });
}

// ---- zoom and notifications -----------------------------------------------------

void TImageView::SetZoom(double aZoom) {
  if (!(aZoom > 0)) return;
  fZoom = aZoom;
  Update();
}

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
