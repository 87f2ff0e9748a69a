// JPEG: defaults written, parameters honoured both ways, markers, density,
// scaling, warnings and errors (silent, bitmap kept).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include <csetjmp>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

// Smooth colours, so that the lossy round trip stays close.
void Smooth(TRaster& aOut, int aW, int aH) {
  // Red runs from 40 up towards 190, green from 60 towards 180 and blue from 200 down towards 100.
  // No channel leaves 0 to 255, so nothing wraps or clips and the differences measured later come
  // from the coding.
  aOut.Allocate(aW, aH, pf24RGB);
  for (int y = 0; y < aH; ++y)
    for (int x = 0; x < aW; ++x)
      aOut.SetPixelRGB(x, y,
                       uint32_t(40 + x * 150 / aW) << 16 | uint32_t(60 + y * 120 / aH) << 8 |
                           uint32_t(200 - (x + y) * 100 / (aW + aH)));
}

std::vector<uint8_t> Save(const TRaster& aImage, TIOParams* aParams = nullptr) {
  // TImageIO works on a raster it may also load into, hence the cast. Without aParams the object's
  // defaults apply.
  TImageIO io(const_cast<TRaster*>(&aImage));
  if (aParams) io.Params.Assign(*aParams);
  std::vector<uint8_t> out = io.SaveToMemory(ioJPEG);
  EXPECT_FALSE(io.Aborting()) << io.LastError();
  return out;
}

// What libjpeg itself reads from a file's header.
struct THeader {
  bool Ok = false;
  int Width = 0, Height = 0, Components = 0, Progressive = 0, Sof = 0;
  J_COLOR_SPACE Space = JCS_UNKNOWN;
  int HSamp[4] = {}, VSamp[4] = {};
  int DensityUnit = 0, XDensity = 0, YDensity = 0;
  bool Jfif = false, Adobe = false;
  int Q0 = 0;  // first luminance quantiser
};
// Pub has to stay the first member: libjpeg knows just the jpeg_error_mgr, and ErrExit casts that
// pointer back to the whole TErr to reach Jump.
struct TErr {
  jpeg_error_mgr Pub;
  jmp_buf Jump;
};
// libjpeg requires that error_exit does not return, so it jumps back to the setjmp in ReadHeaderC.
void ErrExit(j_common_ptr c) { longjmp(reinterpret_cast<TErr*>(c->err)->Jump, 1); }
void Quiet(j_common_ptr, int) {}
// Works through pointers, so the results and the decompressor belong to Inspect and outlive a
// jump. After an error setjmp returns a second time, the function gives 0, and Inspect still
// destroys the decompressor.
int ReadHeaderC(j_decompress_ptr d, TErr* e, THeader* h) {
  if (setjmp(e->Jump)) return 0;
  jpeg_read_header(d, TRUE);
  h->Width = int(d->image_width), h->Height = int(d->image_height);
  h->Components = d->num_components, h->Progressive = d->progressive_mode;
  h->Space = d->jpeg_color_space;
  for (int i = 0; i < d->num_components && i < 4; ++i)
    h->HSamp[i] = d->comp_info[i].h_samp_factor, h->VSamp[i] = d->comp_info[i].v_samp_factor;
  h->DensityUnit = d->density_unit, h->XDensity = d->X_density, h->YDensity = d->Y_density;
  h->Jfif = d->saw_JFIF_marker, h->Adobe = d->saw_Adobe_marker;
  // A file may lack table 0, in which case the pointer is null and Q0 stays 0.
  h->Q0 = d->quant_tbl_ptrs[0] ? d->quant_tbl_ptrs[0]->quantval[0] : 0;
  return 1;
}
THeader Inspect(const std::vector<uint8_t>& aFile) {
  THeader h;
  jpeg_decompress_struct d{};
  TErr e{};
  d.err = jpeg_std_error(&e.Pub);
  e.Pub.error_exit = ErrExit;
  e.Pub.emit_message = Quiet;
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, aFile.data(), (unsigned long)aFile.size());
  h.Ok = ReadHeaderC(&d, &e, &h) != 0;
  jpeg_destroy_decompress(&d);
  // Starts behind the two SOI bytes and stops at the first match. C0 is baseline and C2
  // progressive; Sof stays 0 if none is found.
  for (size_t i = 2; i + 1 < aFile.size(); ++i)
    if (aFile[i] == 0xFF && aFile[i + 1] >= 0xC0 && aFile[i + 1] <= 0xC2) {
      h.Sof = aFile[i + 1];
      break;
    }
  return h;
}

TEST(JpegWrite, DefaultsAreBaselineJfifQuality80At420And300Dpi) {
  TRaster img;
  Smooth(img, 64, 48);
  const std::vector<uint8_t> f = Save(img);
  const THeader h = Inspect(f);
  ASSERT_TRUE(h.Ok);
  EXPECT_EQ(h.Sof, 0xC0);  // baseline
  EXPECT_TRUE(h.Jfif);
  EXPECT_EQ(h.Space, JCS_YCbCr);
  // Luminance sampled 2 x 2 against 1 for chroma is what 4:2:0 means.
  EXPECT_EQ(h.HSamp[0], 2);
  EXPECT_EQ(h.VSamp[0], 2);
  EXPECT_EQ(h.HSamp[1], 1);
  EXPECT_EQ(h.DensityUnit, 1);
  EXPECT_EQ(h.XDensity, 300);
  EXPECT_EQ(h.YDensity, 300);
  // Quality 80 scales the table to 200 - 2 * 80 = 40 percent, so the first entry 16 becomes 690 /
  // 100 = 6 in whole numbers.
  EXPECT_EQ(h.Q0, (16 * 40 + 50) / 100);  // the standard table scaled for quality 80
  TRaster back;
  TIOParams p;
  ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &p));
  EXPECT_LE(MaxDiff(ToRGBA(back), ToRGBA(img)), 8);
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.JPEG_ColorSpace, ioJPEG_YCbCr);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_FALSE(p.JPEG_Progressive);
}

TEST(JpegWrite, ParametersAreHonoured) {
  TRaster img;
  Smooth(img, 40, 40);
  TIOParams p;
  p.JPEG_ChromaSubsampling = ioJPEG_MEDIUM;
  EXPECT_EQ(Inspect(Save(img, &p)).HSamp[0], 2);
  EXPECT_EQ(Inspect(Save(img, &p)).VSamp[0], 1);
  p.JPEG_ChromaSubsampling = ioJPEG_NONE;
  EXPECT_EQ(Inspect(Save(img, &p)).HSamp[0], 1);
  p.JPEG_Progressive = true;
  const std::vector<uint8_t> prog = Save(img, &p);
  EXPECT_EQ(Inspect(prog).Sof, 0xC2);
  TIOParams read;
  TRaster back;
  ASSERT_FALSE(LoadMemory(prog, back, ioJPEG, &read));
  EXPECT_TRUE(read.JPEG_Progressive);
  // Fresh parameters before each option, so that a difference in the output can be put down to
  // that option alone.
  p = TIOParams();
  p.JPEG_Quality = 100;
  const size_t q100 = Save(img, &p).size();
  p.JPEG_Quality = 5;
  const size_t q5 = Save(img, &p).size();
  EXPECT_LT(q5, q100);
  // Quality 5 scales by 5000 / 5 = 1000 percent, so 16 becomes 16050 / 100 = 160. The cap of 255,
  // the largest baseline entry, is not reached here.
  EXPECT_EQ(Inspect(Save(img, &p)).Q0, (16 * 1000 + 50) / 100 > 255 ? 255 : (16 * 1000 + 50) / 100);
  p = TIOParams();
  const std::vector<uint8_t> plain = Save(img, &p);
  p.JPEG_OptimalHuffman = true;
  EXPECT_LT(Save(img, &p).size(), plain.size());
  p = TIOParams();
  p.JPEG_Smooth = 50;
  EXPECT_NE(Save(img, &p), plain);
  p = TIOParams();
  p.JPEG_DCTMethod = ioJPEG_IFAST;
  EXPECT_NE(Save(img, &p), plain);
  p = TIOParams();
  p.DpiX = 72, p.DpiY = 150;
  const THeader h = Inspect(Save(img, &p));
  EXPECT_EQ(h.XDensity, 72);
  EXPECT_EQ(h.YDensity, 150);
}

TEST(JpegWrite, ColourSpacesRoundTrip) {
  TRaster img;
  Smooth(img, 32, 32);
  const struct {
    TIOJPEGColorspace Space;
    J_COLOR_SPACE Lib;
    int Samples;
  } cases[] = {{ioJPEG_RGB, JCS_RGB, 3},
               {ioJPEG_YCbCr, JCS_YCbCr, 3},
               {ioJPEG_GRAYLEV, JCS_GRAYSCALE, 1},
               {ioJPEG_CMYK, JCS_CMYK, 4},
               {ioJPEG_YCbCrK, JCS_YCCK, 4}};
  for (const auto& c : cases) {
    TIOParams p;
    p.JPEG_ColorSpace = c.Space;
    // High quality keeps the coding loss small enough for the tolerance of 6 below.
    p.JPEG_Quality = 95;
    const std::vector<uint8_t> f = Save(img, &p);
    const THeader h = Inspect(f);
    EXPECT_EQ(h.Space, c.Lib) << int(c.Space);
    TRaster back;
    TIOParams read;
    ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &read)) << int(c.Space);
    EXPECT_EQ(read.JPEG_ColorSpace, c.Space);
    EXPECT_EQ(read.SamplesPerPixel, c.Samples);
    // Without the native option, files with one and four components also arrive as 24-bit.
    EXPECT_EQ(back.PixelFormat(), pf24RGB);
    TRaster want;
    if (c.Space == ioJPEG_GRAYLEV) {
      ConvertRaster(img, want, pf8g);  // grey by the system's weights
    } else {
      want = img;
    }
    EXPECT_LE(MaxDiff(ToRGBA(back), ToRGBA(want)), 6) << int(c.Space);
  }
}

TEST(JpegRead, GreyScaleAndNativeFormat) {
  TRaster grey(24, 16, pf8g);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) grey.ScanLine(y)[x] = uint8_t(x * 10);
  TIOParams p;
  p.JPEG_ColorSpace = ioJPEG_GRAYLEV;
  const std::vector<uint8_t> f = Save(grey, &p);
  TRaster back;
  TIOParams read;
  ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &read));
  EXPECT_EQ(read.SamplesPerPixel, 1);
  EXPECT_EQ(read.JPEG_ColorSpace, ioJPEG_GRAYLEV);
  EXPECT_EQ(back.PixelFormat(), pf24RGB);
  EXPECT_TRUE(back.IsGrayScale());
  // Reuses the params from the first load; with this flag the same file now stays 8-bit grey.
  read.IsNativePixelFormat = true;
  ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &read));
  EXPECT_EQ(back.PixelFormat(), pf8g);
  EXPECT_LE(MaxDiff(ToRGBA(back), ToRGBA(grey)), 3);
  // A 1-bit picture is saved through 24-bit.
  TRaster bw(16, 16, pf1g);
  bw.Fill(1);
  ASSERT_FALSE(LoadMemory(Save(bw), back));
  EXPECT_GE(back.GetPixelRGB(5, 5) & 0xFF, 250u);
}

TEST(JpegRead, ScalingAndAutocalc) {
  TRaster img;
  Smooth(img, 203, 101);
  const std::vector<uint8_t> f = Save(img);
  // Autocalc takes the largest divisor whose result still covers the requested size. A quarter of
  // 203 x 101, rounded up, is 51 x 26, so a request for 51 x 26 gets 4, while 52 x 26 falls back
  // to 2. A request of 0 x 0 or one beyond the full size gives 1.
  const struct {
    TIOJPEGScale Scale;
    int ReqW, ReqH, Divisor;
  } cases[] = {
      {ioJPEG_FULLSIZE, 0, 0, 1}, {ioJPEG_HALF, 0, 0, 2},       {ioJPEG_QUARTER, 0, 0, 4},
      {ioJPEG_EIGHTH, 0, 0, 8},   {ioJPEG_AUTOCALC, 51, 26, 4}, {ioJPEG_AUTOCALC, 52, 26, 2},
      {ioJPEG_AUTOCALC, 0, 0, 1}, {ioJPEG_AUTOCALC, 25, 12, 8}, {ioJPEG_AUTOCALC, 500, 500, 1}};
  for (const auto& c : cases) {
    TRaster back;
    TIOParams p;
    p.JPEG_Scale = c.Scale;
    p.Width = c.ReqW, p.Height = c.ReqH;
    ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &p));
    EXPECT_EQ(p.JPEG_Scale_Used, c.Divisor) << int(c.Scale) << " " << c.ReqW;
    EXPECT_EQ(back.Width(), (203 + c.Divisor - 1) / c.Divisor);
    // Width goes in as the request and comes out as the size delivered; the file's own size is
    // kept in OriginalWidth and OriginalHeight.
    EXPECT_EQ(p.Width, back.Width());
    EXPECT_EQ(p.OriginalWidth, 203);
    EXPECT_EQ(p.OriginalHeight, 101);
  }
}

// Splices markers in after SOI.
std::vector<uint8_t> WithMarkers(std::vector<uint8_t> aFile,
                                 const std::vector<std::pair<int, std::vector<uint8_t>>>& aMarkers,
                                 bool aDropJfif = false) {
  if (aDropJfif && aFile[2] == 0xFF && aFile[3] == 0xE0) {
    // The segment length counts its own two bytes but not the two of the marker, hence the extra 2
    // in the erase: a length of 16 removes 18 bytes.
    const size_t len = size_t(aFile[4]) << 8 | aFile[5];
    aFile.erase(aFile.begin() + 2, aFile.begin() + 2 + long(len) + 2);
  }
  // Collects the segments first and inserts them in one go, which keeps the given order; inserting
  // each at position 2 would reverse it.
  std::vector<uint8_t> ins;
  for (const auto& [code, data] : aMarkers) {
    ins.push_back(0xFF), ins.push_back(uint8_t(code));
    // The field has 16 bits and includes itself, so data may be at most 65533 bytes long.
    const size_t len = data.size() + 2;
    ins.push_back(uint8_t(len >> 8)), ins.push_back(uint8_t(len));
    ins.insert(ins.end(), data.begin(), data.end());
  }
  aFile.insert(aFile.begin() + 2, ins.begin(), ins.end());
  return aFile;
}

TEST(JpegRead, MarkersDensityAndMetadata) {
  TRaster img;
  Smooth(img, 16, 16);
  const std::vector<uint8_t> base = Save(img);
  std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42,
                               0,   0,   0,   8,   0, 0, 0,   0,   0, 0};
  std::vector<uint8_t> icc(200, 0);
  icc[0] = 0, icc[1] = 0, icc[2] = 0, icc[3] = 200;
  // An ICC segment starts with its zero-ended name, then the chunk number and the chunk count,
  // here 1 of 1. These 14 bytes must be gone from ICC_Data, which has to equal the bare 200 bytes.
  std::vector<uint8_t> iccMarker = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  iccMarker.insert(iccMarker.end(), icc.begin(), icc.end());
  const std::vector<uint8_t> comment = {'h', 'i'};
  const std::vector<uint8_t> app5 = {5, 5, 5};
  // The last byte is the colour transform; 1 means YCbCr and so agrees with the base file.
  const std::vector<uint8_t> adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
  const std::vector<uint8_t> f = WithMarkers(
      base, {{0xE5, app5}, {0xE1, exif}, {0xE2, iccMarker}, {0xFE, comment}, {0xEE, adobe}});
  TRaster back;
  TIOParams p;
  ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &p));
  std::vector<int> codes;
  for (const TJPEGMarker& m : p.JPEG_MarkerList) codes.push_back(m.Code);
  EXPECT_EQ(codes, (std::vector<int>{0xE5, 0xE1, 0xFE, 0xEE, 0xE0}));  // file order, no ICC
  EXPECT_EQ(p.EXIF_Data, exif);
  EXPECT_EQ(p.ICC_Data, icc);
  // Written back in ascending order, Adobe (238) left to the encoder, the
  // ICC profile from ICC_Data, one JFIF header.
  TImageIO io(&back);
  io.Params.Assign(p);
  const std::vector<uint8_t> again = io.SaveToMemory(ioJPEG);
  ASSERT_FALSE(io.Aborting()) << io.LastError();
  TIOParams p2;
  ASSERT_FALSE(LoadMemory(again, back, ioJPEG, &p2));
  codes.clear();
  for (const TJPEGMarker& m : p2.JPEG_MarkerList) codes.push_back(m.Code);
  EXPECT_EQ(codes, (std::vector<int>{0xE0, 0xE1, 0xE5, 0xFE}));
  EXPECT_EQ(p2.EXIF_Data, exif);
  EXPECT_EQ(p2.ICC_Data, icc);
  EXPECT_EQ(p2.JPEG_MarkerList[3].Data, comment);

  // JFIF density per centimetre: times 2.54.
  std::vector<uint8_t> cm = base;
  // Makes sure the JFIF segment comes first, as the fixed positions below count on it: SOI, marker
  // and length take 6 bytes, "JFIF" with its zero 5 and the version 2, which puts the units at 13.
  ASSERT_EQ(cm[3], 0xE0);
  cm[13] = 2;                // units
  cm[14] = 0, cm[15] = 40;   // 40 per cm -> 101.6 -> 102 dpi
  cm[16] = 0, cm[17] = 118;  // 118 per cm -> 299.72 -> 300
  ASSERT_FALSE(LoadMemory(cm, back, ioJPEG, &p));
  EXPECT_EQ(p.DpiX, 102);
  EXPECT_EQ(p.DpiY, 300);
  // p still holds 102 from the load before, so 300 shows that the default is set again and the old
  // value does not linger.
  cm[13] = 0, cm[15] = 1, cm[17] = 1;  // aspect ratio only: the default resolution
  ASSERT_FALSE(LoadMemory(cm, back, ioJPEG, &p));
  EXPECT_EQ(p.DpiX, 300);
}

TEST(JpegRead, ExifThumbnailOnRequest) {
  TRaster big, small;
  Smooth(big, 120, 80);
  Smooth(small, 12, 8);
  const std::vector<uint8_t> thumb = Save(small);
  // EXIF with IFD0 (no entries) -> IFD1 holding the thumbnail's offset and length.
  std::vector<uint8_t> exif = {'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0,    0,
                               0,    0,    14,  0,   0, 0,  // IFD0: 0 entries, next IFD at 14
                               2,    0,                     // IFD1: 2 entries
                               0x01, 0x02, 4,   0,   1, 0, 0,   0,   44, 0, 0, 0, 0x02, 0x02,
                               4,    0,    1,   0,   0, 0, 0,   0,   0,  0, 0, 0, 0,    0};
  // Offsets count from behind the 6-byte prefix. IFD1 at 14 takes 2 + 2 * 12 + 4 bytes, so the
  // thumbnail starts at 44, and the length value of the second entry lies at 36. Two bytes are
  // enough for it, as the whole segment must stay below 64 KB anyway.
  const uint32_t len = uint32_t(thumb.size());
  exif[6 + 36] = uint8_t(len), exif[6 + 37] = uint8_t(len >> 8);
  exif.resize(6 + 44);
  exif.insert(exif.end(), thumb.begin(), thumb.end());
  const std::vector<uint8_t> f = WithMarkers(Save(big), {{0xE1, exif}});
  TRaster back;
  TIOParams p;
  p.JPEG_GetExifThumbnail = true;
  ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &p));
  // The bitmap is the thumbnail, while Width and OriginalHeight in the params still describe the
  // main picture.
  EXPECT_EQ(back.Width(), 12);
  EXPECT_EQ(p.Width, 120);
  EXPECT_EQ(p.OriginalHeight, 80);
  p.JPEG_GetExifThumbnail = false;
  ASSERT_FALSE(LoadMemory(f, back, ioJPEG, &p));
  EXPECT_EQ(back.Width(), 120);
}

TEST(JpegRead, WarningsErrorsAndBombs) {
  TRaster img;
  Smooth(img, 64, 64);
  const std::vector<uint8_t> f = Save(img);
  // Anything libjpeg prints from here on is collected; GetCapturedStderr near the end of the test
  // closes this capture.
  testing::internal::CaptureStderr();
  // Truncated data: warnings, the rows that are there, no abort.
  size_t sos = 0;
  for (size_t i = 2; i + 1 < f.size() && !sos; ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) sos = i;
  ASSERT_GT(sos, 0u);
  TRaster back;
  TIOParams p;
  // Cuts halfway between the start of the scan and the end of the file, so the header is whole and
  // part of the picture data remains.
  EXPECT_FALSE(LoadMemory(std::vector<uint8_t>(f.begin(), f.begin() + long((sos + f.size()) / 2)),
                          back, ioJPEG, &p));
  EXPECT_GT(p.JPEG_WarningTot, 0);
  EXPECT_NE(p.JPEG_WarningCode, 0);
  EXPECT_EQ(back.Width(), 64);
  // A broken header: Aborting, the bitmap as it was.
  TRaster keep(3, 3, pf24RGB);
  keep.Fill(0xABCDEF);
  // Each length ends before the scan begins, so there is no picture to recover. 20 is exactly SOI
  // and the 18-byte JFIF segment.
  for (size_t cut : {size_t(3), size_t(20), size_t(100), size_t(160)}) {
    TImageIO io(&keep);
    io.LoadFromMemory(TBytes(f.data(), cut), ioJPEG);
    EXPECT_TRUE(io.Aborting()) << cut;
    EXPECT_FALSE(io.LastError().empty());
    EXPECT_EQ(keep.Width(), 3);
    EXPECT_EQ(keep.GetPixelRGB(2, 2), 0xABCDEFu);
  }
  // A forged frame size is refused before any allocation.
  std::vector<uint8_t> bomb = f;
  for (size_t i = 2; i + 8 < bomb.size(); ++i)
    if (bomb[i] == 0xFF && bomb[i + 1] == 0xC0) {
      // Behind the marker come two length bytes and one for the precision, so the height starts at
      // 5 and the width at 7, high byte first. 0xEA60 is 60000, which would need 10.8 GB at 24
      // bits.
      bomb[i + 5] = 0xEA, bomb[i + 6] = 0x60;  // height 60000
      bomb[i + 7] = 0xEA, bomb[i + 8] = 0x60;  // width 60000
      break;
    }
  TImageIO io(&keep);
  io.LoadFromMemory(TBytes(bomb.data(), bomb.size()), ioJPEG);
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.LastError().find("too large"), std::string::npos) << io.LastError();
  EXPECT_EQ(keep.Width(), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the library printed nothing
  // Empty image on save.
  TRaster empty;
  TImageIO e(&empty);
  e.SaveToMemory(ioJPEG);
  EXPECT_TRUE(e.Aborting());
}

}  // namespace
