// The image operations by name and the parser of their arguments.
#include "proc/optable.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "proc/imageproc.h"
#include "proc/resample.h"

namespace {

// Turns an operation's text into a call to be made later: ParseImageOp takes the name before the
// first '=', finds its row in kImageOps and hands that row's parser a TOpArgs. The parser settles
// the argument count first, which is what makes the later indexing valid, then converts and checks
// the values. It returns a closure that owns the converted values, so bad text fails before a
// picture is touched, while a resampling failure shows only when the call runs. The number helpers
// report failure as nullopt and leave the wording to TOpArgs.
std::optional<long> ParseInt(const std::string& aText) {
  if (aText.empty()) return std::nullopt;
  // strtol sets errno on overflow but never clears it, so an old value would make good text fail.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(aText.c_str(), &end, 10);
  // The whole text must be used up: "12x" stops at 'x', and "abc" converts nothing and stops at
  // 'a'. Leading blanks pass, trailing ones do not.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(const std::string& aText) {
  if (aText.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(aText.c_str(), &end);
  // strtod also reads "nan" and "inf". A NaN has to be stopped here, since it compares false with
  // both bounds in Real and would pass as in range.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The call that resamples to what aGeometry makes of the picture's size.
TOpRun ResampleCall(const std::string& aText, const TGeometry& aGeometry, TResampleFilter aFilter) {
  // Captured by value, because the call outlives the TOpArgs and the text it refers to.
  return [aText, aGeometry, aFilter](TImageProc& p) {
    const TRaster* r = p.Raster();
    int w = 0, h = 0;
    GeometrySize(aGeometry, r->Width(), r->Height(), w, h);
    // An unchanged size returns without resampling; an empty picture goes on to Resample even
    // then.
    if (w == r->Width() && h == r->Height() && !r->IsEmpty()) return;  // '>' or '<' said no
    std::string error;
    // The text was valid, so this is a runtime_error and not an EOpSyntaxError.
    if (!p.Resample(w, h, aFilter, &error)) throw std::runtime_error(aText + ": " + error);
  };
}

// Empty fields count: "a,,b" gives three parts and "a," two, while empty text gives none.
std::vector<std::string> SplitCommas(const std::string& aText) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(aText);
  while (std::getline(in, part, ',')) parts.push_back(part);
  // getline yields no field after a final comma, so it is added here; otherwise "bcs=1,2,3," would
  // pass as three arguments.
  if (!aText.empty() && aText.back() == ',') parts.emplace_back();
  return parts;
}

}  // namespace

// The arguments of one OP ("name=a,b,c") and the checks its parser makes;
// each failed check throws EOpSyntaxError naming the text and what it accepts.
class TOpArgs {
 public:
  // Only the first '=' separates, so "blur=3=4" has the single argument "3=4", which then fails as
  // a number.
  TOpArgs(const std::string& aText, const char* aForm) : fText(aText), fForm(aForm) {
    const size_t eq = aText.find('=');
    fHasValue = eq != std::string::npos;
    if (fHasValue) fArgs = SplitCommas(aText.substr(eq + 1));
  }
  // Exactly aN arguments (0: no "=" at all).
  void Count(size_t aN) const {
    // "to24bit=" has no arguments but does have a value, so the size alone would let it through.
    if (fArgs.size() != aN || (aN == 0 && fHasValue)) throw Fail(std::string("expected ") + fForm);
  }
  // No bounds check: call Count or test Size before indexing, also for Integer and Real.
  const std::string& operator[](size_t i) const { return fArgs[i]; }
  size_t Size() const { return fHasValue ? fArgs.size() : 0; }
  const std::string& Text() const { return fText; }
  int Integer(size_t i, long aMin, long aMax, const char* aWhat) const {
    std::optional<long> v = ParseInt(fArgs[i]);
    if (!v || *v < aMin || *v > aMax)
      throw Fail(std::string(aWhat) + " must be a whole number " + std::to_string(aMin) + ".." +
                 std::to_string(aMax) + ", not '" + fArgs[i] + "'");
    // Narrowing loses nothing as long as aMin and aMax themselves fit an int, as those in the
    // table do.
    return int(*v);
  }
  // With aOpenMin the lower bound itself is refused: "scale=0" fails with "PERCENT must be a
  // number above 0 up to 100000, not '0'".
  double Real(size_t i, double aMin, double aMax, const char* aWhat, bool aOpenMin = false) const {
    std::optional<double> v = ParseDouble(fArgs[i]);
    if (!v || *v < aMin || *v > aMax || (aOpenMin && *v == aMin)) {
      // A stream prints the bound 100 as "100", where std::to_string would give "100.000000".
      std::ostringstream s;
      s << aWhat << " must be a number " << (aOpenMin ? "above " : "") << aMin
        << (aOpenMin ? " up to " : "..") << aMax << ", not '" << fArgs[i] << "'";
      throw Fail(s.str());
    }
    return *v;
  }
  EOpSyntaxError Fail(const std::string& aWhat) const {
    return EOpSyntaxError(fText + ": " + aWhat);
  }

 private:
  // A reference, not a copy: the text must outlive this object, as it does in ParseImageOp, where
  // the TOpArgs is a temporary.
  const std::string& fText;
  const char* fForm;
  bool fHasValue = false;
  std::vector<std::string> fArgs;
};

// Row order is the order of names in the "unknown operation" message. The parsers capture nothing,
// which lets them convert to the plain function pointer Parse.
const TImageOpInfo kImageOps[] = {
    {"threshold", "threshold=T", "threshold=T (T = -1 for the automatic level, or 0..256)",
     "black and white at level T (-1 automatic)",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       const int t = a.Integer(0, -1, 256, "T");
       return [t](TImageProc& p) { p.ConvertToBWThreshold(t); };
     }},
    {"local-threshold", "local-threshold=W,MODE,OFF",
     "local-threshold=W,MODE,OFFSET (MODE mean, median or meanminmax)",
     "per-pixel level over a WxW window,\n"
     "MODE mean|median|meanminmax, minus OFF",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(3);
       const int w = a.Integer(0, 0, 1000, "W (window size)");
       TThreshMode mode;
       // Matching is exact, case included; each branch sets mode or throws, so it is never read
       // unset.
       if (a[1] == "mean")
         mode = tmMean;
       else if (a[1] == "median")
         mode = tmMedian;
       else if (a[1] == "meanminmax")
         mode = tmMeanMinMax;
       else
         throw a.Fail("MODE must be mean, median or meanminmax, not '" + a[1] + "'");
       const int offset = a.Integer(2, -255, 255, "OFFSET");
       return [=](TImageProc& p) { p.ConvertToBWLocalThreshold(w, mode, offset); };
     }},
    {"remove-noise", "remove-noise=N", "remove-noise=N (N iterations, 0..1000)",
     "N passes of speck removal (1-bit)",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       const int n = a.Integer(0, 0, 1000, "N");
       return [n](TImageProc& p) { p.RemoveNoise(n, false); };
     }},
    {"to24bit", "to24bit", "to24bit without a value", "1-bit back to 24-bit",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(0);
       return [](TImageProc& p) { p.ConvertTo24Bit(); };
     }},
    {"bcs", "bcs=B,C,S", "bcs=B,C,S (brightness, contrast, saturation, each -100..100)",
     "brightness, contrast, saturation -100..100",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(3);
       const int b = a.Integer(0, -100, 100, "B (brightness)");
       const int c = a.Integer(1, -100, 100, "C (contrast)");
       const int s = a.Integer(2, -100, 100, "S (saturation)");
       return [=](TImageProc& p) { p.AdjustBrightnessContrastSaturation(b, c, s); };
     }},
    {"contrast", "contrast=A", "contrast=A (-100..1000)", "stretch about the mean colour",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       const double amount = a.Real(0, -100, 1000, "A");
       return [amount](TImageProc& p) { p.Contrast(amount); };
     }},
    {"blur", "blur=R", "blur=R (radius 0..100)", "Gaussian blur of radius R",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       const double r = a.Real(0, 0, 100, "R (radius)");
       return [r](TImageProc& p) { p.Blur(r); };
     }},
    {"quantize", "quantize=N", "quantize=N (colours 2..1024)", "reduce to N colours",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       const int n = a.Integer(0, 2, 1024, "N (colours)");
       return [n](TImageProc& p) { p.ConvertTo(n, dmOrdered); };
     }},
    {"auto-enhance", "auto-enhance=G,S",
     "auto-enhance=G,S (gamma above 0 up to 10, saturation -100..100)",
     "automatic enhancement, gamma G, saturation S",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(2);
       const double g = a.Real(0, 0, 10, "G (gamma)", true);
       const int s = a.Integer(1, -100, 100, "S (saturation)");
       return [g, s](TImageProc& p) { p.AutoEnhance(g, s); };
     }},
    {"rotate", "rotate=DEG", "rotate=DEG (degrees -360..360, positive turns counter-clockwise)",
     "turn, positive counter-clockwise",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       const double deg = a.Real(0, -360, 360, "DEG");
       // The background is read when the call runs, from the picture then being turned.
       return [deg](TImageProc& p) { p.Rotate(deg, aaFast, p.GetBackground()); };
     }},
    {"flip", "flip=h|v", "flip=h or flip=v", "mirror left-right (h) or top-bottom (v)",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       if (a[0] != "h" && a[0] != "v")
         throw a.Fail("the direction must be h (mirror left and right) or v, not '" + a[0] + "'");
       // Only "h" and "v" get this far, so anything but "h" means "v".
       const TFlipDir dir = a[0] == "h" ? fdHorizontal : fdVertical;
       return [dir](TImageProc& p) { p.Flip(dir); };
     }},
    {"resize", "resize=GEOM[,FILTER]",
     "resize=GEOMETRY[,FILTER] (GEOMETRY 50%, WxH, W, xH, WxH!, with > or < after it; FILTER "
     "auto, box, triangle, bicubic or lanczos3)",
     "new size: 50%, fit in WxH, width W, height xH,\n"
     "exactly WxH!; FILTER box|triangle|bicubic|lanczos3",
     [](const TOpArgs& a) -> TOpRun {
       // Count(1) always throws here, since the size is not 1; it serves to give the usual
       // "expected ..." message for none or three and more.
       if (a.Size() != 1 && a.Size() != 2) a.Count(1);
       TGeometry g;
       std::string error;
       if (!ParseGeometry(a[0], g, error)) throw a.Fail(error);
       TResampleFilter f = rfAuto;
       // The size test comes first, so a[1] is not read when FILTER is left out and f stays
       // rfAuto.
       if (a.Size() == 2 && !ParseResampleFilter(a[1], f))
         throw a.Fail(std::string("FILTER must be ") + ResampleFilterList() + ", not '" + a[1] +
                      "'");
       return ResampleCall(a.Text(), g, f);
     }},
    {"scale", "scale=PERCENT", "scale=PERCENT (above 0 up to 100000)",
     "both sides to PERCENT % (box down, Lanczos-3 up)",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       TGeometry g;
       g.Percent = true;
       // The geometry is filled in directly, without ParseGeometry: "scale=50" sets Width and
       // Height to 50, read as percentages.
       g.Width = g.Height = a.Real(0, 0, 100000, "PERCENT", true);
       return ResampleCall(a.Text(), g, rfAuto);
     }},
};

// Counted here because the header declares the array without a size, so its users cannot work it
// out.
const size_t kImageOpCount = std::size(kImageOps);

TOpRun ParseImageOp(const std::string& aText) {
  // Without '=' find returns npos and substr takes the whole text, so "to24bit" is its own name.
  const std::string name = aText.substr(0, aText.find('='));
  for (const TImageOpInfo& op : kImageOps)
    if (name == op.Name) return op.Parse(TOpArgs(aText, op.Form));
  std::string names;
  for (const TImageOpInfo& op : kImageOps)
    names += std::string(names.empty() ? "" : ", ") + op.Name;
  throw EOpSyntaxError("unknown operation '" + aText + "' (" + names + ")");
}
