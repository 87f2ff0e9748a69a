// JPEG coded in strips on the pool: big pictures are written as one scan
// with a restart interval per MCU row whose data is what one encoder with
// those intervals writes, the same bytes at every thread budget; files with
// restart intervals on MCU rows, and baseline files without any, are read
// in strips to the pixels of one plain decode, bad ones too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include <functional>

#include "common/testutil.h"
#include "core/parallel.h"
#include "io/jpegstrips.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

constexpr int kBudgets[] = {1, 2, 7};

// Noise, so that any difference in the upsampling or the DCT shows.
TRaster Noise(int aW, int aH, TPixelFormat aFormat = pf24RGB, uint32_t aSeed = 7) {
  TRaster r;
  qbtest::RandomImage(r, aW, aH, aSeed, aFormat);
  return r;
}

std::vector<uint8_t> Encode(const TRaster& aIn, const std::function<void(TIOParams&)>& aSet) {
  TCodecRun run(Codec(ioJPEG));
  if (aSet) aSet(run.Params);
  std::vector<uint8_t> out = run.Write(aIn);
  EXPECT_FALSE(run.Aborting) << run.Error;
  return out;
}

struct TDecoded {
  TRaster Image;
  bool Ok = false;
  int Warnings = 0, WarningCode = 0, ProgressCalls = 0;
};

TDecoded Decode(const std::vector<uint8_t>& aFile, int aBudget, bool aNative = false) {
  TThreadBudgetGuard guard;
  SetThreadBudget(aBudget);
  TCodecRun run(Codec(ioJPEG));
  run.Params.IsNativePixelFormat = aNative;
  TDecoded d;
  run.Progress.OnProgress = [&](int) { ++d.ProgressCalls; };
  d.Ok = run.Read(aFile, d.Image);
  d.Warnings = run.Params.JPEG_WarningTot;
  d.WarningCode = run.Params.JPEG_WarningCode;
  return d;
}

// The header of a file up to its scan data says a restart interval.
bool HasRestartInterval(const std::vector<uint8_t>& aFile) {
  const size_t scan = JpegScanStart(aFile.data(), aFile.size());
  for (size_t i = 2; i + 1 < scan; ++i)
    if (aFile[i] == 0xFF && aFile[i + 1] == 0xDD) return true;
  return false;
}

// ---- libjpeg on its own, as the reference -----------------------------------

struct TRefEncode {
  J_COLOR_SPACE Out = JCS_YCbCr;
  int HSamp = 2, VSamp = 2;
  int RestartRows = 0;      // restart_in_rows
  int RestartInterval = 0;  // restart_interval in MCUs, when RestartRows is 0
  bool Progressive = false;
  bool Optimize = false;  // Huffman tables fitted to the picture
};

std::vector<uint8_t> LibjpegEncode(const TRaster& aIn, const TRefEncode& aRef) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  const bool grey = aRef.Out == JCS_GRAYSCALE;
  c.image_width = JDIMENSION(aIn.Width());
  c.image_height = JDIMENSION(aIn.Height());
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, aRef.Out);
  jpeg_set_quality(&c, 80, TRUE);
  if (aRef.Out == JCS_YCbCr) {
    c.comp_info[0].h_samp_factor = aRef.HSamp;
    c.comp_info[0].v_samp_factor = aRef.VSamp;
  }
  c.restart_in_rows = aRef.RestartRows;
  c.restart_interval = JDIMENSION(aRef.RestartInterval);
  if (aRef.Progressive) jpeg_simple_progression(&c);
  c.optimize_coding = aRef.Optimize ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(aIn.ScanLine(int(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

// ---- writing ----------------------------------------------------------------

struct TWriteCase {
  const char* Name;
  int Width, Height;
  TPixelFormat Format;
  TIOJPEGColorspace Space;
  TIOJPEGChromaSubsampling Sampling;
  TRefEncode Ref;  // the same picture through libjpeg alone, or Out JCS_UNKNOWN
};

// Odd sizes: the last MCU column and row are partial, the last strip short.
const TWriteCase kWriteCases[] = {
    {"4:2:0", 1501, 1000, pf24RGB, ioJPEG_YCbCr, ioJPEG_HIGH, {JCS_YCbCr, 2, 2, 1}},
    {"4:2:2", 1501, 999, pf24RGB, ioJPEG_YCbCr, ioJPEG_MEDIUM, {JCS_YCbCr, 2, 1, 1}},
    {"4:4:4", 1499, 1003, pf24RGB, ioJPEG_YCbCr, ioJPEG_NONE, {JCS_YCbCr, 1, 1, 1}},
    {"grey", 2101, 2003, pf8g, ioJPEG_GRAYLEV, ioJPEG_HIGH, {JCS_GRAYSCALE, 1, 1, 1}},
    {"cmyk", 1501, 1001, pf24RGB, ioJPEG_CMYK, ioJPEG_HIGH, {JCS_UNKNOWN}},
    {"ycck", 1501, 1001, pf24RGB, ioJPEG_YCbCrK, ioJPEG_HIGH, {JCS_UNKNOWN}},
};

TEST(JpegStrips, BigPicturesAreWrittenInStripsToTheSerialPixels) {
  TThreadBudgetGuard guard;
  for (const TWriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.Name);
    const TRaster picture = Noise(c.Width, c.Height, c.Format);
    auto set = [&](TIOParams& p) {
      p.JPEG_ColorSpace = c.Space;
      p.JPEG_ChromaSubsampling = c.Sampling;
    };
    std::vector<uint8_t> first;
    for (int budget : kBudgets) {
      SetThreadBudget(budget);
      const std::vector<uint8_t> file = Encode(picture, set);
      if (first.empty()) first = file;
      EXPECT_EQ(file, first) << "budget " << budget;
    }
    ASSERT_TRUE(HasRestartInterval(first));

    // Fitted Huffman tables keep one serial encode with the same DCT data:
    // the strips decode to exactly its pixels, without a warning.
    const std::vector<uint8_t> serial = Encode(picture, [&](TIOParams& p) {
      set(p);
      p.JPEG_OptimalHuffman = true;
    });
    ASSERT_FALSE(HasRestartInterval(serial));
    const TDecoded a = Decode(first, 1), b = Decode(serial, 1), c7 = Decode(first, 7);
    ASSERT_TRUE(a.Ok && b.Ok && c7.Ok);
    EXPECT_EQ(a.Warnings, 0);
    std::string why;
    EXPECT_TRUE(qbtest::SamePixels(a.Image, b.Image, &why)) << why;
    EXPECT_TRUE(qbtest::SamePixels(c7.Image, b.Image, &why)) << "read in strips: " << why;

    // The scan is byte for byte what libjpeg writes with the same restart
    // intervals: the joins, the markers' numbers and the padding.
    if (c.Ref.Out != JCS_UNKNOWN) {
      const std::vector<uint8_t> ref = LibjpegEncode(picture, c.Ref);
      const size_t s0 = JpegScanStart(first.data(), first.size());
      const size_t s1 = JpegScanStart(ref.data(), ref.size());
      ASSERT_GT(s0, 0u);
      ASSERT_GT(s1, 0u);
      EXPECT_TRUE(std::equal(first.begin() + ptrdiff_t(s0), first.end(),
                             ref.begin() + ptrdiff_t(s1), ref.end()));
    }
  }
}

TEST(JpegStrips, AnotherDecoderReadsTheStrips) {
  if (!PillowAvailable()) GTEST_SKIP() << "no Pillow";
  qbtest::TTempDir dir;
  for (const TWriteCase& c : {kWriteCases[0], kWriteCases[3]}) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> file = Encode(Noise(c.Width, c.Height, c.Format), [&](TIOParams& p) {
      p.JPEG_ColorSpace = c.Space;
      p.JPEG_ChromaSubsampling = c.Sampling;
    });
    ASSERT_TRUE(HasRestartInterval(file));
    const std::string path = dir.File("strips.jpg");
    WriteFile(path, file);
    TRGBA theirs;
    std::string error;
    ASSERT_TRUE(DecodeWithPillow(path, theirs, &error)) << error;
    const TDecoded ours = Decode(file, 7);
    ASSERT_TRUE(ours.Ok);
    EXPECT_EQ(MaxDiff(ToRGBA(ours.Image), theirs), 0);
    EXPECT_LT(ours.ProgressCalls, 20);  // read in strips too
  }
}

TEST(JpegStrips, SettingsThatNeedTheWholePictureStaySerial) {
  TThreadBudgetGuard guard;
  SetThreadBudget(7);
  const TRaster big = Noise(1501, 1000);
  const struct {
    const char* Name;
    const TRaster* Picture;
    std::function<void(TIOParams&)> Set;
  } cases[] = {
      {"small", nullptr, nullptr},
      {"progressive", &big, [](TIOParams& p) { p.JPEG_Progressive = true; }},
      {"fitted Huffman tables", &big, [](TIOParams& p) { p.JPEG_OptimalHuffman = true; }},
      {"smoothing", &big, [](TIOParams& p) { p.JPEG_Smooth = 10; }},
  };
  const TRaster small = Noise(1000, 1000);  // just under the size for strips
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRaster& picture = c.Picture ? *c.Picture : small;
    const std::vector<uint8_t> file = Encode(picture, c.Set);
    EXPECT_FALSE(HasRestartInterval(file));
    if (!c.Set) {
      // The plain path writes what libjpeg alone writes.
      const std::vector<uint8_t> ref = LibjpegEncode(picture, {});
      const size_t s0 = JpegScanStart(file.data(), file.size());
      const size_t s1 = JpegScanStart(ref.data(), ref.size());
      EXPECT_TRUE(std::equal(file.begin() + ptrdiff_t(s0), file.end(), ref.begin() + ptrdiff_t(s1),
                             ref.end()));
    }
  }
}

TEST(JpegStrips, StoppingAStripWriteOrReadCancelsCleanly) {
  TThreadBudgetGuard guard;
  SetThreadBudget(7);
  const TRaster picture = Noise(1501, 1000);
  {
    TCodecRun run(Codec(ioJPEG));
    run.Progress.OnProgress = [&](int) { run.Aborting = true; };
    run.Write(picture);
    EXPECT_TRUE(run.Aborting);
  }
  const std::vector<uint8_t> file = Encode(picture, nullptr);
  TCodecRun run(Codec(ioJPEG));
  run.Progress.OnProgress = [&](int) { run.Aborting = true; };
  TRaster out;
  EXPECT_FALSE(run.Read(file, out));
  EXPECT_EQ(out.Width(), picture.Width());
  EXPECT_EQ(out.Height(), picture.Height());
}

// ---- reading ----------------------------------------------------------------

struct TReadCase {
  const char* Name;
  int Width, Height;
  TRefEncode Ref;
  int AlignedRows;  // every how many MCU rows an interval starts a row
};

// Width 1504: 94 MCUs per row at 16 pixels, 188 at 8.
const TReadCase kReadCases[] = {
    {"4:2:0, a row per interval", 1501, 1001, {JCS_YCbCr, 2, 2, 1}, 1},
    {"4:2:2, two rows per interval", 1501, 1001, {JCS_YCbCr, 2, 1, 2}, 2},
    {"4:4:0, a row per interval", 1503, 1003, {JCS_YCbCr, 1, 2, 1}, 1},
    {"4:4:4, a row per interval", 1499, 999, {JCS_YCbCr, 1, 1, 1}, 1},
    {"grey, a row per interval", 2101, 2003, {JCS_GRAYSCALE, 1, 1, 1}, 1},
    {"4:2:0, one and a half rows", 1504, 1000, {JCS_YCbCr, 2, 2, 0, 141}, 3},
    {"4:2:0, 7 MCUs", 1504, 1000, {JCS_YCbCr, 2, 2, 0, 7}, 7},
    {"4:4:4, half a row", 1504, 1000, {JCS_YCbCr, 1, 1, 0, 94}, 1},
};

TEST(JpegStrips, FilesWithRestartIntervalsReadToTheSerialPixels) {
  for (const TReadCase& c : kReadCases) {
    SCOPED_TRACE(c.Name);
    const TRaster picture = Noise(c.Width, c.Height, c.Ref.Out == JCS_GRAYSCALE ? pf8g : pf24RGB);
    const std::vector<uint8_t> file = LibjpegEncode(picture, c.Ref);
    TJpegScanLayout layout;
    ASSERT_TRUE(ReadJpegScanLayout(file.data(), file.size(), layout));
    EXPECT_EQ(layout.AlignedRows, c.AlignedRows);

    // Grey files also into 8-bit grey rows.
    for (int native = 0; native <= (c.Ref.Out == JCS_GRAYSCALE ? 1 : 0); ++native) {
      const TDecoded serial = Decode(file, 1, native);
      ASSERT_TRUE(serial.Ok);
      EXPECT_EQ(serial.Warnings, 0);
      for (int budget : {2, 7}) {
        const TDecoded d = Decode(file, budget, native);
        ASSERT_TRUE(d.Ok);
        EXPECT_EQ(d.Warnings, 0);
        EXPECT_EQ(d.Image.PixelFormat(), serial.Image.PixelFormat());
        std::string why;
        EXPECT_TRUE(qbtest::SamePixels(d.Image, serial.Image, &why)) << "budget " << budget << why;
        // Progress comes once per strip, not every few rows.
        EXPECT_LT(d.ProgressCalls, serial.ProgressCalls / 4) << "budget " << budget;
      }
    }
  }
}

// Fill bytes before stuffed zeros in the scan from aScan on, which the
// decoder reads one way on its fast path and another on its careful one.
void AddFillBytes(std::vector<uint8_t>& aFile, size_t aScan) {
  for (size_t k = 1; k <= 8; ++k) {
    size_t at = aScan + (aFile.size() - aScan) * k / 10;
    while (!(aFile[at] == 0xFF && aFile[at + 1] == 0x00)) ++at;
    aFile.insert(aFile.begin() + ptrdiff_t(at), {0xFF, 0xFF, 0xFF, 0xFF});
  }
}

struct TDamage {
  const char* Name;
  std::function<void(std::vector<uint8_t>&)> Damage;
};

// Each damage of aGood reads in strips as in one piece: as well or as
// badly, with the same warnings and the same pixels.
template <size_t N>
void ExpectReadAsInOnePiece(const std::vector<uint8_t>& aGood, const TDamage (&aCases)[N]) {
  for (const TDamage& c : aCases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> file = aGood;
    c.Damage(file);
    const TDecoded serial = Decode(file, 1), strips = Decode(file, 7);
    EXPECT_EQ(strips.Ok, serial.Ok);
    EXPECT_EQ(strips.Warnings, serial.Warnings);
    EXPECT_EQ(strips.WarningCode, serial.WarningCode);
    std::string why;
    EXPECT_TRUE(qbtest::SamePixels(strips.Image, serial.Image, &why)) << why;
  }
}

TEST(JpegStrips, DamagedFilesReadAsInOnePiece) {
  const TRaster picture = Noise(1501, 1001);
  const std::vector<uint8_t> good = LibjpegEncode(picture, {JCS_YCbCr, 2, 2, 1});
  const size_t scan = JpegScanStart(good.data(), good.size());
  TJpegScanLayout layout;
  ASSERT_TRUE(ReadJpegScanLayout(good.data(), good.size(), layout));
  const size_t rst = layout.Restarts[layout.Restarts.size() / 2];
  const TDamage cases[] = {
      {"garbage inside an interval",
       [&](std::vector<uint8_t>& f) { std::memset(f.data() + rst - 300, 0x55, 40); }},
      {"a restart marker's number wrong", [&](std::vector<uint8_t>& f) { f[rst + 1] ^= 1; }},
      {"a restart marker gone",
       [&](std::vector<uint8_t>& f) {
         f.erase(f.begin() + ptrdiff_t(rst), f.begin() + ptrdiff_t(rst) + 2);
       }},
      {"cut short", [&](std::vector<uint8_t>& f) { f.resize(scan + (f.size() - scan) * 3 / 5); }},
      {"no end marker", [&](std::vector<uint8_t>& f) { f.erase(f.end() - 2, f.end()); }},
      {"fill bytes before stuffed zeros", [&](std::vector<uint8_t>& f) { AddFillBytes(f, scan); }},
  };
  ExpectReadAsInOnePiece(good, cases);
}

TEST(JpegStrips, LayoutTakesOnlyOneBaselineScanWithEveryRestart) {
  const TRaster picture = Noise(320, 240);
  const std::vector<uint8_t> good = LibjpegEncode(picture, {JCS_YCbCr, 2, 2, 1});
  TJpegScanLayout layout;
  ASSERT_TRUE(ReadJpegScanLayout(good.data(), good.size(), layout));
  EXPECT_EQ(layout.McusPerRow, 20);
  EXPECT_EQ(layout.McuRows, 15);
  EXPECT_EQ(layout.RestartInterval, 20);
  EXPECT_EQ(layout.Restarts.size(), 14u);
  EXPECT_EQ(layout.ScanEnd, good.size() - 2);

  // A strip's own stream decodes, without a warning, to the rows of the
  // whole picture from its first MCU row down; all but the top row, which
  // has no row above it to upsample from, are the same bytes.
  std::vector<uint8_t> strip;
  ASSERT_TRUE(MakeJpegStripStream(good.data(), layout, 5, 15, strip));
  TRaster whole, part;
  ASSERT_FALSE(LoadMemory(good, whole, ioJPEG));
  TIOParams params;
  ASSERT_FALSE(LoadMemory(strip, part, ioJPEG, &params));
  EXPECT_EQ(params.JPEG_WarningTot, 0);
  ASSERT_EQ(part.Height(), 240 - 5 * 16);
  for (int y = 1; y < part.Height(); ++y)
    ASSERT_EQ(std::memcmp(part.ScanLine(y), whole.ScanLine(80 + y), size_t(320) * 3), 0) << y;

  const std::vector<uint8_t> progressive = LibjpegEncode(picture, {JCS_YCbCr, 2, 2, 1, 0, true});
  std::vector<uint8_t> renumbered = good, truncated = good;
  const std::vector<uint8_t>* const bads[] = {&progressive, &renumbered, &truncated};
  renumbered[layout.Restarts[3] + 1] ^= 1;
  truncated.resize(layout.Restarts.back());
  for (const std::vector<uint8_t>* bad : bads)
    EXPECT_FALSE(ReadJpegScanLayout(bad->data(), bad->size(), layout));
}

// ---- reading files without restart intervals -------------------------------

struct TPlainCase {
  const char* Name;
  TRefEncode Ref;
};

const TPlainCase kPlainCases[] = {
    {"4:2:0", {JCS_YCbCr, 2, 2}},
    {"4:2:2", {JCS_YCbCr, 2, 1}},
    {"4:4:0", {JCS_YCbCr, 1, 2}},
    {"4:4:4", {JCS_YCbCr, 1, 1}},
    {"grey", {JCS_GRAYSCALE, 1, 1}},
    {"4:2:0, fitted tables", {JCS_YCbCr, 2, 2, 0, 0, false, true}},
    {"grey, fitted tables", {JCS_GRAYSCALE, 1, 1, 0, 0, false, true}},
};

TEST(JpegStrips, FilesWithoutRestartIntervalsReadToTheSerialPixels) {
  for (const auto& [name, ref] : kPlainCases) {
    SCOPED_TRACE(name);
    const bool grey = ref.Out == JCS_GRAYSCALE;
    const TRaster picture = Noise(grey ? 2101 : 1503, grey ? 2003 : 1001, grey ? pf8g : pf24RGB);
    const std::vector<uint8_t> file = LibjpegEncode(picture, ref);
    ASSERT_FALSE(HasRestartInterval(file));
    const TDecoded serial = Decode(file, 1);
    ASSERT_TRUE(serial.Ok);
    EXPECT_EQ(serial.Warnings, 0);
    for (int budget : {2, 7}) {
      const TDecoded d = Decode(file, budget);
      ASSERT_TRUE(d.Ok);
      EXPECT_EQ(d.Warnings, 0);
      std::string why;
      EXPECT_TRUE(qbtest::SamePixels(d.Image, serial.Image, &why)) << "budget " << budget << why;
      EXPECT_LT(d.ProgressCalls, serial.ProgressCalls / 4) << "budget " << budget;
    }
  }
  // The writer's own files without restart intervals, CMYK among them.
  for (TIOJPEGColorspace space : {ioJPEG_YCbCr, ioJPEG_CMYK}) {
    const std::vector<uint8_t> file = Encode(Noise(1501, 1001), [&](TIOParams& p) {
      p.JPEG_ColorSpace = space;
      p.JPEG_OptimalHuffman = true;
    });
    const TDecoded serial = Decode(file, 1), d = Decode(file, 7);
    ASSERT_TRUE(serial.Ok && d.Ok);
    std::string why;
    EXPECT_TRUE(qbtest::SamePixels(d.Image, serial.Image, &why)) << space << why;
    EXPECT_LT(d.ProgressCalls, serial.ProgressCalls / 4);
  }
}

// The parse in pieces finds the rows the parse in one piece finds, for any
// number of pieces; each row where a stream may start gives a stream that
// decodes, without a warning, to the rows of the whole picture below it.
TEST(JpegStrips, RowStartsAreTheSameForAnyNumberOfPieces) {
  TThreadBudgetGuard guard;
  SetThreadBudget(7);
  for (const TPlainCase& c : {kPlainCases[0], kPlainCases[3], kPlainCases[5]}) {
    SCOPED_TRACE(c.Name);
    const TRefEncode& ref = c.Ref;
    const TRaster picture = Noise(640, 480);
    const std::vector<uint8_t> file = LibjpegEncode(picture, ref);
    TJpegScanLayout one;
    ASSERT_TRUE(ReadJpegScanLayout(file.data(), file.size(), one));
    EXPECT_EQ(one.RestartInterval, 0);
    ASSERT_TRUE(FindJpegRowStarts(file.data(), one, 1));
    ASSERT_EQ(one.RowBits.size(), size_t(one.McuRows) + 1);
    EXPECT_EQ(one.RowBits[0], 0u);
    EXPECT_TRUE(std::is_sorted(one.RowBits.begin(), one.RowBits.end()));
    EXPECT_GT(one.RowBits.back() + 8, one.BitCount);  // only padding after the last MCU
    for (int pieces : {2, 3, 7, 37, 1000}) {
      TJpegScanLayout l;
      ASSERT_TRUE(ReadJpegScanLayout(file.data(), file.size(), l));
      ASSERT_TRUE(FindJpegRowStarts(file.data(), l, pieces)) << pieces;
      EXPECT_EQ(l.RowBits, one.RowBits) << pieces;
      EXPECT_EQ(l.RowDc, one.RowDc) << pieces;
      EXPECT_EQ(l.RowStarts, one.RowStarts) << pieces;
    }
    TRaster whole;
    ASSERT_FALSE(LoadMemory(file, whole, ioJPEG));
    const int mcuRows = one.McuHeight, w = picture.Width();
    for (int row = 1; row < one.McuRows; ++row) {
      std::vector<uint8_t> strip;
      ASSERT_EQ(MakeJpegStripStream(file.data(), one, row, one.McuRows, strip),
                one.RowStarts[size_t(row)] != 0)
          << row;
      if (!one.RowStarts[size_t(row)]) continue;
      TRaster part;
      TIOParams params;
      ASSERT_FALSE(LoadMemory(strip, part, ioJPEG, &params)) << row;
      EXPECT_EQ(params.JPEG_WarningTot, 0) << row;
      ASSERT_EQ(part.Height(), picture.Height() - row * mcuRows);
      for (int y = mcuRows; y < part.Height(); ++y)
        ASSERT_EQ(std::memcmp(part.ScanLine(y), whole.ScanLine(row * mcuRows + y), size_t(w) * 3),
                  0)
            << row << " " << y;
    }
  }
}

// A stream codes its first DC values again; where the file's fitted DC
// table has no code for one, the strip starts at a row above that can.
TEST(JpegStrips, StripsStartWhereTheDcTableHasTheCodes) {
  // Flat blocks of slowly rising grey: the differences stay small, the
  // values do not, so the fitted table lacks their categories.
  TRaster picture;
  ASSERT_TRUE(picture.Allocate(1600, 1200, pf8g));
  for (int y = 0; y < picture.Height(); ++y)
    std::memset(picture.ScanLine(y), 20 + (y / 8) % 200, size_t(picture.Width()));
  for (int y = 600; y < 608; ++y) std::memset(picture.ScanLine(y), 250, 800);  // a few big steps
  const std::vector<uint8_t> file =
      LibjpegEncode(picture, {JCS_GRAYSCALE, 1, 1, 0, 0, false, true});
  TJpegScanLayout l;
  ASSERT_TRUE(ReadJpegScanLayout(file.data(), file.size(), l));
  ASSERT_TRUE(FindJpegRowStarts(file.data(), l, 4));
  const long starts = std::count(l.RowStarts.begin(), l.RowStarts.end(), 1);
  EXPECT_GT(starts, 1);
  EXPECT_LT(starts, l.McuRows);
  for (int row = 1; row < l.McuRows; ++row) {
    const int top = JpegStreamTop(l, row);
    EXPECT_LT(top, row);
    EXPECT_TRUE(l.RowStarts[size_t(top)]);
  }
  const TDecoded serial = Decode(file, 1), d = Decode(file, 7);
  ASSERT_TRUE(serial.Ok && d.Ok);
  EXPECT_EQ(d.Warnings, 0);
  std::string why;
  EXPECT_TRUE(qbtest::SamePixels(d.Image, serial.Image, &why)) << why;
}

TEST(JpegStrips, DamagedFilesWithoutRestartIntervalsReadAsInOnePiece) {
  const std::vector<uint8_t> good = LibjpegEncode(Noise(1501, 1001), {});
  const size_t scan = JpegScanStart(good.data(), good.size()), mid = (scan + good.size()) / 2;
  const TDamage cases[] = {
      {"garbage in the middle",
       [&](std::vector<uint8_t>& f) { std::memset(f.data() + mid, 0x55, 40); }},
      {"ones in the middle, no code matches",
       [&](std::vector<uint8_t>& f) {
         for (size_t i = mid; i < mid + 40; i += 2) f[i] = 0xFF, f[i + 1] = 0x00;
       }},
      {"a marker in the middle",
       [&](std::vector<uint8_t>& f) { f[mid] = 0xFF, f[mid + 1] = 0xD3; }},
      {"cut short", [&](std::vector<uint8_t>& f) { f.resize(scan + (f.size() - scan) * 3 / 5); }},
      {"cut just before the end",
       [&](std::vector<uint8_t>& f) { f.erase(f.end() - 6, f.end() - 2); }},
      {"no end marker", [&](std::vector<uint8_t>& f) { f.erase(f.end() - 2, f.end()); }},
      {"bytes after the last MCU",
       [&](std::vector<uint8_t>& f) {
         f.insert(f.end() - 2, {0x12, 0x34, 0x56});
       }},
      {"fill bytes before stuffed zeros", [&](std::vector<uint8_t>& f) { AddFillBytes(f, scan); }},
  };
  ExpectReadAsInOnePiece(good, cases);
}

}  // namespace
