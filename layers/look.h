// A look applied to a layer stack: what a look sets on each layer (whether
// it is drawn, its opacity, its blend operation) as a value of its own, and
// the drawing of a stack's bitmaps with such a look. A look kept apart from
// the stack lets the same bitmaps be drawn with several looks, on several
// threads, while the stack's own layers go on to the next look.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "layers/blend.h"

class TImageView;
class TRaster;

// What a look sets on one layer.
struct TLayerLook {
  bool Visible = true;
  int Transparency = 255;  // 0 (invisible) .. 255 (opaque)
  TRenderOperation Operation = blNormal;
  bool operator==(const TLayerLook&) const = default;
};

// A look of a whole stack: one entry per layer, index = layer index.
struct TStackLook {
  std::vector<TLayerLook> Layers;
  // The settings aStack's layers have now.
  static TStackLook Of(const TImageView& aStack);
  bool operator==(const TStackLook&) const = default;
};

// Draws aStack as LayersDrawTo draws it into an empty picture, with every
// layer's Visible, Transparency and Operation taken from aLook instead of
// the layer: aOut becomes the 24-bit composite over aBackground (0x00RRGGBB),
// sized as LayersDrawTo sizes it. Of aStack it reads only the layers'
// bitmaps, places (PosX, PosY), display sizes (ResizedWidth, ResizedHeight),
// Cropped and the view's MinBitmapSize, and it changes nothing there; so
// several threads may draw one stack at once while another thread changes
// the look settings of its layers (not their bitmaps, places or number).
// False, with aOut empty, when aLook does not hold one entry per layer,
// when the composite has no size or when memory runs out.
bool RenderStackLook(const TImageView& aStack, const TStackLook& aLook, uint32_t aBackground,
                     TRaster& aOut);

// aTop over aBottom as a two-layer stack drawn over white, as Save draws a
// document: aTop at the origin with blend aOperation and opacity
// aTransparency (0..255), cropped to aBottom, so that aOut has aBottom's
// size. False, with aOut empty, when memory runs out.
bool ComposeOver(std::unique_ptr<TRaster> aBottom, std::unique_ptr<TRaster> aTop,
                 TRenderOperation aOperation, int aTransparency, TRaster& aOut);
