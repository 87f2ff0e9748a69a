// TImageIO: reading and writing image files into a TRaster, the per-image
// parameters TIOParams, the file type codes and the format registry.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/raster.h"

// A process-wide limit on the pixels (width x height) of a picture read;
// 0, the default, sets none (the pixel buffer cap of core/raster.h still
// holds). Readers refuse a larger picture at its header, before allocating,
// with "W x H = N M pixels, more than the limit of L M".
void SetMaxPixels(uint64_t aPixels);
uint64_t GetMaxPixels();
// The limit the command line and the window set unless told otherwise.
constexpr uint64_t kPolicyMaxPixels = uint64_t(1) << 28;  // 16384 x 16384

class TImageView;
class TImageIO;
struct TCodec;

using TBytes = std::span<const uint8_t>;

// File type codes.
enum : int {
  ioUnknown = 0,
  ioTIFF = 1,
  ioGIF = 2,
  ioJPEG = 3,
  ioPCX = 4,
  ioBMP = 5,
  ioICO = 6,
  ioCUR = 7,
  ioPNG = 8,
  ioWMF = 9,
  ioEMF = 10,
  ioTGA = 11,
  ioPXM = 12,
  ioJP2 = 13,
  ioJ2K = 14,
  ioAVI = 15,
  ioWBMP = 16,
  ioPS = 17,
  ioPDF = 18,
  ioDCX = 19,
  ioRAW = 20,
  ioBMPRAW = 21,
  ioPSD = 24,
  ioIEV = 25,
  ioLYR = 26,
  ioALL = 27,
  ioDICOM = 28,
  ioHDP = 29,
};

// Options-dialog pages.
enum : int {
  ppJPEG = 4,
  ppTIFF = 8,
  ppGIF = 16,
  ppBMP = 32,
  ppPCX = 64,
  ppPNG = 128,
  ppTGA = 256,
  ppJ2000 = 512,
};

enum TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2 };
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN,
};
enum TIOTIFFPhotometric : uint8_t {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB,
};
enum TIOJPEGColorspace : uint8_t {
  ioJPEG_RGB,
  ioJPEG_GRAYLEV,
  ioJPEG_YCbCr,
  ioJPEG_CMYK,
  ioJPEG_YCbCrK
};
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGChromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJPEGScale : uint8_t {
  ioJPEG_AUTOCALC,
  ioJPEG_FULLSIZE,
  ioJPEG_HALF,
  ioJPEG_QUARTER,
  ioJPEG_EIGHTH
};
enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_NONE,
  ioPNG_FILTER_SUB,
  ioPNG_FILTER_UP,
  ioPNG_FILTER_AVG,
  ioPNG_FILTER_PAETH,
};
enum TGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };

struct TJPEGMarker {
  int Code = 0;  // 224..239 application markers, 254 comment
  std::vector<uint8_t> Data;
};

// What the last read found in a file and what the next write is to use.
class TIOParams {
 public:
  explicit TIOParams(TImageIO* aImageIO = nullptr);
  void SetDefaultParams();
  void ResetInfo();  // metadata, comments, text fields, ICC emptied; format options kept
  void Assign(const TIOParams& aSource);
  void UpdateEXIFThumbnail();
  void SetDpiX(int aDpi) { DpiX = aDpi; }
  void SetDpiY(int aDpi) { DpiY = aDpi; }
  void SetImageCount(int aCount) { ImageCount = aCount; }
  void SetImageIndex(int aIndex) { ImageIndex = aIndex; }

  TImageIO* fImageIO = nullptr;

  std::string FileName;
  int FileType = 0;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int Width = 0, Height = 0;
  int OriginalWidth = 0, OriginalHeight = 0;
  int DpiX = 300, DpiY = 300;
  int ImageIndex = 0, ImageCount = 0;
  bool IsNativePixelFormat = false;
  std::vector<TRGB> ColorMap;
  int ColorMapCount = 0;

  // BMP
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;
  // PCX
  int PCX_Version = 5;
  TIOPCXCompression PCX_Compression = ioPCX_RLE;
  // TGA
  int TGA_XPos = 0, TGA_YPos = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor, TGA_Author, TGA_ImageName;
  std::string TGA_Date;  // "YYYY-MM-DD hh:mm:ss", today at defaults
  uint32_t TGA_Background = 0;
  double TGA_AspectRatio = 1.0;
  double TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;
  // GIF
  std::string GIF_Version = "GIF89a";
  int GIF_ImageIndex = 0;
  int GIF_XPos = 0, GIF_YPos = 0;
  int GIF_DelayTime = 0;
  bool GIF_FlagTranspColor = false;
  uint32_t GIF_TranspColor = 0;
  bool GIF_Interlaced = false;
  int GIF_WinWidth = 0, GIF_WinHeight = 0;
  uint32_t GIF_Background = 0;
  int GIF_Ratio = 0;
  std::vector<std::string> GIF_Comments;
  TGIFAction GIF_Action = ioGIF_DrawBackground;
  int GIF_ImageCount = 0;  // image descriptors in the file (ImageCount: its frames)
  bool GIF_LZWDecompFunc = true, GIF_LZWCompFunc = true;  // codec slots filled
  // TIFF
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  TIOTIFFPhotometric TIFF_Photometric = ioTIFF_RGB;
  int TIFF_PlanarConf = 1;
  int TIFF_SubIndex = -1;
  int TIFF_XPos = 0, TIFF_YPos = 0;
  int TIFF_GetTile = -1;
  std::string TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
  int TIFF_PageNumber = -1, TIFF_PageCount = -1;
  int TIFF_Orientation = 1;
  bool TIFF_LZWDecompFunc = true, TIFF_LZWCompFunc = true;
  int TIFF_ImageCount = 0;
  bool TIFF_EnableAdjustOrientation = false;
  int TIFF_JPEGQuality = 80;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  int TIFF_FillOrder = 1;
  int TIFF_ZIPCompression = 1;
  TIOByteOrder TIFF_ByteOrder = ioLittleEndian;
  // JPEG
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  int JPEG_Quality = 80;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGChromaSubsampling JPEG_ChromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  int JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  int JPEG_Scale_Used = 1;
  std::vector<TJPEGMarker> JPEG_MarkerList;
  bool JPEG_EnableAdjustOrientation = false;
  bool JPEG_GetExifThumbnail = false;
  int JPEG_WarningTot = 0;
  int JPEG_WarningCode = 0;
  // PNG
  bool PNG_Interlaced = false;
  uint32_t PNG_Background = 0;
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
  int PNG_Compression = 5;
  std::vector<std::string> PNG_TextKeys, PNG_TextValues;
  // Metadata
  std::vector<uint8_t> EXIF_Data, IPTC_Data, XMP_Data, ICC_Data;
  // The EXIF orientation of the file read (1..8; 0 when it has none). A
  // reader that turned the picture upright (JPEG_EnableAdjustOrientation)
  // leaves 1.
  int EXIF_Orientation = 0;
  std::vector<std::string> Annotations;
  // What the last read of a damaged file got past, in a few words
  // ("truncated: 480 of 800 rows"); empty when the file read cleanly. Every
  // read starts by emptying it.
  std::string ReadWarning;

 private:
  TIOParams(TImageIO* aImageIO, int);  // every field at its default, nothing queried
};

// Progress record handed to every reader and writer.
struct TProgressRecord {
  std::function<void(int)> OnProgress;  // may be empty
  TImageIO* Sender = nullptr;
  int val = 0, tot = 0;
  double per1 = 0, per2 = 0;
  bool* Aborting = nullptr;
  int fLast = -1;
  // After aDone rows (or units): reports truncate(per1 * aDone) when it
  // differs from the last value reported. Returns false when aborting.
  bool Step(int aDone);
};

// One record of the format registry. The first seven fields are the
// registry's own; the rest say what this system builds for the format, and
// stay empty on the rows kept only so that lookups by extension behave the
// same as with every format present.
struct TFileFormatInfo {
  int FileType = 0;
  std::string FullName{};
  std::string Extensions{};  // "TIF;TIFF;FAX;..." upper case, no dots
  bool InternalFormat = true;
  int DialogPage = 0;
  bool CanRead = false;   // ReadFunction present
  bool CanWrite = false;  // WriteFunction present

  // Content test, reader and writer; null when the format is not built.
  const TCodec* Codec = nullptr;
  // Short lower-case name of a built format ("tiff"): the fuzz target
  // read_<Id>, the folders tests/data/bad/<Id> and <corpus>/<Id>, and the
  // dictionary fuzz/dict/<Id>.dict when there is one. Empty when not built.
  std::string Id{};
  // The extensions SaveToFile hands straight to the format's writer, in
  // the same form as Extensions. Its other Extensions reach the writer
  // from 24-bit (or 1-bit) pixels; an extension listed here only (".win")
  // is written but not looked up on load.
  std::string SaveExtensions{};
  // True for a content test that can match other formats' files: those
  // run after every strong signature.
  bool WeakSignature = false;
  // "TIFF Bitmap (TIF)|*.tif": the format's filter in the file dialogs;
  // empty when the dialogs do not offer it.
  std::string DialogFilter{};
  // Place in the save dialog's list of filters (1 is first and selected).
  int SaveDialogPlace = 0;
};

// The registry in its fixed order, built once.
const std::vector<TFileFormatInfo>& FileFormatRegistry();
// Lookup by extension ("jpg", ".JPG"); null when unknown.
const TFileFormatInfo* FindFileFormat(const std::string& aExtension);
// The row of a file type code, or of a built format's Id; null when none.
const TFileFormatInfo* FindFileFormatByType(int aFileType);
const TFileFormatInfo* FindFileFormatById(const std::string& aId);
// The row whose writer SaveToFile uses for aExtension (".tga", "WIN"):
// Direct when the extension is one of its SaveExtensions, else found as on
// load; Format is null when no row names the extension. Whether the row can
// be written is the caller's to ask (CanWrite, Codec).
struct TSaveFormat {
  const TFileFormatInfo* Format = nullptr;
  bool Direct = false;
};
TSaveFormat FindSaveFormat(const std::string& aExtension);
// ".jpg" of "photo.JPG": after the last dot, lower-cased, dot included; "" if none.
std::string ExtractFileExt(const std::string& aFileName);
// File type code found from the first bytes (strong signatures first, PCX
// and TGA last); ioUnknown when none matches.
int FindFileFormatByContent(TBytes aData);
// The open dialog's filter: "All Graphic Files" with every offered
// pattern, then one filter per format, in registry order.
const std::string& OpenDialogFilter();
// The save dialog's filter: one per format, in their SaveDialogPlace order.
const std::string& SaveDialogFilter();

// Raised when a file cannot be opened or created; the message names it:
// Cannot open file "<path>". <system error>
class EFOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EFCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TImageIO {
 public:
  TImageIO();
  explicit TImageIO(TRaster* aRaster);
  ~TImageIO();
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  void AttachRaster(TRaster* aRaster);      // the bitmap read into and written from
  void AttachImageView(TImageView* aView);  // reads into/writes from its current layer
  TRaster* Raster();

  TIOParams Params;
  bool Aborting() const { return fAborting; }
  void SetAborting(bool aValue) { fAborting = aValue; }  // e.g. from OnProgress
  // The last failure, naming the file and the cause ("a.bmp: header width 0");
  // empty after a success.
  const std::string& LastError() const { return fLastError; }

  void LoadFromFile(const std::string& aFileName);
  void SaveToFile(const std::string& aFileName);
  void LoadFromFileFormat(const std::string& aFileName, int aFileType);
  void LoadFromFileAuto(const std::string& aFileName);
  // The front ends' load: a file whose first bytes carry a strong
  // signature (PNG, GIF, JPEG, TIFF, BMP) is read by that format's codec
  // whatever its extension; otherwise the extension decides, as in
  // LoadFromFile (PCX and TGA, whose content tests can match other files,
  // never override it). Params.FileType names the format that read it.
  void LoadFromFileByContent(const std::string& aFileName);

  void LoadFromFileBMP(const std::string& aFileName);
  void SaveToFileBMP(const std::string& aFileName);
  void LoadFromFilePCX(const std::string& aFileName);
  void SaveToFilePCX(const std::string& aFileName);
  void LoadFromFileTGA(const std::string& aFileName);
  void SaveToFileTGA(const std::string& aFileName);
  void LoadFromFileGIF(const std::string& aFileName);
  void SaveToFileGIF(const std::string& aFileName);
  void LoadFromFileTIFF(const std::string& aFileName);
  void SaveToFileTIFF(const std::string& aFileName);
  void LoadFromFileJpeg(const std::string& aFileName);
  void SaveToFileJpeg(const std::string& aFileName);
  void LoadFromFilePNG(const std::string& aFileName);
  void SaveToFilePNG(const std::string& aFileName);

  void LoadFromStreamBMP(std::istream& aStream);
  void SaveToStreamBMP(std::ostream& aStream);
  void LoadFromStreamPCX(std::istream& aStream);
  void SaveToStreamPCX(std::ostream& aStream);
  void LoadFromStreamTGA(std::istream& aStream);
  void SaveToStreamTGA(std::ostream& aStream);
  void LoadFromStreamGIF(std::istream& aStream);
  void SaveToStreamGIF(std::ostream& aStream);
  void LoadFromStreamTIFF(std::istream& aStream);
  void SaveToStreamTIFF(std::ostream& aStream);
  void LoadFromStreamJpeg(std::istream& aStream);
  void SaveToStreamJpeg(std::ostream& aStream);
  void LoadFromStreamPNG(std::istream& aStream);
  void SaveToStreamPNG(std::ostream& aStream);

  // Reads/writes from memory with a file type code (ioUnknown on read: found
  // from the content). Same frame as the file methods; Aborting tells.
  void LoadFromMemory(TBytes aData, int aFileType = ioUnknown);
  std::vector<uint8_t> SaveToMemory(int aFileType);

  // Percent; may call SetAborting(true) to cancel at the next row. When
  // unset, an attached view's OnProgress/OnFinishWork get the calls.
  std::function<void(int)> OnProgress;
  std::function<void()> OnFinishWork;

  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  bool fAsyncMode = false;

 private:
  TRaster fOwnRaster;
  TRaster* fRaster = &fOwnRaster;
  TImageView* fImageView = nullptr;
  bool fAborting = false;
  std::string fLastError;

  void ReportProgress(int aPercent);
  void Finish();  // 100 through the progress callback, then OnFinishWork
  void Fail(const std::string& aWhere, const std::string& aCause);
  TProgressRecord MakeProgress();
  bool BeginFrame(const std::string& aFileName);
  void ReadFrame(TBytes aData, int aFileType, const TCodec& aCodec, const std::string& aFileName);
  // Reads aFileName with the codec of aFileType; aData, when given, is the
  // file's content already read.
  void LoadFileWith(const std::string& aFileName, int aFileType,
                    std::vector<uint8_t>* aData = nullptr);
  void LoadFromStream(std::istream& aStream, int aFileType);
  bool Encode(int aFileType, const std::string& aFileName, std::vector<uint8_t>& aOut,
              bool aTo24Bit);
  void SaveToStream(std::ostream& aStream, int aFileType);
  void SaveFileWith(const std::string& aFileName, int aFileType, bool aTo24Bit);
};
