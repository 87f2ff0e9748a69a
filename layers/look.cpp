// A look applied to a layer stack, and the drawing of a stack with a look.
#include "layers/look.h"

#include <new>

#include "layers/imageview.h"

TStackLook TStackLook::Of(const TImageView& aStack) {
  TStackLook look;
  for (int i = 0; i < aStack.GetLayersCount(); ++i) {
    const TLayer& l = *aStack.Layers(i);
    look.Layers.push_back({l.Visible, l.Transparency, l.Operation});
  }
  return look;
}

bool RenderStackLook(const TImageView& aStack, const TStackLook& aLook, uint32_t aBackground,
                     TRaster& aOut) {
  aOut.FreeImage();
  const int count = aStack.GetLayersCount();
  if (int(aLook.Layers.size()) != count) return false;
  try {
    // A stand-in stack: copies of the bitmaps (sharing their pixels, so
    // nothing is copied and the originals are only read), the fields the
    // drawing reads from each layer, and the look in place of the layer's
    // own settings. The original stack's layers are read for what no look
    // changes only.
    TImageView view;
    for (int i = 0; i < count; ++i) {
      const TLayer& src = *aStack.Layers(i);
      TLayer* l = view.Layers(0);
      if (i == 0) {
        if (!l->Bitmap->Assign(*src.Bitmap)) return false;
      } else {
        const int n = view.LayersAdd(*src.Bitmap);
        if (n < 0) return false;
        l = view.Layers(n);
      }
      l->PosX = src.PosX;
      l->PosY = src.PosY;
      l->ResizedWidth = src.ResizedWidth;
      l->ResizedHeight = src.ResizedHeight;
      l->Cropped = src.Cropped;
      const TLayerLook& look = aLook.Layers[size_t(i)];
      l->Visible = look.Visible;
      l->Transparency = look.Transparency;
      l->Operation = look.Operation;
    }
    view.MinBitmapSize = aStack.MinBitmapSize;
    view.Background = aBackground;
    // The drawing leaves aOut empty when it cannot allocate the composite.
    view.LayersDrawTo(aOut);
  } catch (const std::bad_alloc&) {
    aOut.FreeImage();
  }
  return !aOut.IsEmpty();
}

bool ComposeOver(std::unique_ptr<TRaster> aBottom, std::unique_ptr<TRaster> aTop,
                 TRenderOperation aOperation, int aTransparency, TRaster& aOut) {
  aOut.FreeImage();
  try {
    TImageView view;
    if (view.GetLayersCount() == 0)
      view.LayersAdd(std::move(aBottom));
    else
      view.Layers(0)->Bitmap = std::move(aBottom);
    const int index = view.LayersAdd(std::move(aTop));
    if (index < 0) return false;
    TLayer* layer = view.Layers(index);
    layer->PosX = 0;
    layer->PosY = 0;
    layer->Operation = aOperation;
    layer->Transparency = aTransparency;
    layer->Visible = true;
    layer->Cropped = true;  // the result keeps the bottom's size, as an imported layer does
    view.Background = 0xFFFFFF;
    view.LayersDrawTo(aOut);
  } catch (const std::bad_alloc&) {
    aOut.FreeImage();
  }
  return !aOut.IsEmpty();
}
