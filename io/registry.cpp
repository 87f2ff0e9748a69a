// The format registry: one row per file format, the only list of formats in
// the system. Loading, saving, content detection, the file dialogs' filters,
// the command line's checks and listings, the fuzz targets and the tests
// that walk the formats all read it. A new format is its codec file in
// io/codecs/ and its row here.
//
// fuzz/CMakeLists.txt and tests/CMakeLists.txt read the `.Id = "..."` fields
// out of this file (io/registry.cmake) to make one fuzz target per built
// format; keep each on one line.
#include <algorithm>
#include <cctype>

#include "io/codec.h"

// Keeps one constant table of formats and answers lookups in it by extension, numeric type, id or
// leading content. Extension lookups run through Normalised and then ListHas, and in each of them
// the first matching row wins. The finders hand out pointers into the table, which lives until the
// program ends, so callers neither free nor copy the rows. Rows hold only the address of a codec,
// so a format without one is still found by its extension or type, but is passed over by content
// detection.
extern const TCodec kTIFFCodec, kGIFCodec, kJPEGCodec, kPCXCodec, kBMPCodec, kPNGCodec, kTGACodec;

namespace {

std::string Lower(std::string aText) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (char& c : aText) c = char(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

// aExtension (lower case, no dot) is one of the items of aList ("TIF;TIFF").
bool ListHas(const std::string& aList, const std::string& aExtension) {
  // With "TIF;TIFF" the items are cut at 0 to 3 and 4 to 8; start then becomes 9, past the size of
  // 8, and the loop ends.
  size_t start = 0;
  while (start <= aList.size()) {
    size_t end = aList.find(';', start);
    // The last item has no semicolon after it. Left at npos, end + 1 would wrap to 0 and the scan
    // would begin again.
    if (end == std::string::npos) end = aList.size();
    // Whole items are compared, so "tif" does not match inside "TIFF". Empty items, from an empty
    // list or a doubled semicolon, are skipped. Only the list's side is lowered here, so an
    // upper-case aExtension would never match.
    if (end > start && Lower(aList.substr(start, end - start)) == aExtension) return true;
    start = end + 1;
  }
  return false;
}

// "jpg" of ".JPG": lower case, one leading dot dropped.
std::string Normalised(const std::string& aExtension) {
  std::string ext = Lower(aExtension);
  // A lone "." becomes empty, which the finders answer with no format.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return ext;
}

}  // namespace

// The table is a function-local static, built on the first call; the language makes that safe when
// several threads call at once. Fields a row leaves out take their defaults, and the finders test
// for these before using them.
const std::vector<TFileFormatInfo>& FileFormatRegistry() {
  // The registry's order is fixed; it decides which row an extension finds.
  // Rows without a codec keep lookups as they would be with every format
  // present: loading or saving them fails with "not supported".
  // clang-format off
  static const std::vector<TFileFormatInfo> kRegistry = {
      {.FileType = ioTIFF, .FullName = "TIFF Bitmap", .Extensions = "TIF;TIFF;FAX;G3N;G3F;XIF",
       .DialogPage = ppTIFF, .CanRead = true, .CanWrite = true,
       .Codec = &kTIFFCodec, .Id = "tiff", .SaveExtensions = "TIF;TIFF;FAX;G3F;G3N",
       .DialogFilter = "TIFF Bitmap (TIF)|*.tif", .SaveDialogPlace = 3},
      {.FileType = ioGIF, .FullName = "CompuServe Bitmap", .Extensions = "GIF",
       .DialogPage = ppGIF, .CanRead = true, .CanWrite = true,
       .Codec = &kGIFCodec, .Id = "gif", .SaveExtensions = "GIF",
       .DialogFilter = "CompuServe Bitmap (GIF)|*.gif", .SaveDialogPlace = 2},
      {.FileType = ioJPEG, .FullName = "JPEG Bitmap", .Extensions = "JPG;JPEG;JPE;JIF",
       .DialogPage = ppJPEG, .CanRead = true, .CanWrite = true,
       .Codec = &kJPEGCodec, .Id = "jpeg", .SaveExtensions = "JPG;JPEG;JPE;JIF",
       .DialogFilter = "JPEG Bitmap (JPG)|*.jpg", .SaveDialogPlace = 1},
      {.FileType = ioPCX, .FullName = "PaintBrush", .Extensions = "PCX",
       .DialogPage = ppPCX, .CanRead = true, .CanWrite = true,
       .Codec = &kPCXCodec, .Id = "pcx", .SaveExtensions = "PCX", .WeakSignature = true,
       .DialogFilter = "PaintBrush (PCX)|*.pcx", .SaveDialogPlace = 4},
      {.FileType = ioBMP, .FullName = "Windows Bitmap", .Extensions = "BMP;DIB;RLE",
       .DialogPage = ppBMP, .CanRead = true, .CanWrite = true,
       .Codec = &kBMPCodec, .Id = "bmp", .SaveExtensions = "BMP;DIB;RLE",
       .DialogFilter = "Windows Bitmap (BMP)|*.bmp", .SaveDialogPlace = 6},
      {.FileType = ioBMPRAW, .FullName = "Raw Bitmap", .Extensions = "",
       .CanRead = true, .CanWrite = true},
      {.FileType = ioICO, .FullName = "Windows Icon", .Extensions = "ICO",
       .CanRead = true, .CanWrite = true, .SaveExtensions = "ICO"},
      {.FileType = ioCUR, .FullName = "Windows Cursor", .Extensions = "CUR",
       .CanRead = true, .CanWrite = false},
      {.FileType = ioPNG, .FullName = "Portable Network Graphics", .Extensions = "PNG",
       .DialogPage = ppPNG, .CanRead = true, .CanWrite = true,
       .Codec = &kPNGCodec, .Id = "png", .SaveExtensions = "PNG",
       .DialogFilter = "Portable Network Graphics (PNG)|*.png", .SaveDialogPlace = 5},
      {.FileType = ioDICOM, .FullName = "DICOM Bitmap", .Extensions = "DCM;DIC;DICOM;V2",
       .CanRead = true, .CanWrite = false},
      {.FileType = ioWMF, .FullName = "Windows Metafile", .Extensions = "WMF",
       .CanRead = true, .CanWrite = false},
      {.FileType = ioEMF, .FullName = "Enhanced Windows Metafile", .Extensions = "EMF",
       .CanRead = true, .CanWrite = false},
      {.FileType = ioTGA, .FullName = "Targa Bitmap", .Extensions = "TGA;TARGA;VDA;ICB;VST;PIX",
       .DialogPage = ppTGA, .CanRead = true, .CanWrite = true,
       .Codec = &kTGACodec, .Id = "tga", .SaveExtensions = "TGA;TARGA;VDA;ICB;VST;WIN",
       .WeakSignature = true,
       .DialogFilter = "Targa Bitmap (TGA)|*.tga", .SaveDialogPlace = 7},
      {.FileType = ioPXM, .FullName = "Portable Pixmap, GrayMap, BitMap",
       .Extensions = "PXM;PPM;PGM;PBM", .CanRead = true, .CanWrite = true,
       .SaveExtensions = "PXM;PBM;PGM;PPM"},
      {.FileType = ioWBMP, .FullName = "Wireless Bitmap", .Extensions = "WBMP",
       .CanRead = true, .CanWrite = true, .SaveExtensions = "WBMP"},
      {.FileType = ioJP2, .FullName = "JPEG2000", .Extensions = "JP2", .DialogPage = ppJ2000,
       .CanRead = true, .CanWrite = true, .SaveExtensions = "JP2"},
      {.FileType = ioJ2K, .FullName = "JPEG2000 Code Stream", .Extensions = "J2K;JPC;J2C",
       .DialogPage = ppJ2000, .CanRead = true, .CanWrite = true, .SaveExtensions = "J2K;JPC;J2C"},
      {.FileType = ioPS, .FullName = "PostScript Level 2", .Extensions = "PS;EPS",
       .CanRead = false, .CanWrite = true, .SaveExtensions = "PS;EPS"},
      {.FileType = ioPDF, .FullName = "Adobe PDF", .Extensions = "PDF",
       .CanRead = false, .CanWrite = true, .SaveExtensions = "PDF"},
      {.FileType = ioDCX, .FullName = "Multipage PCX", .Extensions = "DCX",
       .CanRead = true, .CanWrite = true, .SaveExtensions = "DCX"},
      {.FileType = ioRAW, .FullName = "Camera RAW",
       .Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2",
       .CanRead = true, .CanWrite = false},
      {.FileType = ioPSD, .FullName = "Photoshop PSD", .Extensions = "PSD",
       .CanRead = true, .CanWrite = true, .SaveExtensions = "PSD"},
      {.FileType = ioIEV, .FullName = "Vectorial objects", .Extensions = "QVO",
       .CanRead = true, .CanWrite = true},
      {.FileType = ioLYR, .FullName = "Layers", .Extensions = "LYR",
       .CanRead = true, .CanWrite = true},
      {.FileType = ioALL, .FullName = "Layers and objects", .Extensions = "ALL",
       .CanRead = true, .CanWrite = true},
      {.FileType = ioHDP, .FullName = "Microsoft HD Photo", .Extensions = "WDP;HDP",
       .CanRead = true, .CanWrite = true, .SaveExtensions = "HDP;WDP"},
  };
  // clang-format on
  return kRegistry;
}

const TFileFormatInfo* FindFileFormat(const std::string& aExtension) {
  const std::string ext = Normalised(aExtension);
  if (ext.empty()) return nullptr;
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (ListHas(f.Extensions, ext)) return &f;
  return nullptr;
}

// The Raw Bitmap row has no extensions, id or codec, so this is the only finder here that can
// return it.
const TFileFormatInfo* FindFileFormatByType(int aFileType) {
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (f.FileType == aFileType) return &f;
  return nullptr;
}

const TFileFormatInfo* FindFileFormatById(const std::string& aId) {
  // Rows that leave Id out would otherwise match an empty id, Raw Bitmap being the first of them.
  // The comparison below is exact: "jpeg" is found, "JPEG" is not.
  if (aId.empty()) return nullptr;
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (f.Id == aId) return &f;
  return nullptr;
}

// The save lists of the whole table are tried before any read list. "win" gives the Targa row and
// true, though no read list has it. The flag says only that a save list names the extension: "pdf"
// also gives true, and its row has no codec.
TSaveFormat FindSaveFormat(const std::string& aExtension) {
  const std::string ext = Normalised(aExtension);
  if (ext.empty()) return {};
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (ListHas(f.SaveExtensions, ext)) return {&f, true};
  // Reached by extensions that can at most be read: "xif" gives the TIFF row with false, an
  // unknown one gives null with false.
  return {FindFileFormat(ext), false};
}

const TCodec* FindCodec(int aFileType) {
  const TFileFormatInfo* f = FindFileFormatByType(aFileType);
  // Null stands both for an unknown type and for a known format without a codec.
  return f ? f->Codec : nullptr;
}

int FindFileFormatByContent(TBytes aData) {
  // Rows marked WeakSignature, PCX and Targa, are asked only after all the others have declined.
  // In a single pass PCX would be asked before BMP and PNG, which stand below it. Within a pass
  // the registry's order decides.
  for (const bool weak : {false, true})
    for (const TFileFormatInfo& f : FileFormatRegistry())
      if (f.Codec && f.Codec->Sniff && f.WeakSignature == weak && f.Codec->Sniff(aData))
        return f.FileType;
  return ioUnknown;
}

const std::string& OpenDialogFilter() {
  static const std::string kFilter = [] {
    // Two strings grow side by side: the patterns for the combined entry, and the separate
    // entries.
    std::string all = "All Graphic Files|", each;
    for (const TFileFormatInfo& f : FileFormatRegistry()) {
      if (f.DialogFilter.empty()) continue;
      // Takes the pattern after the bar, so "TIFF Bitmap (TIF)|*.tif" adds "*.tif;". The last
      // pattern keeps its semicolon too.
      all += f.DialogFilter.substr(f.DialogFilter.find('|') + 1) + ";";
      each += "|" + f.DialogFilter;
    }
    // Each separate entry was added with a bar in front, so the two parts join without another.
    return all + each;
  }();
  return kFilter;
}

const std::string& SaveDialogFilter() {
  static const std::string kFilter = [] {
    std::vector<const TFileFormatInfo*> offered;
    for (const TFileFormatInfo& f : FileFormatRegistry())
      if (!f.DialogFilter.empty()) offered.push_back(&f);
    // Pointers are sorted, so the registry keeps its own order. The places give JPEG, GIF, TIFF,
    // PCX, PNG, BMP, Targa; rows sharing a place would stay in registry order.
    std::stable_sort(offered.begin(), offered.end(),
                     [](auto* a, auto* b) { return a->SaveDialogPlace < b->SaveDialogPlace; });
    std::string out;
    // The bar goes only between entries, so the text neither starts nor ends with one.
    for (const TFileFormatInfo* f : offered) out += (out.empty() ? "" : "|") + f->DialogFilter;
    return out;
  }();
  return kFilter;
}
