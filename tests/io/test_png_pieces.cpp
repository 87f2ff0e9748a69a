// PNG pictures big enough to be deflated in pieces on the pool: every
// buffer layout and filter decodes to the rows libpng itself makes of the
// picture, the bytes do not depend on the thread budget, the size stays
// close to one serial deflate, the chunks around the image data are kept,
// and progress and cancelling behave as on the serial path.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <thread>

#include "common/testutil.h"
#include "core/parallel.h"
#include "io/deflate.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

std::vector<uint8_t> ImageData(const std::vector<TChunk>& aChunks, int* aCount = nullptr) {
  std::vector<uint8_t> z;
  int n = 0;
  for (const TChunk& c : aChunks)
    if (c.Type == "IDAT") z.insert(z.end(), c.Data.begin(), c.Data.end()), ++n;
  if (aCount) *aCount = n;
  return z;
}

// The PNG's rows as libpng decodes them with no transformation: samples as
// the file holds them (big-endian, red first), one vector per row.
struct TRawPng {
  png_uint_32 Width = 0, Height = 0;
  int Depth = 0, ColorType = 0;
  std::vector<std::vector<uint8_t>> Rows;
};

struct TMemory {
  const uint8_t* Data;
  size_t Size, Pos;
};
void ReadMemory(png_structp aPng, png_bytep aDest, size_t aCount) {
  TMemory* m = static_cast<TMemory*>(png_get_io_ptr(aPng));
  if (m->Size - m->Pos < aCount) png_error(aPng, "truncated");
  std::memcpy(aDest, m->Data + m->Pos, aCount);
  m->Pos += aCount;
}
void Quiet(png_structp aPng, png_const_charp) { png_longjmp(aPng, 1); }

int ReadIdentity(png_structp aPng, png_infop aInfo) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  png_read_png(aPng, aInfo, PNG_TRANSFORM_IDENTITY, nullptr);
  return 1;
}

bool DecodeRaw(const std::vector<uint8_t>& aFile, TRawPng& aOut) {
  TMemory m{aFile.data(), aFile.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Quiet, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &m, ReadMemory);
  const bool ok = ReadIdentity(png, info) == 1;
  if (ok) {
    png_get_IHDR(png, info, &aOut.Width, &aOut.Height, &aOut.Depth, &aOut.ColorType, nullptr,
                 nullptr, nullptr);
    const size_t bytes = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    // libpng leaves the bits past the last pixel as its buffer had them.
    const unsigned used =
        unsigned(aOut.Width * png_uint_32(aOut.Depth) * png_get_channels(png, info)) % 8;
    aOut.Rows.clear();
    for (png_uint_32 y = 0; y < aOut.Height; ++y) {
      aOut.Rows.emplace_back(rows[y], rows[y] + bytes);
      if (used) aOut.Rows.back().back() &= uint8_t(0xFF00 >> used);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// Rows [aY0, aY1) of aIn as a picture of their own (palette and alpha too).
TRaster Strip(const TRaster& aIn, int aY0, int aY1) {
  TRaster out(aIn.Width(), aY1 - aY0, aIn.PixelFormat());
  if (aIn.PixelFormat() == pf8p) aIn.CopyPaletteTo(out);
  for (int y = aY0; y < aY1; ++y)
    std::memcpy(out.ScanLine(y - aY0), aIn.ScanLine(y), aIn.RowBytes());
  if (const TRaster* a = aIn.AlphaChannelOrNull())
    for (int y = aY0; y < aY1; ++y)
      std::memcpy(out.AlphaChannel()->ScanLine(y - aY0), a->ScanLine(y), a->RowBytes());
  return out;
}

std::vector<uint8_t> Save(const TRaster& aIn, int aFilter, int aLevel) {
  TCodecRun run(Codec(ioPNG));
  run.Params.PNG_Filter = TIOPNGFilter(aFilter);
  run.Params.PNG_Compression = aLevel;
  std::vector<uint8_t> out = run.Write(aIn);
  EXPECT_FALSE(run.Aborting) << run.Error;
  return out;
}

// The bytes of one PNG row (without the filter byte) of a picture of aFormat.
size_t PngRowBytes(int aWidth, TPixelFormat aFormat, bool aAlpha) {
  switch (aFormat) {
    case pf1g:
      return aAlpha ? size_t(aWidth) * 2 : (size_t(aWidth) + 7) / 8;
    case pf8p:
      return aAlpha ? size_t(aWidth) * 4 : size_t(aWidth);
    case pf8g:
      return size_t(aWidth) * (aAlpha ? 2 : 1);
    case pf16g:
      return size_t(aWidth) * 2;  // with alpha: 8-bit grey and alpha
    case pf48RGB:
      return size_t(aWidth) * (aAlpha ? 4 : 6);
    default:
      return size_t(aWidth) * (aAlpha ? 4 : 3);
  }
}

// A random picture whose filtered stream is about aPieces pieces long.
TRaster BigPicture(TPixelFormat aFormat, bool aAlpha, int aWidth, int aPieces, uint32_t aSeed) {
  const size_t stream = PngRowBytes(aWidth, aFormat, aAlpha) + 1;
  const int h = int(size_t(aPieces) * kDeflatePieceBytes / stream) + 1;
  TRaster r;
  qbtest::RandomImage(r, aWidth, h, aSeed, aFormat);
  if (aAlpha) qbtest::RandomImage(*r.AlphaChannel(), aWidth, h, aSeed + 1, pf8g);
  return r;
}

struct TLayout {
  TPixelFormat Format;
  bool Alpha;
  int Width;
};
// Every way a buffer becomes PNG rows, at widths that leave partial bytes
// and odd pixel counts.
const TLayout kLayouts[] = {
    {pf1g, false, 3001}, {pf8p, false, 1001},   {pf8g, false, 999},   {pf8g, true, 1001},
    {pf16g, false, 701}, {pf24RGB, false, 701}, {pf24RGB, true, 513}, {pf48RGB, false, 351},
    {pf1g, true, 999},  // 1-bit with alpha: written as grey and alpha
};

std::string Name(const TLayout& aL) {
  return std::string(PixelFormatName(aL.Format)) + (aL.Alpha ? "+alpha" : "");
}

TEST(PngPieces, EveryLayoutAndFilterDecodesToTheRowsOfTheSerialWriter) {
  for (const TLayout& l : kLayouts)
    for (int filter = ioPNG_FILTER_NONE; filter <= ioPNG_FILTER_PAETH; ++filter) {
      SCOPED_TRACE(Name(l) + " filter " + std::to_string(filter));
      const TRaster img = BigPicture(l.Format, l.Alpha, l.Width, 5, 11 + uint32_t(filter));
      const std::vector<uint8_t> file = Save(img, filter, 1);
      const std::vector<TChunk> chunks = Chunks(file);
      int idats = 0;
      const std::vector<uint8_t> z = ImageData(chunks, &idats);
      ASSERT_GE(idats, 5);  // written in pieces
      TRawPng raw;
      ASSERT_TRUE(DecodeRaw(file, raw));
      ASSERT_EQ(raw.Height, png_uint_32(img.Height()));
      // Every row carries the filter asked for.
      const size_t stride = raw.Rows[0].size() + 1;
      std::vector<uint8_t> stream(stride * raw.Height);
      uLongf n = uLongf(stream.size());
      ASSERT_EQ(uncompress(stream.data(), &n, z.data(), uLong(z.size())), Z_OK);
      ASSERT_EQ(n, stream.size());
      int wrongFilter = 0;
      for (size_t y = 0; y < raw.Height; ++y) wrongFilter += stream[y * stride] != filter;
      EXPECT_EQ(wrongFilter, 0);
      // libpng writes strips small enough for its own path: the same rows.
      const int strip = int(kDeflatePieceBytes / stride);
      for (int y0 = 0; y0 < img.Height(); y0 += strip) {
        const int y1 = std::min(img.Height(), y0 + strip);
        const std::vector<uint8_t> small = Save(Strip(img, y0, y1), filter, 1);
        TRawPng part;
        ASSERT_TRUE(DecodeRaw(small, part));
        ASSERT_EQ(part.Depth, raw.Depth);
        ASSERT_EQ(part.ColorType, raw.ColorType);
        for (int y = y0; y < y1; ++y)
          ASSERT_TRUE(part.Rows[size_t(y - y0)] == raw.Rows[size_t(y)]) << "row " << y;
      }
    }
}

TEST(PngPieces, SameBytesAtEveryBudget) {
  TThreadBudgetGuard guard;
  for (const TLayout& l : kLayouts) {
    const TRaster img = BigPicture(l.Format, l.Alpha, l.Width, 9, 5);
    SetThreadBudget(1);
    const std::vector<uint8_t> serial = Save(img, ioPNG_FILTER_PAETH, 5);
    int idats = 0;
    ImageData(Chunks(serial), &idats);
    ASSERT_GE(idats, 9) << Name(l);  // enough pieces to share among seven threads
    for (const int budget : {2, 7}) {
      SetThreadBudget(budget);
      EXPECT_TRUE(Save(img, ioPNG_FILTER_PAETH, 5) == serial) << Name(l) << ", budget " << budget;
    }
  }
}

// A photo-like picture: smooth shading with a little grain.
TRaster Photo(int aWidth, int aHeight) {
  TRaster r(aWidth, aHeight, pf24RGB);
  uint32_t seed = 7;
  for (int y = 0; y < aHeight; ++y) {
    uint8_t* p = r.ScanLine(y);
    for (int x = 0; x < aWidth; ++x, p += 3) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 30);
      p[0] = uint8_t((x + y) / 9 + grain);
      p[1] = uint8_t((x * x / 3000 + y / 4) + grain);
      p[2] = uint8_t(128 + ((x / 40 + y / 30) % 2) * 60 + grain);
    }
  }
  return r;
}

// The same in four levels a channel, as the poster looks are: flat areas
// that compress a hundredfold, where each piece's own cost shows most.
TRaster Poster(int aWidth, int aHeight) {
  TRaster r = Photo(aWidth, aHeight);
  for (int y = 0; y < aHeight; ++y) {
    uint8_t* p = r.ScanLine(y);
    for (size_t i = 0; i < size_t(aWidth) * 3; ++i) p[i] = uint8_t(p[i] & 0xC0);
  }
  return r;
}

TEST(PngPieces, SizeWithinOnePercentOfOneSerialDeflate) {
  const struct {
    TRaster Image;
    std::vector<int> Levels;
  } pictures[] = {{Photo(1000, 700), {1, 5, 9}}, {Poster(3000, 2000), {1, 5}}};
  for (const auto& [img, levels] : pictures)
    for (const int filter : {ioPNG_FILTER_NONE, ioPNG_FILTER_PAETH})
      for (const int level : levels) {
        const std::vector<uint8_t> z = ImageData(Chunks(Save(img, filter, level)));
        const size_t stride = size_t(img.Width()) * 3 + 1;
        std::vector<uint8_t> stream(stride * size_t(img.Height()));
        uLongf n = uLongf(stream.size());
        ASSERT_EQ(uncompress(stream.data(), &n, z.data(), uLong(z.size())), Z_OK);
        z_stream d{};
        ASSERT_EQ(deflateInit2(&d, level, Z_DEFLATED, 15, 8,
                               filter == ioPNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED),
                  Z_OK);
        std::vector<uint8_t> one(deflateBound(&d, uLong(n)));
        d.next_in = stream.data(), d.avail_in = uInt(n);
        d.next_out = one.data(), d.avail_out = uInt(one.size());
        ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
        const double serial = double(d.total_out);
        deflateEnd(&d);
        EXPECT_LE(double(z.size()), serial * 1.01)
            << img.Width() << " filter " << filter << " level " << level << ": " << z.size()
            << " vs " << serial;
        // The content did compress (unfiltered shading mostly by its codes).
        EXPECT_LT(double(z.size()), double(n) * (filter == ioPNG_FILTER_NONE ? 0.8 : 0.5));
      }
}

// Heights around the size where the pieces start, and around piece ends.
TEST(PngPieces, AroundTheSizeWherePiecesStart) {
  const int w = 1000;
  const size_t stride = size_t(w) * 3 + 1;
  const int perPiece = DeflatePieceRows(stride, 0);
  const int first = int((4 * kDeflatePieceBytes + stride - 1) / stride);  // first height in pieces
  for (const int h : {first - 1, first, first + 1, 5 * perPiece, 5 * perPiece + 1}) {
    TRaster img;
    qbtest::RandomImage(img, w, h, uint32_t(h));
    const std::vector<uint8_t> file = Save(img, ioPNG_FILTER_SUB, 1);
    int idats = 0;
    ImageData(Chunks(file), &idats);
    if (h >= first) {
      EXPECT_EQ(idats, (h + perPiece - 1) / perPiece) << h;  // one chunk a piece
    }
    TRaster back;
    ASSERT_FALSE(LoadMemory(file, back, ioPNG)) << h;
    EXPECT_TRUE(qbtest::SamePixels(back, img)) << h;
  }
}

TEST(PngPieces, PillowReadsThem) {
  if (!PillowAvailable()) GTEST_SKIP() << "python3 with Pillow is not available";
  qbtest::TTempDir dir;
  for (const TLayout& l : kLayouts) {
    if (l.Format == pf16g || l.Format == pf48RGB) continue;  // Pillow clips 16-bit samples
    const TRaster img = BigPicture(l.Format, l.Alpha, l.Width, 5, 3);
    const std::string path = dir.File("big.png");
    WriteFile(path, Save(img, ioPNG_FILTER_AVG, 5));
    TRGBA seen;
    std::string error;
    ASSERT_TRUE(DecodeWithPillow(path, seen, &error)) << Name(l) << ": " << error;
    EXPECT_EQ(MaxDiff(seen, ToRGBA(img)), 0) << Name(l);
  }
}

TEST(PngPieces, ChunksAroundTheImageDataProgressAndCancel) {
  TRaster img = BigPicture(pf24RGB, true, 800, 6, 9);
  TCodecRun run(Codec(ioPNG));
  run.Params.DpiX = 200, run.Params.DpiY = 100;
  run.Params.PNG_Background = 0x102030;
  run.Params.PNG_TextKeys = {"Title", "Comment"};
  run.Params.PNG_TextValues = {"big", "written in pieces"};
  std::vector<int> told;
  bool elsewhere = false;
  const std::thread::id caller = std::this_thread::get_id();
  run.Progress.OnProgress = [&](int aPercent) {
    elsewhere |= std::this_thread::get_id() != caller;
    told.push_back(aPercent);
  };
  const std::vector<uint8_t> file = run.Write(img);
  ASSERT_FALSE(run.Aborting) << run.Error;
  EXPECT_FALSE(elsewhere);
  ASSERT_FALSE(told.empty());
  for (size_t i = 1; i < told.size(); ++i) EXPECT_LT(told[i - 1], told[i]);
  EXPECT_EQ(told.back(), 100);

  const std::vector<TChunk> chunks = Chunks(file);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().Type, "IHDR");
  EXPECT_EQ(chunks.back().Type, "IEND");
  EXPECT_TRUE(chunks.back().Data.empty());
  // The ancillary chunks come before the image data, which is one run of
  // IDAT chunks right before IEND.
  auto first = [&](const char* aType) {
    for (size_t i = 0; i < chunks.size(); ++i)
      if (chunks[i].Type == aType) return i;
    return chunks.size();
  };
  const size_t firstIdat = first("IDAT");
  for (const char* type : {"bKGD", "pHYs", "tEXt"}) EXPECT_LT(first(type), firstIdat) << type;
  for (size_t i = firstIdat; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].Type, "IDAT") << i;
  TRaster back;
  TIOParams read;
  ASSERT_FALSE(LoadMemory(file, back, ioPNG, &read));
  EXPECT_TRUE(qbtest::SamePixels(back, img));
  ASSERT_TRUE(back.HasAlphaChannel());
  EXPECT_TRUE(qbtest::SamePixels(*back.AlphaChannel(), *img.AlphaChannel()));
  EXPECT_EQ(read.DpiX, 200);
  EXPECT_EQ(read.DpiY, 100);
  EXPECT_EQ(read.PNG_Background, 0x102030u);
  EXPECT_EQ(read.PNG_TextKeys, run.Params.PNG_TextKeys);
  EXPECT_EQ(read.PNG_TextValues, run.Params.PNG_TextValues);

  // Cancelled from the progress callback: the writer stops before the image
  // data is written.
  TCodecRun stop(Codec(ioPNG));
  stop.Progress.OnProgress = [&](int) { stop.Aborting = true; };
  const std::vector<uint8_t> part = stop.Write(img);
  EXPECT_TRUE(stop.Aborting);
  for (const TChunk& c : Chunks(part)) EXPECT_NE(c.Type, "IDAT");
}

// The palette is written up to the highest index in use, wherever that is.
TEST(PngPieces, PaletteCoversTheHighestIndex) {
  TThreadBudgetGuard guard;
  TRaster img(900, 1500, pf8p);
  const TRGB four[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  img.SetPalette(four, 4);
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) img.ScanLine(y)[x] = uint8_t((x + y) & 3);
  img.ScanLine(img.Height() - 3)[17] = 200;
  for (const int budget : {1, 7}) {
    SetThreadBudget(budget);
    const std::vector<TChunk> chunks = Chunks(Save(img, ioPNG_FILTER_NONE, 1));
    size_t plte = 0;
    for (const TChunk& c : chunks)
      if (c.Type == "PLTE") plte = c.Data.size();
    EXPECT_EQ(plte, 201u * 3) << budget;
  }
}

// Stopped half way through the image data, at any budget: the writer stops
// and hands back no part of a file, not even the pieces already written.
TEST(PngPieces, StopHalfWayReturnsNoPartOfAFile) {
  TThreadBudgetGuard guard;
  const TRaster img = BigPicture(pf24RGB, false, 1000, 12, 4);
  for (const int budget : {1, 7}) {
    SetThreadBudget(budget);
    TCodecRun run(Codec(ioPNG));
    int stoppedAt = -1;
    run.Progress.OnProgress = [&](int aPercent) {
      if (stoppedAt < 0) stoppedAt = aPercent;
      run.Aborting = true;
    };
    const std::vector<uint8_t> part = run.Write(img);
    EXPECT_TRUE(run.Aborting) << budget;
    // Stopped during the image data: on one thread the first figure comes
    // after the first piece; on more, whenever the calling thread finishes
    // one of its pieces, which may be late.
    if (budget == 1) {
      EXPECT_LT(stoppedAt, 50);
    }
    EXPECT_TRUE(part.empty()) << budget;
  }
}

}  // namespace
