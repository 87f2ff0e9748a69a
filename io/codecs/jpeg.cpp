// JPEG reader and writer over libjpeg. The library leaves on error by
// longjmp: each call into it sits in a small function whose locals are
// plain C, and the C++ around them owns every buffer.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>

#include "io/codec.h"
#include "io/exif.h"
#include "io/metadata.h"

namespace {

constexpr int kMaxScans = 500;  // a progressive file with more is a denial of service

struct TJpegErr {
  jpeg_error_mgr Pub;
  jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
  int Warnings;
  int LastWarning;
};

void ErrorExit(j_common_ptr aInfo) {
  TJpegErr* e = reinterpret_cast<TJpegErr*>(aInfo->err);
  if (!e->Message[0]) (*aInfo->err->format_message)(aInfo, e->Message);
  longjmp(e->Jump, 1);
}

// Warnings are counted, trace messages dropped; nothing goes to stderr.
void EmitMessage(j_common_ptr aInfo, int aLevel) {
  if (aLevel >= 0) return;
  TJpegErr* e = reinterpret_cast<TJpegErr*>(aInfo->err);
  ++e->Warnings;
  e->LastWarning = aInfo->err->msg_code;
}

void OutputMessage(j_common_ptr) {}

void ProgressMonitor(j_common_ptr aInfo) {
  if (!aInfo->is_decompressor) return;
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(aInfo);
  if (d->input_scan_number > kMaxScans) {
    TJpegErr* e = reinterpret_cast<TJpegErr*>(aInfo->err);
    std::snprintf(e->Message, sizeof e->Message, "too many progressive scans");
    ErrorExit(aInfo);
  }
}

void InitErr(TJpegErr& aErr) {
  std::memset(&aErr, 0, sizeof aErr);
  jpeg_std_error(&aErr.Pub);
  aErr.Pub.error_exit = ErrorExit;
  aErr.Pub.emit_message = EmitMessage;
  aErr.Pub.output_message = OutputMessage;
}

// ---- decoding steps, each behind its own setjmp ----------------------------

int DecompressCreate(j_decompress_ptr aInfo, TJpegErr* aErr, const uint8_t* aData, size_t aSize,
                     long aMaxMemory, jpeg_progress_mgr* aProgress) {
  if (setjmp(aErr->Jump)) return 0;
  jpeg_create_decompress(aInfo);
  aInfo->mem->max_memory_to_use = aMaxMemory;
  aInfo->progress = aProgress;
  jpeg_mem_src(aInfo, aData, (unsigned long)aSize);
  jpeg_save_markers(aInfo, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(aInfo, JPEG_APP0 + m, 0xFFFF);
  return 1;
}

int DecompressHeader(j_decompress_ptr aInfo, TJpegErr* aErr) {
  if (setjmp(aErr->Jump)) return 0;
  return jpeg_read_header(aInfo, TRUE) == JPEG_HEADER_OK ? 1 : 0;
}

int DecompressDimensions(j_decompress_ptr aInfo, TJpegErr* aErr) {
  if (setjmp(aErr->Jump)) return 0;
  jpeg_calc_output_dimensions(aInfo);
  return 1;
}

int DecompressStart(j_decompress_ptr aInfo, TJpegErr* aErr) {
  if (setjmp(aErr->Jump)) return 0;
  return jpeg_start_decompress(aInfo) ? 1 : 0;
}

int DecompressReadIcc(j_decompress_ptr aInfo, TJpegErr* aErr, JOCTET** aIcc, unsigned* aLen) {
  if (setjmp(aErr->Jump)) return 0;
  return jpeg_read_icc_profile(aInfo, aIcc, aLen) ? 1 : 0;
}

struct TRowHooks {
  JSAMPROW (*Row)(void* aCtx, int aY);
  bool (*After)(void* aCtx, int aRowsDone);
  void* Ctx;
};

// 1 all rows read, 2 stopped by the hooks, 0 library error.
int DecompressRows(j_decompress_ptr aInfo, TJpegErr* aErr, const TRowHooks* aHooks) {
  if (setjmp(aErr->Jump)) return 0;
  while (aInfo->output_scanline < aInfo->output_height) {
    JSAMPROW rows[16];
    const int y = int(aInfo->output_scanline);
    int n = std::min<int>(aInfo->rec_outbuf_height > 0 ? aInfo->rec_outbuf_height : 1, 16);
    n = std::min<int>(n, int(aInfo->output_height) - y);
    for (int i = 0; i < n; ++i) rows[i] = aHooks->Row(aHooks->Ctx, y + i);
    const JDIMENSION got = jpeg_read_scanlines(aInfo, rows, JDIMENSION(n));
    if (got == 0) return 0;  // cannot happen with an in-memory source
    if (!aHooks->After(aHooks->Ctx, y + int(got))) return 2;
  }
  return 1;
}

int DecompressFinish(j_decompress_ptr aInfo, TJpegErr* aErr) {
  if (setjmp(aErr->Jump)) return 0;
  jpeg_finish_decompress(aInfo);
  return 1;
}

bool Sniff(TBytes aData) {
  return aData.size() >= 3 && aData[0] == 0xFF && aData[1] == 0xD8 && aData[2] == 0xFF;
}

bool StartsWith(const std::vector<uint8_t>& aData, const char* aText, size_t aLen) {
  return aData.size() >= aLen && std::memcmp(aData.data(), aText, aLen) == 0;
}
constexpr char kExif[] = "Exif\0";                       // 6 bytes with the second 0
constexpr char kXmp[] = "http://ns.adobe.com/xap/1.0/";  // 29 bytes with its 0
constexpr char kPhotoshop[] = "Photoshop 3.0";           // 14 bytes with its 0
bool IsExif(const std::vector<uint8_t>& d) { return StartsWith(d, kExif, 6); }
bool IsXmp(const std::vector<uint8_t>& d) { return StartsWith(d, kXmp, sizeof kXmp); }
bool IsPhotoshop(const std::vector<uint8_t>& d) {
  return StartsWith(d, kPhotoshop, sizeof kPhotoshop);
}

// The embedded JPEG thumbnail of an EXIF block (IFD1), as offset and length
// into the block; false when there is none or it lies outside the block.
bool FindExifThumbnail(const std::vector<uint8_t>& aExif, size_t& aOffset, size_t& aLength) {
  if (!IsExif(aExif) || aExif.size() < 14) return false;
  const uint8_t* t = aExif.data() + 6;
  const size_t n = aExif.size() - 6;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return false;
  auto u16 = [&](size_t o) -> uint32_t {
    return o + 2 > n ? 0 : le ? uint32_t(t[o] | t[o + 1] << 8) : uint32_t(t[o] << 8 | t[o + 1]);
  };
  auto u32 = [&](size_t o) -> uint32_t {
    return o + 4 > n ? 0 : le ? (u16(o) | u16(o + 2) << 16) : (u16(o) << 16 | u16(o + 2));
  };
  const uint64_t ifd0 = u32(4);
  if (ifd0 < 8 || ifd0 + 2 > n) return false;
  const uint64_t ifd1 = u32(size_t(ifd0 + 2 + uint64_t(u16(size_t(ifd0))) * 12));
  if (ifd1 < 8 || ifd1 + 2 > n) return false;
  const uint32_t count = u16(size_t(ifd1));
  uint64_t offset = 0, length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd1 + 2 + uint64_t(i) * 12;
    if (e + 12 > n) return false;
    const uint32_t tag = u16(size_t(e));
    if (tag == 0x0201) offset = u32(size_t(e + 8));
    if (tag == 0x0202) length = u32(size_t(e + 8));
  }
  if (offset == 0 || length == 0 || offset + length > n) return false;
  aOffset = size_t(offset) + 6;
  aLength = size_t(length);
  return true;
}

struct TReadState {
  TRaster* Out;
  TCodecJob* Job;
  bool Cmyk, Inverted;
  std::vector<uint8_t> Scratch;  // CMYK rows before conversion
  int Width;
  int ScratchRows;
};

JSAMPROW ReadRow(void* aCtx, int aY) {
  TReadState& s = *static_cast<TReadState*>(aCtx);
  if (s.Cmyk) return s.Scratch.data() + size_t(aY % 16) * size_t(s.Width) * 4;
  return s.Out->ScanLine(aY);
}

bool AfterRows(void* aCtx, int aDone) {
  TReadState& s = *static_cast<TReadState*>(aCtx);
  if (s.Cmyk) {
    // Rows since the last call sit in the scratch ring by y % 16.
    for (int y = s.ScratchRows; y < aDone; ++y) {
      const uint8_t* c = s.Scratch.data() + size_t(y % 16) * size_t(s.Width) * 4;
      uint8_t* d = s.Out->ScanLine(y);
      for (int x = 0; x < s.Width; ++x, c += 4, d += 3) {
        // Files with an Adobe marker store the inks inverted (255 = none).
        const int C = s.Inverted ? c[0] : 255 - c[0], M = s.Inverted ? c[1] : 255 - c[1],
                  Y = s.Inverted ? c[2] : 255 - c[2], K = s.Inverted ? c[3] : 255 - c[3];
        d[2] = uint8_t((C * K + 127) / 255);
        d[1] = uint8_t((M * K + 127) / 255);
        d[0] = uint8_t((Y * K + 127) / 255);
      }
    }
    s.ScratchRows = aDone;
  }
  return s.Job->Progress.Step(aDone);
}

// The resolution, from the JFIF density (units 0 and 1 as they are, 2 per
// centimetre to inches), else from IFD0 of the EXIF block, else from the
// Photoshop resolution resource; 0 (the default resolution) when none has
// one. A JFIF density of unit 0 below 2 is an aspect ratio, no resolution.
void ReadResolution(const jpeg_decompress_struct& aInfo, TIOParams& p) {
  p.DpiX = p.DpiY = 0;
  if (aInfo.saw_JFIF_marker) {
    if (aInfo.density_unit == 2) {
      p.DpiX = int(std::nearbyint(aInfo.X_density * 2.54));
      p.DpiY = int(std::nearbyint(aInfo.Y_density * 2.54));
      return;
    }
    if (aInfo.density_unit == 1 || (aInfo.X_density >= 2 && aInfo.Y_density >= 2)) {
      p.DpiX = aInfo.X_density;
      p.DpiY = aInfo.Y_density;
      return;
    }
  }
  const size_t tiff = ExifTiffStart(p.EXIF_Data);
  if (tiff != SIZE_MAX &&
      ReadExifResolution(p.EXIF_Data.data() + tiff, p.EXIF_Data.size() - tiff, p.DpiX, p.DpiY))
    return;
  ReadPhotoshopResolution(p.IPTC_Data, p.DpiX, p.DpiY);
}

void ReadImpl(TBytes aData, TRaster& aOut, TCodecJob& aJob, bool aAllowThumbnail);

void Read(TBytes aData, TRaster& aOut, TCodecJob& aJob) { ReadImpl(aData, aOut, aJob, true); }

void ReadImpl(TBytes aData, TRaster& aOut, TCodecJob& aJob, bool aAllowThumbnail) {
  TIOParams& p = aJob.Params;
  p.JPEG_WarningTot = 0;
  p.JPEG_WarningCode = 0;
  if (!Sniff(aData)) {
    aJob.Abort("not a JPEG file");
    return;
  }
  TJpegErr err;
  InitErr(err);
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof info);
  info.err = &err.Pub;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = ProgressMonitor;
  // libjpeg's own working memory (progressive coefficients) under the same cap.
  const long maxMemory =
      long(std::min<uint64_t>(std::max<uint64_t>(GetMaxRasterBytes() * 2, 64u << 20), LONG_MAX));
  struct TCleanup {
    jpeg_decompress_struct* I;
    bool Created = false;
    ~TCleanup() {
      if (Created) jpeg_destroy_decompress(I);
    }
  } cleanup{&info};
  auto fail = [&](const char* aWhat) {
    p.JPEG_WarningTot = err.Warnings;
    p.JPEG_WarningCode = err.LastWarning;
    aJob.Abort(err.Message[0] ? std::string(err.Message) : std::string(aWhat));
  };
  const int created =
      DecompressCreate(&info, &err, aData.data(), aData.size(), maxMemory, &progress);
  cleanup.Created = info.mem != nullptr;
  if (!created) return fail("cannot start the JPEG decoder");
  if (!DecompressHeader(&info, &err)) return fail("invalid JPEG header");

  // Markers, in file order; ICC profile chunks go to ICC_Data instead.
  p.JPEG_MarkerList.clear();
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
    TJPEGMarker marker;
    marker.Code = m->marker;
    marker.Data.assign(m->data, m->data + m->data_length);
    if (marker.Code == JPEG_APP0 + 2) continue;
    if (marker.Code == JPEG_APP0 + 1 && IsExif(marker.Data) && p.EXIF_Data.empty())
      p.EXIF_Data = marker.Data;
    else if (marker.Code == JPEG_APP0 + 1 && IsXmp(marker.Data) && p.XMP_Data.empty())
      p.XMP_Data.assign(marker.Data.begin() + sizeof kXmp, marker.Data.end());
    else if (marker.Code == JPEG_APP0 + 13 && IsPhotoshop(marker.Data) && p.IPTC_Data.empty())
      p.IPTC_Data = marker.Data;
    p.JPEG_MarkerList.push_back(std::move(marker));
  }
  JOCTET* icc = nullptr;
  unsigned iccLen = 0;
  if (DecompressReadIcc(&info, &err, &icc, &iccLen) && icc) p.ICC_Data.assign(icc, icc + iccLen);
  std::free(icc);
  const int orientation = ReadJpegExifOrientation(p.EXIF_Data);
  p.EXIF_Orientation = orientation;

  const int fullWidth = int(info.image_width), fullHeight = int(info.image_height);
  if (aAllowThumbnail && p.JPEG_GetExifThumbnail) {
    size_t offset = 0, length = 0;
    if (FindExifThumbnail(p.EXIF_Data, offset, length)) {
      // The thumbnail instead of the picture, with the picture's size kept.
      const std::vector<uint8_t> exif = p.EXIF_Data;
      std::vector<TJPEGMarker> markers = std::move(p.JPEG_MarkerList);
      const std::vector<uint8_t> iccKept = p.ICC_Data;
      std::vector<uint8_t> xmp = p.XMP_Data, iptc = p.IPTC_Data;
      p.EXIF_Data.clear();
      ReadImpl(TBytes(exif.data() + offset, length), aOut, aJob, false);
      p.EXIF_Data = exif;
      p.XMP_Data = std::move(xmp);
      p.IPTC_Data = std::move(iptc);
      p.ICC_Data = iccKept;
      p.JPEG_MarkerList = std::move(markers);
      p.EXIF_Orientation = orientation;
      p.Width = p.OriginalWidth = fullWidth;
      p.Height = p.OriginalHeight = fullHeight;
      return;
    }
  }

  p.BitsPerSample = 8;
  const bool grey = info.num_components == 1;
  bool cmyk = false;
  if (grey) {
    p.JPEG_ColorSpace = ioJPEG_GRAYLEV;
    p.SamplesPerPixel = 1;
  } else {
    switch (info.jpeg_color_space) {
      case JCS_RGB:
        p.JPEG_ColorSpace = ioJPEG_RGB;
        break;
      case JCS_CMYK:
        p.JPEG_ColorSpace = ioJPEG_CMYK;
        cmyk = true;
        break;
      case JCS_YCCK:
        p.JPEG_ColorSpace = ioJPEG_YCbCrK;
        cmyk = true;
        break;
      default:
        p.JPEG_ColorSpace = ioJPEG_YCbCr;
        break;
    }
    p.SamplesPerPixel = cmyk ? 4 : 3;
  }
  switch (p.JPEG_DCTMethod) {
    case ioJPEG_IFAST:
      info.dct_method = JDCT_IFAST;
      break;
    case ioJPEG_FLOAT:
      info.dct_method = JDCT_FLOAT;
      break;
    default:
      info.dct_method = JDCT_ISLOW;
      break;
  }
  ReadResolution(info, p);
  p.JPEG_Progressive = info.progressive_mode != 0;
  p.OriginalWidth = fullWidth;
  p.OriginalHeight = fullHeight;
  p.ImageCount = 1;

  int divisor = 1;
  switch (p.JPEG_Scale) {
    case ioJPEG_HALF:
      divisor = 2;
      break;
    case ioJPEG_QUARTER:
      divisor = 4;
      break;
    case ioJPEG_EIGHTH:
      divisor = 8;
      break;
    case ioJPEG_AUTOCALC:
      if (p.Width > 0 && p.Height > 0) {
        for (int d : {8, 4, 2, 1}) {
          if ((fullWidth + d - 1) / d >= p.Width && (fullHeight + d - 1) / d >= p.Height) {
            divisor = d;
            break;
          }
        }
      }
      break;
    default:
      break;
  }
  info.scale_num = 1;
  info.scale_denom = unsigned(divisor);
  const TPixelFormat format = grey && p.IsNativePixelFormat ? pf8g : pf24RGB;
  info.out_color_space = cmyk ? JCS_CMYK : format == pf8g ? JCS_GRAYSCALE : JCS_EXT_BGR;
  if (!DecompressDimensions(&info, &err)) return fail("invalid JPEG header");
  const int w = int(info.output_width), h = int(info.output_height);
  p.JPEG_Scale_Used = divisor;
  p.Width = w;
  p.Height = h;
  if (!CheckHeader(w, h, format, aJob)) return;
  if (!DecompressStart(&info, &err)) return fail("cannot decode the JPEG file");

  TReadState state{&aOut, &aJob, cmyk, cmyk && info.saw_Adobe_marker, {}, w, 0};
  try {
    if (cmyk) state.Scratch.assign(size_t(w) * 4 * 16, 0);
  } catch (const std::bad_alloc&) {
    aJob.Abort("out of memory");
    return;
  }
  if (!aOut.Allocate(w, h, format)) {
    aJob.Abort("out of memory");
    return;
  }
  aJob.Progress.per1 = 100.0 / h;
  const TRowHooks hooks{ReadRow, AfterRows, &state};
  const int rc = DecompressRows(&info, &err, &hooks);
  p.JPEG_WarningTot = err.Warnings;
  p.JPEG_WarningCode = err.LastWarning;
  if (rc != 1) {
    // Rows the decoder never reached are black, not undefined memory.
    const int done = cmyk ? state.ScratchRows : int(info.output_scanline);
    for (int y = std::max(0, done); y < h; ++y) std::memset(aOut.ScanLine(y), 0, aOut.Rowlen());
    if (rc == 0) fail("corrupt JPEG data");
    return;
  }
  DecompressFinish(&info, &err);  // trailing trouble after the last row only warns
  p.JPEG_WarningTot = err.Warnings;
  p.JPEG_WarningCode = err.LastWarning;

  if (p.JPEG_EnableAdjustOrientation && orientation >= 2) {
    if (!ApplyOrientation(aOut, orientation)) {
      aJob.Abort("not enough memory to turn the image");
      return;
    }
    p.Width = aOut.Width();
    p.Height = aOut.Height();
    // The picture is upright now; the kept EXIF says so, so that a save
    // and a later load do not turn it again.
    p.EXIF_Orientation = 1;
    WriteJpegExifOrientation(p.EXIF_Data, 1);
    for (TJPEGMarker& m : p.JPEG_MarkerList)
      if (m.Code == JPEG_APP0 + 1) WriteJpegExifOrientation(m.Data, 1);
  }
}

// ---- encoding ---------------------------------------------------------------

struct TDest {
  jpeg_destination_mgr Pub;
  std::vector<uint8_t>* Out;
};

void OutOfMemory(j_compress_ptr aInfo) {
  TJpegErr* e = reinterpret_cast<TJpegErr*>(aInfo->err);
  std::snprintf(e->Message, sizeof e->Message, "out of memory");
  ErrorExit(reinterpret_cast<j_common_ptr>(aInfo));
}

bool GrowTo(std::vector<uint8_t>* aOut, size_t aSize) noexcept {
  try {
    aOut->resize(aSize);
    return true;
  } catch (...) {
    return false;
  }
}

void DestInit(j_compress_ptr aInfo) {
  TDest* d = reinterpret_cast<TDest*>(aInfo->dest);
  const size_t start = std::max<size_t>(d->Out->capacity(), 65536);
  if (!GrowTo(d->Out, start)) OutOfMemory(aInfo);
  d->Pub.next_output_byte = d->Out->data();
  d->Pub.free_in_buffer = d->Out->size();
}

boolean DestEmpty(j_compress_ptr aInfo) {
  TDest* d = reinterpret_cast<TDest*>(aInfo->dest);
  const size_t used = d->Out->size();
  if (!GrowTo(d->Out, used * 2)) OutOfMemory(aInfo);
  d->Pub.next_output_byte = d->Out->data() + used;
  d->Pub.free_in_buffer = d->Out->size() - used;
  return TRUE;
}

void DestTerm(j_compress_ptr aInfo) {
  TDest* d = reinterpret_cast<TDest*>(aInfo->dest);
  d->Out->resize(d->Out->size() - d->Pub.free_in_buffer);  // shrinking cannot throw
}

struct TEncodeSetup {
  int Width, Height, Components;
  J_COLOR_SPACE In, Out;
  int DpiX, DpiY;
  J_DCT_METHOD Dct;
  int Optimize, Smooth, Quality, Progressive;
  int HSamp, VSamp;  // first component, YCbCr only
};

int CompressCreate(j_compress_ptr aInfo, TJpegErr* aErr) {
  if (setjmp(aErr->Jump)) return 0;
  jpeg_create_compress(aInfo);
  return 1;
}

int CompressStart(j_compress_ptr aInfo, TJpegErr* aErr, const TEncodeSetup* aSetup) {
  if (setjmp(aErr->Jump)) return 0;
  aInfo->image_width = JDIMENSION(aSetup->Width);
  aInfo->image_height = JDIMENSION(aSetup->Height);
  aInfo->input_components = aSetup->Components;
  aInfo->in_color_space = aSetup->In;
  jpeg_set_defaults(aInfo);
  jpeg_set_colorspace(aInfo, aSetup->Out);
  aInfo->density_unit = 1;
  aInfo->X_density = UINT16(aSetup->DpiX);
  aInfo->Y_density = UINT16(aSetup->DpiY);
  aInfo->dct_method = aSetup->Dct;
  aInfo->optimize_coding = aSetup->Optimize ? TRUE : FALSE;
  aInfo->smoothing_factor = aSetup->Smooth;
  jpeg_set_quality(aInfo, aSetup->Quality, TRUE);
  if (aSetup->Out == JCS_YCbCr) {
    aInfo->comp_info[0].h_samp_factor = aSetup->HSamp;
    aInfo->comp_info[0].v_samp_factor = aSetup->VSamp;
    aInfo->comp_info[1].h_samp_factor = aInfo->comp_info[1].v_samp_factor = 1;
    aInfo->comp_info[2].h_samp_factor = aInfo->comp_info[2].v_samp_factor = 1;
  }
  if (aSetup->Progressive) jpeg_simple_progression(aInfo);
  jpeg_start_compress(aInfo, TRUE);
  return 1;
}

int CompressMarker(j_compress_ptr aInfo, TJpegErr* aErr, int aCode, const uint8_t* aData,
                   unsigned aLen) {
  if (setjmp(aErr->Jump)) return 0;
  jpeg_write_marker(aInfo, aCode, aData, aLen);
  return 1;
}

int CompressIcc(j_compress_ptr aInfo, TJpegErr* aErr, const uint8_t* aData, unsigned aLen) {
  if (setjmp(aErr->Jump)) return 0;
  jpeg_write_icc_profile(aInfo, aData, aLen);
  return 1;
}

struct TWriteHooks {
  JSAMPROW (*Row)(void* aCtx, int aY);
  bool (*After)(void* aCtx, int aRowsDone);
  void* Ctx;
};

// 1 finished, 2 stopped by the hooks (compression not finished), 0 error.
int CompressRows(j_compress_ptr aInfo, TJpegErr* aErr, const TWriteHooks* aHooks) {
  if (setjmp(aErr->Jump)) return 0;
  while (aInfo->next_scanline < aInfo->image_height) {
    const int y = int(aInfo->next_scanline);
    JSAMPROW row = aHooks->Row(aHooks->Ctx, y);
    jpeg_write_scanlines(aInfo, &row, 1);
    if (!aHooks->After(aHooks->Ctx, y + 1)) return 2;
  }
  jpeg_finish_compress(aInfo);
  return 1;
}

struct TWriteState {
  const TRaster* In;
  TCodecJob* Job;
  bool Cmyk;
  std::vector<uint8_t> Scratch;
};

JSAMPROW WriteRow(void* aCtx, int aY) {
  TWriteState& s = *static_cast<TWriteState*>(aCtx);
  const uint8_t* src = s.In->ScanLine(aY);
  if (!s.Cmyk) return const_cast<JSAMPROW>(src);
  // Inks with black generation, stored inverted as the Adobe marker says.
  uint8_t* d = s.Scratch.data();
  for (int x = 0; x < s.In->Width(); ++x, src += 3, d += 4) {
    const int b = src[0], g = src[1], r = src[2];
    const int mx = std::max({r, g, b});
    if (mx == 0) {
      d[0] = d[1] = d[2] = 255;
      d[3] = 0;
      continue;
    }
    // Stored value 255 - ink; ink = 255 * (mx - channel) / mx, K ink = 255 - mx.
    d[0] = uint8_t((255 * r + mx / 2) / mx);
    d[1] = uint8_t((255 * g + mx / 2) / mx);
    d[2] = uint8_t((255 * b + mx / 2) / mx);
    d[3] = uint8_t(mx);
  }
  return s.Scratch.data();
}

bool WriteAfter(void* aCtx, int aDone) {
  return static_cast<TWriteState*>(aCtx)->Job->Progress.Step(aDone);
}

// Sets the resolution (dots per inch) in a Photoshop ResolutionInfo (0x03ED)
// resource of an APP13 block, if it has one.
void UpdatePhotoshopResolution(std::vector<uint8_t>& aBlock, int aDpiX, int aDpiY) {
  size_t pos = sizeof kPhotoshop;
  while (pos + 12 <= aBlock.size()) {
    if (std::memcmp(aBlock.data() + pos, "8BIM", 4) != 0) return;
    const uint32_t id = uint32_t(aBlock[pos + 4]) << 8 | aBlock[pos + 5];
    size_t q = pos + 6;
    const size_t nameLen = aBlock[q];
    q += (nameLen + 2) & ~size_t(1);  // Pascal string padded to even length
    if (q + 4 > aBlock.size()) return;
    const uint32_t size = uint32_t(aBlock[q]) << 24 | uint32_t(aBlock[q + 1]) << 16 |
                          uint32_t(aBlock[q + 2]) << 8 | aBlock[q + 3];
    q += 4;
    if (size > aBlock.size() - q) return;
    if (id == 0x03ED && size >= 16) {
      auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) aBlock[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
      };
      put32(q, uint32_t(aDpiX) << 16);
      aBlock[q + 4] = 0, aBlock[q + 5] = 1;  // pixels per inch
      put32(q + 8, uint32_t(aDpiY) << 16);
      aBlock[q + 12] = 0, aBlock[q + 13] = 1;
    }
    pos = q + size + (size & 1);
  }
}

void Write(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  TIOParams& p = aJob.Params;
  if (aIn.IsEmpty()) {
    aJob.Abort("the image is empty");
    return;
  }
  const bool grey = p.JPEG_ColorSpace == ioJPEG_GRAYLEV;
  const bool cmyk = p.JPEG_ColorSpace == ioJPEG_CMYK || p.JPEG_ColorSpace == ioJPEG_YCbCrK;
  const TPixelFormat need = grey ? pf8g : pf24RGB;
  TRaster converted;
  const TRaster* src = &aIn;
  if (aIn.PixelFormat() != need) {
    if (!ConvertRaster(aIn, converted, need)) {
      aJob.Abort("out of memory");
      return;
    }
    src = &converted;
  }
  if (src->Width() > JPEG_MAX_DIMENSION || src->Height() > JPEG_MAX_DIMENSION) {
    aJob.Abort("image too large for JPEG");
    return;
  }

  TEncodeSetup setup{};
  setup.Width = src->Width();
  setup.Height = src->Height();
  setup.Components = grey ? 1 : cmyk ? 4 : 3;
  setup.In = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
  switch (p.JPEG_ColorSpace) {
    case ioJPEG_GRAYLEV:
      setup.Out = JCS_GRAYSCALE;
      break;
    case ioJPEG_CMYK:
      setup.Out = JCS_CMYK;
      break;
    case ioJPEG_YCbCrK:
      setup.Out = JCS_YCCK;
      break;
    case ioJPEG_RGB:
      setup.Out = JCS_RGB;
      break;
    default:
      setup.Out = JCS_YCbCr;
      break;
  }
  setup.DpiX = std::clamp(p.DpiX > 0 ? p.DpiX : 300, 1, 65535);
  setup.DpiY = std::clamp(p.DpiY > 0 ? p.DpiY : 300, 1, 65535);
  setup.Dct = p.JPEG_DCTMethod == ioJPEG_IFAST   ? JDCT_IFAST
              : p.JPEG_DCTMethod == ioJPEG_FLOAT ? JDCT_FLOAT
                                                 : JDCT_ISLOW;
  setup.Optimize = p.JPEG_OptimalHuffman;
  setup.Smooth = std::clamp(p.JPEG_Smooth, 0, 100);
  setup.Quality = std::clamp(p.JPEG_Quality, 1, 100);
  setup.Progressive = p.JPEG_Progressive;
  setup.HSamp = p.JPEG_ChromaSubsampling == ioJPEG_NONE ? 1 : 2;
  setup.VSamp = p.JPEG_ChromaSubsampling == ioJPEG_HIGH ? 2 : 1;

  // Markers to write: the list with the metadata records placed in it.
  std::vector<TJPEGMarker> markers = p.JPEG_MarkerList;
  auto place = [&](int aCode, bool (*aIs)(const std::vector<uint8_t>&),
                   std::vector<uint8_t> aData) {
    auto it = std::find_if(markers.begin(), markers.end(),
                           [&](const TJPEGMarker& m) { return m.Code == aCode && aIs(m.Data); });
    if (it != markers.end())
      it->Data = std::move(aData);
    else
      markers.push_back(TJPEGMarker{aCode, std::move(aData)});
  };
  // Without a JFIF header (RGB, CMYK and YCCK files) the resolution goes
  // into the EXIF block, made when there is none; one that has a
  // resolution gets the one written.
  const bool jfif = setup.Out == JCS_YCbCr || setup.Out == JCS_GRAYSCALE;
  std::vector<uint8_t> exif = p.EXIF_Data;
  if (!exif.empty() && !IsExif(exif)) exif.insert(exif.begin(), kExif, kExif + 6);
  int exifDpiX = 0, exifDpiY = 0;
  const size_t tiff = ExifTiffStart(exif);
  const bool exifHasDpi =
      tiff != SIZE_MAX &&
      ReadExifResolution(exif.data() + tiff, exif.size() - tiff, exifDpiX, exifDpiY);
  if (!jfif || (exifHasDpi && (exifDpiX != setup.DpiX || exifDpiY != setup.DpiY)))
    WriteExifResolution(exif, setup.DpiX, setup.DpiY);
  if (!exif.empty()) place(JPEG_APP0 + 1, IsExif, std::move(exif));
  if (!p.XMP_Data.empty()) {
    std::vector<uint8_t> xmp(kXmp, kXmp + sizeof kXmp);
    xmp.insert(xmp.end(), p.XMP_Data.begin(), p.XMP_Data.end());
    place(JPEG_APP0 + 1, IsXmp, std::move(xmp));
  }
  if (!p.IPTC_Data.empty()) place(JPEG_APP0 + 13, IsPhotoshop, p.IPTC_Data);
  for (TJPEGMarker& m : markers)
    if (m.Code == JPEG_APP0 + 13 && IsPhotoshop(m.Data))
      UpdatePhotoshopResolution(m.Data, setup.DpiX, setup.DpiY);
  std::stable_sort(markers.begin(), markers.end(),
                   [](const TJPEGMarker& a, const TJPEGMarker& b) { return a.Code < b.Code; });

  TJpegErr err;
  InitErr(err);
  jpeg_compress_struct info;
  std::memset(&info, 0, sizeof info);
  info.err = &err.Pub;
  struct TCleanup {
    jpeg_compress_struct* I;
    bool Created = false;
    ~TCleanup() {
      if (Created) jpeg_destroy_compress(I);
    }
  } cleanup{&info};
  auto fail = [&](const char* aWhat) {
    aJob.Abort(err.Message[0] ? std::string(err.Message) : std::string(aWhat));
  };
  const int created = CompressCreate(&info, &err);
  cleanup.Created = info.mem != nullptr;
  if (!created) return fail("cannot start the JPEG encoder");
  aOut.clear();
  ReserveOutput(aOut, size_t(setup.Width) * size_t(setup.Height) / 4 + 65536);  // grows if short
  TDest dest{};
  dest.Pub.init_destination = DestInit;
  dest.Pub.empty_output_buffer = DestEmpty;
  dest.Pub.term_destination = DestTerm;
  dest.Out = &aOut;
  info.dest = &dest.Pub;
  if (!CompressStart(&info, &err, &setup)) return fail("cannot start the JPEG encoder");
  bool iccDone = p.ICC_Data.empty();
  auto writeIcc = [&]() {
    if (iccDone) return true;
    iccDone = true;
    return CompressIcc(&info, &err, p.ICC_Data.data(), unsigned(p.ICC_Data.size())) != 0;
  };
  for (const TJPEGMarker& m : markers) {
    const bool app = m.Code >= JPEG_APP0 && m.Code <= JPEG_APP0 + 15;
    if (m.Code == JPEG_APP0 + 14) continue;  // Adobe: the encoder writes its own
    if (!app && m.Code != JPEG_COM) continue;
    // The encoder writes its own JFIF header.
    if (m.Code == JPEG_APP0 && info.write_JFIF_header && StartsWith(m.Data, "JFIF", 5)) continue;
    if (m.Data.size() > 65533) continue;
    if (m.Code >= JPEG_APP0 + 2 && !writeIcc()) return fail("cannot write the ICC profile");
    if (!CompressMarker(&info, &err, m.Code, m.Data.data(), unsigned(m.Data.size())))
      return fail("cannot write a JPEG marker");
  }
  if (!writeIcc()) return fail("cannot write the ICC profile");

  TWriteState state{src, &aJob, cmyk, {}};
  try {
    if (cmyk) state.Scratch.assign(size_t(src->Width()) * 4, 0);
  } catch (const std::bad_alloc&) {
    aJob.Abort("out of memory");
    return;
  }
  aJob.Progress.per1 = 100.0 / src->Height();
  const TWriteHooks hooks{WriteRow, WriteAfter, &state};
  const int rc = CompressRows(&info, &err, &hooks);
  if (rc == 0) return fail("JPEG encoder error");
  if (rc == 2 && !aJob.Aborting()) aJob.Abort("cancelled");
}

}  // namespace

extern const TCodec kJPEGCodec = {Sniff, Read, Write};
