// quenbrill info, styles, blends, formats: what a file holds and the program's tables.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "app/styles.h"
#include "cli/cli.h"
#include "io/imageio.h"
#include "layers/blend.h"

namespace qbcli {

namespace {

struct TInfoOptions {
  std::vector<std::string> Files;
  bool Tsv = false;
  bool NoAutoOrient = false;
  bool Strict = false;  // a damaged file fails
};

const char* FormatName(int aFileType) {
  const TFileFormatInfo* f = FindFileFormatByType(aFileType);
  return f != nullptr ? f->FullName.c_str() : "unknown";
}

int FrameCount(const TIOParams& aP) {
  int n = aP.ImageCount;  // a GIF's frames, which may each draw several images
  if (aP.FileType == ioTIFF) n = std::max(n, aP.TIFF_ImageCount);
  return std::max(n, 1);  // a file that decoded holds at least the frame read
}

// The orientation the file states (1..8; 0 when it states none).
int FileOrientation(const TIOParams& aP) {
  return aP.FileType == ioTIFF ? aP.TIFF_Orientation : aP.EXIF_Orientation;
}

int RunInfo(const TInfoOptions& aOptions) {
  int status = kExitOk;
  if (aOptions.Tsv)
    std::printf(
        "file\tformat\twidth\theight\tpixel_format\tbits_per_sample\tsamples_per_pixel\t"
        "dpi_x\tdpi_y\tframes\talpha\torientation\n");
  bool first = true;
  for (const std::string& file : aOptions.Files) {
    TRaster raster;
    TImageIO io(&raster);
    std::string error;
    // Read as stored, so that the file's own orientation can be shown; the
    // size is then given as the picture is shown.
    if (!LoadImage(file, io, error, nullptr, false) ||
        !AcceptReadWarning(file, io.Params, aOptions.Strict, error)) {
      std::fflush(stdout);
      PrintError(error);
      status = kExitFailed;
      continue;
    }
    const TIOParams& p = io.Params;
    const char* pf = PixelFormatName(raster.PixelFormat());
    const char* alpha = raster.HasAlphaChannel() ? "yes" : "no";
    const int orientation = FileOrientation(p);
    const bool turned = !aOptions.NoAutoOrient && orientation >= 2 && orientation <= 8;
    const bool swap = turned && orientation >= 5;
    const int width = swap ? raster.Height() : raster.Width();
    const int height = swap ? raster.Width() : raster.Height();
    const std::string orientationText =
        orientation == 0 ? "none"
                         : std::to_string(orientation) + (orientation == 1 ? ""
                                                          : turned ? " (shown turned upright)"
                                                                   : " (shown as stored)");
    if (aOptions.Tsv) {
      std::printf("%s\t%s\t%d\t%d\t%s\t%d\t%d\t%d\t%d\t%d\t%s\t%d\n", file.c_str(),
                  FormatName(p.FileType), width, height, pf, p.BitsPerSample, p.SamplesPerPixel,
                  p.DpiX, p.DpiY, FrameCount(p), alpha, orientation);
    } else {
      if (!first) std::printf("\n");
      std::printf(
          "%s\n  format:            %s\n  width:             %d\n  height:            %d\n"
          "  pixel format:      %s\n  bits per sample:   %d\n  samples per pixel: %d\n"
          "  dpi:               %d x %d\n  frames:            %d\n",
          file.c_str(), FormatName(p.FileType), width, height, pf, p.BitsPerSample,
          p.SamplesPerPixel, p.DpiX, p.DpiY, FrameCount(p));
      // The image descriptors in the file, as other tools count a GIF's images.
      if (p.FileType == ioGIF) std::printf("  images:            %d\n", p.GIF_ImageCount);
      std::printf("  alpha:             %s\n  orientation:       %s\n", alpha,
                  orientationText.c_str());
    }
    first = false;
    std::fflush(stdout);
  }
  return status;
}

}  // namespace

TCommand AddInfo(CLI::App& aApp) {
  auto opt = std::make_shared<TInfoOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "info", "Show format, size, pixel format, resolution, frames and orientation of image files");
  sub->add_option("FILE", opt->Files, "Image files")->required();
  AddMaxPixelsOption(*sub);
  sub->add_flag("--tsv", opt->Tsv, "One tab-separated line per file, after a header line");
  sub->add_flag("--no-auto-orient", opt->NoAutoOrient,
                "Give the size as stored, not as turned upright by the EXIF or TIFF "
                "orientation");
  AddStrictOption(*sub, opt->Strict);
  return {sub, [opt] { return RunInfo(*opt); }};
}

TCommand AddStyles(CLI::App& aApp) {
  CLI::App* sub = aApp.add_subcommand("styles", "List the " + std::to_string(kStyleCount) +
                                                    " looks of convert --style, index and name");
  return {sub, [] {
            for (const TStylePreset& s : kStyles) std::printf("%d\t%s\n", s.Index, s.Name);
            return kExitOk;
          }};
}

TCommand AddBlends(CLI::App& aApp) {
  CLI::App* sub = aApp.add_subcommand(
      "blends", "List the blend operations of compose --op: index, id and name");
  return {sub, [] {
            for (const TBlendInfo& b : kBlendTable)
              std::printf("%d\t%s\t%s\n", int(b.op), b.id, b.text);
            return kExitOk;
          }};
}

TCommand AddFormats(CLI::App& aApp) {
  CLI::App* sub =
      aApp.add_subcommand("formats", "List the file formats: code, name, extensions, read, write");
  return {sub, [] {
            for (const TFileFormatInfo& f : FileFormatRegistry()) {
              if (!IsBuiltFormat(f.FileType)) continue;
              std::printf("%d\t%s\t%s\t%s\t%s\n", f.FileType, f.FullName.c_str(),
                          f.Extensions.c_str(), f.CanRead ? "read" : "-",
                          f.CanWrite ? "write" : "-");
            }
            return kExitOk;
          }};
}

}  // namespace qbcli
