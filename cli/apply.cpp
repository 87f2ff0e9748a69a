// quenbrill apply (image operations in order, then save) and compose (one
// picture drawn over another with a blend operation).
#include <CLI/CLI.hpp>

#include <cmath>
#include <memory>
#include <sstream>

#include "cli/cli.h"
#include "io/imageio.h"
#include "layers/blend.h"
#include "layers/imageview.h"
#include "proc/imageproc.h"

namespace qbcli {

namespace {

// ---- apply ----------------------------------------------------------------------------

struct TApplyOptions {
  std::string Input;
  std::string Output;
  std::vector<std::string> Ops;
  bool Quiet = false;
};

struct TOp {
  std::string Text;  // as given, for progress and errors
  std::function<void(TImageProc&)> Run;
};

std::vector<std::string> SplitCommas(const std::string& aText) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(aText);
  while (std::getline(in, part, ',')) parts.push_back(part);
  if (!aText.empty() && aText.back() == ',') parts.emplace_back();
  return parts;
}

// Parses OP text "name=args" into a call on the processing object. Throws
// TUsageError naming the OP and what it accepts.
TOp ParseOp(const std::string& aText) {
  const size_t eq = aText.find('=');
  const std::string name = aText.substr(0, eq);
  const std::string args = eq == std::string::npos ? "" : aText.substr(eq + 1);
  const std::vector<std::string> a = SplitCommas(args);
  auto fail = [&](const std::string& aWhat) -> TUsageError {
    return TUsageError("apply: " + aText + ": " + aWhat);
  };
  auto count = [&](size_t aN, const char* aForm) {
    if (a.size() != aN || (aN == 0 && eq != std::string::npos))
      throw fail(std::string("expected ") + aForm);
  };
  auto integer = [&](size_t i, long aMin, long aMax, const char* aWhat) {
    std::optional<long> v = ParseInt(a[i]);
    if (!v || *v < aMin || *v > aMax)
      throw fail(std::string(aWhat) + " must be a whole number " + std::to_string(aMin) + ".." +
                 std::to_string(aMax) + ", not '" + a[i] + "'");
    return int(*v);
  };
  auto real = [&](size_t i, double aMin, double aMax, const char* aWhat, bool aOpenMin = false) {
    std::optional<double> v = ParseDouble(a[i]);
    if (!v || *v < aMin || *v > aMax || (aOpenMin && *v == aMin)) {
      std::ostringstream s;
      s << aWhat << " must be a number " << (aOpenMin ? "above " : "") << aMin << (aOpenMin ? " up to " : "..")
        << aMax << ", not '" << a[i] << "'";
      throw fail(s.str());
    }
    return *v;
  };

  if (name == "threshold") {
    count(1, "threshold=T (T = -1 for the automatic level, or 0..256)");
    const int t = integer(0, -1, 256, "T");
    return {aText, [t](TImageProc& p) { p.ConvertToBWThreshold(t); }};
  }
  if (name == "local-threshold") {
    count(3, "local-threshold=W,MODE,OFFSET (MODE mean, median or meanminmax)");
    const int w = integer(0, 0, 1000, "W (window size)");
    TThreshMode mode;
    if (a[1] == "mean") mode = tmMean;
    else if (a[1] == "median") mode = tmMedian;
    else if (a[1] == "meanminmax") mode = tmMeanMinMax;
    else throw fail("MODE must be mean, median or meanminmax, not '" + a[1] + "'");
    const int offset = integer(2, -255, 255, "OFFSET");
    return {aText, [=](TImageProc& p) { p.ConvertToBWLocalThreshold(w, mode, offset); }};
  }
  if (name == "remove-noise") {
    count(1, "remove-noise=N (N iterations, 0..1000)");
    const int n = integer(0, 0, 1000, "N");
    return {aText, [n](TImageProc& p) { p.RemoveNoise(n, false); }};
  }
  if (name == "to24bit") {
    count(0, "to24bit without a value");
    return {aText, [](TImageProc& p) { p.ConvertTo24Bit(); }};
  }
  if (name == "bcs") {
    count(3, "bcs=B,C,S (brightness, contrast, saturation, each -100..100)");
    const int b = integer(0, -100, 100, "B (brightness)");
    const int c = integer(1, -100, 100, "C (contrast)");
    const int s = integer(2, -100, 100, "S (saturation)");
    return {aText, [=](TImageProc& p) { p.AdjustBrightnessContrastSaturation(b, c, s); }};
  }
  if (name == "contrast") {
    count(1, "contrast=A (-100..1000)");
    const double amount = real(0, -100, 1000, "A");
    return {aText, [amount](TImageProc& p) { p.Contrast(amount); }};
  }
  if (name == "blur") {
    count(1, "blur=R (radius 0..100)");
    const double r = real(0, 0, 100, "R (radius)");
    return {aText, [r](TImageProc& p) { p.Blur(r); }};
  }
  if (name == "quantize") {
    count(1, "quantize=N (colours 2..1024)");
    const int n = integer(0, 2, 1024, "N (colours)");
    return {aText, [n](TImageProc& p) { p.ConvertTo(n, dmOrdered); }};
  }
  if (name == "auto-enhance") {
    count(2, "auto-enhance=G,S (gamma above 0 up to 10, saturation -100..100)");
    const double g = real(0, 0, 10, "G (gamma)", true);
    const int s = integer(1, -100, 100, "S (saturation)");
    return {aText, [g, s](TImageProc& p) { p.AutoEnhance(g, s); }};
  }
  if (name == "rotate") {
    count(1, "rotate=DEG (degrees -360..360, positive turns counter-clockwise)");
    const double deg = real(0, -360, 360, "DEG");
    return {aText, [deg](TImageProc& p) { p.Rotate(deg, aaFast, p.GetBackground()); }};
  }
  if (name == "flip") {
    count(1, "flip=h or flip=v");
    if (a[0] != "h" && a[0] != "v") throw fail("the direction must be h (mirror left and right) or v, not '" + a[0] + "'");
    const TFlipDir dir = a[0] == "h" ? fdHorizontal : fdVertical;
    return {aText, [dir](TImageProc& p) { p.Flip(dir); }};
  }
  throw TUsageError("apply: unknown operation '" + aText +
                    "' (threshold, local-threshold, remove-noise, to24bit, bcs, contrast, blur, "
                    "quantize, auto-enhance, rotate, flip)");
}

int RunApply(const TApplyOptions& aOptions) {
  CheckOutputExtension(aOptions.Output);
  CheckOutputsAgainstInputs({aOptions.Input}, {aOptions.Output});
  std::vector<TOp> ops;
  for (const std::string& text : aOptions.Ops) ops.push_back(ParseOp(text));

  TProgressBar bar(aOptions.Quiet, 1);
  TRaster raster;
  std::string error;
  if (!LoadImage(aOptions.Input, raster, error, &bar)) {
    PrintError(error);
    return kExitFailed;
  }
  TImageProc proc;  // no owner: no undo store
  proc.AttachRaster(&raster);
  for (const TOp& op : ops) {
    proc.OnProgress = [&](int aPercent) { bar.Update(aOptions.Input, op.Text.c_str(), aPercent); };
    op.Run(proc);
    if (raster.IsEmpty()) {
      PrintError(FileError(aOptions.Input, op.Text + " left no picture"));
      return kExitFailed;
    }
  }
  proc.OnProgress = nullptr;
  if (!SaveImage(raster, aOptions.Output, error, &bar)) {
    PrintError(error);
    return kExitFailed;
  }
  return kExitOk;
}

// ---- compose --------------------------------------------------------------------------

struct TComposeOptions {
  std::string Bottom, Top, Output;
  std::string Op = "0";
  int Opacity = 255;
  bool Quiet = false;
};

int RunCompose(const TComposeOptions& aOptions) {
  const int op = FindRenderOperation(aOptions.Op.c_str());
  CheckOutputExtension(aOptions.Output);
  CheckOutputsAgainstInputs({aOptions.Bottom, aOptions.Top}, {aOptions.Output});

  TProgressBar bar(aOptions.Quiet, 1);
  auto bottom = std::make_unique<TRaster>();
  auto top = std::make_unique<TRaster>();
  std::string error;
  bool ok = true;
  if (!LoadImage(aOptions.Bottom, *bottom, error, &bar)) {
    PrintError(error);
    ok = false;
  }
  if (!LoadImage(aOptions.Top, *top, error, &bar)) {
    PrintError(error);
    ok = false;
  }
  if (!ok) return kExitFailed;

  // The two pictures as a two-layer stack, drawn over white as Save draws
  // the document.
  TImageView view;
  if (view.GetLayersCount() == 0) view.LayersAdd(std::move(bottom));
  else view.Layers(0)->Bitmap = std::move(bottom);
  const int index = view.LayersAdd(std::move(top));
  TLayer* layer = view.Layers(index);
  layer->PosX = 0;
  layer->PosY = 0;
  layer->Operation = TRenderOperation(op);
  layer->Transparency = aOptions.Opacity;
  layer->Visible = true;
  layer->Cropped = true;  // the result keeps BOTTOM's size, as an imported layer does
  view.Background = 0xFFFFFF;
  TRaster result;
  view.LayersDrawTo(result);
  if (!SaveImage(result, aOptions.Output, error, &bar)) {
    PrintError(error);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

TCommand AddApply(CLI::App& aApp) {
  auto opt = std::make_shared<TApplyOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "apply", "Run image operations on a picture in order and save it (no OP: convert the format)");
  sub->add_option("INPUT", opt->Input, "Picture to read")->required();
  sub->add_option("OUTPUT", opt->Output, "File to write; its extension chooses the format")->required();
  sub->add_option("OP", opt->Ops,
                  "Operations, in order:\n"
                  "  threshold=T                  black and white at level T (-1 automatic)\n"
                  "  local-threshold=W,MODE,OFF   per-pixel level over a WxW window,\n"
                  "                               MODE mean|median|meanminmax, minus OFF\n"
                  "  remove-noise=N               N passes of speck removal (1-bit)\n"
                  "  to24bit                      1-bit back to 24-bit\n"
                  "  bcs=B,C,S                    brightness, contrast, saturation -100..100\n"
                  "  contrast=A                   stretch about the mean colour\n"
                  "  blur=R                       Gaussian blur of radius R\n"
                  "  quantize=N                   reduce to N colours\n"
                  "  auto-enhance=G,S             automatic enhancement, gamma G, saturation S\n"
                  "  rotate=DEG                   turn, positive counter-clockwise\n"
                  "  flip=h|v                     mirror left-right (h) or top-bottom (v)");
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  return {sub, [opt] { return RunApply(*opt); }};
}

TCommand AddCompose(CLI::App& aApp) {
  auto opt = std::make_shared<TComposeOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "compose", "Draw TOP over BOTTOM at (0, 0) with a blend operation and opacity, and save it "
      "(the result has BOTTOM's size)");
  sub->add_option("BOTTOM", opt->Bottom, "Lower picture")->required();
  sub->add_option("TOP", opt->Top, "Upper picture")->required();
  sub->add_option("OUTPUT", opt->Output, "File to write; its extension chooses the format")->required();
  sub->add_option("--op", opt->Op,
                  "Blend operation: index 0..42, id or name as 'quenbrill blends' lists them "
                  "(case ignored)")
      ->default_str("Normal")
      ->check([](const std::string& aValue) -> std::string {
        if (FindRenderOperation(aValue.c_str()) >= 0) return "";
        return "no blend operation '" + aValue +
               "' (give 0..42, an id or a name listed by 'quenbrill blends')";
      });
  sub->add_option("--opacity", opt->Opacity, "Opacity of TOP, 0..255")
      ->default_val(255)
      ->check(CLI::Range(0, 255));
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  return {sub, [opt] { return RunCompose(*opt); }};
}

}  // namespace qbcli
