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
  int Threads = 0;  // 0: ThreadBudget()
  bool Quiet = false;
};

// Time share of one OP in the progress figure (the unit of app/progress.h):
// on the 6000 x 4000 photo the operations take between 10 and 200 ms.
constexpr double kOpShare = 100;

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

// The arguments of one OP ("name=a,b,c") and the checks its parser makes;
// each failed check throws TUsageError naming the OP and what it accepts.
class TOpArgs {
 public:
  TOpArgs(const std::string& aText, const char* aForm) : fText(aText), fForm(aForm) {
    const size_t eq = aText.find('=');
    fHasValue = eq != std::string::npos;
    if (fHasValue) fArgs = SplitCommas(aText.substr(eq + 1));
  }
  // Exactly aN arguments (0: no "=" at all).
  void Count(size_t aN) const {
    if (fArgs.size() != aN || (aN == 0 && fHasValue)) throw Fail(std::string("expected ") + fForm);
  }
  const std::string& operator[](size_t i) const { return fArgs[i]; }
  int Integer(size_t i, long aMin, long aMax, const char* aWhat) const {
    std::optional<long> v = ParseInt(fArgs[i]);
    if (!v || *v < aMin || *v > aMax)
      throw Fail(std::string(aWhat) + " must be a whole number " + std::to_string(aMin) + ".." +
                 std::to_string(aMax) + ", not '" + fArgs[i] + "'");
    return int(*v);
  }
  double Real(size_t i, double aMin, double aMax, const char* aWhat, bool aOpenMin = false) const {
    std::optional<double> v = ParseDouble(fArgs[i]);
    if (!v || *v < aMin || *v > aMax || (aOpenMin && *v == aMin)) {
      std::ostringstream s;
      s << aWhat << " must be a number " << (aOpenMin ? "above " : "") << aMin
        << (aOpenMin ? " up to " : "..") << aMax << ", not '" << fArgs[i] << "'";
      throw Fail(s.str());
    }
    return *v;
  }
  TUsageError Fail(const std::string& aWhat) const {
    return TUsageError("apply: " + fText + ": " + aWhat);
  }

 private:
  const std::string& fText;
  const char* fForm;
  bool fHasValue = false;
  std::vector<std::string> fArgs;
};

using TOpRun = std::function<void(TImageProc&)>;

// The operations of apply, one row each: the name before "=", its syntax
// for --help, the form the error messages quote, the line of --help, and the parser that checks the
// arguments and returns the call on the processing object.
struct TApplyOpInfo {
  const char* Name;
  const char* Syntax;  // as --help shows it
  const char* Form;
  const char* Help;
  TOpRun (*Parse)(const TOpArgs& a);
};

const TApplyOpInfo kApplyOps[] = {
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
       return [deg](TImageProc& p) { p.Rotate(deg, aaFast, p.GetBackground()); };
     }},
    {"flip", "flip=h|v", "flip=h or flip=v", "mirror left-right (h) or top-bottom (v)",
     [](const TOpArgs& a) -> TOpRun {
       a.Count(1);
       if (a[0] != "h" && a[0] != "v")
         throw a.Fail("the direction must be h (mirror left and right) or v, not '" + a[0] + "'");
       const TFlipDir dir = a[0] == "h" ? fdHorizontal : fdVertical;
       return [dir](TImageProc& p) { p.Flip(dir); };
     }},
};

// Parses OP text "name=args" into a call on the processing object. Throws
// TUsageError naming the OP and what it accepts.
TOp ParseOp(const std::string& aText) {
  const std::string name = aText.substr(0, aText.find('='));
  for (const TApplyOpInfo& op : kApplyOps)
    if (name == op.Name) return {aText, op.Parse(TOpArgs(aText, op.Form))};
  std::string names;
  for (const TApplyOpInfo& op : kApplyOps)
    names += std::string(names.empty() ? "" : ", ") + op.Name;
  throw TUsageError("apply: unknown operation '" + aText + "' (" + names + ")");
}

// The OP lines of --help, from the table.
std::string ApplyOpsHelp() {
  const std::string indent(31, ' ');
  std::string text = "Operations, in order:";
  for (const TApplyOpInfo& op : kApplyOps) {
    const std::string syntax = op.Syntax;
    std::string help = op.Help;
    for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
      help.insert(nl + 1, indent);
    text += "\n  " + syntax + std::string(syntax.size() < 29 ? 29 - syntax.size() : 1, ' ') + help;
  }
  return text;
}

int RunApply(const TApplyOptions& aOptions) {
  CheckOutputExtension(aOptions.Output);
  CheckOutputsAgainstInputs({aOptions.Input}, {aOptions.Output});
  std::vector<TOp> ops;
  for (const std::string& text : aOptions.Ops) ops.push_back(ParseOp(text));

  UseThreads(aOptions.Threads);
  TProgressBar bar(aOptions.Quiet, 1);
  // One figure: the read, each OP, the write.
  TJobMeter meter(bar, 1);
  std::vector<double> shares{ReadShare(ReadTypeOf(aOptions.Input))};
  shares.insert(shares.end(), ops.size(), kOpShare);
  shares.push_back(WriteShare(WriteTypeOf(aOptions.Output)));
  meter.Begin(0, aOptions.Input, shares);
  const auto report = [&](int aPercent) { meter.Report(0, aPercent); };
  meter.Seek(0, 0, "reading");
  TRaster raster;
  std::string error;
  if (!LoadImage(aOptions.Input, raster, error, report)) {
    PrintError(error);
    return kExitFailed;
  }
  TImageProc proc;  // no owner: no undo store
  proc.AttachRaster(&raster);
  proc.OnProgress = report;
  for (size_t i = 0; i < ops.size(); ++i) {
    meter.Seek(0, i + 1, ops[i].Text.c_str());
    ops[i].Run(proc);
    if (raster.IsEmpty()) {
      PrintError(FileError(aOptions.Input, ops[i].Text + " left no picture"));
      return kExitFailed;
    }
  }
  proc.OnProgress = nullptr;
  meter.Seek(0, ops.size() + 1, "writing");
  if (!SaveImage(raster, aOptions.Output, error, report)) {
    PrintError(error);
    return kExitFailed;
  }
  meter.Done(0);
  return kExitOk;
}

// ---- compose --------------------------------------------------------------------------

struct TComposeOptions {
  std::string Bottom, Top, Output;
  std::string Op = "0";
  int Opacity = 255;
  int Threads = 0;  // 0: ThreadBudget()
  bool Quiet = false;
};

int RunCompose(const TComposeOptions& aOptions) {
  const int op = FindRenderOperation(aOptions.Op.c_str());
  CheckOutputExtension(aOptions.Output);
  CheckOutputsAgainstInputs({aOptions.Bottom, aOptions.Top}, {aOptions.Output});

  UseThreads(aOptions.Threads);
  TProgressBar bar(aOptions.Quiet, 1);
  // One figure: the two reads, the drawing, the write.
  TJobMeter meter(bar, 1);
  meter.Begin(0, aOptions.Output,
              {ReadShare(ReadTypeOf(aOptions.Bottom)), ReadShare(ReadTypeOf(aOptions.Top)),
               kRenderShare, WriteShare(WriteTypeOf(aOptions.Output))});
  const auto report = [&](int aPercent) { meter.Report(0, aPercent); };
  auto bottom = std::make_unique<TRaster>();
  auto top = std::make_unique<TRaster>();
  std::string error;
  bool ok = true;
  meter.Seek(0, 0, "reading");
  if (!LoadImage(aOptions.Bottom, *bottom, error, report)) {
    PrintError(error);
    ok = false;
  }
  meter.Seek(0, 1, "reading");
  if (!LoadImage(aOptions.Top, *top, error, report)) {
    PrintError(error);
    ok = false;
  }
  if (!ok) return kExitFailed;

  // The two pictures as a two-layer stack, drawn over white as Save draws
  // the document.
  TImageView view;
  if (view.GetLayersCount() == 0)
    view.LayersAdd(std::move(bottom));
  else
    view.Layers(0)->Bitmap = std::move(bottom);
  const int index = view.LayersAdd(std::move(top));
  TLayer* layer = view.Layers(index);
  layer->PosX = 0;
  layer->PosY = 0;
  layer->Operation = TRenderOperation(op);
  layer->Transparency = aOptions.Opacity;
  layer->Visible = true;
  layer->Cropped = true;  // the result keeps BOTTOM's size, as an imported layer does
  view.Background = 0xFFFFFF;
  meter.Seek(0, 2, "drawing");
  TRaster result;
  view.LayersDrawTo(result);
  meter.Seek(0, 3, "writing");
  if (!SaveImage(result, aOptions.Output, error, report)) {
    PrintError(error);
    return kExitFailed;
  }
  meter.Done(0);
  return kExitOk;
}

}  // namespace

TCommand AddApply(CLI::App& aApp) {
  auto opt = std::make_shared<TApplyOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "apply",
      "Run image operations on a picture in order and save it (no OP: convert the format)");
  sub->add_option("INPUT", opt->Input, "Picture to read")->required();
  sub->add_option("OUTPUT", opt->Output, "File to write; its extension chooses the format")
      ->required();
  sub->add_option("OP", opt->Ops, ApplyOpsHelp());
  sub->add_option("--threads", opt->Threads,
                  "Threads to use (default: the CPUs this process may use, or QUENBRILL_THREADS)")
      ->check(CLI::Range(1, 4096));
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  return {sub, [opt] { return RunApply(*opt); }};
}

TCommand AddCompose(CLI::App& aApp) {
  auto opt = std::make_shared<TComposeOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "compose",
      "Draw TOP over BOTTOM at (0, 0) with a blend operation and opacity, and save it "
      "(the result has BOTTOM's size)");
  sub->add_option("BOTTOM", opt->Bottom, "Lower picture")->required();
  sub->add_option("TOP", opt->Top, "Upper picture")->required();
  sub->add_option("OUTPUT", opt->Output, "File to write; its extension chooses the format")
      ->required();
  sub->add_option("--op", opt->Op,
                  "Blend operation: index 0.." + std::to_string(kRenderOperationCount - 1) +
                      ", id or name as 'quenbrill blends' lists them (case ignored)")
      ->default_str("Normal")
      ->check([](const std::string& aValue) -> std::string {
        if (FindRenderOperation(aValue.c_str()) >= 0) return "";
        return "no blend operation '" + aValue + "' (give 0.." +
               std::to_string(kRenderOperationCount - 1) +
               ", an id or a name listed by 'quenbrill blends')";
      });
  sub->add_option("--opacity", opt->Opacity, "Opacity of TOP, 0..255")
      ->default_val(255)
      ->check(CLI::Range(0, 255));
  sub->add_option("--threads", opt->Threads,
                  "Threads to use (default: the CPUs this process may use, or QUENBRILL_THREADS)")
      ->check(CLI::Range(1, 4096));
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  return {sub, [opt] { return RunCompose(*opt); }};
}

}  // namespace qbcli
