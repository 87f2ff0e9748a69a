// quenbrill info, styles, blends, formats: what a file holds and the program's tables.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "app/styles.h"
#include "cli/cli.h"
#include "cli/params.h"
#include "io/imageio.h"
#include "layers/blend.h"

namespace qbcli {

namespace {

// AddInfo binds the fields to the parser's options and RunInfo reads them afterwards. Tsv and Json
// are never both set, because the parser refuses the two flags together.
struct TInfoOptions {
  std::vector<std::string> Files;
  bool Tsv = false;
  bool Json = false;
  bool NoAutoOrient = false;
  bool Strict = false;  // a damaged file fails
};

// The pointer belongs to the entry's FullName or to a literal, so a caller must not free it.
const char* FormatName(int aFileType) {
  const TFileFormatInfo* f = FindFileFormatByType(aFileType);
  return f != nullptr ? f->FullName.c_str() : "unknown";
}

// The result is never below 1. A TIFF takes the larger of its two counts: ImageCount 0 with
// TIFF_ImageCount 3 gives 3, and two zeros give 1.
int FrameCount(const TIOParams& aP) {
  int n = aP.ImageCount;  // a GIF's frames, which may each draw several images
  if (aP.FileType == ioTIFF) n = std::max(n, aP.TIFF_ImageCount);
  return std::max(n, 1);  // a file that decoded holds at least the frame read
}

// The orientation the file states (1..8; 0 when it states none).
int FileOrientation(const TIOParams& aP) {
  return aP.FileType == ioTIFF ? aP.TIFF_Orientation : aP.EXIF_Orientation;
}

// These are JSON literals, put into the object without quotes. The other two outputs print yes or
// no instead.
const char* Yes(bool aValue) { return aValue ? "true" : "false"; }

// Handles the files one by one. One that cannot be read is reported and passed over, but status
// keeps kExitFailed to the end, even when later files succeed.
int RunInfo(const TInfoOptions& aOptions) {
  // Comes before the header line or the opening bracket, so that refused inputs leave no
  // half-begun table or array.
  int status = CheckInputs(aOptions.Files);
  if (status != kExitOk) return status;
  if (aOptions.Tsv)
    std::printf(
        "file\tformat\twidth\theight\tpixel_format\tbits_per_sample\tsamples_per_pixel\t"
        "dpi_x\tdpi_y\tframes\talpha\torientation\n");
  if (aOptions.Json) std::printf("[");
  // Stays true until a file has been printed, not merely tried, so a failed first file leaves no
  // stray comma or blank line in front of the next.
  bool first = true;
  for (const std::string& file : aOptions.Files) {
    // Both are new for each file, so nothing carries over from the one before. io holds a pointer
    // to raster, so raster must be declared first and destroyed last.
    TRaster raster;
    TImageIO io(&raster);
    std::string error;
    // Read as stored, so that the file's own orientation can be shown; the
    // size is then given as the picture is shown.
    if (!LoadImage(file, io, error, nullptr, false, true) ||
        !AcceptReadWarning(file, io.Params, aOptions.Strict, error)) {
      // A header line or "[" may still sit in the buffer. Flushing it keeps the error message
      // after it when both go to the same terminal.
      std::fflush(stdout);
      PrintError(error);
      status = kExitFailed;
      continue;
    }
    const TIOParams& p = io.Params;
    const char* pf = PixelFormatName(raster.PixelFormat());
    const char* alpha = raster.HasAlphaChannel() ? "yes" : "no";
    const int orientation = FileOrientation(p);
    // Orientation 1 is upright already and 0 means none is stated, so only 2 to 8 count as turned.
    // A value outside the range, such as 9, leaves the size as stored.
    const bool turned = !aOptions.NoAutoOrient && orientation >= 2 && orientation <= 8;
    // Orientations 5 to 8 exchange the axes. A picture stored as 4000 x 3000 with orientation 6 is
    // reported as 3000 x 4000, or as 4000 x 3000 with --no-auto-orient.
    const bool swap = turned && orientation >= 5;
    const int width = swap ? raster.Height() : raster.Width();
    const int height = swap ? raster.Width() : raster.Height();
    // Used by the plain text only; JSON and TSV give the bare number, 0 for none. Orientation 6
    // reads "6 (shown turned upright)" or "6 (shown as stored)", and 1 stands alone.
    const std::string orientationText =
        orientation == 0 ? "none"
                         : std::to_string(orientation) + (orientation == 1 ? ""
                                                          : turned ? " (shown turned upright)"
                                                                   : " (shown as stored)");
    // The separator goes in front of each object, a bare newline for the first and ",\n" for the
    // rest, so that no comma is left after the last one.
    if (aOptions.Json) {
      const std::string object =
          std::string(first ? "\n" : ",\n") + "  {\"file\": " + JsonString(file) +
          ", \"format\": " + JsonString(FormatName(p.FileType)) +
          ", \"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
          ", \"pixel_format\": " + JsonString(pf) +
          ", \"bits_per_sample\": " + std::to_string(p.BitsPerSample) +
          ", \"samples_per_pixel\": " + std::to_string(p.SamplesPerPixel) +
          ", \"dpi_x\": " + std::to_string(p.DpiX) + ", \"dpi_y\": " + std::to_string(p.DpiY) +
          ", \"frames\": " + std::to_string(FrameCount(p)) +
          ", \"alpha\": " + Yes(raster.HasAlphaChannel()) +
          ", \"orientation\": " + std::to_string(orientation) +
          ", \"exif\": " + Yes(!p.EXIF_Data.empty()) + ", \"icc\": " + Yes(!p.ICC_Data.empty()) +
          ", \"xmp\": " + Yes(!p.XMP_Data.empty()) + ", \"iptc\": " + Yes(!p.IPTC_Data.empty()) +
          "}";
      std::fputs(object.c_str(), stdout);
    } else if (aOptions.Tsv) {
      // The twelve fields must keep the order of the header line printed before the loop. TsvField
      // escapes the name, so that a tab or newline in it cannot break the row.
      std::printf("%s\t%s\t%d\t%d\t%s\t%d\t%d\t%d\t%d\t%d\t%s\t%d\n", TsvField(file).c_str(),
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
    // Lets a reader on a pipe see each file's result as soon as it is known, not at the end of a
    // long run.
    std::fflush(stdout);
  }
  // Closes the array even when files failed. If none was printed, first is still true and the
  // output is "[]", which is still valid JSON.
  if (aOptions.Json) std::printf(first ? "]\n" : "\n]\n");
  return status;
}

}  // namespace

// CLI11 stores the values through references into opt while parsing, after this function has
// returned. The shared pointer held by the returned lambda keeps them alive until then.
TCommand AddInfo(CLI::App& aApp) {
  auto opt = std::make_shared<TInfoOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "info", "Show format, size, pixel format, resolution, frames and orientation of image files");
  sub->add_option("FILE", opt->Files,
                  "Image files ('-': standard input); the format is found from the content")
      ->required();
  AddMaxPixelsOption(*sub);
  auto* tsv = sub->add_flag("--tsv", opt->Tsv,
                            "One tab-separated line per file, after a header line (a backslash, "
                            "tab, newline or carriage return in a name as \\\\, \\t, \\n, \\r)");
  sub->add_flag("--json", opt->Json,
                "A JSON array, one object per file read (with which of EXIF, ICC, XMP and IPTC "
                "data it holds); bytes of a name that are not UTF-8 become U+FFFD")
      ->excludes(tsv);
  // Affects the width, the height and the wording of the plain text; the orientation number itself
  // is reported either way.
  sub->add_flag("--no-auto-orient", opt->NoAutoOrient,
                "Give the size as stored, not as turned upright by the EXIF or TIFF "
                "orientation");
  AddStrictOption(*sub, opt->Strict);
  return {sub, [opt] { return RunInfo(*opt); }};
}

TCommand AddStyles(CLI::App& aApp) {
  CLI::App* sub = aApp.add_subcommand("styles", "List the " + std::to_string(kStyleCount) +
                                                    " looks of convert --style, index and name");
  auto json = std::make_shared<bool>(false);
  sub->add_flag("--json", *json, "A JSON array of the looks: index, name and slug");
  return {sub, [json] {
            if (*json) {
              std::string text = "[";
              // The separator is chosen by s.Index, so the first look must have index 0 and no
              // other may; otherwise the commas would come out wrong.
              for (const TStylePreset& s : kStyles)
                text += std::string(s.Index ? ",\n" : "\n") +
                        "  {\"index\": " + std::to_string(s.Index) +
                        ", \"name\": " + JsonString(s.Name) +
                        ", \"slug\": " + JsonString(Slug(s.Name)) + "}";
              // Written with fputs, so that a percent sign in a name is not taken for a format.
              std::fputs((text + "\n]\n").c_str(), stdout);
              return kExitOk;
            }
            for (const TStylePreset& s : kStyles) std::printf("%d\t%s\n", s.Index, s.Name);
            return kExitOk;
          }};
}

TCommand AddBlends(CLI::App& aApp) {
  CLI::App* sub = aApp.add_subcommand(
      "blends", "List the blend operations of compose --op: index, id and name");
  auto json = std::make_shared<bool>(false);
  sub->add_flag("--json", *json, "A JSON array of the blend operations: index, id and name");
  return {sub, [json] {
            if (*json) {
              std::string text = "[";
              // The text is one character long, the "[", only before the first entry, so the comma
              // does not depend on the operations' numbers or order.
              for (const TBlendInfo& b : kBlendTable)
                text += std::string(text.size() > 1 ? ",\n" : "\n") +
                        "  {\"index\": " + std::to_string(int(b.op)) +
                        ", \"id\": " + JsonString(b.id) + ", \"name\": " + JsonString(b.text) + "}";
              std::fputs((text + "\n]\n").c_str(), stdout);
              return kExitOk;
            }
            // Tab-separated without a header line, in table order; the number is the enum value of
            // the operation, not its place in the table.
            for (const TBlendInfo& b : kBlendTable)
              std::printf("%d\t%s\t%s\n", int(b.op), b.id, b.text);
            return kExitOk;
          }};
}

TCommand AddFormats(CLI::App& aApp) {
  CLI::App* sub =
      aApp.add_subcommand("formats", "List the file formats: code, name, extensions, read, write");
  auto params = std::make_shared<bool>(false);
  sub->add_flag("--params", *params,
                "List the writer parameters that --param sets instead: name, formats, kind, "
                "values, default, meaning");
  return {sub, [params] {
            // Replaces the list of formats rather than adding to it, hence the early return.
            if (*params) {
              std::fputs(WriterParamsListing().c_str(), stdout);
              return kExitOk;
            }
            for (const TFileFormatInfo& f : FileFormatRegistry()) {
              // A registry entry may be for a format that IsBuiltFormat turns down; such a format
              // is left out of the list.
              if (!IsBuiltFormat(f.FileType)) continue;
              // A missing ability prints "-" rather than nothing, so that each row has five filled
              // columns for scripts to split.
              std::printf("%d\t%s\t%s\t%s\t%s\n", f.FileType, f.FullName.c_str(),
                          f.Extensions.c_str(), f.CanRead ? "read" : "-",
                          f.CanWrite ? "write" : "-");
            }
            return kExitOk;
          }};
}

}  // namespace qbcli
