// The table of writer parameters and the options that set them.
#include "cli/params.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "cli/cli.h"

namespace qbcli {

namespace {

// Setters and readers of one field, for the field types of TIOParams.
template <auto M>
void SetWhole(TIOParams& aP, const TParamValue& aV) {
  using T = std::remove_reference_t<decltype(aP.*M)>;
  // The cast lets one template serve integers, booleans and enumerations alike. It does no
  // checking, so the value must already have passed ParseParamValue.
  aP.*M = static_cast<T>(aV.Int);
}
template <auto M>
std::string ShowWhole(const TIOParams& aP) {
  // Widening to long long gives to_string one overload for each of these types. An enumeration
  // therefore comes out as its ordinal, such as "1", and WriterParamsListing turns that back into
  // a name.
  return std::to_string(static_cast<long long>(aP.*M));
}
template <auto M>
std::string ShowColour(const TIOParams& aP) {
  char text[16];
  // The mask keeps the low 24 bits, so the text is '#' and exactly six digits whatever the higher
  // bits hold. A field of 255 shows as "#0000FF", a form that ParseParamValue reads back.
  std::snprintf(text, sizeof text, "#%06X", unsigned(aP.*M) & 0xFFFFFFu);
  return text;
}
template <auto M>
void SetReal(TIOParams& aP, const TParamValue& aV) {
  // Real is the member that ParseParamValue fills for pkReal rows, as Int is for whole numbers,
  // booleans, enumerations and colours, and Text for pkText. A row's kind and its setter must
  // agree on the member, or the setter would store one that was not parsed.
  aP.*M = aV.Real;
}
template <auto M>
std::string ShowReal(const TIOParams& aP) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", aP.*M);
  return text;
}
template <auto M>
void SetText(TIOParams& aP, const TParamValue& aV) {
  aP.*M = aV.Text;
}
template <auto M>
std::string ShowText(const TIOParams& aP) {
  return aP.*M;
}

// One row per field: the name is the field's own, spelt once.
// clang-format off
#define QB_ROW(field, formats, kind, lo, hi, values, help, set, show) \
  {#field, formats, kind, lo, hi, values, help, set<&TIOParams::field>, show<&TIOParams::field>}
// Both limits are inclusive: ParseParamValue refuses a number only when it is below lo or above
// hi.
#define QB_INT(field, formats, lo, hi, help) \
  QB_ROW(field, formats, pkInt, lo, hi, {}, help, SetWhole, ShowWhole)
#define QB_BOOL(field, formats, help) \
  QB_ROW(field, formats, pkBool, 0, 1, {}, help, SetWhole, ShowWhole)
// The two zeros are placeholders. An enumeration's range comes from the number of names in values,
// so an ordinal is accepted from 0 to that count less one.
#define QB_ENUM(field, formats, values, help) \
  QB_ROW(field, formats, pkEnum, 0, 0, values, help, SetWhole, ShowWhole)
#define QB_COLOUR(field, formats, help) \
  QB_ROW(field, formats, pkColour, 0, 0xFFFFFF, {}, help, SetWhole, ShowColour)
#define QB_REAL(field, formats, lo, hi, help) \
  QB_ROW(field, formats, pkReal, lo, hi, {}, help, SetReal, ShowReal)
// For text, the upper limit is a length in bytes rather than a value.
#define QB_TEXT(field, formats, length, help) \
  QB_ROW(field, formats, pkText, 0, length, {}, help, SetText, ShowText)
// clang-format on

// The value names of the enumerations, in ordinal order (io/imageio.h).
// Their last values, so that a value added there is not missed here.
static_assert(ioBMP_BMOS2V2 == 3 && ioBMP_RLE == 1 && ioPCX_RLE == 1 && ioGIF_RestorePrev == 3);
static_assert(ioTIFF_UNKNOWN == 11 && ioTIFF_CIELAB == 7 && ioJPEG_YCbCrK == 4);
static_assert(ioJPEG_FLOAT == 2 && ioJPEG_NONE == 2 && ioPNG_FILTER_PAETH == 4);
static_assert(ioLittleEndian == 1);
// A name's place in each of these lists is the ordinal that gets stored, so the order must follow
// the enumeration exactly. The assertions above pin certain ordinals but do not compare the names
// here with them.
const std::vector<const char*> kBMPVersions{"ioBMP_BM", "ioBMP_BM3", "ioBMP_BMOS2V1",
                                            "ioBMP_BMOS2V2"};
const std::vector<const char*> kBMPCompressions{"ioBMP_UNCOMPRESSED", "ioBMP_RLE"};
const std::vector<const char*> kPCXCompressions{"ioPCX_UNCOMPRESSED", "ioPCX_RLE"};
const std::vector<const char*> kGIFActions{"ioGIF_None", "ioGIF_DontRemove", "ioGIF_DrawBackground",
                                           "ioGIF_RestorePrev"};
const std::vector<const char*> kTIFFCompressions{
    "ioTIFF_UNCOMPRESSED", "ioTIFF_CCITT1D", "ioTIFF_G3FAX1D", "ioTIFF_G3FAX2D",
    "ioTIFF_G4FAX",        "ioTIFF_LZW",     "ioTIFF_OLDJPEG", "ioTIFF_JPEG",
    "ioTIFF_PACKBITS",     "ioTIFF_ZIP",     "ioTIFF_DEFLATE", "ioTIFF_UNKNOWN"};
const std::vector<const char*> kTIFFPhotometrics{
    "ioTIFF_WHITEISZERO", "ioTIFF_BLACKISZERO", "ioTIFF_RGB",   "ioTIFF_RGBPALETTE",
    "ioTIFF_TRANSPMASK",  "ioTIFF_CMYK",        "ioTIFF_YCBCR", "ioTIFF_CIELAB"};
const std::vector<const char*> kJPEGColorSpaces{"ioJPEG_RGB", "ioJPEG_GRAYLEV", "ioJPEG_YCbCr",
                                                "ioJPEG_CMYK", "ioJPEG_YCbCrK"};
const std::vector<const char*> kJPEGDctMethods{"ioJPEG_ISLOW", "ioJPEG_IFAST", "ioJPEG_FLOAT"};
const std::vector<const char*> kJPEGSubsamplings{"ioJPEG_MEDIUM", "ioJPEG_HIGH", "ioJPEG_NONE"};
const std::vector<const char*> kPNGFilters{"ioPNG_FILTER_NONE", "ioPNG_FILTER_SUB",
                                           "ioPNG_FILTER_UP", "ioPNG_FILTER_AVG",
                                           "ioPNG_FILTER_PAETH"};
const std::vector<const char*> kByteOrders{"ioBigEndian", "ioLittleEndian"};

// Parsing, lookup, error messages and the listing all work from this table, so a new parameter of
// an existing kind needs just one row. The row order is also the order of the listing. The table
// must stay below the name lists, because objects at namespace scope in one source file are
// initialised in the order they are defined.
const std::vector<TWriterParam> kWriterParams = {
    // Every format that stores a resolution.
    QB_INT(DpiX, "BMP JPEG PCX PNG TIFF", 1, 65535, "horizontal resolution, dots per inch"),
    QB_INT(DpiY, "BMP JPEG PCX PNG TIFF", 1, 65535, "vertical resolution, dots per inch"),
    // BMP
    QB_INT(BitsPerSample, "BMP", 1, 8, "1 or 4: a palette of that many bits; else 8 or more"),
    QB_INT(SamplesPerPixel, "BMP", 1, 4, "1: 8-bit with a palette; else 24 (or 32 with alpha)"),
    QB_ENUM(BMP_Version, "BMP", kBMPVersions, "header: Windows 3, or OS/2 1.x or 2.x"),
    QB_ENUM(BMP_Compression, "BMP", kBMPCompressions, "RLE for 4 and 8 bits"),
    QB_BOOL(BMP_HandleTransparency, "BMP", "write the alpha channel"),
    // PCX
    QB_INT(PCX_Version, "PCX", 0, 5, "version byte of the header (1 is written as 5)"),
    QB_ENUM(PCX_Compression, "PCX", kPCXCompressions, "run-length encoding"),
    // TGA
    QB_BOOL(TGA_Compressed, "TGA", "run-length encoding"),
    QB_BOOL(TGA_GrayLevel, "TGA", "write grey levels"),
    QB_INT(TGA_XPos, "TGA", 0, 65535, "x origin of the header"),
    QB_INT(TGA_YPos, "TGA", 0, 65535, "y origin of the header"),
    QB_TEXT(TGA_ImageName, "TGA", 255, "image identification field"),
    QB_TEXT(TGA_Author, "TGA", 40, "author of the extension area"),
    QB_TEXT(TGA_Descriptor, "TGA", 323, "comments of the extension area"),
    QB_TEXT(TGA_Date, "TGA", 19, "date stamp, YYYY-MM-DD hh:mm:ss (default: now)"),
    QB_COLOUR(TGA_Background, "TGA", "key colour of the extension area"),
    QB_REAL(TGA_AspectRatio, "TGA", 0, 65535, "pixel aspect ratio"),
    QB_REAL(TGA_Gamma, "TGA", 0, 65535, "gamma of the extension area"),
    // GIF
    QB_BOOL(GIF_Interlaced, "GIF", "interlaced rows"),
    QB_INT(GIF_XPos, "GIF", 0, 65535, "left of the picture on the screen"),
    QB_INT(GIF_YPos, "GIF", 0, 65535, "top of the picture on the screen"),
    QB_INT(GIF_WinWidth, "GIF", 0, 65535, "screen width (at least the picture's)"),
    QB_INT(GIF_WinHeight, "GIF", 0, 65535, "screen height (at least the picture's)"),
    QB_INT(GIF_DelayTime, "GIF", 0, 65535, "delay after the frame, hundredths of a second"),
    QB_BOOL(GIF_FlagTranspColor, "GIF", "GIF_TranspColor is transparent"),
    QB_COLOUR(GIF_TranspColor, "GIF", "the transparent colour"),
    QB_COLOUR(GIF_Background, "GIF", "screen background colour"),
    QB_ENUM(GIF_Action, "GIF", kGIFActions, "disposal of the frame"),
    // TIFF
    QB_ENUM(TIFF_Compression, "TIFF", kTIFFCompressions,
            "compression (fax codes for 1-bit pictures, JPEG for colour and grey)"),
    QB_ENUM(TIFF_Photometric, "TIFF", kTIFFPhotometrics, "colour model of the pixels written"),
    QB_INT(TIFF_PlanarConf, "TIFF", 1, 2, "1: samples interleaved, 2: one plane each"),
    QB_INT(TIFF_JPEGQuality, "TIFF", 1, 100, "quality of ioTIFF_JPEG compression"),
    QB_ENUM(TIFF_JPEGColorSpace, "TIFF", kJPEGColorSpaces, "colour space of JPEG compression"),
    QB_INT(TIFF_ZIPCompression, "TIFF", 0, 9,
           "deflate effort: 0 fast, 1 normal, 2 best, 3..9 a zlib level"),
    QB_INT(TIFF_FillOrder, "TIFF", 1, 2, "bit order of 1-bit rows (2: lowest bit first)"),
    QB_ENUM(TIFF_ByteOrder, "TIFF", kByteOrders, "byte order of the file"),
    QB_INT(TIFF_PageNumber, "TIFF", -1, 65535, "page number tag (-1: none)"),
    QB_INT(TIFF_PageCount, "TIFF", -1, 65535, "page count of the page number tag"),
    // JPEG
    QB_INT(JPEG_Quality, "JPEG", 1, 100, "quality"),
    QB_ENUM(JPEG_ColorSpace, "JPEG", kJPEGColorSpaces, "colour space written"),
    QB_ENUM(JPEG_DCTMethod, "JPEG", kJPEGDctMethods, "DCT of the encoder"),
    QB_ENUM(JPEG_ChromaSubsampling, "JPEG", kJPEGSubsamplings,
            "chroma: MEDIUM 4:2:2, HIGH 4:2:0, NONE 4:4:4"),
    QB_BOOL(JPEG_OptimalHuffman, "JPEG", "optimised Huffman tables"),
    QB_INT(JPEG_Smooth, "JPEG", 0, 100, "smoothing factor"),
    QB_BOOL(JPEG_Progressive, "JPEG", "progressive scans"),
    // PNG
    QB_INT(PNG_Compression, "PNG", 0, 9, "zlib level"),
    QB_ENUM(PNG_Filter, "PNG", kPNGFilters, "row filter"),
    QB_BOOL(PNG_Interlaced, "PNG", "Adam7 interlacing"),
    QB_COLOUR(PNG_Background, "PNG", "background colour (bKGD)"),
};

#undef QB_ROW
#undef QB_INT
#undef QB_BOOL
#undef QB_ENUM
#undef QB_COLOUR
#undef QB_REAL
#undef QB_TEXT

// Compares without regard to case. The sizes are compared first, so the loop can index both
// strings with the same i. The casts matter because tolower is undefined for a negative char other
// than EOF.
bool SameText(const std::string& aA, const std::string& aB) {
  if (aA.size() != aB.size()) return false;
  for (size_t i = 0; i < aA.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(aA[i])) !=
        std::tolower(static_cast<unsigned char>(aB[i])))
      return false;
  return true;
}

// The part of aValues' names they all begin with, up to its last '_' (or
// "io" when there is no '_' in it): "ioPNG_FILTER_" of the PNG filters.
std::string CommonPrefix(const std::vector<const char*>& aValues) {
  // Starts from the first name and shortens it against each name in turn. For the byte orders,
  // "ioBigEndian" and "ioLittleEndian" leave "io".
  std::string prefix = aValues.empty() ? "" : aValues[0];
  for (const char* v : aValues) {
    size_t n = 0;
    while (n < prefix.size() && v[n] == prefix[n]) ++n;
    // The scan also stops at the end of a shorter v, since its NUL matches no character of the
    // prefix. Thus n never runs past either name.
    prefix.resize(n);
  }
  // Cutting back to the last '_' keeps a shared start of the words themselves out of the prefix.
  // The BMP versions share "ioBMP_BM", which becomes "ioBMP_", so a user can write "BM3" rather
  // than "3" for the name.
  const size_t underscore = prefix.rfind('_');
  if (underscore != std::string::npos) return prefix.substr(0, underscore + 1);
  return prefix.rfind("io", 0) == 0 ? "io" : "";
}

// A whole decimal number, all of aText.
bool ParseWhole(const std::string& aText, long long& aValue, int aBase = 10) {
  // strtoll would skip leading blanks, and for an empty text it would give 0 with end at the
  // terminator, which the last test would accept. Both are refused here first.
  if (aText.empty() || std::isspace(static_cast<unsigned char>(aText[0]))) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error must be
  // removed before the call.
  errno = 0;
  aValue = std::strtoll(aText.c_str(), &end, aBase);
  // Requiring end to be at the terminator refuses trailing characters: "80x" stops at the 'x' and
  // fails. aValue has been written even when the result is false.
  return errno == 0 && end && *end == '\0';
}

std::string Range(double aMin, double aMax, bool aWhole) {
  char text[64];
  // Whole limits are printed as integers because %g keeps just six significant digits and would
  // turn a limit of 1234567 into "1.23457e+06".
  if (aWhole)
    std::snprintf(text, sizeof text, "%lld..%lld", static_cast<long long>(aMin),
                  static_cast<long long>(aMax));
  else
    std::snprintf(text, sizeof text, "%g..%g", aMin, aMax);
  return text;
}

std::string NameList() {
  std::string names;
  for (const TWriterParam& p : kWriterParams)
    names += (names.empty() ? "" : ", ") + std::string(p.Name);
  return names;
}

}  // namespace

const std::vector<TWriterParam>& WriterParams() { return kWriterParams; }

// Case is ignored, so "jpeg_quality" finds JPEG_Quality. Names in the table must therefore differ
// by more than case, or the first would hide the other. The pointer leads into the constant table
// and is not to be freed; an unknown name gives null.
const TWriterParam* FindWriterParam(const std::string& aName) {
  for (const TWriterParam& p : kWriterParams)
    if (SameText(p.Name, aName)) return &p;
  return nullptr;
}

// Used by the listing as well as by the error messages of ParseParamValue, so both quote the
// limits held in the row.
std::string ParamValuesText(const TWriterParam& aRow) {
  switch (aRow.Kind) {
    case pkInt:
      return Range(aRow.Min, aRow.Max, true);
    case pkBool:
      return "0/1";
    case pkEnum: {
      std::string text;
      for (size_t i = 0; i < aRow.Values.size(); ++i)
        text += (i ? ", " : "") + std::string(aRow.Values[i]) + " (" + std::to_string(i) + ")";
      return text;
    }
    case pkColour:
      return "#RRGGBB";
    case pkReal:
      return Range(aRow.Min, aRow.Max, false);
    case pkText:
      return "text of up to " + std::to_string(static_cast<int>(aRow.Max)) + " bytes";
  }
  return "";
}

// Returns an empty string on success and otherwise the full message for the user. On failure
// aValue may already hold the refused number, so callers must look at the result before using it.
std::string ParseParamValue(const TWriterParam& aRow, const std::string& aText,
                            TParamValue& aValue) {
  const std::string bad = std::string(aRow.Name) + "=" + aText + ": ";
  switch (aRow.Kind) {
    case pkInt:
      if (!ParseWhole(aText, aValue.Int) || aValue.Int < aRow.Min || aValue.Int > aRow.Max)
        return bad + "expected a whole number in " + ParamValuesText(aRow);
      return "";
    case pkBool:
      for (const char* yes : {"1", "true", "yes", "on"})
        if (SameText(aText, yes)) {
          aValue.Int = 1;
          return "";
        }
      for (const char* no : {"0", "false", "no", "off"})
        if (SameText(aText, no)) {
          aValue.Int = 0;
          return "";
        }
      return bad + "expected 0 or 1 (false/true, no/yes, off/on)";
    case pkEnum: {
      // A value may be given in full or without the shared prefix: for PNG_Filter, "paeth" is
      // tried as "ioPNG_FILTER_paeth" and matches the last name, giving 4.
      const std::string prefix = CommonPrefix(aRow.Values);
      for (size_t i = 0; i < aRow.Values.size(); ++i) {
        const std::string name = aRow.Values[i];
        if (SameText(aText, name) || SameText(prefix + aText, name)) {
          aValue.Int = static_cast<long long>(i);
          return "";
        }
      }
      // After the names, a plain ordinal is tried, which must index an entry of the list: with
      // five PNG filters, 0 to 4 pass and 5 is refused.
      if (ParseWhole(aText, aValue.Int) && aValue.Int >= 0 &&
          aValue.Int < static_cast<long long>(aRow.Values.size()))
        return "";
      return bad + "expected one of " + ParamValuesText(aRow);
    }
    case pkColour: {
      bool ok = false;
      // The '#' form needs exactly six characters after the sign. "#FF8000" is read in base 16 as
      // 16744448.
      if (!aText.empty() && aText[0] == '#')
        ok = aText.size() == 7 && ParseWhole(aText.substr(1), aValue.Int, 16);
      else if (aText.size() > 2 && aText[0] == '0' && (aText[1] == 'x' || aText[1] == 'X'))
        ok = aText.size() <= 8 && ParseWhole(aText.substr(2), aValue.Int, 16);
      else
        ok = ParseWhole(aText, aValue.Int);
      if (!ok || aValue.Int < 0 || aValue.Int > 0xFFFFFF)
        return bad + "expected a colour #RRGGBB, 0xRRGGBB or 0..16777215";
      return "";
    }
    case pkReal: {
      char* end = nullptr;
      errno = 0;
      aValue.Real = aText.empty() ? 0 : std::strtod(aText.c_str(), &end);
      // The empty text is tested first because end is still null then. isfinite is needed as
      // strtod accepts "nan", which would slip through both range comparisons since each is false
      // for it.
      if (aText.empty() || errno != 0 || !end || *end != '\0' || !std::isfinite(aValue.Real) ||
          aValue.Real < aRow.Min || aValue.Real > aRow.Max)
        return bad + "expected a number in " + ParamValuesText(aRow);
      return "";
    }
    case pkText:
      if (aText.size() > static_cast<size_t>(aRow.Max))
        return bad + "longer than " + std::to_string(static_cast<int>(aRow.Max)) + " bytes";
      if (std::string(aRow.Name) == "TGA_Date") {
        int f[6];
        char tail = 0;
        // The final %c detects anything left after the seconds: it would make a seventh
        // conversion, and the count must be exactly six. This test must come before the others, as
        // f is filled completely only when all six numbers were read.
        if (std::sscanf(aText.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &f[0], &f[1], &f[2], &f[3],
                        &f[4], &f[5], &tail) != 6 ||
            f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 59)
          return bad + "expected a date YYYY-MM-DD hh:mm:ss";
      }
      aValue.Text = aText;
      return "";
  }
  return bad + "cannot be set";
}

std::string CheckParamAssignment(const std::string& aText) {
  // The split is at the first '=', so a text value may contain others: "TGA_Author=a=b" sets
  // "a=b". An empty name is refused here, while an empty value is left to the rules of the
  // parameter's kind.
  const size_t eq = aText.find('=');
  if (eq == std::string::npos || eq == 0)
    return aText + ": expected NAME=VALUE (see 'quenbrill formats --params')";
  const std::string name = aText.substr(0, eq);
  const TWriterParam* row = FindWriterParam(name);
  if (!row)
    return aText + ": no writer parameter '" + name + "' (" + NameList() +
           "; 'quenbrill formats --params' lists their values)";
  // The parsed value is thrown away, as this function only validates. ApplyTo parses the text
  // again to store it.
  TParamValue value;
  const std::string why = ParseParamValue(*row, aText.substr(eq + 1), value);
  return why;
}

// Turns the dedicated options into the same NAME=VALUE texts that --param takes, so one path
// checks and applies both. The texts of Params come last and so win: --quality 80 with --param
// JPEG_Quality=92 ends at 92 for JPEG, while TIFF_JPEGQuality stays 80.
std::vector<std::string> TWriteOptions::Assignments() const {
  std::vector<std::string> out;
  if (Quality > 0)
    for (const char* name : {"JPEG_Quality=", "TIFF_JPEGQuality="})
      out.push_back(name + std::to_string(Quality));
  if (Progressive) out.push_back("JPEG_Progressive=1");
  // The names tell how strongly chroma is reduced, not how much is kept: 444 is NONE, 422 is
  // MEDIUM and 420 is HIGH. Any other text, the empty one included, adds nothing and leaves the
  // field as it was.
  if (Subsampling == "444") out.push_back("JPEG_ChromaSubsampling=ioJPEG_NONE");
  if (Subsampling == "422") out.push_back("JPEG_ChromaSubsampling=ioJPEG_MEDIUM");
  if (Subsampling == "420") out.push_back("JPEG_ChromaSubsampling=ioJPEG_HIGH");
  // Level 0 is a valid choice here, so a negative number stands for "not given", unlike Quality,
  // where 0 already adds nothing.
  if (PngLevel >= 0) out.push_back("PNG_Compression=" + std::to_string(PngLevel));
  out.insert(out.end(), Params.begin(), Params.end());
  return out;
}

// Applies the assignments in order, whatever format each belongs to; the row's list of formats is
// not consulted. If one is bad the exception leaves the earlier ones already stored in aParams.
void TWriteOptions::ApplyTo(TIOParams& aParams) const {
  for (const std::string& text : Assignments()) {
    if (const std::string why = CheckParamAssignment(text); !why.empty())
      throw TUsageError("--param " + why);
    const size_t eq = text.find('=');
    // The check above has passed, so the row is not null and the message returned by the second
    // parse can be ignored.
    const TWriterParam* row = FindWriterParam(text.substr(0, eq));
    TParamValue value;
    ParseParamValue(*row, text.substr(eq + 1), value);
    row->Set(aParams, value);
  }
}

// The parser keeps references to the fields of aOptions and writes to them while parsing, so
// aOptions must outlive that parse.
void AddWriteOptions(CLI::App& aSub, TWriteOptions& aOptions) {
  aSub.add_option("--quality", aOptions.Quality,
                  "JPEG quality 1..100, also of JPEG inside TIFF (default 80)")
      ->check(CLI::Range(1, 100));
  aSub.add_flag("--progressive", aOptions.Progressive, "Write progressive JPEG");
  aSub.add_option("--subsampling", aOptions.Subsampling,
                  "JPEG chroma subsampling: 444 (none), 422 or 420 (default)")
      ->check(CLI::IsMember({"444", "422", "420"}));
  aSub.add_option("--png-level", aOptions.PngLevel, "PNG zlib level 0..9 (default 5)")
      ->check(CLI::Range(0, 9));
  aSub.add_option("--param", aOptions.Params,
                  "Set a writer parameter by its name, e.g. JPEG_Quality=92, "
                  "TIFF_Compression=ioTIFF_LZW, PNG_Filter=PAETH (repeatable; after the "
                  "options above; 'quenbrill formats --params' lists them)")
      ->type_name("NAME=VALUE")
      ->check([](const std::string& aText) { return CheckParamAssignment(aText); });
}

std::string WriterParamsListing() {
  // A default-constructed TIOParams supplies the default column, so the listing follows the struct
  // without a second table of defaults.
  const TIOParams defaults;
  std::string text;
  for (const TWriterParam& p : kWriterParams) {
    const std::string shown = std::string(p.Name) == "TGA_Date" ? "(now)" : p.Show(defaults);
    std::string value = shown;
    if (p.Kind == pkEnum) {
      // Show gave the ordinal as text. It is replaced by the value's name when it indexes the
      // list; otherwise the number itself is printed.
      const long long i = std::atoll(shown.c_str());
      if (i >= 0 && i < static_cast<long long>(p.Values.size())) value = p.Values[size_t(i)];
    }
    // Each row is one line of six columns separated by tabs: name, formats, kind, accepted values,
    // default and help. A tab or newline in a table text would break that layout.
    text += std::string(p.Name) + "\t" + p.Formats + "\t" +
            (p.Kind == pkInt      ? "int"
             : p.Kind == pkBool   ? "bool"
             : p.Kind == pkEnum   ? "enum"
             : p.Kind == pkColour ? "colour"
             : p.Kind == pkReal   ? "real"
                                  : "text") +
            "\t" + ParamValuesText(p) + "\t" + value + "\t" + p.Help + "\n";
  }
  return text;
}

}  // namespace qbcli
