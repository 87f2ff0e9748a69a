// The window platform without a window.
#include "app/headless.h"

#include <utility>

#include "io/imageio.h"

// Each dialog records its request, then answers from a preset path; an empty preset returns false
// and leaves the caller's path untouched. The other calls here only count or store what they are
// given.
bool THeadlessPlatform::OpenDialog(const std::string& aFilter, std::string& aPath) {
  LastOpenFilter = aFilter;
  if (NextOpenPath.empty()) return false;
  aPath = NextOpenPath;
  if (!KeepOpenPath) NextOpenPath.clear();
  return true;
}

bool THeadlessPlatform::SaveDialog(const std::string& aFilter, const std::string& aDefaultExt,
                                   std::string& aPath, TIOParams& aParams) {
  LastSaveFilter = aFilter;
  LastSaveDefaultExt = aDefaultExt;
  if (NextSavePath.empty()) return false;
  // The member is emptied before the callback runs, so a callback may set it again for the
  // following save. A cancelled save returns earlier and leaves it pending.
  if (NextSaveOptions) std::exchange(NextSaveOptions, nullptr)(aParams);
  aPath = NextSavePath;
  if (!KeepSavePath) NextSavePath.clear();
  return true;
}

void THeadlessPlatform::PrintPreview(const TRaster& aImage, const std::string& aJobName,
                                     const std::string& aCaption) {
  ++PrintPreviewCount;
  Printed.Assign(aImage);
  PrintJobName = aJobName;
  PrintCaption = aCaption;
}

void THeadlessPlatform::SetBusyCursor(bool aBusy) {
  BusyDepth += aBusy ? 1 : -1;
  if (aBusy) ++BusyOnCount;
}

void THeadlessPlatform::SetWindowBounds(int aLeft, int aTop, int aWidth, int aHeight) {
  BoundsSet = true;
  Placement.Normal = {aLeft, aTop, aLeft + aWidth, aTop + aHeight};
}
