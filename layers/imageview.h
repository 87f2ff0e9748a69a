// TLayer and the image view model: the layer stack, the current layer,
// background, zoom and what the controller asks of the on-screen view.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/raster.h"
#include "layers/blend.h"

class TImageView;

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  constexpr bool operator==(const TRect&) const = default;
};

struct TLayerMagnify {
  bool Enabled = false;
  double Rate = 2.0;
  TRect Style;
};

struct TLayerDrawingInfo {
  int XDst = 0, YDst = 0, WidthDst = 0, HeightDst = 0;
  int XSrc = 0, YSrc = 0, WidthSrc = 0, HeightSrc = 0;
};

using TLayerGUID = std::array<uint8_t, 16>;

class TLayer {
 public:
  // A new GUID; with aJustAssign the layer takes aTemplate itself (owned);
  // else a new empty raster that, when aTemplate is given, has its width,
  // height, pixel format and location (pixels undefined). Then SetDefaults.
  TLayer(TImageView* aOwner, std::unique_ptr<TRaster> aTemplate, bool aJustAssign);
  TLayer(TImageView* aOwner, const TRaster* aTemplate);
  ~TLayer();
  TLayer(const TLayer&) = delete;
  TLayer& operator=(const TLayer&) = delete;

  void SetDefaults();
  // Copies the resize values, bitmap contents, Visible, VisibleBox,
  // Selectable, Transparency, PosX, PosY, ClientAreaBox, Cropped, Locked,
  // Magnify, Operation, UserData, resample settings, Name, IsMask, DrawOuter.
  void Assign(const TLayer& aSource);

  int Width() const { return ResizedWidth != 0 ? ResizedWidth : Bitmap->Width(); }
  int Height() const { return ResizedHeight != 0 ? ResizedHeight : Bitmap->Height(); }
  double Rotate() const { return fRotate; }
  void SetRotate(double aDegrees);  // a whole multiple of 360 is stored as 0

  int ResizedWidth = 0;
  int ResizedHeight = 0;
  double fRotate = 0;
  std::unique_ptr<TRaster> fCachedLayerMask;
  TImageView* fOwner = nullptr;
  std::unique_ptr<TRaster> Bitmap;  // never null
  bool Visible = true;
  bool VisibleBox = true;
  int Transparency = 255;
  int PosX = 0, PosY = 0;
  TRect ClientAreaBox;
  bool Cropped = false;
  bool Locked = false;
  bool Selectable = true;
  TLayerMagnify Magnify;
  TRenderOperation Operation = blNormal;
  void* UserData = nullptr;
  int UserDataLen = 0;  // > 0: UserData was malloc'ed and is freed with the layer
  bool FreeBitmapOnDestroy = true;
  int ResampleFilter = 0;
  bool UseResampleFilter = false;
  std::string Name;
  bool IsMask = false;
  TLayerDrawingInfo DrawingInfo;
  bool DrawOuter = false;
  TLayerGUID GUID{};
  double RotateCenterX = 0.5, RotateCenterY = 0.5;
};

enum TViewScrollBars : uint8_t { ssNone, ssBoth };
enum TViewBackgroundStyle : uint8_t { iebsSolid, iebsSoftShadow };

// The model half of the image view. The on-screen half (painting, scroll
// bars, wheel) belongs to the front end, which reads this model and calls
// SetClientSize when its widget is resized.
class TImageView {
 public:
  TImageView();
  ~TImageView();
  TImageView(const TImageView&) = delete;
  TImageView& operator=(const TImageView&) = delete;

  // ---- layers ------------------------------------------------------------
  int GetLayersCount() const { return int(fLayers.size()); }
  TLayer* Layers(int aIndex);  // null when out of range
  const TLayer* Layers(int aIndex) const;
  TLayer* CurrentLayer() { return Layers(fLayersCurrent); }
  int LayersCurrent() const { return fLayersCurrent; }
  void SetLayersCurrent(int aIndex);  // ignored when out of range or already current
  // The working bitmap: the current layer's bitmap.
  TRaster* Bitmap() { return CurrentLayer()->Bitmap.get(); }

  // The LayersAdd variants append a layer, make it current and return its
  // index; -1 (and nothing added) when its bitmap cannot be allocated.
  int LayersAdd();  // blank copy of current size/format
  int LayersAdd(int aWidth, int aHeight, TPixelFormat aFormat);
  int LayersAdd(std::unique_ptr<TRaster> aBitmap);  // takes ownership
  int LayersAdd(const TRaster& aBitmap);            // copies
  // A layer of the current bitmap's size and format (pixels undefined) at
  // 0..count; becomes current. -1 when out of range or not allocated.
  int LayersInsert(int aPosition);
  // Removes the layer and the mask layer directly above it, never the last
  // layer. The same layer stays current when it survives: its index drops
  // by the number of layers removed below it (two when a mask went along);
  // a removed current layer hands over to min(aIndex, new count - 1).
  void LayersRemove(int aIndex);
  void LayersClear();
  void LayersMove(int aCurIndex, int aNewIndex);  // ignored when an index is out of range
  // Exact copy of the current layer (pixels, format, alpha, position) at the
  // top, made current; -1 when out of memory (nothing changes).
  int LayersCreateFromSelection();
  // Merges two distinct layers into aDestination (24-bit, alpha channel
  // kept only when some value is below 255). Bad or equal indices, or an
  // allocation failure, leave aDestination and the stack as they were.
  void LayersMergeTo(int aLayer0, int aLayer1, TRaster& aDestination);
  void LayersMerge(int aLayer0, int aLayer1, bool aRemoveUpperLayer = true);
  void LayersMergeAll();
  // Composite of the whole stack into aDestination (resized as needed).
  void LayersDrawTo(TRaster& aDestination);

  // Draws the visible stack at 100 % onto aDestination (which must already
  // have the composite's size, as LayersDrawTo makes it); used by
  // LayersDrawTo and by the front end's painting.
  void DrawLayers(TRaster& aDestination, int aOriginX, int aOriginY) const;

  // ---- layer records (the undo streams of the stack) --------------------------
  // Appends one record per layer, bottom first: its length (4 bytes, the
  // bytes that follow it), the layer's 16-byte GUID, the layer information
  // (sizes, rotation, visibility, opacity, position, boxes, flags, magnify,
  // operation, resample settings, name, mask flag, drawing info, rotation
  // centre) and a flag byte that says whether the layer's bitmap follows.
  // The current layer's record holds its bitmap when aCurrentBitmap is set.
  // UserData is a caller's pointer and is not recorded.
  void LayersSaveInfo(std::vector<uint8_t>& aStream, bool aCurrentBitmap) const;
  // Loads each record into the layer with the same GUID (and its bitmap when
  // the record holds one); records whose layer no longer exists are skipped
  // by their length. The stack's order and current layer stay as they are.
  // False at a malformed record: the records before it are loaded.
  bool LayersLoadInfo(const uint8_t* aData, size_t aSize);
  // The whole stack: the layer count, the current index, then every layer's
  // record with its bitmap.
  void LayersSaveAll(std::vector<uint8_t>& aStream) const;
  // Rebuilds the stack from LayersSaveAll's stream: the layers in the saved
  // order with their GUIDs, information and bitmaps, and the saved current
  // layer. A layer that still exists keeps its object (and UserData); the
  // others are made anew, and layers not in the stream are removed. False
  // (and nothing changed) when the stream is malformed or holds no layer.
  bool LayersLoadAll(const uint8_t* aData, size_t aSize);

  // ---- view settings -------------------------------------------------------
  uint32_t Background = 0x808080;  // 0x00RRGGBB
  TViewBackgroundStyle BackgroundStyle = iebsSolid;
  TViewScrollBars ScrollBars = ssNone;
  bool Enabled = true;
  bool LayersSync = true;
  bool LayersAutoUndo = false;
  bool LayersSkipNonSelectable = true;  // non-selectable layers skip to the next lower one
  int SelectionMaskDepth = 1;
  int SelectionIntensity = 255;
  int MinBitmapSize = 1;                       // a layer is drawn when at least this wide or high
  bool HasSelection() const { return false; }  // the application never selects

  // ---- zoom ---------------------------------------------------------------
  double Zoom() const { return fZoom; }
  void SetZoom(double aZoom);  // a value <= 0 is ignored
  void Fit();                  // zoom so that the image fits the client area
  void SetClientSize(int aWidth, int aHeight);
  int ClientWidth() const { return fClientWidth; }
  int ClientHeight() const { return fClientHeight; }

  // ---- resolution of the picture (set by loading) ---------------------------
  int DpiX = 300, DpiY = 300;
  void SetDPI(int aDpiX, int aDpiY) {
    DpiX = aDpiX;
    DpiY = aDpiY;
  }

  // ---- notifications --------------------------------------------------------
  void Update();       // repaint request: fires OnUpdate
  void ImageChange();  // the picture changed: Update, then OnImageChange
  std::function<void()> OnUpdate;
  std::function<void()> OnImageChange;
  std::function<void()> OnLayerChange;  // current layer changed
  std::function<void(double)> OnZoom;   // before a wheel/mouse zoom applies
  std::function<void(int)> OnProgress;  // forwarded by proc and io
  std::function<void()> OnFinishWork;

 private:
  void LayerChanged();                       // OnLayerChange, then Update
  void ClearBitmap(TRaster& aBitmap) const;  // fill with Background, drop alpha
  int AppendLayer(std::unique_ptr<TLayer> aLayer);
  int BlockSize(int aIndex) const;  // 2 when a mask layer sits above
  bool MergeInto(int aLayer0, int aLayer1, TRaster& aDestination) const;
  bool DrawTo(TRaster& aDestination) const;

  std::vector<std::unique_ptr<TLayer>> fLayers;
  int fLayersCurrent = 0;
  double fZoom = 100.0;
  int fClientWidth = 642, fClientHeight = 400;
};
