// Colour reduction: black and white below three colours, a chosen palette
// with nearest-entry mapping up to 1024, and 1-bit back to 24-bit.
#include <cstring>
#include <vector>

#include "core/bilevel.h"
#include "core/palette.h"
#include "core/parallel.h"
#include "proc/imageproc.h"
#include "proc/quantize.h"

void TImageProc::ConvertTo(int aNumColors, TDitherMethod aDitherMethod) {
  if (!BeginDirect(AllowFormat(pf24RGB), FormatCaption("ConvertTo %d", aNumColors))) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int w = r->Width(), h = r->Height();
    if (aNumColors < 3) {
      TRaster out;
      bool ok;
      if (aDitherMethod == dmOrdered) {
        ok = OrderedDitherTo1Bit(*r, out);
      } else {
        struct TCtx {
          TImageProc* fProc;
          double fStep;
        } ctx{this, 100 / (h + 0.5)};
        auto onRow = [](void* aCtx, int aY) {
          auto* c = static_cast<TCtx*>(aCtx);
          c->fProc->Progress(int((aY + 1) * c->fStep));
        };
        ok = ThresholdTo1Bit(*r, out, AutoThresholdLevel(*r), onRow, &ctx);
      }
      if (ok) ReplaceImage(*r, std::move(out));
    } else if (aNumColors <= 1024) {
      // The palette is chosen once; the rows are split, each range with a
      // matcher of its own (its tables fill as it looks colours up).
      const std::vector<TRGB> palette = QuantizePalette(*r, aNumColors);
      if (!palette.empty()) {
        r->ScanLine(0);  // a block of its own before the rows are split
        ForRows(
            h, MatcherRowGrain(*r, palette.size()),
            [&](int y0, int y1, auto rowDone) {
              TPaletteMatcher matcher(palette);
              for (int y = y0; y < y1; ++y) {
                matcher.RecolourRow(r->ScanLine(y), size_t(w));
                rowDone(y);
              }
            },
            [h](int n) { return int(100 / (h + 0.5) * (n - 1)); });
      }
    }
    // More than 1024 colours: the pixels stay as they are.
  }
  EndDirect();
}

void TImageProc::ConvertTo24Bit() {
  TRaster* r = Raster();
  if (r->PixelFormat() != pf1g || r->IsEmpty()) return;
  if (!BeginDirect(0, "ConvertTo24Bit")) return;
  const int w = r->Width(), h = r->Height();
  TRaster out;
  if (out.Allocate(w, h, pf24RGB)) {
    // Black and white, as ConvertRaster makes them.
    ParallelFor(
        0, h, RowGrain(size_t(w) * 3),
        [&](int y0, int y1) {
          for (int y = y0; y < y1; ++y) r->GetRow24(y, 0, w, out.ScanLine(y));
        },
        [&](int aDone) { Progress(int(double(aDone) / h * 100)); });
    ReplaceImage(*r, std::move(out));
  }
  EndDirect();
}
