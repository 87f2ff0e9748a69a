// TImageProc: binding, the format pre-check, the two operation frames,
// progress and the undo and redo stores.
#include "proc/imageproc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "layers/imageview.h"

namespace {

// Candidate formats of the pre-check, in the order they are tried; the
// unused tail is pfNull, which sends the walk on to the fallback.
constexpr TPixelFormat kCandidates[kPixelFormatCount][7] = {
    /* pfNull   */ {pfNull, pfNull, pfNull, pfNull, pfNull, pfNull, pfNull},
    /* pf1g     */ {pf8g, pf16g, pf32f, pf24RGB, pfNull, pfNull, pfNull},
    /* pf8p     */ {pf24RGB, pfCMYK, pf48RGB, pfCIELab, pfNull, pfNull, pfNull},
    /* pf8g     */ {pf16g, pf32f, pf24RGB, pfCMYK, pf48RGB, pfNull, pfNull},
    /* pf16g    */ {pf32f, pf8g, pf48RGB, pf24RGB, pfCMYK, pfNull, pfNull},
    /* pf24RGB  */ {pfCMYK, pfCIELab, pf48RGB, pf8p, pf16g, pf8g, pfNull},
    /* pf32f    */ {pf16g, pf8g, pf24RGB, pf48RGB, pfCIELab, pfNull, pfNull},
    /* pfCMYK   */ {pf24RGB, pf48RGB, pfCIELab, pf8g, pfNull, pfNull, pfNull},
    /* pf48RGB  */ {pf24RGB, pfCMYK, pfCIELab, pf16g, pfNull, pfNull, pfNull},
    /* pfCIELab */ {pf24RGB, pfCMYK, pf48RGB, pf8g, pfNull, pfNull, pfNull},
    /* pf32RGB  */ {pf24RGB, pfCMYK, pf48RGB, pf8g, pfNull, pfNull, pfNull},
};

// The set has 16 bits, so a format numbered 16 or higher has no bit in it and is refused before
// the shift.
bool Allowed(TAllowedFormats aSet, TPixelFormat aFormat) {
  return aFormat < 16 && (aSet & AllowFormat(aFormat)) != 0;
}

}  // namespace

// The owner pointer is only tested for null and not kept; attaching a view or raster is a separate
// step.
TImageProc::TImageProc(void* aOwner) : fAutoUndo(aOwner != nullptr) {}

TImageProc::~TImageProc() = default;

void TImageProc::AttachImageView(TImageView* aView) { fImageView = aView; }

// Null switches back to the private raster, so fRaster always points at something. A caller's
// raster is held by bare pointer and must stay alive while it is attached.
void TImageProc::AttachRaster(TRaster* aRaster) {
  fRasterCreated = aRaster == nullptr;
  fRaster = aRaster ? aRaster : &fOwnRaster;
}

// A view without a current layer does not count: the attached or private raster is used instead.
// The answer can change whenever the current layer does, so callers fetch it anew.
TRaster* TImageProc::Raster() {
  if (fImageView && fImageView->CurrentLayer()) return fImageView->Bitmap();
  return fRaster;
}

// ---- frame ---------------------------------------------------------------------

bool TImageProc::CheckBitmapFormat(TAllowedFormats aAllowed) {
  TRaster* r = Raster();
  if (!r) return false;
  const TPixelFormat cur = r->PixelFormat();
  // The empty set passes before any conversion, even for a raster without pixels. The undo code
  // relies on this and calls with 0 just to learn whether there is a bitmap.
  if (aAllowed == 0 || Allowed(aAllowed, cur)) return true;
  if (!fAutoConvertFormat) return false;
  // There is nothing to convert in an image without pixels; an operation
  // that needs another format has nothing to work on.
  if (r->IsEmpty()) return false;
  // A format number beyond the table takes row 0, which is all pfNull, so the walk goes straight
  // to the fallback.
  const TPixelFormat* cand = kCandidates[cur < kPixelFormatCount ? cur : 0];
  for (int i = 0; i < 7; ++i) {
    if (cand[i] == pfNull) break;
    // The first allowed candidate decides, and a failed conversion is returned without trying the
    // next. For example, pf8g with only pfCMYK allowed passes over pf16g, pf32f and pf24RGB and
    // converts to pfCMYK.
    if (Allowed(aAllowed, cand[i])) return r->SetPixelFormat(cand[i]);
  }
  if (cand[6] == pfNull) {
    // The fallback walks the formats from the last down; pfNull itself is
    // never a target, since "converting" to it would throw the image away.
    for (int f = kPixelFormatCount - 1; f >= 1; --f)
      if (Allowed(aAllowed, TPixelFormat(f))) return r->SetPixelFormat(TPixelFormat(f));
  }
  return false;
}

void TImageProc::Update() {
  if (fImageView) {
    fImageView->Update();
    fImageView->ImageChange();
  }
}

// This calls OnProgress directly, past the duplicate check in Progress, so 100 is reported even if
// the operation has already reported it.
void TImageProc::ReportFinish() {
  if (OnProgress) OnProgress(100);
  if (OnFinishWork) OnFinishWork();
}

uint32_t TImageProc::GetBackground() const {
  return fImageView ? fImageView->Background : fBackground;
}

// Only a repeat of the figure just before is dropped, which keeps row loops from flooding the
// callback; order and range are up to the caller.
void TImageProc::Progress(int aPercent) {
  if (aPercent == fLastProgress) return;
  fLastProgress = aPercent;
  if (OnProgress) OnProgress(aPercent);
}

bool TImageProc::BeginDirect(TAllowedFormats aAllowed, const std::string& aCaption) {
  // No percentage equals -1, so the first figure of the new operation always gets through, even if
  // it matches the last one of the previous operation.
  fLastProgress = -1;
  if (!CheckBitmapFormat(aAllowed)) return false;
  // The snapshot comes after the pre-check, so undo brings back the image in the converted format,
  // and a failed check leaves no entry.
  if (fAutoUndo) SaveUndoCaptioned(aCaption, usImage);
  return true;
}

void TImageProc::EndDirect() {
  Update();
  ReportFinish();
}

// The application never makes a selection, so the selection frame always
// works on the whole bitmap in place; its order differs from the direct
// frame: the snapshot is taken before the pre-check may convert the image.
bool TImageProc::BeginImageProcessing(TAllowedFormats aAllowed, const std::string& aCaption) {
  fLastProgress = -1;
  if (fAutoUndo) SaveUndoCaptioned(aCaption, usImage);
  return CheckBitmapFormat(aAllowed);
}

void TImageProc::EndImageProcessing() {
  Update();
  ReportFinish();
}

// ---- undo and redo -----------------------------------------------------------------

bool TImageProc::MakeEntry(TUndoSource aSource, TUndoEntry& aEntry) {
  aEntry.fSource = aSource;
  switch (aSource) {
    case usImage:
      break;
    case usLayer:
    case usFullLayer:
      if (!fImageView) return false;
      fImageView->LayersSaveInfo(aEntry.fStream, aSource == usFullLayer);
      return true;
    case usObjectsAndLayers:
      if (!fImageView) return false;
      fImageView->LayersSaveAll(aEntry.fStream);
      return true;
    default:
      return false;  // the view never selects and holds no objects
  }
  // The raster is used without a null test: SaveTo has already run CheckBitmapFormat(0) for
  // usImage, and a new caller must do the same.
  TRaster* r = Raster();
  if (r->Width() < 2 || r->Height() < 2) return false;
  auto snap = std::make_unique<TRaster>();
  if (!snap->Assign(*r)) return false;
  snap->SetLocation(fUndoLocation);
  // The layer index travels in the snapshot's UndoInfo, and RestoreEntry reads it to find the
  // layer to write to; -1 means no view was attached.
  snap->UndoInfo = fImageView ? fImageView->LayersCurrent() : -1;
  aEntry.fImage = std::move(snap);
  return true;
}

// The oldest entries go first until there is room for one more. A lowered limit takes effect here,
// not when it is set: with 5 entries and a new limit of 3, three are dropped and the new one makes
// 3. The limit must be above 0, which SaveTo ensures.
void TImageProc::PushEntry(std::vector<TUndoEntry>& aStore, TUndoEntry aEntry) {
  while (!aStore.empty() && int(aStore.size()) >= fUndoLimit) aStore.erase(aStore.begin());
  aStore.push_back(std::move(aEntry));
}

void TImageProc::SaveTo(std::vector<TUndoEntry>& aStore, TUndoSource aSource, bool aFireEvent,
                        const std::string* aCaption) {
  // A negative limit is taken as 0: the stores are off.
  if (fUndoLimit <= 0) return;
  if (aSource == usImage && !CheckBitmapFormat(0)) return;
  TUndoEntry entry;
  if (MakeEntry(aSource, entry)) {
    if (aCaption) entry.fCaption = *aCaption;
    PushEntry(aStore, std::move(entry));
  }
  if (aFireEvent && OnSaveUndo) OnSaveUndo(aSource);
}

// True means that the bitmap passed the checks, not that an entry was stored; SaveTo may still
// make none.
bool TImageProc::SaveCaptioned(std::vector<TUndoEntry>& aStore, const std::string& aCaption,
                               TUndoSource aSource, bool aFireEvent) {
  if (!CheckBitmapFormat(0)) return false;
  TRaster* r = Raster();
  if (r->Width() < 2 || r->Height() < 2) return false;
  // The caption goes onto the entry this call makes, never onto an older one
  // when no entry was made (limit 0, or a kind without a stream here).
  SaveTo(aStore, aSource, aFireEvent, &aCaption);
  return true;
}

void TImageProc::SaveUndo(TUndoSource aSource) { SaveTo(fUndoList, aSource, true, nullptr); }

void TImageProc::SaveUndoCaptioned(const std::string& aCaption, TUndoSource aSource) {
  SaveCaptioned(fUndoList, aCaption, aSource, true);
}

// Redo saves do not fire OnSaveUndo, and undo saves leave the redo store as it is.
void TImageProc::SaveRedo(TUndoSource aSource) { SaveTo(fRedoList, aSource, false, nullptr); }

void TImageProc::SaveRedoCaptioned(const std::string& aCaption, TUndoSource aSource) {
  SaveCaptioned(fRedoList, aCaption, aSource, false);
}

void TImageProc::RestoreEntry(const TUndoEntry& aEntry) {
  if (aEntry.fSource == usLayer || aEntry.fSource == usFullLayer ||
      aEntry.fSource == usObjectsAndLayers) {
    if (!fImageView) return;
    const uint8_t* data = aEntry.fStream.data();
    const size_t size = aEntry.fStream.size();
    if (aEntry.fSource == usObjectsAndLayers)
      fImageView->LayersLoadAll(data, size);
    else
      fImageView->LayersLoadInfo(data, size);
    Update();
    return;
  }
  if (aEntry.fSource != usImage || !aEntry.fImage) return;
  const int info = aEntry.fImage->UndoInfo;
  TRaster* target = Raster();
  if (fImageView && info >= 0 && fImageView->GetLayersCount() > 0) {
    // The stack may have shrunk since the save, so the index is clamped: an entry from layer 4
    // with 3 layers left goes to layer 2. It is a position, not an identity, so after a reorder it
    // means whichever layer sits there now.
    TLayer* layer = fImageView->Layers(std::min(info, fImageView->GetLayersCount() - 1));
    if (layer) target = layer->Bitmap.get();
  }
  // The snapshot's UndoInfo is a layer index meant for the store, so the target gets its own value
  // back after the copy.
  const int keepInfo = target->UndoInfo;
  if (target->Assign(*aEntry.fImage)) target->UndoInfo = keepInfo;
  Update();
}

// Restoring does not remove the entry: a second Undo restores the same one until ClearUndo or a
// similar call drops it.
void TImageProc::RestoreAt(std::vector<TUndoEntry>& aStore, int aPosition, bool aAutoRedo) {
  if (!CheckBitmapFormat(0)) return;
  const int count = int(aStore.size());
  if (aPosition < 0 || aPosition >= count) return;
  // Positions count back from the newest while the vector runs oldest first: with 5 entries,
  // position 1 is index 3.
  const int index = count - 1 - aPosition;
  // The redo entry has to be made before the restore overwrites the state it records. It goes to
  // the other store, so the reference into aStore stays valid.
  if (aAutoRedo) SaveRedo(aStore[size_t(index)].fSource);  // aStore is the undo store here
  RestoreEntry(aStore[size_t(index)]);
}

void TImageProc::UndoAt(int aPosition, bool aAutoRedo) {
  RestoreAt(fUndoList, aPosition, aAutoRedo);
}

void TImageProc::RedoAt(int aPosition) { RestoreAt(fRedoList, aPosition, false); }

// Drops the newest entry only, the one Undo would restore; ClearAllUndo empties the store.
void TImageProc::ClearUndo() {
  if (!fUndoList.empty()) fUndoList.pop_back();
}

void TImageProc::ClearRedo() {
  if (!fRedoList.empty()) fRedoList.pop_back();
}

void TImageProc::ClearUndoAt(int aPosition) {
  const int count = int(fUndoList.size());
  if (aPosition < 0 || aPosition >= count) return;
  fUndoList.erase(fUndoList.begin() + (count - 1 - aPosition));
}

void TImageProc::ClearAllUndo() { fUndoList.clear(); }

void TImageProc::ClearAllRedo() { fRedoList.clear(); }

TUndoSource TImageProc::UndoPeekAt(int aPosition) const {
  if (aPosition < 0 || aPosition >= int(fUndoList.size())) return usUnknown;
  // The index is used directly, unlike in UndoCaptions: with 3 entries, UndoPeekAt(2) and
  // UndoCaptions(0) refer to the same one.
  return fUndoList[size_t(aPosition)].fSource;
}

TUndoSource TImageProc::RedoPeekAt(int aPosition) const {
  if (aPosition < 0 || aPosition >= int(fRedoList.size())) return usUnknown;
  return fRedoList[size_t(aPosition)].fSource;
}

std::string TImageProc::UndoCaptions(int aPosition) const {
  const int count = int(fUndoList.size());
  if (aPosition < 0 || aPosition >= count) return "";
  return fUndoList[size_t(count - 1 - aPosition)].fCaption;
}

std::string TImageProc::RedoCaptions(int aPosition) const {
  const int count = int(fRedoList.size());
  if (aPosition < 0 || aPosition >= count) return "";
  return fRedoList[size_t(count - 1 - aPosition)].fCaption;
}

const TUndoEntry* TImageProc::UndoEntryAt(int aPosition) const {
  const int count = int(fUndoList.size());
  if (aPosition < 0 || aPosition >= count) return nullptr;
  // The store keeps ownership, and the pointer holds only until entries are next added or removed.
  return &fUndoList[size_t(count - 1 - aPosition)];
}

// ---- helpers shared by the operations --------------------------------------------------

std::string TImageProc::FormatCaption(const char* aFormat, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, aFormat);
  const int n = vsnprintf(buf, sizeof buf, aFormat, ap);
  va_end(ap);
  if (n < 0) return "";
  // The length n leaves out the terminator, so 255 characters still fit the buffer, while 256 were
  // cut short and need the second pass.
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string s(size_t(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it must be started again before the second
  // reads it.
  va_start(ap, aFormat);
  vsnprintf(s.data(), s.size(), aFormat, ap);
  va_end(ap);
  s.resize(size_t(n));
  return s;
}

void TImageProc::ReplaceImage(TRaster& aTarget, TRaster&& aNew) {
  // The old alpha must be copied before the move below destroys it. If the size changed it no
  // longer fits the pixels and is dropped.
  if (!aNew.HasAlphaChannel() && aTarget.HasAlphaChannel() && aTarget.Width() == aNew.Width() &&
      aTarget.Height() == aNew.Height())
    aNew.SetAlphaChannel(*aTarget.AlphaChannelOrNull());
  // The move replaces the whole target, settings included, so those to be kept are first copied
  // into aNew. A new TRaster field that should survive operations has to be added here.
  aNew.DefaultDitherMethod = aTarget.DefaultDitherMethod;
  aNew.BlackValue = aTarget.BlackValue;
  aNew.WhiteValue = aTarget.WhiteValue;
  aNew.Contrast = aTarget.Contrast;
  aNew.UndoInfo = aTarget.UndoInfo;
  aNew.SetLocation(aTarget.Location());
  aTarget = std::move(aNew);
}
