// The Python module quenbrill: loading, saving, the comic conversion, the
// image operations and the blends of the library, on numpy arrays.
//
// Arrays are C-ordered uint8, height x width x 3 (red, green, blue) or x 4
// with alpha. Every call copies its arrays into rasters while it holds the
// interpreter lock, then lets go of the lock for the work itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/headless.h"
#include "app/styles.h"
#include "core/raster.h"
#include "io/exif.h"
#include "io/imageio.h"
#include "io/metadata.h"
#include "layers/blend.h"
#include "layers/imageview.h"
#include "layers/look.h"
#include "proc/imageproc.h"
#include "proc/optable.h"

namespace py = pybind11;

namespace {

// A failure the library reported: a file it could not read or write, a
// conversion that did not complete. Raised as quenbrill.Error.
class EQuenbrillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TArray = py::array_t<uint8_t, py::array::c_style>;

// ---- arrays and rasters -----------------------------------------------------------

// aArray as a pf24RGB raster, with an alpha channel when it has four
// channels. Needs the interpreter lock.
TRaster ToRaster(const py::handle& aArray, const char* aWhat) {
  // Lists and other array-likes are converted here as well, and a null result means that failed. A
  // list of plain integers gets past this line but becomes a wider integer type, so the dtype test
  // below refuses it.
  const py::array any = py::array::ensure(aArray);
  if (!any) throw py::type_error(std::string(aWhat) + ": expected a numpy array");
  // The type must match exactly rather than be converted: float data in 0..1 would otherwise be
  // cut down to zeros and ones without a word.
  if (!any.dtype().is(py::dtype::of<uint8_t>()))
    throw py::type_error(std::string(aWhat) + ": expected dtype uint8, not " +
                         std::string(py::str(any.dtype())));
  // The number of dimensions is tested first, because shape(2) exists only when there are three. A
  // grey array of height x width is therefore refused here and not read out of range.
  if (any.ndim() != 3 || (any.shape(2) != 3 && any.shape(2) != 4))
    throw py::value_error(std::string(aWhat) +
                          ": expected an array of height x width x 3 (RGB) or x 4 (RGBA)");
  if (any.shape(0) < 1 || any.shape(1) < 1)
    throw py::value_error(std::string(aWhat) + ": the picture has no pixels");
  // Sizes are checked while they are still in numpy's wide signed type; the conversions to int
  // further down rely on both sides fitting into 31 bits.
  if (any.shape(0) > INT32_MAX || any.shape(1) > INT32_MAX)
    throw py::value_error(std::string(aWhat) + ": the picture is too large");
  // Slices with a step, mirrored views and Fortran order have gaps or another order in memory.
  // After this call the bytes lie packed row by row, which lets the copy loop run one pointer
  // through the whole picture.
  const TArray a = TArray::ensure(any);  // a C-ordered copy only when needed
  const int h = int(a.shape(0)), w = int(a.shape(1));
  const int channels = int(a.shape(2));
  TRaster raster;
  if (!raster.Allocate(w, h, pf24RGB)) throw std::bad_alloc();
  // The alpha plane is a raster of its own beside the colour pixels, so a four-channel array is
  // split over two destinations. The pointer stays null for three channels, and the loop uses that
  // as its test.
  TRaster* alpha = channels == 4 ? raster.AlphaChannel() : nullptr;
  if (channels == 4 && !alpha) throw std::bad_alloc();
  const uint8_t* src = a.data();
  // Source and destination advance differently: src runs on from row to row without a reset, while
  // each raster row is fetched by ScanLine. No assumption is made about padding between raster
  // rows.
  for (int y = 0; y < h; ++y) {
    uint8_t* row = raster.ScanLine(y);
    uint8_t* arow = alpha ? alpha->ScanLine(y) : nullptr;
    // The step is the channel count, so with alpha pixel x = 2 of the first row starts at source
    // byte 8, while its colour in the raster starts at byte 6.
    for (int x = 0; x < w; ++x, src += channels) {
      row[x * 3] = src[2];  // rasters hold blue, green, red
      row[x * 3 + 1] = src[1];
      row[x * 3 + 2] = src[0];
      if (arow) arow[x] = src[3];
    }
  }
  // Called once after all the rows are written, since the loop fills the alpha plane through raw
  // row pointers.
  if (alpha) alpha->SyncFull();
  return raster;
}

// aRaster (any pixel format) widened to pf24RGB for ToArray. Runs without
// the interpreter lock.
TRaster As24Bit(const TRaster& aRaster) {
  if (aRaster.PixelFormat() == pf24RGB) return aRaster;  // shares the pixels
  TRaster out;
  if (!ConvertRaster(aRaster, out, pf24RGB)) throw std::bad_alloc();
  return out;
}

// The array of a pf24RGB raster; four channels when aAlpha is given.
// Needs the interpreter lock.
py::array ToArray(const TRaster& aRgb, const TRaster* aAlpha) {
  const int h = aRgb.Height(), w = aRgb.Width();
  const int channels = aAlpha ? 4 : 3;
  // The array owns newly allocated, packed memory, so dst can walk it without a stride. Creating
  // it touches the interpreter, which is why the slow conversion to 24 bits is kept out of this
  // function.
  TArray out({py::ssize_t(h), py::ssize_t(w), py::ssize_t(channels)});
  uint8_t* dst = out.mutable_data();
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = aRgb.ScanLine(y);
    // aAlpha must have at least the width and height of aRgb, because its rows are read with the
    // same x and y and no check is made here.
    const uint8_t* arow = aAlpha ? aAlpha->ScanLine(y) : nullptr;
    for (int x = 0; x < w; ++x, dst += channels) {
      dst[0] = row[x * 3 + 2];
      dst[1] = row[x * 3 + 1];
      dst[2] = row[x * 3];
      if (arow) dst[3] = arow[x];
    }
  }
  return out;
}

// A raster made ready for ToArray without the lock: its pixels in pf24RGB
// and its alpha channel, if any.
struct TPrepared {
  TRaster Rgb;
  // Null means that the picture has no alpha, and ToArray then makes three channels instead of
  // four.
  std::unique_ptr<TRaster> Alpha;
};

// Does the part of the result that needs no Python object, so that only the final copy into the
// array is left for the time under the lock. The callers run it as the last step of their unlocked
// block.
TPrepared Prepare(const TRaster& aRaster) {
  TPrepared p{As24Bit(aRaster), nullptr};
  // Alpha is taken from aRaster itself and not from the converted copy, so it does not depend on
  // the conversion carrying it over. It gets a raster object of its own because aRaster may be a
  // temporary, as the result of Render is.
  if (const TRaster* a = aRaster.AlphaChannelOrNull()) p.Alpha = std::make_unique<TRaster>(*a);
  return p;
}

py::array ToArray(const TPrepared& aPrepared) {
  return ToArray(aPrepared.Rgb, aPrepared.Alpha.get());
}

// ---- looks and blends by index or name ------------------------------------------------

int LookIndex(const py::handle& aLook) {
  // Holds what the caller gave, as text, so that a number out of range and an unknown name end in
  // the same message at the bottom.
  std::string text;
  // In Python bool is a subclass of int, so this test has to come before the one for integers;
  // otherwise True would quietly select look 1.
  if (py::isinstance<py::bool_>(aLook)) {
    throw py::type_error("look: expected an index or a name");
  } else if (py::isinstance<py::int_>(aLook)) {
    const long v = aLook.cast<long>();
    // A negative index is not counted from the end as in a Python list. Both -1 and kStyleCount
    // fall through to the error.
    if (v >= 0 && v < kStyleCount) return int(v);
    text = std::to_string(v);
  } else if (py::isinstance<py::str>(aLook)) {
    text = aLook.cast<std::string>();
    const int index = FindStyle(text);
    if (index >= 0) return index;
  } else {
    throw py::type_error("look: expected an index or a name");
  }
  throw py::value_error("no style '" + text + "' (give " + StyleIndexRange() +
                        " or a name listed by styles())");
}

// Numbers are turned into text and take the same path as ids and names, which leaves
// FindRenderOperation as the one place that decides what is valid. Booleans are refused first, as
// in LookIndex.
int BlendIndex(const py::handle& aOp) {
  std::string text;
  if (py::isinstance<py::bool_>(aOp)) throw py::type_error("op: expected an index, id or name");
  if (py::isinstance<py::int_>(aOp))
    text = std::to_string(aOp.cast<long>());
  else if (py::isinstance<py::str>(aOp))
    text = aOp.cast<std::string>();
  else
    throw py::type_error("op: expected an index, id or name");
  const int op = FindRenderOperation(text.c_str());
  if (op < 0)
    throw py::value_error("no blend operation '" + text + "' (give 0.." +
                          std::to_string(kRenderOperationCount - 1) +
                          ", an id or a name listed by blends())");
  return op;
}

// Both ends of the range are allowed. None is not an integer and gives a TypeError here; arguments
// that may be left out go through OptionalRange instead.
int CheckedRange(const py::object& aValue, int aMin, int aMax, const char* aWhat) {
  if (py::isinstance<py::bool_>(aValue) || !py::isinstance<py::int_>(aValue))
    throw py::type_error(std::string(aWhat) + ": expected a whole number");
  // The comparison is done in long before the value is narrowed to int, so a large number cannot
  // wrap round into the allowed range.
  const long v = aValue.cast<long>();
  if (v < aMin || v > aMax)
    throw py::value_error(std::string(aWhat) + " must be " + std::to_string(aMin) + ".." +
                          std::to_string(aMax) + ", not " + std::to_string(v));
  return int(v);
}

// ---- files ------------------------------------------------------------------------------

py::array Load(const std::filesystem::path& aPath, bool aAutoOrient, bool aStrict) {
  // Both are declared outside the unlocked block because they carry its results across the point
  // where the lock is taken again.
  TPrepared prepared;
  std::string warning;
  {
    // Nothing in this block may touch a Python object. The destructor takes the lock back at the
    // closing brace, and also when an exception leaves the block, so errors are turned into Python
    // exceptions with the lock held.
    py::gil_scoped_release unlocked;
    TRaster raster;
    TImageIO io(&raster);
    // The parameters must be set before the load call, which is where they take effect.
    io.Params.TIFF_EnableAdjustOrientation = aAutoOrient;
    io.Params.JPEG_EnableAdjustOrientation = aAutoOrient;  // also PNG's eXIf
    // The file's signature decides its format before its name does, as in
    // the command line and the window.
    io.LoadFromFileByContent(aPath.string());  // EFOpenError when it cannot be opened
    // A failed read shows in the state of io and not only as an exception, so it has to be asked
    // for. The empty raster is tested too, since Prepare and ToArray need real pixels.
    if (io.Aborting() || raster.IsEmpty())
      throw EQuenbrillError(io.LastError().empty() ? aPath.string() + ": cannot read the file"
                                                   : io.LastError());
    if (!io.Params.ReadWarning.empty()) {
      warning = aPath.string() + ": " + io.Params.ReadWarning;
      // In strict mode the text of the warning becomes the error and the pixels already read are
      // dropped.
      if (aStrict) throw EQuenbrillError(warning);
    }
    prepared = Prepare(raster);
  }
  // A damaged file still gives its picture, with a warning saying what the
  // read got past.
  if (!warning.empty() && PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0)
    throw py::error_already_set();
  // Also reached after a warning was issued. PyErr_WarnEx returns nonzero only when Python has an
  // exception pending, for example when a warnings filter turns the warning into an error, and
  // then the picture is not returned.
  return ToArray(prepared);
}

// The writer parameters save() takes by name: the TIOParams field in lower
// case, its setter and what it accepts (for the error message).
struct TWriterParam {
  // Compared with the keyword exactly, including case, so jpeg_quality is found and JPEG_Quality
  // is not.
  const char* Name;
  const char* Accepts;
  // Checks the Python value and stores it in the parameters. It reads Python objects and may
  // throw, so it must be called with the interpreter lock held.
  std::function<void(TIOParams&, const py::handle&)> Set;
};

// Takes real booleans only; 0, 1 and None are refused, so a number meant for another parameter
// does not pass as a switch.
bool AsBool(const py::handle& aValue, const char* aName) {
  if (!py::isinstance<py::bool_>(aValue))
    throw py::type_error(std::string(aName) + ": expected True or False");
  return aValue.cast<bool>();
}

// Both limits are allowed values. The return type stays long, and the callers narrow it, which is
// lossless because their limits fit the target field.
long AsInt(const py::handle& aValue, const char* aName, long aMin, long aMax) {
  if (py::isinstance<py::bool_>(aValue) || !py::isinstance<py::int_>(aValue))
    throw py::type_error(std::string(aName) + ": expected a whole number");
  const long v = aValue.cast<long>();
  if (v < aMin || v > aMax)
    throw py::value_error(std::string(aName) + " must be " + std::to_string(aMin) + ".." +
                          std::to_string(aMax) + ", not " + std::to_string(v));
  return v;
}

std::string AsString(const py::handle& aValue, const char* aName) {
  if (!py::isinstance<py::str>(aValue)) throw py::type_error(std::string(aName) + ": expected str");
  return aValue.cast<std::string>();
}

// An enumeration by the position of its name in aNames, or by that name.
template <typename E>
E AsEnum(const py::handle& aValue, const char* aName, const std::vector<std::string>& aNames) {
  // The given text is lowered but the entries of aNames are not, so the table must list its names
  // in lower case or they could not be matched.
  if (py::isinstance<py::str>(aValue)) {
    std::string text = aValue.cast<std::string>();
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The position in the list becomes the value of the enumeration. The names must therefore
    // stand in the order of the enumerators, counting from 0 without gaps; a name inserted in the
    // wrong place would shift the meaning of those after it.
    for (size_t i = 0; i < aNames.size(); ++i)
      if (text == aNames[i]) return E(i);
    std::string list;
    for (const std::string& n : aNames) list += (list.empty() ? "" : ", ") + n;
    throw py::value_error(std::string(aName) + ": no value '" + text + "' (" + list + ")");
  }
  // Integers are limited to the positions that have a name: the four names of bmp_version allow
  // 0..3.
  return E(AsInt(aValue, aName, 0, long(aNames.size()) - 1));
}

// Each of these macros expands to one braced TWriterParam. The lambdas capture nothing, since the
// name is a string literal pasted into them and the field is chosen when the macro expands.
#define QB_BOOL(field, name)                                                                    \
  {                                                                                             \
    name, "True or False", [](TIOParams& p, const py::handle& v) { p.field = AsBool(v, name); } \
  }
// The limits are used twice, as text through # and as numbers in the check, so the two cannot
// drift apart: 1 and 65535 give the text 1..65535.
#define QB_INT(field, name, lo, hi)                                                      \
  {                                                                                      \
    name, #lo ".." #hi,                                                                  \
        [](TIOParams& p, const py::handle& v) { p.field = int(AsInt(v, name, lo, hi)); } \
  }
#define QB_STR(field, name)                                                             \
  {                                                                                     \
    name, "str", [](TIOParams& p, const py::handle& v) { p.field = AsString(v, name); } \
  }
// The enumeration type is taken from the field itself with decltype, so an entry needs only the
// field and its names. The names arrive as variable arguments because their commas would otherwise
// split them into separate macro parameters.
#define QB_ENUM(field, name, ...)                                  \
  {                                                                \
    name, "index or name", [](TIOParams& p, const py::handle& v) { \
      p.field = AsEnum<decltype(p.field)>(v, name, {__VA_ARGS__}); \
    }                                                              \
  }

const std::vector<TWriterParam>& WriterParams() {
  // Built on the first call and kept for the life of the process, so references to it stay valid.
  // C++ guarantees that the initialisation runs only once.
  static const std::vector<TWriterParam> params = {
      QB_INT(DpiX, "dpi_x", 1, 65535),
      QB_INT(DpiY, "dpi_y", 1, 65535),
      QB_ENUM(BMP_Version, "bmp_version", "bm", "bm3", "bmos2v1", "bmos2v2"),
      QB_ENUM(BMP_Compression, "bmp_compression", "uncompressed", "rle"),
      QB_INT(PCX_Version, "pcx_version", 0, 5),
      QB_ENUM(PCX_Compression, "pcx_compression", "uncompressed", "rle"),
      QB_BOOL(TGA_Compressed, "tga_compressed"),
      QB_STR(TGA_Descriptor, "tga_descriptor"),
      QB_STR(TGA_Author, "tga_author"),
      QB_STR(TGA_ImageName, "tga_imagename"),
      QB_BOOL(TGA_GrayLevel, "tga_graylevel"),
      QB_BOOL(GIF_Interlaced, "gif_interlaced"),
      QB_BOOL(GIF_FlagTranspColor, "gif_flagtranspcolor"),
      {"gif_transpcolor", "0x00RRGGBB",
       [](TIOParams& p, const py::handle& v) {
         // The upper limit keeps the top byte zero, leaving eight bits each for red, green and
         // blue; pure red is 0xFF0000.
         p.GIF_TranspColor = uint32_t(AsInt(v, "gif_transpcolor", 0, 0xFFFFFF));
       }},
      {"gif_background", "0x00RRGGBB",
       [](TIOParams& p, const py::handle& v) {
         p.GIF_Background = uint32_t(AsInt(v, "gif_background", 0, 0xFFFFFF));
       }},
      QB_ENUM(TIFF_Compression, "tiff_compression", "uncompressed", "ccitt1d", "g3fax1d", "g3fax2d",
              "g4fax", "lzw", "oldjpeg", "jpeg", "packbits", "zip", "deflate"),
      QB_STR(TIFF_DocumentName, "tiff_documentname"),
      QB_STR(TIFF_ImageDescription, "tiff_imagedescription"),
      QB_STR(TIFF_PageName, "tiff_pagename"),
      QB_INT(TIFF_JPEGQuality, "tiff_jpegquality", 1, 100),
      QB_INT(TIFF_ZIPCompression, "tiff_zipcompression", 0, 9),
      QB_ENUM(TIFF_ByteOrder, "tiff_byteorder", "bigendian", "littleendian"),
      QB_ENUM(TIFF_Photometric, "tiff_photometric", "whiteiszero", "blackiszero", "rgb",
              "rgbpalette", "transpmask", "cmyk", "ycbcr", "cielab"),
      QB_INT(JPEG_Quality, "jpeg_quality", 1, 100),
      QB_ENUM(JPEG_ColorSpace, "jpeg_colorspace", "rgb", "graylev", "ycbcr", "cmyk", "ycbcrk"),
      QB_ENUM(JPEG_DCTMethod, "jpeg_dctmethod", "islow", "ifast", "float"),
      QB_ENUM(JPEG_ChromaSubsampling, "jpeg_chromasubsampling", "medium", "high", "none"),
      QB_BOOL(JPEG_OptimalHuffman, "jpeg_optimalhuffman"),
      QB_INT(JPEG_Smooth, "jpeg_smooth", 0, 100),
      QB_BOOL(JPEG_Progressive, "jpeg_progressive"),
      QB_BOOL(PNG_Interlaced, "png_interlaced"),
      QB_ENUM(PNG_Filter, "png_filter", "none", "sub", "up", "avg", "paeth"),
      QB_INT(PNG_Compression, "png_compression", 0, 9),
  };
  return params;
}

#undef QB_BOOL
#undef QB_INT
#undef QB_STR
#undef QB_ENUM

void Save(const py::handle& aArray, const std::filesystem::path& aPath, const py::kwargs& aParams) {
  TRaster raster = ToRaster(aArray, "save");
  // The writer is tied to raster and collects its parameters from here on. The order is fixed:
  // metadata of the photo, then the named parameters, then the write.
  TImageIO io(&raster);
  // Handled ahead of the loop below whatever its place among the keywords, so that the order in
  // which the caller writes them does not matter.
  if (aParams.contains("metadata_from")) {
    // Converted with str(), so a pathlib path works as well as a string. It is done before the
    // lock is released because it calls into Python.
    const std::string from = py::str(aParams["metadata_from"]);
    // This release ends with the if block; the loop over the keywords needs the lock again.
    py::gil_scoped_release unlocked;
    // The photo's EXIF, ICC profile, XMP, IPTC and resolution, as the
    // command line carries them: read as load() reads the photo (turned
    // upright, so the EXIF says 1), the thumbnail left out.
    TRaster photo;
    // The photo is read through a reader and raster of its own, so the pixels to be saved are left
    // alone and only chosen metadata crosses over to io.
    TImageIO source(&photo);
    source.Params.JPEG_EnableAdjustOrientation = true;
    source.Params.TIFF_EnableAdjustOrientation = true;
    source.LoadFromFileByContent(from);  // EFOpenError when it cannot be opened
    if (source.Aborting() || photo.IsEmpty())
      throw EQuenbrillError(source.LastError().empty() ? from + ": cannot read the file"
                                                       : source.LastError());
    CopyPhotoMetadata(source.Params, io.Params);
    // Must follow the copy, which brings in the EXIF data of the photo. The array may have another
    // size, for example 1500 x 1000 made from a 6000 x 4000 photo, and the sizes recorded have to
    // be those of the picture being written.
    WriteExifPixelSize(io.Params.EXIF_Data, raster.Width(), raster.Height());
  }
  // Parameters given by name win over what the photo carried (dpi_x ...).
  for (const auto& [key, value] : aParams) {
    const std::string name = py::str(key);
    // Already dealt with above and not an entry of the table, so without this line it would be
    // reported as unknown.
    if (name == "metadata_from") continue;
    const auto& table = WriterParams();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const TWriterParam& p) { return name == p.Name; });
    if (found == table.end()) {
      // The list is put together from the table at the time of the error, so a new writer
      // parameter appears in it without further work. metadata_from is added by hand since it has
      // no entry.
      std::string names;
      for (const TWriterParam& p : table)
        names += (names.empty() ? "" : ", ") + std::string(p.Name);
      throw py::value_error("save: unknown parameter '" + name + "' (valid: " + names +
                            ", metadata_from)");
    }
    // A bad value throws here, before SaveToFile is called, so a wrong parameter leaves an
    // existing target file as it was.
    found->Set(io.Params, value);
  }
  // Held until the function returns or throws; from here on only C++ objects are used.
  py::gil_scoped_release unlocked;
  io.SaveToFile(aPath.string());  // EFCreateError when it cannot be created
  // As with reading, a failed write may be reported through the state of io, and without this test
  // save() would return as if it had worked.
  if (io.Aborting())
    throw EQuenbrillError(io.LastError().empty() ? aPath.string() + ": cannot write the file"
                                                 : io.LastError());
}

// ---- the conversion ---------------------------------------------------------------------

class TModulePlatform : public THeadlessPlatform {
 public:
  // An empty body: an image sent to the clipboard through this platform is dropped.
  void ClipboardSetImage(const TRaster&) override {}
};

// A photo converted as the window's Start Conversion converts it, by the
// controller's own commands: the photo in place of an opened file, the
// outline window Open would set (or the one given), Auto Enhance, the look,
// the conversion. Built and used without the interpreter lock.
class TConversion {
 public:
  // Does the whole conversion, so an object that exists has a complete set of layers and the other
  // methods need no check of their own. On failure the constructor throws. aPhoto is used up by
  // the swap.
  TConversion(TRaster&& aPhoto, int aLook, bool aAutoEnhance, int aOutlineWindow)
      : fForm(fPlatform, TFormOptions{false, {}}) {
    TImageView& view = fForm.View();
    view.LayersClear();
    // Exchanges the pixels instead of copying them, which saves a second full-size picture in
    // memory.
    view.Bitmap()->Swap(aPhoto);
    fForm.Proc().fAutoUndo = false;  // no undo here: the copies would only cost memory
    // Fetched after the swap, so the width and height below are those of the photo.
    const TRaster* photo = view.Bitmap();
    // Any negative value asks for the default, by integer division: a 4000 x 3000 photo gives 4000
    // / 55 = 72, and one whose larger side is under 55 gives 0. A given 0 is kept as 0.
    fForm.SetOutlineWindow(aOutlineWindow >= 0 ? aOutlineWindow
                                               : std::max(photo->Width(), photo->Height()) / 55);
    // Has to be set before StartConversion, as do the outline window and the look; nothing in this
    // class starts the conversion a second time.
    if (aAutoEnhance) fForm.SetAutoEnhance(true);
    fForm.SelectStyle(aLook);  // one layer yet: only chooses the look the conversion applies
    fForm.StartConversion();
    // Both the state and the number of layers are tested, because Layers indexes up to
    // kConvertedLayerCount without asking how many there are.
    if (fForm.State() != fsConverted || view.GetLayersCount() != kConvertedLayerCount)
      throw EQuenbrillError(fForm.LastError().empty() ? "the conversion did not complete"
                                                      : fForm.LastError());
  }

  // The style command and, when aOpacity >= 0, the opacity slider.
  void SelectLook(int aLook, int aOpacity) {
    // The look comes first and the slider second, so that an opacity given by the caller has the
    // last word. With a negative aOpacity the slider is not touched.
    fForm.SelectStyle(aLook);
    if (aOpacity >= 0) fForm.SetOpacityPosition(aOpacity);
  }

  // The stack drawn as Save draws it.
  TRaster Render() {
    // Draws into a new raster on each call, so results rendered earlier stay valid when another
    // look is selected afterwards.
    TRaster out;
    if (!RenderStackLook(fForm.View(), TStackLook::Of(fForm.View()), TForm1::kDocumentBackground,
                         out))
      throw std::bad_alloc();
    return out;
  }

  // The reference is good only as long as this object lives.
  TImageView& View() { return fForm.View(); }

 private:
  // Must stay declared before fForm. Members are built in the order of declaration and destroyed
  // in reverse, so the platform exists before the form receives it and outlives it.
  TModulePlatform fPlatform;
  TForm1 fForm;
};

int OptionalRange(const py::object& aValue, int aMin, int aMax, const char* aWhat) {
  // None becomes -1, which the conversion code reads as not given. This works only for ranges that
  // start at 0 or above, as a real -1 could not be told apart.
  return aValue.is_none() ? -1 : CheckedRange(aValue, aMin, aMax, aWhat);
}

py::array Convert(const py::handle& aArray, const py::handle& aLook, bool aAutoEnhance,
                  const py::object& aOutlineWindow, const py::object& aOpacity) {
  // All the arguments are turned into C++ values here, under the lock; a wrong one raises before
  // the costly conversion begins.
  TRaster photo = ToRaster(aArray, "convert");
  const int look = LookIndex(aLook);
  const int outline = OptionalRange(aOutlineWindow, 0, 100, "outline_window");
  const int opacity = OptionalRange(aOpacity, 0, 255, "opacity");
  TPrepared prepared;
  {
    py::gil_scoped_release unlocked;
    TConversion c(std::move(photo), look, aAutoEnhance, outline);
    // The constructor has already applied the look, so this second call is needed only to move the
    // slider.
    if (opacity >= 0) c.SelectLook(look, opacity);
    // Rendered and widened inside the block, while c still exists and other threads may run; only
    // plain pixels leave it.
    prepared = Prepare(c.Render());
  }
  return ToArray(prepared);
}

py::dict ConvertAll(const py::handle& aArray, bool aAutoEnhance, const py::object& aOutlineWindow,
                    const py::object& aOpacity) {
  TRaster photo = ToRaster(aArray, "convert_all");
  const int outline = OptionalRange(aOutlineWindow, 0, 100, "outline_window");
  const int opacity = OptionalRange(aOpacity, 0, 255, "opacity");
  // Sized beforehand so that each look goes into the slot of its index. All the pictures are held
  // at once until they become arrays, so memory use grows with the number of looks.
  std::vector<TPrepared> looks(kStyleCount);
  {
    py::gil_scoped_release unlocked;
    // The conversion runs once, with look 0 as a starting point. The loop then only switches the
    // look and draws the layers again, which is far less work than a conversion for each.
    TConversion c(std::move(photo), 0, aAutoEnhance, outline);
    for (int look = 0; look < kStyleCount; ++look) {
      // The opacity is passed again for every look, including the first, so that a given value
      // applies to all of them.
      c.SelectLook(look, opacity);
      looks[size_t(look)] = Prepare(c.Render());
    }
  }
  py::dict out;
  // Python dicts keep the order of insertion, so filling this one by index gives the caller the
  // looks in index order.
  for (int look = 0; look < kStyleCount; ++look)
    out[py::str(kStyles[look].Name)] = ToArray(looks[size_t(look)]);
  return out;
}

py::list Layers(const py::handle& aArray, bool aAutoEnhance, const py::object& aOutlineWindow) {
  TRaster photo = ToRaster(aArray, "layers");
  const int outline = OptionalRange(aOutlineWindow, 0, 100, "outline_window");
  std::vector<TPrepared> layers;
  {
    py::gil_scoped_release unlocked;
    TConversion c(std::move(photo), 0, aAutoEnhance, outline);
    // The constructor has made sure that exactly this many layers exist, so each index is valid.
    // Index 0 is the bottom layer, and the list returned keeps that order.
    for (int i = 0; i < kConvertedLayerCount; ++i)
      layers.push_back(Prepare(*c.View().Layers(i)->Bitmap));
  }
  py::list out;
  for (const TPrepared& p : layers) out.append(ToArray(p));
  return out;
}

// ---- operations and blends ------------------------------------------------------------

py::array Apply(const py::handle& aArray, const py::args& aOps) {
  TRaster raster = ToRaster(aArray, "apply");
  // Each parsed operation is kept with its original text, which is used to name it if it fails
  // later.
  std::vector<std::pair<std::string, TOpRun>> ops;
  for (const py::handle& op : aOps) {
    if (!py::isinstance<py::str>(op))
      throw py::type_error("apply: each operation is a str such as \"blur=3\"");
    const std::string text = op.cast<std::string>();
    // Parsing is a separate pass over all the operations, so a mistake in the last one is reported
    // before the first has cost any time.
    ops.emplace_back(text, ParseImageOp(text));  // EOpSyntaxError: ValueError
  }
  TPrepared prepared;
  {
    py::gil_scoped_release unlocked;
    TImageProc proc;  // no owner: no undo store
    // The operations work directly on raster through this pointer. raster is declared further out
    // and so outlives proc.
    proc.AttachRaster(&raster);
    for (const auto& [text, run] : ops) {
      run(proc);
      // Tested after each operation and not once at the end, so that the message names the one
      // responsible and the next does not start on an empty picture. With no operations at all the
      // picture is returned as it came, in a new array.
      if (raster.IsEmpty()) throw EQuenbrillError(text + " left no picture");
    }
    prepared = Prepare(raster);
  }
  return ToArray(prepared);
}

py::array Compose(const py::handle& aBottom, const py::handle& aTop, const py::handle& aOp,
                  const py::object& aOpacity) {
  // Held by unique_ptr because ComposeOver takes over both pictures; after that call bottom and
  // top must not be used again.
  auto bottom = std::make_unique<TRaster>(ToRaster(aBottom, "compose bottom"));
  auto top = std::make_unique<TRaster>(ToRaster(aTop, "compose top"));
  // The operation and the opacity are checked while the lock is held, since both are still Python
  // objects and their errors are Python exceptions.
  const int op = BlendIndex(aOp);
  const int opacity = CheckedRange(aOpacity, 0, 255, "opacity");
  TPrepared prepared;
  {
    py::gil_scoped_release unlocked;
    TRaster result;
    if (!ComposeOver(std::move(bottom), std::move(top), TRenderOperation(op), opacity, result))
      throw std::bad_alloc();
    prepared = Prepare(result);
  }
  return ToArray(prepared);
}

// ---- listings ---------------------------------------------------------------------------

py::list Styles() {
  py::list out;
  // The place in this list is the index that LookIndex accepts, so the table must be listed whole
  // and in its own order.
  for (const TStylePreset& s : kStyles) out.append(s.Name);
  return out;
}

py::list Blends() {
  py::list out;
  for (const TBlendInfo& b : kBlendTable) out.append(py::make_tuple(b.id, b.text));
  return out;
}

py::list Formats() {
  py::list out;
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    // Entries without a codec are left out, so the caller sees only formats that this build can
    // handle.
    if (!f.Codec) continue;
    py::list extensions;
    size_t start = 0;
    // Cuts the list at the semicolons: JPG;JPEG gives end = 3 and jpg, then start = 4 with no
    // further semicolon, and the rest as jpeg.
    for (;;) {
      const size_t end = f.Extensions.find(';', start);
      // When no semicolon is left, end is npos and the length is a huge number, which substr cuts
      // down to what remains of the string.
      std::string ext = f.Extensions.substr(start, end - start);
      for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
      // Skips the empty pieces that an empty list or a semicolon at the end would leave.
      if (!ext.empty()) extensions.append(ext);
      // Tested only after the piece is stored, or the last extension would be lost. It must also
      // come before end + 1, which would wrap npos round to 0 and start over.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    py::dict d;
    d["id"] = f.Id;
    d["name"] = f.FullName;
    d["extensions"] = extensions;
    d["read"] = f.CanRead;
    d["write"] = f.CanWrite;
    out.append(d);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(quenbrill, m) {
  m.doc() =
      "Photos turned into comic and poster pictures, with the imaging library of the\n"
      "quenbrill command line and window.\n\n"
      "Pictures are numpy arrays of dtype uint8, height x width x 3 in red, green,\n"
      "blue order, or x 4 with alpha. Every function lets other Python threads run\n"
      "while it works. Failures of the library raise quenbrill.Error (files that\n"
      "cannot be read or written, a conversion that did not complete) or OSError\n"
      "(a file that cannot be opened or created), with the library's message; bad\n"
      "arguments raise ValueError or TypeError.";
  m.attr("__version__") = QUENBRILL_VERSION;

  // RuntimeError is the base class, so Python code that catches RuntimeError also catches this
  // error.
  py::register_exception<EQuenbrillError>(m, "Error", PyExc_RuntimeError);
  m.attr("Error").attr("__doc__") =
      "A failure reported by the library; the message names the file and the cause.";
  // Handles only the two exceptions for files that cannot be opened or created. Anything else is
  // rethrown out of the lambda, and pybind11 passes it on to its other translators, which turn
  // std::bad_alloc into MemoryError.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const EFOpenError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const EFCreateError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  m.def("load", &Load, py::arg("path"), py::arg("auto_orient") = true, py::arg("strict") = false,
        "load(path, auto_orient=True, strict=False) -> numpy.ndarray\n\n"
        "Reads an image file (TIFF, GIF, JPEG, PCX, BMP, PNG or TGA; the signature\n"
        "of its first bytes names the format, else the extension) into an RGB array,\n"
        "or RGBA when the file has alpha. Grey, paletted, 1-bit and 16-bit pictures\n"
        "are given as 8-bit RGB.\n\n"
        "auto_orient turns the picture upright as its EXIF orientation (JPEG, PNG's\n"
        "eXIf) or TIFF orientation tag says, as the command line does by default.\n\n"
        "A damaged file (cut short, bad data) still gives what could be read, with a\n"
        "UserWarning saying what was got past; with strict it raises quenbrill.Error.");
  // The keyword arguments beyond these two are gathered in the py::kwargs parameter of Save, so
  // new writer parameters need no change here.
  m.def("save", &Save, py::arg("array"), py::arg("path"),
        "save(array, path, **params) -> None\n\n"
        "Writes the picture in the format of the path's extension, through a\n"
        "temporary file beside it that replaces the target only when complete.\n"
        "params are writer parameters by name, for example jpeg_quality=92,\n"
        "png_compression=9, tiff_compression='lzw', dpi_x=300. An unknown name raises\n"
        "ValueError listing the valid ones.\n\n"
        "metadata_from=PHOTO carries that file's EXIF (orientation 1, as load() turns\n"
        "the photo upright; no thumbnail), ICC profile, XMP, IPTC and resolution into\n"
        "the file, where its format can hold them, as the command line does.");
  // None as the default for the last two is what OptionalRange turns into -1. The defaults here
  // must agree with the signature written in the text, which is not derived from them.
  m.def("convert", &Convert, py::arg("array"), py::arg("look") = 0, py::arg("auto_enhance") = false,
        py::arg("outline_window") = py::none(), py::arg("opacity") = py::none(),
        "convert(array, look=0, auto_enhance=False, outline_window=None, opacity=None)\n"
        "    -> numpy.ndarray\n\n"
        "The comic conversion of the window's Start Conversion with one look, drawn\n"
        "over white as Save draws it (RGB). look is an index or a name of styles()\n"
        "(case ignored). outline_window is the outline's window size 0..100 (None:\n"
        "the larger side / 55, as opening a photo sets it); opacity moves the opacity\n"
        "slider to 0..255 after the look. Equals 'quenbrill convert' on the same\n"
        "pixels.");
  m.def("convert_all", &ConvertAll, py::arg("array"), py::arg("auto_enhance") = false,
        py::arg("outline_window") = py::none(), py::arg("opacity") = py::none(),
        "convert_all(array, auto_enhance=False, outline_window=None, opacity=None)\n"
        "    -> dict[str, numpy.ndarray]\n\n"
        "Every look from one conversion, by look name in index order, as\n"
        "'quenbrill convert --all-styles' writes them.");
  m.def("layers", &Layers, py::arg("array"), py::arg("auto_enhance") = false,
        py::arg("outline_window") = py::none(),
        "layers(array, auto_enhance=False, outline_window=None) -> list[numpy.ndarray]\n\n"
        "The seven layers of the conversion, bottom first: the photo, the hard\n"
        "black-and-white copy, the ink outline, a plain copy, the grey copy, the\n"
        "blurred shading and the four-colour poster; each as RGB (or RGBA).");
  // Only the array is named; the operations are positional and arrive in the py::args parameter in
  // the order in which they will run.
  m.def("apply", &Apply, py::arg("array"),
        "apply(array, *ops) -> numpy.ndarray\n\n"
        "Runs image operations in order, written as for 'quenbrill apply':\n"
        "threshold=T, local-threshold=W,MODE,OFFSET, remove-noise=N, to24bit,\n"
        "bcs=B,C,S, contrast=A, blur=R, quantize=N, auto-enhance=G,S, rotate=DEG,\n"
        "flip=h|v, resize=GEOMETRY[,FILTER], scale=PERCENT. Every operation is\n"
        "checked before any runs; a bad one raises\n"
        "ValueError saying what it accepts.");
  m.def("compose", &Compose, py::arg("bottom"), py::arg("top"), py::arg("op") = 0,
        py::arg("opacity") = 255,
        "compose(bottom, top, op=0, opacity=255) -> numpy.ndarray\n\n"
        "Draws top over bottom at (0, 0) with a blend operation (index, id or name of\n"
        "blends(), case ignored) and opacity 0..255, over white; the result has\n"
        "bottom's size, as 'quenbrill compose' makes it.");
  m.def("styles", &Styles,
        "styles() -> list[str]\n\nThe names of the looks; a look's index is its place.");
  m.def("blends", &Blends,
        "blends() -> list[tuple[str, str]]\n\n"
        "The blend operations as (id, name); an operation's index is its place.");
  m.def("formats", &Formats,
        "formats() -> list[dict]\n\n"
        "The built file formats: id, name, extensions (lower case), read, write.");
}
