// --resize and --filter: the options and the resampling right after a load.
#include "cli/resize.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>

#include "app/Unit1.h"
#include "cli/cli.h"
#include "io/imageio.h"
#include "proc/imageproc.h"
#include "proc/resample.h"

namespace qbcli {

// Both options keep their text in aOptions, which must outlive the parsing of aSub. A check
// accepts a value by returning an empty string; its parsed g or f is dropped, so ResizedSize and
// ResizeLoaded parse the text again.
void AddResizeOptions(CLI::App& aSub, TResizeOptions& aOptions) {
  aSub.add_option("--resize", aOptions.Geometry,
                  "Resample the picture right after reading it: 50% (or 50%x25%), WxH (fit "
                  "inside, aspect kept), W or Wx (width), xH (height), WxH! (exactly); > after "
                  "it only shrinks, < only enlarges")
      ->type_name("GEOMETRY")
      ->check([](const std::string& aValue) -> std::string {
        TGeometry g;
        std::string error;
        return ParseGeometry(aValue, g, error) ? "" : error;
      });
  aSub.add_option("--filter", aOptions.Filter,
                  std::string("Filter of --resize: ") + ResampleFilterList() +
                      " (default auto: box where a side shrinks, lanczos3 where it grows)")
      ->type_name("NAME")
      ->default_str("auto")
      ->check([](const std::string& aValue) -> std::string {
        TResampleFilter f;
        if (ParseResampleFilter(aValue, f)) return "";
        return "no filter '" + aValue + "' (give " + ResampleFilterList() + ")";
      });
}

void ResizedSize(const TResizeOptions& aOptions, uint64_t& aWidth, uint64_t& aHeight) {
  TGeometry g;
  std::string error;
  // GeometrySize takes int, so a zero side or one above INT32_MAX leaves both arguments as they
  // were, as does a missing or unparsable geometry.
  if (aOptions.Geometry.empty() || !ParseGeometry(aOptions.Geometry, g, error) || aWidth == 0 ||
      aHeight == 0 || aWidth > uint64_t(INT32_MAX) || aHeight > uint64_t(INT32_MAX))
    return;
  int w = 0, h = 0;
  GeometrySize(g, int(aWidth), int(aHeight), w, h);
  // Both sides change together or not at all: 50% turns 4000 x 3000 into 2000 x 1500.
  if (w > 0 && h > 0) aWidth = uint64_t(w), aHeight = uint64_t(h);
}

bool ResizeLoaded(const TResizeOptions& aOptions, TImageProc& aProc, const std::string& aFile,
                  std::string& aError) {
  if (aOptions.Geometry.empty()) return true;
  TGeometry g;
  TResampleFilter filter = rfAuto;
  std::string error;
  // Text that does not parse throws, while a picture that cannot be resampled returns false with
  // aError set, so a caller can tell a bad option from one failed file.
  if (!ParseGeometry(aOptions.Geometry, g, error) || !ParseResampleFilter(aOptions.Filter, filter))
    throw TUsageError("--resize " + aOptions.Geometry + ": " + error);  // checked when parsed
  const TRaster* r = aProc.Raster();
  int w = 0, h = 0;
  GeometrySize(g, r->Width(), r->Height(), w, h);
  // An unchanged size succeeds without resampling, so the pixels stay as loaded.
  if (w == r->Width() && h == r->Height()) return true;
  aProc.fMaxPixels = GetMaxPixels();
  if (aProc.Resample(w, h, filter, &error)) return true;
  aError = FileError(aFile, "--resize " + aOptions.Geometry + ": " + error);
  return false;
}

bool ResizeOpened(const TResizeOptions& aOptions, TForm1& aForm, const std::string& aFile,
                  std::string& aError) {
  if (aOptions.Geometry.empty()) return true;
  if (!ResizeLoaded(aOptions, aForm.Proc(), aFile, aError)) return false;
  // Read after the resampling, so that the window follows the new size: a longest side of 4000
  // gives 4000 / 55 = 72 in whole numbers.
  const TRaster* bmp = aForm.View().Bitmap();
  aForm.SetOutlineWindow(std::max(bmp->Width(), bmp->Height()) / 55);
  return true;
}

}  // namespace qbcli
