// quenbrill apply (image operations in order, then save) and compose (one
// picture drawn over another with a blend operation).
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <sstream>

#include "cli/cli.h"
#include "cli/params.h"
#include "cli/resize.h"
#include "io/imageio.h"
#include "layers/blend.h"
#include "layers/look.h"
#include "proc/imageproc.h"
#include "proc/optable.h"

namespace qbcli {

namespace {

// ---- apply ----------------------------------------------------------------------------

struct TApplyOptions {
  std::string Input;
  std::string Output;
  std::vector<std::string> Ops;
  int Threads = 0;  // 0: ThreadBudget()
  bool Quiet = false;
  bool NoAutoOrient = false;
  bool Strict = false;  // a damaged input fails
  TWriteOptions Write;
  TResizeOptions Resize;
  bool Strip = false;
};

// Time share of one OP in the progress figure (the unit of app/progress.h):
// on the 6000 x 4000 photo the operations take between 10 and 200 ms.
constexpr double kOpShare = 100;

struct TOp {
  std::string Text;  // as given, for progress and errors
  std::function<void(TImageProc&)> Run;
};

// Parses OP text "name=args" into a call on the processing object. Throws
// TUsageError naming the OP and what it accepts.
TOp ParseOp(const std::string& aText) {
  try {
    return {aText, ParseImageOp(aText)};
  } catch (const EOpSyntaxError& e) {
    throw TUsageError(std::string("apply: ") + e.what());
  }
}

// The OP lines of --help, from the table.
std::string ApplyOpsHelp() {
  const std::string indent(31, ' ');
  std::string text = "Operations, in order:";
  for (size_t i = 0; i < kImageOpCount; ++i) {
    const TImageOpInfo& op = kImageOps[i];
    const std::string syntax = op.Syntax;
    std::string help = op.Help;
    for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
      help.insert(nl + 1, indent);
    text += "\n  " + syntax + std::string(syntax.size() < 29 ? 29 - syntax.size() : 1, ' ') + help;
  }
  return text;
}

int RunApply(const TApplyOptions& aOptions) {
  if (const int status = CheckInputs({aOptions.Input}); status != kExitOk) return status;
  CheckOutputFormat(aOptions.Output, aOptions.Write.Format);
  if (!IsStandardStream(aOptions.Output)) CheckOutputExtension(aOptions.Output);
  CheckOutputsAgainstInputs({aOptions.Input}, {aOptions.Output});
  std::vector<TOp> ops;
  for (const std::string& text : aOptions.Ops) ops.push_back(ParseOp(text));

  UseThreads(aOptions.Threads);
  TProgressBar bar(aOptions.Quiet, 1);
  // One figure: the read, each OP, the write.
  TJobMeter meter(bar, 1);
  std::vector<double> shares{ReadShare(ReadTypeOf(aOptions.Input))};
  shares.insert(shares.end(), ops.size(), kOpShare);
  shares.push_back(WriteShare(WriteTypeOf(
      IsStandardStream(aOptions.Output) ? "x." + aOptions.Write.Format : aOptions.Output)));
  meter.Begin(0, aOptions.Input, shares);
  const auto report = [&](int aPercent) { meter.Report(0, aPercent); };
  meter.Seek(0, 0, "reading");
  TRaster raster;
  TImageIO source(&raster);  // its Params keep the photo's metadata for the write
  std::string error;
  if (!LoadImage(aOptions.Input, source, error, report, !aOptions.NoAutoOrient) ||
      !AcceptReadWarning(aOptions.Input, source.Params, aOptions.Strict, error)) {
    PrintError(error);
    return kExitFailed;
  }
  TImageProc proc;  // no owner: no undo store
  proc.AttachRaster(&raster);
  proc.fMaxPixels = GetMaxPixels();  // for resize= and scale= too
  if (!ResizeLoaded(aOptions.Resize, proc, aOptions.Input, error)) {
    PrintError(error);
    return kExitFailed;
  }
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
  if (!SaveImage(raster, aOptions.Output, error, report, &aOptions.Write, &source.Params,
                 aOptions.Strip)) {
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
  bool NoAutoOrient = false;
};

int RunCompose(const TComposeOptions& aOptions) {
  const int op = FindRenderOperation(aOptions.Op.c_str());
  if (const int status = CheckInputs({aOptions.Bottom, aOptions.Top}); status != kExitOk)
    return status;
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
  // A damaged picture is drawn as far as it reads; the line on standard
  // error says so.
  TImageIO bottomIO(bottom.get()), topIO(top.get());
  if (!LoadImage(aOptions.Bottom, bottomIO, error, report, !aOptions.NoAutoOrient)) {
    PrintError(error);
    ok = false;
  } else {
    AcceptReadWarning(aOptions.Bottom, bottomIO.Params, false, error);
  }
  meter.Seek(0, 1, "reading");
  if (!LoadImage(aOptions.Top, topIO, error, report, !aOptions.NoAutoOrient)) {
    PrintError(error);
    ok = false;
  } else {
    AcceptReadWarning(aOptions.Top, topIO.Params, false, error);
  }
  if (!ok) return kExitFailed;

  meter.Seek(0, 2, "drawing");
  TRaster result;
  if (!ComposeOver(std::move(bottom), std::move(top), TRenderOperation(op), aOptions.Opacity,
                   result)) {
    PrintError(FileError(aOptions.Output, "not enough memory to draw the two pictures"));
    return kExitFailed;
  }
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
  sub->add_option("INPUT", opt->Input, "Picture to read ('-': standard input)")->required();
  sub->add_option("OUTPUT", opt->Output,
                  "File to write; its extension chooses the format ('-': standard output, "
                  "with --format)")
      ->required();
  sub->add_option("OP", opt->Ops, ApplyOpsHelp());
  sub->add_option("-f,--format", opt->Write.Format,
                  "Format written to standard output: " + WritableFormatList("", ", ") +
                      " (with a file, it must agree with the extension)");
  AddWriteOptions(*sub, opt->Write);
  AddResizeOptions(*sub, opt->Resize);
  AddMaxPixelsOption(*sub);
  sub->add_option("--threads", opt->Threads,
                  "Threads to use (default: the CPUs this process may use, or QUENBRILL_THREADS)")
      ->check(CLI::Range(1, 4096));
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  sub->add_flag("--no-auto-orient", opt->NoAutoOrient,
                "Keep the picture as stored, not turned upright by its EXIF or TIFF "
                "orientation");
  AddStrictOption(*sub, opt->Strict);
  sub->add_flag("--strip", opt->Strip, kStripHelp);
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
  AddMaxPixelsOption(*sub);
  sub->add_option("--threads", opt->Threads,
                  "Threads to use (default: the CPUs this process may use, or QUENBRILL_THREADS)")
      ->check(CLI::Range(1, 4096));
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  sub->add_flag("--no-auto-orient", opt->NoAutoOrient,
                "Keep the picture as stored, not turned upright by its EXIF or TIFF "
                "orientation");
  return {sub, [opt] { return RunCompose(*opt); }};
}

}  // namespace qbcli
