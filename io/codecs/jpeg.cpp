// JPEG reader and writer over libjpeg. The library leaves on error by
// longjmp: each call into it sits in a small function whose locals are
// plain C, and the C++ around them owns every buffer.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
// after jpeglib.h: the message codes
#include <jerror.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>

#include "core/parallel.h"
#include "io/codec.h"
#include "io/exif.h"
#include "io/jpegstrips.h"
#include "io/metadata.h"

namespace {

constexpr int kMaxScans = 500;  // a progressive file with more is a denial of service

// Destroys a compressor or decompressor at the end of its scope, once it
// was created (the caller sets Created when its memory manager exists).
struct TJpegCleanup {
  j_common_ptr Info;
  bool Created = false;
  ~TJpegCleanup() {
    if (Created) jpeg_destroy(Info);
  }
};

struct TJpegErr {
  jpeg_error_mgr Pub;
  jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
  int Warnings;
  int LastWarning;
  char FirstWarning[JMSG_LENGTH_MAX];  // the first warning that means damage
  // Where the data ran out (libjpeg then reads a made-up end marker): the
  // rows of MCUs read whole (of TotalRows) and the scan being read at that
  // moment; -1 if never.
  int EofRow;
  int EofScan;
  int TotalRows;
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
  const int code = aInfo->err->msg_code;
  // An unknown JFIF revision or Adobe transform code is no damage.
  if (!e->FirstWarning[0] && code != JWRN_JFIF_MAJOR && code != JWRN_ADOBE_XFORM)
    (*aInfo->err->format_message)(aInfo, e->FirstWarning);
  ++e->Warnings;
  e->LastWarning = code;
  if (code == JWRN_JPEG_EOF && aInfo->is_decompressor && e->EofRow < 0) {
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(aInfo);
    e->EofRow = int(d->input_iMCU_row);
    e->TotalRows = int(d->total_iMCU_rows);
    e->EofScan = d->input_scan_number;
  }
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
  aErr.EofRow = aErr.EofScan = -1;
}

// What a read that got past damage says about it (empty: none): where the
// data ended, or libjpeg's first warning.
std::string DamageNote(const TJpegErr& aErr, bool aProgressive, int aHeight) {
  if (aErr.EofRow >= 0) {
    if (aErr.EofRow >= aErr.TotalRows) return "truncated: the file ends after the last row";
    if (aProgressive)
      return "truncated: the data ends in scan " + std::to_string(aErr.EofScan) +
             " of the progressive file";
    // Output rows whose data was read whole (the rows of MCUs are of equal
    // height, the last one perhaps cut by the picture's edge).
    const int64_t rows = int64_t(aErr.EofRow) * aHeight / std::max(1, aErr.TotalRows);
    return "truncated: " + std::to_string(rows) + " of " + std::to_string(aHeight) + " rows";
  }
  if (aErr.FirstWarning[0]) return std::string("damaged data: ") + aErr.FirstWarning;
  return "";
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

// CMYK rows wait in a ring of this many rows and are converted on the pool
// when it is nearly full (libjpeg gives at most 16 rows at a time).
constexpr int kCmykRing = 128;

struct TReadState {
  TRaster* Out;
  TCodecJob* Job;
  bool Cmyk, Inverted;
  std::vector<uint8_t> Scratch;  // CMYK rows before conversion, by y % kCmykRing
  int Width;
  int ScratchRows;  // rows converted
};

JSAMPROW ReadRow(void* aCtx, int aY) {
  TReadState& s = *static_cast<TReadState*>(aCtx);
  if (s.Cmyk) return s.Scratch.data() + size_t(aY % kCmykRing) * size_t(s.Width) * 4;
  return s.Out->ScanLine(aY);
}

// One row of aWidth CMYK pixels from libjpeg as blue-green-red.
void CmykRowToBgr(const uint8_t* c, uint8_t* d, int aWidth, bool aInverted) {
  for (int x = 0; x < aWidth; ++x, c += 4, d += 3) {
    // Files with an Adobe marker store the inks inverted (255 = none).
    const int C = aInverted ? c[0] : 255 - c[0], M = aInverted ? c[1] : 255 - c[1],
              Y = aInverted ? c[2] : 255 - c[2], K = aInverted ? c[3] : 255 - c[3];
    d[2] = uint8_t((C * K + 127) / 255);
    d[1] = uint8_t((M * K + 127) / 255);
    d[0] = uint8_t((Y * K + 127) / 255);
  }
}

// Converts the CMYK rows in the ring up to aDone.
void ConvertCmykRows(TReadState& s, int aDone) {
  ParallelFor(s.ScratchRows, aDone, RowGrain(size_t(s.Width) * 4), [&](int aY0, int aY1) {
    for (int y = aY0; y < aY1; ++y)
      CmykRowToBgr(s.Scratch.data() + size_t(y % kCmykRing) * size_t(s.Width) * 4,
                   s.Out->ScanLine(y), s.Width, s.Inverted);
  });
  s.ScratchRows = std::max(s.ScratchRows, aDone);
}

bool AfterRows(void* aCtx, int aDone) {
  TReadState& s = *static_cast<TReadState*>(aCtx);
  if (s.Cmyk && (aDone - s.ScratchRows > kCmykRing - 16 || aDone == s.Out->Height()))
    ConvertCmykRows(s, aDone);
  return s.Job->Progress.Step(aDone);
}

// ---- decoding in strips -----------------------------------------------------
// A file with restart intervals that start on MCU rows, or a baseline file
// with none (where the rows' starts are found by parsing its codes first),
// is cut into strips (io/jpegstrips.h), each decoded by a decompressor of
// its own. A strip's stream starts an aligned step of MCU rows or more
// above it and ends one MCU row below it, rows that are decoded and
// dropped, so that the upsampling at its edges sees the same neighbours as
// one decode of the whole file: the pixels are the same bytes.

// 1 rows up to aEnd (of the stream) read, 2 stopped by the hooks, 0 error.
int DecompressRowsTo(j_decompress_ptr aInfo, TJpegErr* aErr, const TRowHooks* aHooks, int aEnd) {
  if (setjmp(aErr->Jump)) return 0;
  while (int(aInfo->output_scanline) < aEnd) {
    JSAMPROW rows[16];
    const int y = int(aInfo->output_scanline);
    int n = std::min<int>(aInfo->rec_outbuf_height > 0 ? aInfo->rec_outbuf_height : 1, 16);
    n = std::min(n, aEnd - y);
    for (int i = 0; i < n; ++i) rows[i] = aHooks->Row(aHooks->Ctx, y + i);
    const JDIMENSION got = jpeg_read_scanlines(aInfo, rows, JDIMENSION(n));
    if (got == 0) return 0;
    if (!aHooks->After(aHooks->Ctx, y + int(got))) return 2;
  }
  return 1;
}

// What every strip of one file shares.
struct TStripRead {
  const uint8_t* Data;
  const TJpegScanLayout* Layout;
  J_COLOR_SPACE JpegSpace, OutSpace;
  J_DCT_METHOD Dct;
  long MaxMemory;
  bool Cmyk, Inverted;
  int RowBytes;  // of libjpeg's rows
  TRaster* Out;
  const std::atomic<bool>* Stop;
};

// Rows of one strip's stream: the first Skip go to the scratch ring and are
// dropped, the others are rows Top, Top + 1, ... of the picture.
struct TStripRows {
  const TStripRead* Job;
  int Skip, Top;
  std::vector<uint8_t> Scratch;
  int Converted = 0;
};

JSAMPROW StripRow(void* aCtx, int aY) {
  TStripRows& s = *static_cast<TStripRows*>(aCtx);
  if (aY < s.Skip || s.Job->Cmyk)
    return s.Scratch.data() + size_t(aY % 16) * size_t(s.Job->RowBytes);
  return s.Job->Out->ScanLine(s.Top + aY - s.Skip);
}

bool StripAfter(void* aCtx, int aDone) {
  TStripRows& s = *static_cast<TStripRows*>(aCtx);
  if (s.Job->Cmyk) {
    for (int y = std::max(s.Converted, s.Skip); y < aDone; ++y)
      CmykRowToBgr(s.Scratch.data() + size_t(y % 16) * size_t(s.Job->RowBytes),
                   s.Job->Out->ScanLine(s.Top + y - s.Skip), s.Job->Out->Width(), s.Job->Inverted);
    s.Converted = aDone;
  }
  return !s.Job->Stop->load(std::memory_order_relaxed);
}

// Decodes MCU rows [aFirst, aEnd) of the file into their rows of the
// picture. 1 done without a warning, 2 stopped, 0 anything else (the file
// is then read in one piece, which words the trouble as it always does).
int DecodeStrip(const TStripRead& aJob, int aFirst, int aEnd) {
  const TJpegScanLayout& layout = *aJob.Layout;
  const int top = JpegStreamTop(layout, aFirst);
  const int bottom = std::min(layout.McuRows, aEnd + 1);
  std::vector<uint8_t> stream;
  if (!MakeJpegStripStream(aJob.Data, layout, top, bottom, stream)) return 0;
  TJpegErr err;
  InitErr(err);
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof info);
  info.err = &err.Pub;
  TJpegCleanup cleanup{reinterpret_cast<j_common_ptr>(&info)};
  const int created =
      DecompressCreate(&info, &err, stream.data(), stream.size(), aJob.MaxMemory, nullptr);
  cleanup.Created = info.mem != nullptr;
  if (!created || !DecompressHeader(&info, &err)) return 0;
  // The stream has none of the file's APPn markers: the colour space is
  // the one the whole file was read with.
  info.jpeg_color_space = aJob.JpegSpace;
  info.out_color_space = aJob.OutSpace;
  info.dct_method = aJob.Dct;
  if (!DecompressStart(&info, &err)) return 0;
  const int h = aJob.Out->Height(), mcuHeight = layout.McuHeight;
  if (int(info.output_width) != aJob.Out->Width() ||
      int(info.output_height) != h - top * mcuHeight ||
      info.output_components * int(info.output_width) != aJob.RowBytes)
    return 0;
  TStripRows rows{&aJob, (aFirst - top) * mcuHeight, aFirst * mcuHeight, {}};
  rows.Scratch.assign(size_t(aJob.RowBytes) * 16, 0);
  const TRowHooks hooks{StripRow, StripAfter, &rows};
  const int end = std::min(aEnd * mcuHeight, h) - top * mcuHeight;
  const int rc = DecompressRowsTo(&info, &err, &hooks, end);
  if (rc != 1) return rc;
  if (aEnd == layout.McuRows && !DecompressFinish(&info, &err)) return 0;
  return err.Warnings == 0 ? 1 : 0;
}

// Reads the rows of a baseline file in strips on the pool,
// after aMain has read its header. 1 done, 2 stopped (rows of strips not
// finished are black), 0 not done: the file is not of that kind, too
// small, or a strip met trouble; then the caller reads it in one piece.
int ReadInStrips(TBytes aData, const jpeg_decompress_struct& aMain, long aMaxMemory, bool aCmyk,
                 bool aInverted, TRaster& aOut, TCodecJob& aJob) {
  const int w = aOut.Width(), h = aOut.Height(), budget = ThreadBudget();
  if (budget < 2 || aMain.progressive_mode || aMain.arith_code || int(aMain.image_width) != w ||
      int(aMain.image_height) != h ||
      uint64_t(aOut.Rowlen()) * uint64_t(h) < kJpegReadStripsFromBytes)
    return 0;
  TJpegScanLayout layout;
  try {
    if (!ReadJpegScanLayout(aData.data(), aData.size(), layout) || layout.Width != w ||
        layout.Height != h)
      return 0;
    // Without restart intervals, the rows' starts are found by parsing the
    // scan's codes on the pool first.
    if (layout.RestartInterval == 0 && !FindJpegRowStarts(aData.data(), layout, budget)) return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // As many strips as threads.
  std::vector<int> starts;
  try {
    starts = JpegReadStrips(layout, budget);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const int count = int(starts.size()) - 1;
  if (count < 2) return 0;
  const int mcuHeight = layout.McuHeight;

  std::atomic<bool> stop{false}, failed{false}, stopped{false};
  const TStripRead job{aData.data(),
                       &layout,
                       aMain.jpeg_color_space,
                       aMain.out_color_space,
                       aMain.dct_method,
                       aMaxMemory,
                       aCmyk,
                       aInverted,
                       int(aMain.output_components) * w,
                       &aOut,
                       &stop};
  std::vector<uint8_t> done;
  try {
    done.assign(size_t(count), 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  auto body = [&](int aFirst, int aEnd) {
    for (int j = aFirst; j < aEnd && !stop.load(std::memory_order_relaxed); ++j) {
      int rc = 0;
      try {
        rc = DecodeStrip(job, starts[size_t(j)], starts[size_t(j) + 1]);
      } catch (const std::bad_alloc&) {
        rc = 0;
      }
      // A strip stops (2) when another failed or the job was stopped.
      if (rc == 1)
        done[size_t(j)] = 1;
      else if (rc == 0)
        failed = stop = true;
    }
  };
  ParallelFor(0, count, 1, body, [&](int aDone) {
    if (!stop.load() && !aJob.Progress.Step(std::min(h, starts[size_t(aDone)] * mcuHeight)))
      stopped = stop = true;
  });
  if (failed) return 0;
  if (stopped) {
    for (int j = 0; j < count; ++j)
      if (!done[size_t(j)])
        for (int y = starts[size_t(j)] * mcuHeight;
             y < std::min(h, starts[size_t(j) + 1] * mcuHeight); ++y)
          std::memset(aOut.ScanLine(y), 0, aOut.Rowlen());
    return 2;
  }
  return 1;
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
  TJpegCleanup cleanup{reinterpret_cast<j_common_ptr>(&info)};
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
    if (cmyk) state.Scratch.assign(size_t(w) * 4 * kCmykRing, 0);
  } catch (const std::bad_alloc&) {
    aJob.Abort("out of memory");
    return;
  }
  if (!aOut.Allocate(w, h, format)) {
    aJob.Abort("out of memory");
    return;
  }
  aJob.Progress.per1 = 100.0 / h;
  const int inStrips = ReadInStrips(aData, info, maxMemory, cmyk, state.Inverted, aOut, aJob);
  if (inStrips == 2) return;
  const TRowHooks hooks{ReadRow, AfterRows, &state};
  const int rc = inStrips == 1 ? 1 : DecompressRows(&info, &err, &hooks);
  p.JPEG_WarningTot = err.Warnings;
  p.JPEG_WarningCode = err.LastWarning;
  if (rc != 1) {
    // Rows the decoder never reached are black, not undefined memory.
    if (cmyk) ConvertCmykRows(state, int(info.output_scanline));
    const int done = cmyk ? state.ScratchRows : int(info.output_scanline);
    for (int y = std::max(0, done); y < h; ++y) std::memset(aOut.ScanLine(y), 0, aOut.Rowlen());
    if (rc == 0) fail("corrupt JPEG data");
    return;
  }
  if (inStrips != 1)
    DecompressFinish(&info, &err);  // trailing trouble after the last row only warns
  p.JPEG_WarningTot = err.Warnings;
  p.JPEG_WarningCode = err.LastWarning;
  if (const std::string note = DamageNote(err, info.progressive_mode != 0, h); !note.empty())
    aJob.Warn(note);

  if (p.JPEG_EnableAdjustOrientation && orientation >= 2 &&
      !TurnUprightByExif(aOut, p, orientation))
    aJob.Abort("not enough memory to turn the image");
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
  int RestartRows;   // a restart interval every that many MCU rows (0: none)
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
  aInfo->restart_in_rows = aSetup->RestartRows;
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

// Writes the first row only, which puts out the frame and scan headers.
int CompressFirstRow(j_compress_ptr aInfo, TJpegErr* aErr, JSAMPROW aRow) {
  if (setjmp(aErr->Jump)) return 0;
  jpeg_write_scanlines(aInfo, &aRow, 1);
  return 1;
}

struct TWriteState {
  const TRaster* In;
  TCodecJob* Job;
  bool Cmyk;
  std::vector<uint8_t> Scratch;
  int Top = 0;                              // row of the picture that is row 0 here
  const std::atomic<bool>* Stop = nullptr;  // for strips: set when the write stops
};

JSAMPROW WriteRow(void* aCtx, int aY) {
  TWriteState& s = *static_cast<TWriteState*>(aCtx);
  const uint8_t* src = s.In->ScanLine(s.Top + aY);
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

bool StripWriteAfter(void* aCtx, int) {
  return !static_cast<TWriteState*>(aCtx)->Stop->load(std::memory_order_relaxed);
}

// Encodes rows [aTop, aTop + aSetup.Height) of aSrc as a picture of its own
// with a restart interval per MCU row, and leaves in aOut its entropy-coded
// data alone, restart markers numbered on from aFirstInterval (one after
// each of its aMcuRows MCU rows but the last). 1 done, 2 stopped, 0 error
// (aMessage says it when libjpeg did).
int EncodeStrip(const TRaster& aSrc, bool aCmyk, const TEncodeSetup& aSetup, int aTop,
                int aFirstInterval, int aMcuRows, const std::atomic<bool>& aStop,
                std::vector<uint8_t>& aOut, std::string& aMessage) {
  TJpegErr err;
  InitErr(err);
  jpeg_compress_struct info;
  std::memset(&info, 0, sizeof info);
  info.err = &err.Pub;
  TJpegCleanup cleanup{reinterpret_cast<j_common_ptr>(&info)};
  const int created = CompressCreate(&info, &err);
  cleanup.Created = info.mem != nullptr;
  TDest dest{};
  dest.Pub.init_destination = DestInit;
  dest.Pub.empty_output_buffer = DestEmpty;
  dest.Pub.term_destination = DestTerm;
  dest.Out = &aOut;
  info.dest = &dest.Pub;
  TWriteState state{&aSrc, nullptr, aCmyk, {}, aTop, &aStop};
  if (aCmyk) state.Scratch.assign(size_t(aSrc.Width()) * 4, 0);
  const TWriteHooks hooks{WriteRow, StripWriteAfter, &state};
  const int rc =
      created && CompressStart(&info, &err, &aSetup) ? CompressRows(&info, &err, &hooks) : 0;
  if (rc != 1) {
    aMessage = err.Message;
    return rc;
  }
  const size_t scan = JpegScanStart(aOut.data(), aOut.size()), n = aOut.size();
  if (scan == 0 || n < scan + 2 || aOut[n - 2] != 0xFF || aOut[n - 1] != JPEG_EOI) return 0;
  aOut.erase(aOut.begin() + ptrdiff_t(n - 2), aOut.end());
  aOut.erase(aOut.begin(), aOut.begin() + ptrdiff_t(scan));
  const int restarts = RenumberJpegRestarts(aOut.data(), aOut.size(), aFirstInterval);
  return restarts == aMcuRows - 1 ? 1 : 0;
}

// Writes the rows of a compressor that has put out everything up to the
// frame header in strips on the pool: one row through it writes the frame
// and scan headers (restart interval one MCU row), then each strip is coded
// on its own and its data joined on with the restart marker between.
// 1 done, 2 stopped, 0 error (aMessage set when known).
int WriteInStrips(jpeg_compress_struct& aInfo, TJpegErr& aErr, const TDest& aDest,
                  const TEncodeSetup& aSetup, const TRaster& aSrc, bool aCmyk, TCodecJob& aJob,
                  std::string& aMessage) {
  std::vector<uint8_t>& out = *aDest.Out;
  TWriteState first{&aSrc, &aJob, aCmyk, {}};
  if (aCmyk) first.Scratch.assign(size_t(aSrc.Width()) * 4, 0);
  if (!CompressFirstRow(&aInfo, &aErr, WriteRow(&first, 0))) {
    aMessage = aErr.Message;
    return 0;
  }
  const size_t headerLen = out.size() - aDest.Pub.free_in_buffer;
  if (JpegScanStart(out.data(), headerLen) != headerLen) return 0;
  // One interval per MCU row: a row holds at most 65500 / 8 MCUs, well
  // within the 65535 a restart interval can count.
  if (aInfo.restart_interval != aInfo.MCUs_per_row) return 0;
  // MCU rows as the compressor laid them out (one component: 8 rows).
  const int mcuHeight = DCTSIZE * (aInfo.comps_in_scan == 1 ? 1 : int(aInfo.max_v_samp_factor));
  const int mcuRows = int(aInfo.MCU_rows_in_scan);
  const int stripMcuRows = JpegWriteStripMcuRows(
      size_t(aSetup.Width) * size_t(aSetup.Components) * size_t(mcuHeight), mcuRows);
  const int stripRows = stripMcuRows * mcuHeight, h = aSetup.Height;
  const int count = (h + stripRows - 1) / stripRows;

  std::vector<std::vector<uint8_t>> pieces(static_cast<size_t>(count));
  std::vector<std::string> messages(static_cast<size_t>(count));
  std::atomic<bool> stop{false}, failed{false}, stopped{false};
  auto body = [&](int aFirst, int aEnd) {
    for (int j = aFirst; j < aEnd && !stop.load(std::memory_order_relaxed); ++j) {
      TEncodeSetup setup = aSetup;
      setup.Height = std::min(stripRows, h - j * stripRows);
      int rc = 0;
      try {
        rc = EncodeStrip(aSrc, aCmyk, setup, j * stripRows, j * stripMcuRows,
                         (setup.Height + mcuHeight - 1) / mcuHeight, stop, pieces[size_t(j)],
                         messages[size_t(j)]);
      } catch (const std::bad_alloc&) {
        messages[size_t(j)] = "out of memory";
      }
      // A strip stops (2) when another failed or the job was stopped.
      if (rc == 0) failed = stop = true;
    }
  };
  ParallelFor(0, count, 1, body, [&](int aDone) {
    if (!stop.load() && !aJob.Progress.Step(std::min(h, aDone * stripRows))) stopped = stop = true;
  });
  if (failed) {
    for (const std::string& m : messages)
      if (!m.empty()) {
        aMessage = m;
        break;
      }
    return 0;
  }
  if (stopped) return 2;
  try {
    size_t total = headerLen + 2 * size_t(count);
    for (const std::vector<uint8_t>& piece : pieces) total += piece.size();
    out.resize(headerLen);
    out.reserve(total);
    for (int j = 0; j < count; ++j) {
      const std::vector<uint8_t>& piece = pieces[size_t(j)];
      out.insert(out.end(), piece.begin(), piece.end());
      // The marker after the strip's last interval, or the end of the picture.
      out.push_back(0xFF);
      out.push_back(j + 1 < count ? uint8_t(JPEG_RST0 + ((j + 1) * stripMcuRows - 1) % 8)
                                  : uint8_t(JPEG_EOI));
    }
  } catch (const std::bad_alloc&) {
    aMessage = "out of memory";
    return 0;
  }
  return 1;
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
  // Big pictures go in strips on the pool, unless a setting needs the whole
  // picture at once: progressive scans, Huffman tables fitted to all the
  // data, or smoothing across the strips' edges.
  const bool inStrips =
      !setup.Progressive && !setup.Optimize && setup.Smooth == 0 &&
      uint64_t(setup.Width) * uint64_t(setup.Height) * uint64_t(setup.Components) >=
          kJpegStripsFromBytes;
  setup.RestartRows = inStrips ? 1 : 0;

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
  TJpegCleanup cleanup{reinterpret_cast<j_common_ptr>(&info)};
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

  if (inStrips) {
    std::string message;
    int rc = 0;
    try {
      rc = WriteInStrips(info, err, dest, setup, *src, cmyk, aJob, message);
    } catch (const std::bad_alloc&) {
      message = "out of memory";
    }
    if (rc == 0) {
      aOut.clear();
      aJob.Abort(message.empty() ? std::string("JPEG encoder error") : message);
    }
    if (rc == 2 && !aJob.Aborting()) aJob.Abort("cancelled");
    return;
  }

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
