// TImageProc: every image operation on the current bitmap, run through the
// operation frame (format pre-check, undo snapshot, work, update, finish),
// and the undo and redo stores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/raster.h"
#include "proc/resample.h"

class TImageView;

// Bit n stands for pixel format n; the empty set admits every format.
using TAllowedFormats = uint16_t;
constexpr TAllowedFormats AllowFormat(TPixelFormat aFormat) {
  return TAllowedFormats(1u << aFormat);
}

enum TUndoSource : uint8_t {
  usUnknown = 0,
  usImage,
  usSelection,
  usObject,
  usLayer,
  usFullLayer,
  usObjectsAndLayers,
};
enum TThreshMode : uint8_t { tmMean = 0, tmMedian, tmMeanMinMax };
enum TAntialiasMode : uint8_t { aaFast = 0, aaBilinear };
enum TFlipDir : uint8_t { fdHorizontal = 0, fdVertical };

struct TUndoEntry {
  TUndoSource fSource = usUnknown;
  std::string fCaption;
  std::unique_ptr<TRaster> fImage;  // usImage: the snapshot (UndoInfo = layer index or -1)
  std::vector<uint8_t> fStream;     // other kinds: their saved stream
};

class TImageProc {
 public:
  // With an owner (any non-null pointer, the view in the application) the
  // automatic undo is on.
  explicit TImageProc(void* aOwner = nullptr);
  ~TImageProc();
  TImageProc(const TImageProc&) = delete;
  TImageProc& operator=(const TImageProc&) = delete;

  // ---- binding -------------------------------------------------------------
  // Operations act on the attached view's working bitmap (its current
  // layer), else on the attached raster, else on a private empty raster.
  void AttachImageView(TImageView* aView);
  void AttachRaster(TRaster* aRaster);  // not owned
  TRaster* Raster();                    // the bitmap operations change now
  TImageView* ImageView() const { return fImageView; }

  bool fAutoUndo = false;
  bool fAutoConvertFormat = true;
  TRasterLocation fUndoLocation = loFile;
  uint32_t fBackground = 0;             // 0x00RRGGBB, used when no view is attached
  std::function<void(int)> OnProgress;  // percent 0..100
  std::function<void()> OnFinishWork;
  std::function<void(TUndoSource)> OnSaveUndo;

  // ---- frame -----------------------------------------------------------------
  // True when the bitmap's format is in aAllowed (the empty set admits every
  // format), else converts it to the first of its candidate formats that is
  // allowed, or from the last format down when the candidates run out. An
  // empty raster fails the check when a conversion would be needed (there is
  // nothing to convert), and pfNull is never a target: converting to it
  // would throw the image away.
  bool CheckBitmapFormat(TAllowedFormats aAllowed);
  void Update();
  void ReportFinish();
  uint32_t GetBackground() const;  // the view's background, else fBackground

  // ---- undo and redo -----------------------------------------------------------
  // An entry of aSource: usImage a copy of the bitmap (UndoInfo = the current
  // layer or -1); usLayer the records of every layer (information only),
  // usFullLayer the same with the current layer's bitmap, usObjectsAndLayers
  // the whole stack (order, current layer, every bitmap). The stack kinds
  // need an attached view, and usSelection and usObject make no entry here;
  // SaveUndo fires OnSaveUndo all the same, except with the stores off
  // (limit <= 0) or a failed pre-check of an usImage save. The captioned
  // saves do nothing at all, of any kind, while the current bitmap is
  // narrower or lower than 2 pixels.
  // Undo of a record restores the layer with the same identifier (records of
  // removed layers are skipped; order and current layer stay); undo of the
  // whole stack rebuilds it. Redo is the same from the redo store.
  // Captions of the operations are printf-formatted, %f with six decimals
  // ("Blur 2.000000").
  void SaveUndo(TUndoSource aSource = usImage);
  void SaveUndoCaptioned(const std::string& aCaption, TUndoSource aSource = usImage);
  void SaveRedo(TUndoSource aSource = usImage);
  void SaveRedoCaptioned(const std::string& aCaption, TUndoSource aSource = usImage);
  void Undo(bool aAutoRedo = false) { UndoAt(0, aAutoRedo); }
  void UndoAt(int aPosition, bool aAutoRedo = false);
  void Redo() { RedoAt(0); }
  void RedoAt(int aPosition);
  void ClearUndo();
  void ClearRedo();
  void ClearUndoAt(int aPosition);
  void ClearAllUndo();
  void ClearAllRedo();
  void SetUndoLimit(int aLimit) { fUndoLimit = aLimit; }
  int GetUndoLimit() const { return fUndoLimit; }
  bool GetCanUndo() const { return !fUndoList.empty(); }
  bool GetCanRedo() const { return !fRedoList.empty(); }
  int GetUndoCount() const { return int(fUndoList.size()); }
  int GetRedoCount() const { return int(fRedoList.size()); }
  TUndoSource UndoPeekAt(int aPosition) const;  // list index from the oldest; 0 when out of range
  TUndoSource RedoPeekAt(int aPosition) const;
  std::string UndoCaptions(int aPosition) const;  // places back from the newest; "" out of range
  std::string RedoCaptions(int aPosition) const;
  const TUndoEntry* UndoEntryAt(int aPosition) const;  // places back from the newest, or null

  // ---- thresholding --------------------------------------------------------------
  void ConvertToBWThreshold(int aThreshold = -1);
  void ConvertToBWLocalThreshold(int aWinSize, TThreshMode aMode, int aOffset);

  // ---- tone and colour ------------------------------------------------------------
  void AdjustBrightnessContrastSaturation(int aBrightness, int aContrast, int aSaturation);
  void Contrast(double aAmount);
  void AutoEnhance(double aGamma, int aSaturation);

  // ---- blur and noise ----------------------------------------------------------------
  void Blur(double aRadius);
  void RemoveNoise(int aIterations, bool aInvert);

  // ---- colour reduction ---------------------------------------------------------------
  void ConvertTo(int aNumColors, TDitherMethod aDitherMethod);
  void ConvertTo24Bit();

  // ---- geometry ------------------------------------------------------------------------
  // Positive angles turn counter-clockwise.
  void Rotate(double aAngle, TAntialiasMode aAntialias, uint32_t aBackground);
  void Flip(TFlipDir aDirection);
  // A new size, every pixel resampled with aFilter (ResampleRaster of
  // proc/resample.h: pf8g, pf24RGB and pf32RGB as they are, other formats
  // converted first, alpha too). The undo entry holds the bitmap as it was.
  // False with the reason in *aError when the size is refused (outside
  // 1..kMaxResampleSize, above fMaxPixels: no undo entry, the bitmap
  // untouched) or the memory runs out (the bitmap keeps its size and
  // pixels, in the format the pre-check may have given it).
  bool Resample(int aWidth, int aHeight, TResampleFilter aFilter = rfAuto,
                std::string* aError = nullptr);
  // The most pixels Resample may make (0: no limit but the pixel-buffer cap).
  uint64_t fMaxPixels = 0;

 private:
  bool BeginImageProcessing(TAllowedFormats aAllowed, const std::string& aCaption);
  void EndImageProcessing();
  bool BeginDirect(TAllowedFormats aAllowed, const std::string& aCaption);
  void EndDirect();
  // Reports aPercent through OnProgress when it differs from the last
  // figure of this operation (the frames reset it).
  void Progress(int aPercent);
  // Runs aBody(y0, y1, rowDone) over the rows [0, aRows), split over the
  // thread budget by ParallelFor with aGrain, and reports Progress(
  // aPercent(n)) for n rows done. Run as one range on this thread (a small
  // picture, a budget of one) the body calls rowDone(y) after each row y
  // and the figures come row by row; split, rowDone does nothing and the
  // figures come after each range this thread finishes, still rising.
  template <class TBody, class TPercent>
  void ForRows(int aRows, int aGrain, TBody&& aBody, TPercent&& aPercent) {
    if (aRows <= 0) return;
    if (aRows <= aGrain || ThreadBudget() <= 1) {
      aBody(0, aRows, [&](int y) { Progress(aPercent(y + 1)); });
      return;
    }
    ParallelFor(
        0, aRows, aGrain, [&](int y0, int y1) { aBody(y0, y1, [](int) {}); },
        [&](int n) { Progress(aPercent(n)); });
  }
  void PushEntry(std::vector<TUndoEntry>& aStore, TUndoEntry aEntry);
  void RestoreEntry(const TUndoEntry& aEntry);
  // Builds an entry of aSource for one of the stores; false when none is made.
  bool MakeEntry(TUndoSource aSource, TUndoEntry& aEntry);
  bool SaveCaptioned(std::vector<TUndoEntry>& aStore, const std::string& aCaption,
                     TUndoSource aSource, bool aFireEvent);
  void SaveTo(std::vector<TUndoEntry>& aStore, TUndoSource aSource, bool aFireEvent,
              const std::string* aCaption);
  void RestoreAt(std::vector<TUndoEntry>& aStore, int aPosition, bool aAutoRedo);
  // printf-style caption text.
  static std::string FormatCaption(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
  // aTarget takes aNew's pixels; aTarget's alpha channel is kept when aNew
  // has none of its own and the sizes agree, and so are its other fields.
  static void ReplaceImage(TRaster& aTarget, TRaster&& aNew);

  TRaster fOwnRaster;
  TRaster* fRaster = &fOwnRaster;
  bool fRasterCreated = true;
  TImageView* fImageView = nullptr;
  std::vector<TUndoEntry> fUndoList;  // oldest first
  std::vector<TUndoEntry> fRedoList;
  int fUndoLimit = 1;
  int fLastProgress = -1;
};
